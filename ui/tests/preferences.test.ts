import { afterEach, describe, expect, it, vi } from "vitest";

// Each store reads its key once, when its module is first loaded.
async function fresh<T>(path: string, stored: Record<string, string>): Promise<T> {
  localStorage.clear();
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  vi.resetModules();
  return (await import(path)) as T;
}

afterEach(() => localStorage.clear());

describe("preferences", () => {
  it.each([
    [{}, true],
    [{ sidebar: "hidden" }, false],
    [{ sidebar: "HIDDEN" }, true],
    [{ sidebar: "" }, true],
  ])("sidebar %o reads as shown: %s", async (stored, shown) => {
    const { useSidebar } = await fresh<typeof import("../src/stores/sidebar")>("../src/stores/sidebar", stored);
    expect(useSidebar().shown.value).toBe(shown);
  });

  it.each([
    [{}, "system"],
    [{ theme: "dark" }, "dark"],
    [{ theme: "light" }, "light"],
    [{ theme: "system" }, "system"],
    [{ theme: "{\"x\":1}" }, "system"],
  ])("theme %o reads as %s", async (stored, theme) => {
    const { useTheme } = await fresh<typeof import("../src/stores/theme")>("../src/stores/theme", stored);
    expect(useTheme().theme.value).toBe(theme);
  });

  it.each([
    [{}, true],
    [{ clicks: "off" }, false],
    [{ clicks: "0" }, true],
  ])("clicks %o read as enabled: %s", async (stored, enabled) => {
    const { useClicks } = await fresh<typeof import("../src/stores/clicks")>("../src/stores/clicks", stored);
    expect(useClicks().enabled.value).toBe(enabled);
  });

  it("keeps working when storage refuses", async () => {
    const { readPreference, writePreference } = await import("../src/lib/preferences");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(readPreference("theme", ["light", "dark", "system"], "system")).toBe("system");
    expect(() => writePreference("theme", "dark")).not.toThrow();
  });
});
