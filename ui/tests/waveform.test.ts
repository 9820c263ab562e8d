import { describe, expect, it } from "vitest";
import type { Phrase } from "../src/ipc/types";
import { speakingAt } from "../src/lib/speakers";
import { clampTime, nextRate, playbackRates, playedShare, rateLabel, rulerTicks, waveBars, wavePaths } from "../src/lib/waveform";

const phrase = (id: number, start: number, end: number, speaker: number | null): Phrase => ({ id, start, end, speaker, text: "да" });

describe("waveform bars", () => {
  it("draws a bar every 3 pixels from the mean of its peaks, 38 pixels at most", () => {
    const bars = waveBars([255, 255, 0, 0, 51, 153], [], 6000, 9);
    expect(bars.map((b) => b.x)).toEqual([1, 4, 7]);
    expect(bars.map((b) => b.height)).toEqual([38, 1, 38 * (102 / 255)]);
    expect(waveBars(Array(900).fill(128), [], 18_000, 300)).toHaveLength(100);
    expect(waveBars(Array(900).fill(128), [], 18_000, 1000)).toHaveLength(333);
  });

  it.each([
    ["no peaks", [], 0],
    ["fewer peaks than bars", [255, 0], 2],
  ])("with %s every bar has a finite height of at least 1", (_, peaks, duration) => {
    const bars = waveBars(peaks, [phrase(1, 0, 10, 0)], duration, 300);
    expect(bars).toHaveLength(100);
    expect(bars.every((b) => Number.isFinite(b.height) && b.height >= 1)).toBe(true);
    if (peaks.length === 0) expect(new Set(bars.map((b) => b.height))).toEqual(new Set([1]));
  });

  it("gives a bar its phrase's speaker until 400 ms after the phrase ends, and groups one path per speaker", () => {
    // 10 bars over 10 s: bar times 0.5 s, 1.5 s, … 9.5 s.
    const phrases = [phrase(1, 1000, 3000, 1), phrase(2, 3000, 5101, 0), phrase(3, 7000, 9000, 1)];
    const bars = waveBars(Array(500).fill(0), phrases, 10_000, 30);
    expect(bars.map((b) => b.speaker)).toEqual([null, 1, 1, 0, 0, 0, null, 1, 1, null]);
    const paths = wavePaths(bars);
    expect(paths.map((p) => p.speaker)).toEqual([null, 1, 0]);
    expect(paths[1].d).toBe("M4 40v-1.0M7 40v-1.0M22 40v-1.0M25 40v-1.0");
  });

  it("gives a recording of no length no NaN: nothing played, every label 0:00", () => {
    expect(playedShare(5000, 0)).toBe(0);
    expect(playedShare(1500, 3000)).toBe(0.5);
    expect(playedShare(4000, 3000)).toBe(1);
    expect(rulerTicks(300, 0).map((t) => t.label)).toEqual(["0:00", "0:00", "0:00", "0:00"]);
    expect(clampTime(5000, 0)).toBe(0);
  });
});

describe("ruler", () => {
  it.each([
    [300, 3],
    [1000, 6],
    [60, 1],
    [180, 2],
  ])("a track of %d pixels has %d intervals", (width, k) => {
    const ticks = rulerTicks(width, 60_000);
    expect(ticks).toHaveLength(k + 1);
    expect(ticks[0]).toEqual({ at: 0, label: "0:00" });
    expect(ticks[k]).toEqual({ at: 1, label: "1:00" });
  });
});

describe("playback speeds and the display", () => {
  it("steps 1,25× 1,50× 2,0× and back to 1,0×; a speed off the list goes to 1", () => {
    const seen = [];
    let rate = 1;
    for (let i = 0; i < 4; i++) seen.push(rateLabel((rate = nextRate(rate))));
    expect(seen).toEqual(["1,25×", "1,50×", "2,0×", "1,0×"]);
    expect(nextRate(0.75)).toBe(1);
    expect(playbackRates).toEqual([1, 1.25, 1.5, 2]);
  });

  it("keeps clamping seeks to the recording", () => {
    expect([clampTime(-3000, 10_000), clampTime(12_000, 10_000), clampTime(4000, 10_000)]).toEqual([0, 10_000, 4000]);
  });

  it("names the speaker until 1.5 s after the phrase, then a dash", () => {
    const phrases = [phrase(1, 2000, 10_000, 0), phrase(2, 13_000, 15_000, 1)];
    const names = { "0": "Анна" };
    expect([1000, 2000, 11_000, 11_499, 11_500, 12_000, 13_000].map((t) => speakingAt(phrases, names, t))).toEqual([
      "—",
      "Анна",
      "Анна",
      "Анна",
      "—",
      "—",
      "Спикер 2",
    ]);
  });
});
