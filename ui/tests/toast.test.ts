import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useToast } from "../src/stores/toast";

describe("toasts", () => {
  const { toast, show, hide, attempt } = useToast();
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    hide();
    vi.useRealTimers();
  });

  it("shows a plain message for 2.5 s and an error for 8 s", () => {
    show("Скопировано");
    vi.advanceTimersByTime(2499);
    expect(toast.value).toEqual({ text: "Скопировано", error: false });
    vi.advanceTimersByTime(1);
    expect(toast.value).toBeNull();

    show("не удалось", true);
    vi.advanceTimersByTime(7999);
    expect(toast.value?.error).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast.value).toBeNull();
  });

  it("replaces the shown message and starts its timer again", () => {
    show("не удалось", true);
    vi.advanceTimersByTime(7000);
    show("Скопировано");
    expect(toast.value).toEqual({ text: "Скопировано", error: false });
    vi.advanceTimersByTime(2000);
    expect(toast.value?.text).toBe("Скопировано");
    vi.advanceTimersByTime(500);
    expect(toast.value).toBeNull();
  });

  it("attempt answers undefined for a failure and shows its text as an error", async () => {
    expect(await attempt(() => Promise.resolve(3))).toBe(3);
    expect(toast.value).toBeNull();
    expect(await attempt(() => Promise.reject("запись уже идёт"))).toBeUndefined();
    expect(toast.value).toEqual({ text: "запись уже идёт", error: true });
    expect(await attempt(() => Promise.reject(new Error("сбой")))).toBeUndefined();
    expect(toast.value?.text).toBe("Error: сбой");
  });
});
