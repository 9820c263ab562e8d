import { describe, expect, it } from "vitest";
import type { Range } from "../src/ipc/types";
import { excerpt, markRanges } from "../src/lib/marks";

// Found parts in brackets, to read a whole result at a glance.
const show = (parts: { text: string; found: boolean }[]) =>
  parts.map((p) => (p.found ? `[${p.text}]` : p.text)).join("");

describe("mark functions", () => {
  it.each<[string, Range[], string]>([
    ["ёлки зелёные", [], "ёлки зелёные"],
    ["ёлки зелёные", [[0, 4]], "[ёлки] зелёные"],
    ["ёлки зелёные", [[0, 4], [5, 12]], "[ёлки] [зелёные]"],
    ["в лесу родилась", [[2, 6]], "в [лесу] родилась"],
    // A character above U+FFFF counts two units, as the back end counts them.
    ["🎄 ёлка", [[3, 7]], "🎄 [ёлка]"],
  ])("markRanges(%j, %j) reads %j", (text, ranges, expected) => {
    expect(show(markRanges(text, ranges))).toBe(expected);
  });

  it("keeps the parts in order and loses no text", () => {
    const text = "раз два три";
    const parts = markRanges(text, [[4, 7]]);
    expect(parts).toEqual([
      { text: "раз ", found: false },
      { text: "два", found: true },
      { text: " три", found: false },
    ]);
  });

  it.each<[string, string, Range[], string]>([
    ["a match within the first 24 units shows the text from its start", "Добрый день, коллеги, начинаем", [[22, 30]], "Добрый день, коллеги, [начинаем]"],
    ["a match at exactly 24 is not cut", "123456789012345678901234бюджет", [[24, 30]], "123456789012345678901234[бюджет]"],
    ["a later match starts after a blank at or after 24 units before it", "Сегодня мы обсуждаем квартальный отчёт и бюджет на весну", [[41, 47]], "…квартальный отчёт и [бюджет] на весну"],
    ["with no blank in the window the cut falls on the match", "а".repeat(30) + "-бюджет", [[31, 37]], "…[бюджет]"],
    ["every range moves with the cut", "Первое, второе, третье, четвёртое: план и план", [[35, 39], [42, 46]], "…третье, четвёртое: [план] и [план]"],
  ])("%s", (_, text, ranges, expected) => {
    expect(show(excerpt(text, ranges))).toBe(expected);
  });
});
