// The light or dark look; "system" leaves it to the system, here and for the native window.
import { readonly, ref } from "vue";
import { shell } from "../ipc/api";
import type { Theme } from "../ipc/types";
import { readPreference, writePreference } from "../lib/preferences";

const stored = readPreference("theme", ["light", "dark"] as Theme[], "system");
const theme = ref<Theme>(stored);

export function applyTheme(): Promise<void> {
  document.documentElement.dataset.theme = theme.value;
  // The page's colours have switched already; the window's own look may stay behind.
  return shell.setTheme(theme.value).catch((error) => console.error(error));
}

function choose(value: Theme): Promise<void> {
  theme.value = value;
  writePreference("theme", value);
  return applyTheme();
}

export function useTheme() {
  return { theme: readonly(theme), choose };
}
