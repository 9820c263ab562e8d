// How phrases are presented by speaker on every screen that shows transcript text.
import type { Phrase } from "../ipc/types";

export type Names = Readonly<Record<string, string>>;

export function speakerName(names: Names, speaker: number | null): string {
  if (speaker === null) return "Неизвестный";
  const stored = names[String(speaker)]?.trim();
  return stored ? stored : `Спикер ${speaker + 1}`;
}

export function speakersOf(phrases: readonly Phrase[]): number[] {
  const found = new Set<number>();
  for (const p of phrases) if (p.speaker !== null) found.add(p.speaker);
  return [...found].sort((a, b) => a - b);
}

// Named numbers count too, so that a new speaker never inherits a name still stored.
export function nextSpeaker(speakers: readonly number[], names: Names): number {
  const taken = [...speakers, ...Object.keys(names).map(Number).filter(Number.isInteger)];
  return taken.length === 0 ? 0 : Math.max(...taken) + 1;
}

export interface Turn<P extends Phrase = Phrase> extends Phrase {
  phrases: P[];
}

// Paragraphs stay readable: a turn takes no further phrase once it holds this many characters.
const turnLength = 700;

export function groupTurns<P extends Phrase>(phrases: readonly P[]): Turn<P>[] {
  const turns: Turn<P>[] = [];
  let count = 0;
  for (const phrase of phrases) {
    const last = turns.at(-1);
    if (last && last.speaker === phrase.speaker && count < turnLength) {
      last.phrases.push(phrase);
      last.end = phrase.end;
      count += phrase.text.length;
    } else {
      turns.push({ ...phrase, phrases: [phrase] });
      count = phrase.text.length;
    }
  }
  return turns;
}

// The last phrase that has started by the time; the phrases must be ordered by start.
export function phraseAt(phrases: readonly Phrase[], time: number): number {
  let low = 0;
  let high = phrases.length;
  while (low < high) {
    const middle = Math.floor((low + high) / 2);
    if (phrases[middle].start <= time) low = middle + 1;
    else high = middle;
  }
  return low - 1;
}

// The player names a phrase's speaker until a little after the phrase ends, then a dash.
const nameTail = 1500;

export function speakingAt(phrases: readonly Phrase[], names: Names, time: number): string {
  const k = phraseAt(phrases, time);
  return k >= 0 && time < phrases[k].end + nameTail ? speakerName(names, phrases[k].speaker) : "—";
}

export function spokenTime(phrases: readonly Phrase[], speaker: number | null): number {
  let total = 0;
  for (const p of phrases) if (p.speaker === speaker) total += p.end - p.start;
  return total;
}

function samePhrase(a: Phrase, b: Phrase): boolean {
  return a.id === b.id && a.start === b.start && a.end === b.end && a.speaker === b.speaker && a.text === b.text;
}

// After a reload the turns that did not change keep their objects, so only the changed ones
// are drawn again.
export function reuseTurns<P extends Phrase>(previous: readonly Turn<P>[], next: Turn<P>[]): Turn<P>[] {
  const old = new Map(previous.map((t) => [t.id, t]));
  return next.map((turn) => {
    const before = old.get(turn.id);
    const same =
      before !== undefined &&
      before.phrases.length === turn.phrases.length &&
      before.phrases.every((p, i) => samePhrase(p, turn.phrases[i]));
    return same ? before : turn;
  });
}

export const markShapes = ["square", "circle", "triangle", "diamond", "half", "cross", "ring", "bar"] as const;
export type MarkShape = (typeof markShapes)[number];

export function markShape(speaker: number | null): MarkShape | null {
  return speaker === null ? null : markShapes[speaker % markShapes.length];
}
