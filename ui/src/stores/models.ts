// The two recognition models: what each still needs, the choice, and the running download.
import { computed, readonly, ref, shallowRef, watch } from "vue";
import { api } from "../ipc/api";
import { subscribe } from "../ipc/events";
import type { ModelId, ModelState } from "../ipc/types";
import { readPreference, writePreference } from "../lib/preferences";
import { useToast } from "./toast";

export function useModels() {
  const { attempt } = useToast();
  const states = shallowRef<ModelState[] | null>(null);
  const model = ref<ModelId>(readPreference("model", ["multi", "v4"], "multi"));
  const downloading = ref<ModelId | null>(null);
  const progress = ref(0);
  const state = (id: ModelId) => states.value?.find((s) => s.id === id);
  const ready = computed(() => state(model.value)?.missing === 0);
  const installed = computed(() => states.value?.some((s) => s.missing === 0) ?? false);

  watch(model, (id) => writePreference("model", id));

  async function refresh(): Promise<void> {
    const reply = await attempt(() => api.models());
    if (!reply) return;
    states.value = reply;
    const chosen = reply.find((s) => s.id === model.value);
    const first = reply.find((s) => s.missing === 0);
    if (chosen && chosen.missing !== 0 && first) model.value = first.id;
  }

  function choose(id: ModelId): void {
    model.value = id;
  }

  async function download(id: ModelId): Promise<void> {
    downloading.value = id;
    progress.value = 0;
    const done = await attempt(() => api.downloadModel(id));
    downloading.value = null;
    if (done === true) model.value = id;
    await refresh();
  }

  async function stop(): Promise<void> {
    await attempt(() => api.stopDownload());
  }

  void subscribe("download", (value) => (progress.value = value));
  void refresh();

  return {
    states: readonly(states),
    model: readonly(model),
    downloading: readonly(downloading),
    progress: readonly(progress),
    ready,
    installed,
    choose,
    download,
    stop,
    refresh,
  };
}

export type Models = ReturnType<typeof useModels>;
