// One message at a time at the bottom of the window; a failed command becomes an error toast.
import { readonly, shallowRef } from "vue";

export interface Toast {
  text: string;
  error: boolean;
}

const toast = shallowRef<Toast | null>(null);
let timer: ReturnType<typeof setTimeout> | undefined;

function hide(): void {
  clearTimeout(timer);
  toast.value = null;
}

function show(text: string, error = false): void {
  clearTimeout(timer);
  toast.value = { text, error };
  timer = setTimeout(hide, error ? 8000 : 2500);
}

// Never throws: a failure is shown and the caller gets undefined.
async function attempt<T>(fn: () => Promise<T>): Promise<T | undefined> {
  try {
    return await fn();
  } catch (error) {
    show(String(error), true);
    return undefined;
  }
}

export function useToast() {
  return { toast: readonly(toast), show, hide, attempt };
}
