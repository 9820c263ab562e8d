// The rows of the two editors: the phrases of one turn, and the speakers of a transcript.
import type { Phrase, PhraseEdit, SpeakerEdit } from "../ipc/types";
import { speakerName, spokenTime, type Names } from "./speakers";

export interface EditorRow {
  id: number;
  start: number;
  text: string;
  speaker: number | null;
  /** The phrase as the back end last delivered it. */
  was: Phrase;
}

export function editorRows(phrases: readonly Phrase[]): EditorRow[] {
  return phrases.map((p) => ({ id: p.id, start: p.start, text: p.text, speaker: p.speaker, was: p }));
}

const textChanged = (row: EditorRow) => row.text.trim() !== row.was.text;
const speakerChanged = (row: EditorRow) => row.speaker !== row.was.speaker;

export function isChanged(row: EditorRow): boolean {
  return textChanged(row) || speakerChanged(row);
}

// An explicit save sends an erased text (the back end deletes the phrase); a save on the way
// out leaves erased rows alone, so nothing is deleted without the user saying so.
export function phraseEdits(rows: readonly EditorRow[], erase: boolean): PhraseEdit[] {
  return rows
    .filter((row) => isChanged(row) && (erase || row.text.trim() !== ""))
    .map((row) => ({
      id: row.id,
      text: textChanged(row) ? row.text : null,
      speaker: speakerChanged(row) ? row.speaker : null,
    }));
}

// The stored phrases came again while the editor is open: what the user changed stays.
export function rebuildRows(old: readonly EditorRow[], phrases: readonly Phrase[]): EditorRow[] {
  const before = new Map(old.map((row) => [row.id, row]));
  const fresh = phrases.map((p) => {
    const row = before.get(p.id);
    return {
      id: p.id,
      start: p.start,
      text: row && textChanged(row) ? row.text : p.text,
      speaker: row && speakerChanged(row) ? row.speaker : p.speaker,
      was: p,
    };
  });
  const gone = old.filter((row) => !phrases.some((p) => p.id === row.id) && isChanged(row));
  return [...fresh, ...gone].sort((a, b) => a.start - b.start);
}

export interface DialogRow {
  id: number;
  name: string;
  into: number | null;
  spoken: number;
}

export function dialogRows(speakers: readonly number[], names: Names, phrases: readonly Phrase[]): DialogRow[] {
  return speakers.map((id) => ({ id, name: names[String(id)] ?? "", into: null, spoken: spokenTime(phrases, id) }));
}

export function displayName(row: DialogRow): string {
  return row.name.trim() || speakerName({}, row.id);
}

// Merges never chain: a speaker others are merged into cannot itself be merged, and a merged
// speaker is no target.
export function mergeLocked(rows: readonly DialogRow[], row: DialogRow): boolean {
  return rows.length < 2 || rows.some((r) => r.into === row.id);
}

export function mergeTargets(rows: readonly DialogRow[], row: DialogRow): DialogRow[] {
  return rows.filter((r) => r.id !== row.id && r.into === null);
}

export function speakerEdits(rows: readonly DialogRow[]): SpeakerEdit[] {
  return rows.map((row) => ({ id: row.id, name: row.name, into: row.into }));
}
