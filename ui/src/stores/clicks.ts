// Controls name their click in data-click; one listener plays it. Silent while switched
// off and while a recording runs, so that no click ends up in the recording.
import { readonly, ref } from "vue";
import { readPreference, writePreference } from "../lib/preferences";
import { recipes, synthClick, type ClickName } from "../sound/synth";

const enabled = ref(readPreference("clicks", ["on", "off"], "on") !== "off");
let muted = false;
let audio: { context: AudioContext; buffers: Record<ClickName, AudioBuffer> } | undefined;

function isClick(name: string): name is ClickName {
  return Object.hasOwn(recipes, name);
}

function build(context: AudioContext): Record<ClickName, AudioBuffer> {
  const buffers = {} as Record<ClickName, AudioBuffer>;
  for (const name of Object.keys(recipes) as ClickName[]) {
    const samples = synthClick(recipes[name], context.sampleRate);
    const buffer = context.createBuffer(1, samples.length, context.sampleRate);
    buffer.copyToChannel(samples, 0);
    buffers[name] = buffer;
  }
  return buffers;
}

export function playClick(name: string): void {
  if (!enabled.value || muted || !isClick(name)) return;
  try {
    if (!audio) {
      const context = new AudioContext();
      audio = { context, buffers: build(context) };
    }
    const { context, buffers } = audio;
    if (context.state === "suspended") context.resume().catch((error) => console.error(error));
    const source = context.createBufferSource();
    source.buffer = buffers[name];
    source.playbackRate.value = 0.94 + 0.12 * Math.random();
    const gain = context.createGain();
    gain.gain.value = 0.32;
    source.connect(gain).connect(context.destination);
    source.start();
  } catch (error) {
    console.error(error);
  }
}

export function muteClicks(flag: boolean): void {
  muted = flag;
}

function toggle(on: boolean): void {
  enabled.value = on;
  writePreference("clicks", on ? "on" : "off");
  if (on) playClick("key");
}

export function useClicks() {
  return { enabled: readonly(enabled), toggle };
}

function onPointerDown(event: PointerEvent): void {
  if (event.button !== 0) return;
  const control = (event.target as Element | null)?.closest?.("[data-click]");
  if (!control || control.matches(":disabled, [aria-disabled='true']")) return;
  playClick(control.getAttribute("data-click") ?? "");
}

export function installClickSounds(): void {
  document.addEventListener("pointerdown", onPointerDown, { capture: true });
}
