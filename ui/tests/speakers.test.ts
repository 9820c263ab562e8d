import { createApp, h } from "vue";
import { describe, expect, it } from "vitest";
import SpeakerMark from "../src/components/SpeakerMark.vue";
import type { Phrase } from "../src/ipc/types";
import { groupTurns, markShape, nextSpeaker, phraseAt, speakerName, speakersOf } from "../src/lib/speakers";

let nextId = 1;
function phrase(speaker: number | null, text = "да", start = nextId * 1000): Phrase {
  return { id: nextId++, start, end: start + 500, speaker, text };
}

describe("speaker rules", () => {
  it.each<[Record<string, string>, number | null, string]>([
    [{}, 0, "Спикер 1"],
    [{}, 4, "Спикер 5"],
    [{ "0": "Анна" }, 0, "Анна"],
    [{ "0": "  Анна Петровна " }, 0, "Анна Петровна"],
    [{ "1": "   " }, 1, "Спикер 2"],
    [{ "1": "" }, 1, "Спикер 2"],
    [{ "0": "Анна" }, null, "Неизвестный"],
  ])("speakerName(%j, %j) is %j", (names, speaker, expected) => {
    expect(speakerName(names, speaker)).toBe(expected);
  });

  it("lists the speakers of the phrases, not of the name map, in numeric order", () => {
    expect(speakersOf([phrase(10), phrase(2), phrase(null), phrase(2), phrase(0)])).toEqual([0, 2, 10]);
  });

  it.each<[number[], Record<string, string>, number]>([
    [[0, 2], { "5": "Олег" }, 6],
    [[], {}, 0],
    [[0, 3], {}, 4],
    [[], { "1": "Анна" }, 2],
  ])("nextSpeaker(%j, %j) is %d", (speakers, names, expected) => {
    expect(nextSpeaker(speakers, names)).toBe(expected);
  });

  it("groups consecutive phrases of one speaker, nulls included, into turns", () => {
    const phrases = [phrase(0), phrase(0), phrase(1), phrase(0), phrase(null), phrase(null)];
    const turns = groupTurns(phrases);
    expect(turns.map((t) => t.phrases.map((p) => p.id))).toEqual([
      [phrases[0].id, phrases[1].id],
      [phrases[2].id],
      [phrases[3].id],
      [phrases[4].id, phrases[5].id],
    ]);
    expect(turns[0]).toMatchObject({ id: phrases[0].id, start: phrases[0].start, end: phrases[1].end, speaker: 0 });
  });

  it("closes a turn only once it holds 700 characters", () => {
    const long = (n: number) => phrase(0, "а".repeat(n));
    const turns = groupTurns([long(200), long(200), long(250), long(100), long(10)]);
    // 650 is below the limit, so the fifth phrase is the first to open a new turn.
    expect(turns.map((t) => t.phrases.length)).toEqual([4, 1]);
    const single = groupTurns([long(701), long(5), phrase(1), long(5)]);
    expect(single.map((t) => t.phrases.length)).toEqual([1, 1, 1, 1]);
  });

  it("finds the phrase that has started at a time", () => {
    const phrases = [phrase(0, "a", 1000), phrase(0, "b", 2000), phrase(1, "c", 5000)];
    expect(phraseAt(phrases, 999)).toBe(-1);
    expect(phraseAt(phrases, 1000)).toBe(0);
    // After the first phrase's end (1500) and before the next start it is still the first.
    expect(phraseAt(phrases, 1800)).toBe(0);
    expect(phraseAt(phrases, 5000)).toBe(2);
    expect(phraseAt(phrases, 1e9)).toBe(2);
    expect(phraseAt([], 0)).toBe(-1);
  });

  it("draws eight shapes in turn and a dashed square for no speaker", () => {
    expect([0, 1, 7, 8, 9].map(markShape)).toEqual(["square", "circle", "bar", "square", "circle"]);
    expect(markShape(null)).toBeNull();
    const drawn = (id: number | null, size?: number) => {
      const host = document.createElement("div");
      createApp({ render: () => h(SpeakerMark, { id, size }) }).mount(host);
      return host.querySelector("svg")!;
    };
    const nine = drawn(9, 14);
    expect(nine.querySelector("circle")?.getAttribute("r")).toBe("4.6");
    expect([nine.getAttribute("width"), nine.getAttribute("viewBox"), nine.getAttribute("aria-hidden")]).toEqual(["14", "0 0 10 10", "true"]);
    expect(drawn(6).querySelector("circle.ring")?.getAttribute("r")).toBe("3.7");
    const none = drawn(null);
    expect(none.getAttribute("width")).toBe("10");
    expect(none.querySelector("rect.ring")?.getAttribute("stroke-dasharray")).toBe("2 1.4");
  });
});
