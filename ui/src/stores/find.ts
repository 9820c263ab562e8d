// Matches of the library search inside the open transcript, and the one the user stepped to.
import { computed, readonly, ref, shallowRef, watch } from "vue";
import { api } from "../ipc/api";
import type { Hit, Range } from "../ipc/types";
import { useToast } from "./toast";

export interface Target {
  id: number;
  phrase: number;
}

export interface FindSource {
  id: () => number | null;
  /** Changes whenever the stored transcript is delivered again. */
  version: () => unknown;
  query: () => string;
  target: () => Target | null;
}

export function useFind(source: FindSource, chosen: (hit: Hit) => void) {
  const { attempt } = useToast();
  const hits = shallowRef<readonly Hit[]>([]);
  const index = ref(-1);
  let asked = 0;
  let handled: Target | null = null;

  // Every selection is a new object, so that choosing the same hit again brings it into view
  // again, while a reload that keeps the selection moves nothing.
  const current = shallowRef<Hit | null>(null);
  const ranges = computed(() => new Map<number, readonly Range[]>(hits.value.map((h) => [h.id, h.ranges])));

  function take(next: readonly Hit[]): void {
    const phrase = current.value?.id;
    hits.value = next;
    index.value = next.findIndex((h) => h.id === phrase);
    if (index.value < 0) current.value = null;
  }

  watch(
    [source.id, source.version, source.query],
    async ([id, , query]) => {
      const ask = ++asked;
      if (id === null || query === "") return take([]);
      const reply = await attempt(() => api.find(id, query));
      // A failed request keeps what was found before; a late one is no longer wanted.
      if (reply !== undefined && ask === asked) take(reply);
    },
    { immediate: true },
  );

  function select(i: number): void {
    index.value = i;
    current.value = { ...hits.value[i] };
    chosen(hits.value[i]);
  }

  function step(direction: number): void {
    const n = hits.value.length;
    if (n === 0) return;
    if (index.value < 0) select(direction > 0 ? 0 : n - 1);
    else select((index.value + direction + n) % n);
  }

  // A hit opened from the library list is selected once it is among the hits.
  watch(
    [hits, source.target],
    ([list, target]) => {
      if (target === null || target === handled) return;
      const i = list.findIndex((h) => h.id === target.phrase);
      if (i < 0) return;
      handled = target;
      select(i);
    },
    { immediate: true },
  );

  return {
    hits: computed(() => hits.value),
    index: readonly(index),
    ranges,
    current: computed(() => current.value),
    step,
  };
}

export type Find = ReturnType<typeof useFind>;
