import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { noiseSource, recipes, synthClick } from "../src/sound/synth";
import { installClickSounds, muteClicks, useClicks } from "../src/stores/clicks";

describe("click synthesis", () => {
  it.each([48000, 44100, 22050])("is 120 ms long at %i Hz", (rate) => {
    for (const recipe of Object.values(recipes)) {
      expect(synthClick(recipe, rate).length).toBe(Math.ceil(0.12 * rate));
    }
  });

  it("is the same buffer every time, its first layer's noise starting from state 7", () => {
    const a = synthClick(recipes.latch, 48000);
    expect(synthClick(recipes.latch, 48000)).toEqual(a);
    expect(noiseSource(7)()).toBe(((7 * 1664525 + 1013904223) % 2 ** 32) / 2 ** 31 - 1);
    // One sample by hand: layer 1 alone covers sample 0 (layer 2 starts at sample 96).
    expect(a[0]).toBeCloseTo((1 - 0.15) * noiseSource(7)() * 0.9, 6);
  });

  it("stays within [-1, 1) for the generator and dies out before the buffer ends", () => {
    const next = noiseSource(42);
    for (let i = 0; i < 10000; i++) {
      const v = next();
      expect(v).toBeGreaterThanOrEqual(-1);
      expect(v).toBeLessThan(1);
    }
    const soft = synthClick(recipes.soft, 48000);
    expect(soft.slice(2000).every((v) => v === 0)).toBe(true);
    expect(soft.some((v) => v !== 0)).toBe(true);
  });
});

describe("click playing", () => {
  const started: number[] = [];

  class FakeContext {
    state = "running";
    sampleRate = 48000;
    destination = {};
    createBuffer(_channels: number, length: number) {
      return { length, copyToChannel: () => {} };
    }
    createBufferSource() {
      const source = {
        buffer: null as { length: number } | null,
        playbackRate: { value: 1 },
        connect: (node: unknown) => node,
        start: () => started.push(source.playbackRate.value),
      };
      return source;
    }
    createGain() {
      return { gain: { value: 1 }, connect: (node: unknown) => node };
    }
    resume() {
      return Promise.resolve();
    }
  }

  beforeAll(() => {
    vi.stubGlobal("AudioContext", FakeContext);
    installClickSounds();
  });
  beforeEach(() => {
    started.length = 0;
    document.body.innerHTML = `
      <button id="on" data-click="key"><svg><path id="icon" /></svg></button>
      <button id="off" data-click="key" disabled></button>
      <button id="none"></button>
      <button id="junk" data-click="boom"></button>`;
  });
  afterEach(() => {
    muteClicks(false);
    useClicks().toggle(true);
  });

  const press = (id: string, button = 0) =>
    document.getElementById(id)!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button }));

  it("plays the named sound of the pressed control, also from inside its icon", () => {
    press("on");
    press("icon");
    expect(started).toHaveLength(2);
    for (const rate of started) {
      expect(rate).toBeGreaterThanOrEqual(0.94);
      expect(rate).toBeLessThan(1.06);
    }
  });

  it.each([
    ["a disabled button", () => press("off")],
    ["the secondary mouse button", () => press("on", 2)],
    ["a control without a sound", () => press("none")],
    ["a name that is no sound", () => press("junk")],
    ["a muted page (recording)", () => (muteClicks(true), press("on"))],
    ["sounds switched off", () => (useClicks().toggle(false), press("on"))],
  ])("is silent for %s", (_, act) => {
    act();
    expect(started).toHaveLength(0);
  });

  it("plays one key click when the sounds are switched on, none when switched off", () => {
    useClicks().toggle(false);
    expect(started).toHaveLength(0);
    useClicks().toggle(true);
    expect(started).toHaveLength(1);
    expect(localStorage.getItem("clicks")).toBe("on");
  });
});
