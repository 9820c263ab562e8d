// Shortcuts use Command on the Mac and Control elsewhere, and match the physical key,
// so that they work the same with a Russian keyboard layout.

export const isMac = typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");

export function shortcutKeys(key: string): string[] {
  return isMac ? ["⌘", key] : ["Ctrl", key];
}

export function shiftShortcutKeys(key: string): string[] {
  return isMac ? ["⇧", "⌘", key] : ["Ctrl", "Shift", key];
}

export function matchesShortcut(event: KeyboardEvent, code: string, shift = false): boolean {
  const command = isMac ? event.metaKey : event.ctrlKey;
  return command && event.shiftKey === shift && !event.altKey && event.code === code;
}
