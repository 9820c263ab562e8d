// The waveform timeline drawn from the peaks: one byte, 0 to 255, per 20 ms of audio.
import type { Phrase } from "../ipc/types";
import { formatClock } from "./format";
import { phraseAt } from "./speakers";

export const trackHeight = 40;
const barStep = 3;
const barMax = 38;
// A bar still belongs to a phrase's speaker this long after the phrase ends.
const speakerTail = 400;
const rulerStep = 90;

export interface Bar {
  x: number;
  height: number;
  speaker: number | null;
}

export interface WavePath {
  speaker: number | null;
  d: string;
}

export interface Tick {
  at: number;
  label: string;
}

// Each bar averages its share of the peaks; with fewer peaks than bars a bar takes one peak,
// and with none at all every bar lies flat.
export function waveBars(peaks: readonly number[], phrases: readonly Phrase[], duration: number, width: number): Bar[] {
  const n = Math.floor(width / barStep);
  const p = peaks.length;
  const bars: Bar[] = [];
  for (let r = 0; r < n; r++) {
    const from = Math.floor((r * p) / n);
    const to = Math.min(p, Math.max(from + 1, Math.floor(((r + 1) * p) / n)));
    let sum = 0;
    for (let i = from; i < to; i++) sum += peaks[i];
    const level = to > from ? sum / (to - from) / 255 : 0;
    const time = ((r + 0.5) / n) * duration;
    const k = phraseAt(phrases, time);
    const speaker = k >= 0 && time < phrases[k].end + speakerTail ? phrases[k].speaker : null;
    bars.push({ x: barStep * r + 1, height: Math.max(1, level * barMax), speaker });
  }
  return bars;
}

// One path per speaker (and one for the bars without), in the order their first bar appears.
export function wavePaths(bars: readonly Bar[]): WavePath[] {
  const groups = new Map<number | null, string[]>();
  for (const bar of bars) {
    let parts = groups.get(bar.speaker);
    if (!parts) groups.set(bar.speaker, (parts = []));
    parts.push(`M${bar.x} ${trackHeight}v-${bar.height.toFixed(1)}`);
  }
  return [...groups].map(([speaker, parts]) => ({ speaker, d: parts.join("") }));
}

export function rulerTicks(width: number, duration: number): Tick[] {
  const k = Math.min(6, Math.max(1, Math.floor(width / rulerStep)));
  return Array.from({ length: k + 1 }, (_, i) => ({ at: i / k, label: formatClock((i / k) * duration) }));
}

// How much has been played, 0 to 1; a recording of no length has nothing to show.
export function playedShare(time: number, duration: number): number {
  return duration > 0 ? Math.min(1, Math.max(0, time / duration)) : 0;
}

export function clampTime(time: number, duration: number): number {
  return Math.min(Math.max(0, duration), Math.max(0, time));
}

export const playbackRates = [1, 1.25, 1.5, 2] as const;

export function rateLabel(rate: number): string {
  return `${rate.toFixed(Number.isInteger(rate) ? 1 : 2).replace(".", ",")}×`;
}

export function nextRate(rate: number): number {
  const i = playbackRates.indexOf(rate as (typeof playbackRates)[number]);
  return i < 0 ? 1 : playbackRates[(i + 1) % playbackRates.length];
}
