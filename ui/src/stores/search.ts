// The library-wide search as the user types: one request per pause, newest answer wins.
import { computed, onScopeDispose, readonly, ref, shallowRef, watch } from "vue";
import { api } from "../ipc/api";
import type { Found } from "../ipc/types";
import { useToast } from "./toast";

const pause = 120;

export function useSearch() {
  const { attempt } = useToast();
  const query = ref("");
  const asked = ref("");
  const found = shallowRef<ReadonlyMap<number, Found> | null>(null);
  let timer: ReturnType<typeof setTimeout> | undefined;

  async function refresh(): Promise<void> {
    clearTimeout(timer);
    const text = query.value.trim();
    if (text === "") return;
    const reply = await attempt(() => api.search(text));
    // null: a newer search made the back end give this one up.
    if (!Array.isArray(reply) || query.value.trim() !== text) return;
    asked.value = text;
    found.value = new Map(reply.map((f) => [f.id, f]));
  }

  watch(query, (value) => {
    clearTimeout(timer);
    if (value.trim() !== "") {
      timer = setTimeout(() => void refresh(), pause);
      return;
    }
    asked.value = "";
    found.value = null;
    // Only to make a search still running on the back end give up.
    void attempt(() => api.search(""));
  });

  onScopeDispose(() => clearTimeout(timer));

  return { query, asked: readonly(asked), found: computed(() => found.value), refresh };
}

export type Search = ReturnType<typeof useSearch>;
