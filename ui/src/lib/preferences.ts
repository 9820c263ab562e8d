// Preferences kept in the web view's local storage under single-word keys.
// A value that is absent or not one of the written values reads as the default.

export function readPreference<T extends string>(key: string, values: readonly T[], fallback: T): T {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(key);
  } catch {
    // Storage refused (private mode, quota): the default holds.
  }
  return values.includes(stored as T) ? (stored as T) : fallback;
}

export function readRaw(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// null removes the key.
export function writePreference(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch (error) {
    console.error(error);
  }
}
