// Starts, pauses and stops a recording and follows it through the recording event.
import { computed, readonly, ref, shallowRef, watch } from "vue";
import { api } from "../ipc/api";
import { subscribe } from "../ipc/events";
import type { DraftPhrase, ModelId, Phrase, RecorderUpdate, RecordingState } from "../ipc/types";
import { recordingTitle } from "../lib/format";
import { muteClicks, playClick } from "./clicks";
import { useMicrophones } from "./microphones";
import { useToast } from "./toast";

export type Denied = "microphone" | "computer" | null;

export function useRecorder() {
  const { attempt, show } = useToast();
  const microphones = useMicrophones();
  const id = ref<number | null>(null);
  const state = shallowRef<RecordingState | null>(null);
  const phrases = shallowRef<Phrase[]>([]);
  const draft = shallowRef<DraftPhrase[]>([]);
  const busy = ref(false);
  const denied = ref<Denied>(null);
  const callsSupported = ref(false);
  const active = computed(() => id.value !== null);

  // Synchronous, so that no click is played into a running recording.
  watch(active, (on) => muteClicks(on), { flush: "sync" });

  function clear(): void {
    id.value = null;
    state.value = null;
    phrases.value = [];
    draft.value = [];
  }

  async function start(model: ModelId, call: boolean): Promise<number | undefined> {
    if (busy.value || active.value) return undefined;
    busy.value = true;
    try {
      if ((await attempt(() => api.microphoneAllowed())) === false) {
        denied.value = "microphone";
        return undefined;
      }
      if (call && (await attempt(() => api.computerAllowed())) === false) {
        denied.value = "computer";
        return undefined;
      }
      await microphones.refresh();
      if (microphones.selected.value !== null && microphones.available.value === null) {
        show("Выбранный микрофон не подключён, запись идёт с системного");
      }
      clear();
      const title = recordingTitle(new Date(), call);
      const device = microphones.available.value;
      const newId = await attempt(() => api.startRecording(title, model, device, call));
      if (newId !== undefined) id.value = newId;
      return newId;
    } finally {
      busy.value = false;
    }
  }

  async function stop(which: number | null = id.value): Promise<void> {
    if (busy.value || which === null) return;
    busy.value = true;
    const done = await attempt(() => api.stopRecording(which));
    busy.value = false;
    if (done === undefined) return;
    if (which === id.value) clear();
    playClick("latch");
  }

  async function togglePause(): Promise<void> {
    const current = state.value;
    if (current) await attempt(() => api.pauseRecording(!current.paused));
  }

  async function switchMicrophone(device: string | null): Promise<void> {
    const done = await attempt(() => api.switchMicrophone(device));
    if (done !== undefined) microphones.choose(device);
  }

  function onUpdate(update: RecorderUpdate): void {
    if (update.type === "switched") {
      show(`Микрофон отключился, запись идёт с «${update.microphone}»`, true);
      void microphones.refresh();
      return;
    }
    if (update.type === "stopped") {
      if (update.id === id.value) clear();
      if (update.error) show(update.error, true);
      return;
    }
    if (id.value !== null && update.id !== id.value) return;
    if (update.type === "state") {
      const { type: _, ...rest } = update;
      state.value = rest;
    } else {
      phrases.value = [...phrases.value, ...update.phrases];
      draft.value = update.draft;
    }
  }

  // After a reload of the page, a recording that still runs is taken up again.
  async function resume(): Promise<void> {
    const running = await attempt(() => api.recording());
    if (running === undefined || running === null || active.value) return;
    id.value = running;
    const detail = await attempt(() => api.get(running));
    if (detail && id.value === running) phrases.value = detail.phrases;
  }

  void attempt(() => api.callsSupported()).then((yes) => (callsSupported.value = yes === true));
  void subscribe("recording", onUpdate).then((standing) => {
    if (standing) void resume();
  });

  return {
    id: readonly(id),
    state: readonly(state),
    phrases: readonly(phrases),
    draft: readonly(draft),
    busy: readonly(busy),
    denied,
    callsSupported: readonly(callsSupported),
    active,
    start,
    stop,
    togglePause,
    switchMicrophone,
  };
}

export type Recorder = ReturnType<typeof useRecorder>;
