import { readonly, ref } from "vue";
import { readPreference, writePreference } from "../lib/preferences";

const shown = ref(readPreference("sidebar", ["shown", "hidden"], "shown") !== "hidden");

function toggle(): void {
  shown.value = !shown.value;
  writePreference("sidebar", shown.value ? "shown" : "hidden");
}

export function useSidebar() {
  return { shown: readonly(shown), toggle };
}
