import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../src/fake/backend";
import { useBridge } from "../src/ipc/bridge";
import { applyTheme, useTheme } from "../src/stores/theme";

afterEach(() => useBridge(undefined));

describe("theme", () => {
  it("marks the root and asks the shell for the same look; system is null", async () => {
    const fake = new FakeBackend();
    useBridge(fake);
    const { theme, choose } = useTheme();
    await choose("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(fake.theme).toBe("dark");
    await choose("system");
    expect(theme.value).toBe("system");
    expect(localStorage.getItem("theme")).toBe("system");
    expect(fake.called("shell:set_theme")).toEqual([{ theme: "dark" }, { theme: null }]);
  });

  it("keeps the page switched when the shell refuses, and only logs it", async () => {
    const fake = new FakeBackend();
    fake.failing.set("shell:set_theme", "нет окна");
    useBridge(fake);
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await useTheme().choose("light");
    await applyTheme();
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(log).toHaveBeenCalledWith("нет окна");
  });
});
