// The list of transcripts, the selected one and its details, following the queue event.
import { computed, readonly, ref, shallowRef, watch } from "vue";
import { api } from "../ipc/api";
import { subscribe } from "../ipc/events";
import type { Detail, ListItem, QueueUpdate } from "../ipc/types";
import { useToast } from "./toast";

export function useLibrary() {
  const { attempt, show } = useToast();
  const items = shallowRef<ListItem[]>([]);
  const loaded = ref(false);
  const selectedId = ref<number | null>(null);
  const transcript = shallowRef<Detail | null>(null);
  const selected = computed(() => items.value.find((i) => i.id === selectedId.value) ?? null);

  async function refreshList(): Promise<void> {
    const reply = await attempt(() => api.list());
    if (!reply) return;
    items.value = reply;
    loaded.value = true;
    if (!reply.some((i) => i.id === selectedId.value)) selectedId.value = reply[0]?.id ?? null;
  }

  async function refreshTranscript(): Promise<void> {
    const id = selectedId.value;
    if (id === null) return;
    const reply = await attempt(() => api.get(id));
    if (reply !== undefined && selectedId.value === id) transcript.value = reply;
  }

  function select(id: number | null): void {
    selectedId.value = id;
  }

  async function open(ids: number[] | undefined): Promise<void> {
    if (!ids || ids.length === 0) return;
    await refreshList();
    selectedId.value = ids[0];
  }

  watch(selectedId, () => {
    transcript.value = null;
    void refreshTranscript();
  });

  function onQueue(update: QueueUpdate): void {
    if (update.type === "progress") {
      if (!items.value.some((i) => i.id === update.id)) return;
      items.value = items.value.map((i) => (i.id === update.id ? { ...i, progress: update.value } : i));
    } else if (update.type === "notSaved") {
      show(`Запись осталась в программе, но файлы не сохранились: ${update.error}`, true);
    } else {
      void refreshList();
      if (update.id === selectedId.value) void refreshTranscript();
    }
  }

  // The first list comes after the subscription, so no change between the two is lost.
  void subscribe("queue", onQueue).then((standing) => {
    if (standing) void refreshList();
  });

  return {
    items: readonly(items),
    loaded: readonly(loaded),
    selectedId: readonly(selectedId),
    selected,
    transcript: readonly(transcript),
    select,
    open,
    refreshList,
    refreshTranscript,
  };
}

export type Library = ReturnType<typeof useLibrary>;
