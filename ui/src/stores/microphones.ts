// The input devices and the user's choice; no stored choice means the system default.
import { computed, readonly, ref, shallowRef } from "vue";
import { api } from "../ipc/api";
import type { Microphones } from "../ipc/types";
import { readRaw, writePreference } from "../lib/preferences";
import { useToast } from "./toast";

const list = shallowRef<Microphones | null>(null);
const selected = ref<string | null>(readRaw("microphone"));

const available = computed(() =>
  list.value?.items.some((m) => m.id === selected.value) ? selected.value : null,
);

const expected = computed(() => {
  const chosen = list.value?.items.find((m) => m.id === selected.value);
  if (chosen) return chosen.name;
  return selected.value === null ? (list.value?.default ?? null) : null;
});

async function refresh(): Promise<void> {
  const reply = await useToast().attempt(() => api.microphones());
  if (reply) list.value = reply;
}

function choose(id: string | null): void {
  selected.value = id;
  writePreference("microphone", id);
}

export function useMicrophones() {
  return { list: readonly(list), selected: readonly(selected), available, expected, refresh, choose };
}
