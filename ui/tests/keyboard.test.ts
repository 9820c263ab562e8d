import { describe, expect, it, vi } from "vitest";
import { shortcutHandler, type ShortcutActions } from "../src/lib/keyboard";
import { useSidebar } from "../src/stores/sidebar";

function actions(state: { ready?: boolean; calls?: boolean; active?: boolean } = {}) {
  return {
    ready: () => state.ready ?? true,
    calls: () => state.calls ?? true,
    active: () => state.active ?? false,
    pick: vi.fn(),
    record: vi.fn(),
    stop: vi.fn(),
    search: vi.fn(),
    toggleSidebar: vi.fn(),
    settings: vi.fn(),
  } satisfies ShortcutActions;
}

// key is what a Russian layout types; only the physical code matters
function press(code: string, init: KeyboardEventInit = {}): KeyboardEvent {
  return new KeyboardEvent("keydown", { code, key: "к", ctrlKey: true, cancelable: true, ...init });
}

describe("shortcuts", () => {
  it("Ctrl+R held down starts a recording once", () => {
    const a = actions();
    const handle = shortcutHandler(a);
    const first = press("KeyR");
    handle(first);
    for (let i = 0; i < 5; i++) handle(press("KeyR", { repeat: true }));
    expect(a.record).toHaveBeenCalledOnce();
    expect(a.record).toHaveBeenCalledWith(false);
    expect(first.defaultPrevented).toBe(true);
  });

  it("Ctrl+R stops a running recording, even without a ready model", () => {
    const a = actions({ active: true, ready: false });
    shortcutHandler(a)(press("KeyR"));
    expect(a.stop).toHaveBeenCalledOnce();
    expect(a.record).not.toHaveBeenCalled();
  });

  it("Ctrl+O without a ready model does nothing but still cancels the key", () => {
    const a = actions({ ready: false });
    const event = press("KeyO");
    shortcutHandler(a)(event);
    expect(a.pick).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(true);
  });

  it("Ctrl+Shift+R records a call only when calls are supported, and is never Ctrl+R", () => {
    const off = actions({ calls: false });
    shortcutHandler(off)(press("KeyR", { shiftKey: true }));
    expect(off.record).not.toHaveBeenCalled();
    const on = actions();
    shortcutHandler(on)(press("KeyR", { shiftKey: true }));
    expect(on.record).toHaveBeenCalledExactlyOnceWith(true);
  });

  it.each([
    ["KeyF", "search"],
    ["KeyB", "toggleSidebar"],
    ["Comma", "settings"],
  ] as const)("Ctrl+%s calls %s", (code, action) => {
    const a = actions();
    shortcutHandler(a)(press(code));
    expect(a[action]).toHaveBeenCalledOnce();
  });

  it.each([
    ["without Ctrl", { ctrlKey: false }],
    ["with Alt", { altKey: true }],
    ["with Shift", { shiftKey: true }],
  ])("leaves Ctrl+O alone %s", (_, init) => {
    const a = actions();
    const event = press("KeyO", init);
    shortcutHandler(a)(event);
    expect(a.pick).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(false);
  });

  it("Ctrl+B toggles the stored sidebar preference", () => {
    const sidebar = useSidebar();
    const handle = shortcutHandler({ ...actions(), toggleSidebar: sidebar.toggle });
    const before = sidebar.shown.value;
    handle(press("KeyB"));
    expect(sidebar.shown.value).toBe(!before);
    expect(localStorage.getItem("sidebar")).toBe(before ? "hidden" : "shown");
    handle(press("KeyB"));
    expect(sidebar.shown.value).toBe(before);
  });
});
