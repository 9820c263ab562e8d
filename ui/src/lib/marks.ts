// Cutting a text at the match ranges the back end sends. Offsets are UTF-16 code units,
// the same units as string indices here.
import type { Range } from "../ipc/types";

export interface MarkedPart {
  text: string;
  found: boolean;
}

export function markRanges(text: string, ranges: readonly Range[]): MarkedPart[] {
  const parts: MarkedPart[] = [];
  let cursor = 0;
  for (const [from, to] of ranges) {
    if (from > cursor) parts.push({ text: text.slice(cursor, from), found: false });
    parts.push({ text: text.slice(from, to), found: true });
    cursor = to;
  }
  if (cursor < text.length) parts.push({ text: text.slice(cursor), found: false });
  return parts;
}

// How much of the text before the first match an excerpt keeps.
const lead = 24;

// A hit's text as a short line: it starts shortly before the first match, at a word.
export function excerpt(text: string, ranges: readonly Range[]): MarkedPart[] {
  const first = ranges[0]?.[0];
  if (first === undefined || first <= lead) return markRanges(text, ranges);
  let cut = first;
  for (let i = first - lead; i < first; i++) {
    if (/\s/.test(text[i])) {
      cut = i + 1;
      break;
    }
  }
  const shifted = ranges.map(([from, to]): Range => [from - cut, to - cut]);
  return [{ text: "…", found: false }, ...markRanges(text.slice(cut), shifted)];
}
