import { describe, expect, it } from "vitest";
import type { Phrase } from "../src/ipc/types";
import {
  dialogRows,
  displayName,
  editorRows,
  mergeLocked,
  mergeTargets,
  phraseEdits,
  rebuildRows,
  speakerEdits,
} from "../src/lib/editing";
import { groupTurns, reuseTurns, spokenTime } from "../src/lib/speakers";

const p = (id: number, start: number, speaker: number | null, text: string): Phrase => ({ id, start, end: start + 900, speaker, text });

describe("turn editor rows", () => {
  const stored = [p(1, 0, 0, "Добрый день."), p(2, 1000, 0, "Начинаем."), p(3, 2000, null, "Да.")];

  it("sends nothing for untouched rows or blanks around a text, the text as typed otherwise", () => {
    const rows = editorRows(stored);
    rows[0].text = "  Добрый день.  ";
    expect(phraseEdits(rows, true)).toEqual([]);
    rows[1].text = " Начинаем  планёрку. ";
    rows[2].speaker = 1;
    expect(phraseEdits(rows, true)).toEqual([
      { id: 2, text: " Начинаем  планёрку. ", speaker: null },
      { id: 3, text: null, speaker: 1 },
    ]);
  });

  it("sends an erased text on an explicit save only", () => {
    const rows = editorRows(stored);
    rows[0].text = "  ";
    rows[1].text = "Начнём.";
    expect(phraseEdits(rows, true)).toEqual([
      { id: 1, text: "  ", speaker: null },
      { id: 2, text: "Начнём.", speaker: null },
    ]);
    expect(phraseEdits(rows, false)).toEqual([{ id: 2, text: "Начнём.", speaker: null }]);
    rows[1].text = "Начинаем.";
    expect(phraseEdits(rows, false)).toEqual([]);
  });

  it("keeps what the user changed when the stored phrases come again", () => {
    const rows = editorRows(stored);
    rows[0].text = "Здравствуйте.";
    rows[1].speaker = 2;
    rows[2].text = "Нет.";
    // Phrase 1 was edited elsewhere, 3 is gone, 4 is new; 2 got a new text but keeps the chosen speaker.
    const again = [p(1, 0, 0, "Добрый вечер."), p(2, 1000, 0, "Начали."), p(4, 1500, 0, "Итак.")];
    const rebuilt = rebuildRows(rows, again);
    expect(rebuilt.map((r) => [r.id, r.text, r.speaker, r.was.text])).toEqual([
      [1, "Здравствуйте.", 0, "Добрый вечер."],
      [2, "Начали.", 2, "Начали."],
      [4, "Итак.", 0, "Итак."],
      [3, "Нет.", null, "Да."],
    ]);
    // An unchanged row whose phrase is gone goes with it.
    expect(rebuildRows(editorRows(stored), again).map((r) => r.id)).toEqual([1, 2, 4]);
  });
});

describe("speakers dialog rows", () => {
  const phrases = [p(1, 0, 0, "а"), p(2, 1000, 1, "б"), p(3, 2000, 2, "в"), p(4, 3000, 0, "г")];

  it("starts from the stored names and the speaking time, and shows a typed or default name", () => {
    const rows = dialogRows([0, 1, 2], { "1": "Олег", "7": "Никто" }, phrases);
    expect(rows).toEqual([
      { id: 0, name: "", into: null, spoken: 1800 },
      { id: 1, name: "Олег", into: null, spoken: 900 },
      { id: 2, name: "", into: null, spoken: 900 },
    ]);
    rows[2].name = "  Вера ";
    expect(rows.map(displayName)).toEqual(["Спикер 1", "Олег", "Вера"]);
    expect(spokenTime(phrases, null)).toBe(0);
  });

  it("never chains merges: a target locks its own select, a merged row is no target", () => {
    const rows = dialogRows([0, 1, 2], {}, phrases);
    const [a, b, c] = rows;
    expect(rows.map((r) => mergeLocked(rows, r))).toEqual([false, false, false]);
    a.into = 1;
    expect(rows.map((r) => mergeLocked(rows, r))).toEqual([false, true, false]);
    expect(mergeTargets(rows, c).map((r) => r.id)).toEqual([1]);
    expect(mergeTargets(rows, a).map((r) => r.id)).toEqual([1, 2]);
    expect(speakerEdits(rows)).toEqual([
      { id: 0, name: "", into: 1 },
      { id: 1, name: "", into: null },
      { id: 2, name: "", into: null },
    ]);
    a.into = null;
    expect(mergeLocked(rows, b)).toBe(false);
    expect(mergeLocked(dialogRows([0], {}, phrases), a)).toBe(true);
  });
});

describe("turns after a reload", () => {
  it("keep the objects of the turns that did not change", () => {
    const before = groupTurns([p(1, 0, 0, "а"), p(2, 1000, 1, "б"), p(3, 2000, 0, "в")]);
    const after = reuseTurns(before, groupTurns([p(1, 0, 0, "а"), p(2, 1000, 1, "бэ"), p(3, 2000, 0, "в")]));
    expect(after.map((t, i) => t === before[i])).toEqual([true, false, true]);
    expect(after[1].text).toBe("бэ");
  });
});
