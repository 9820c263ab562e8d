// Mechanical clicks made from decaying filtered noise and short tones; nothing is recorded
// or shipped, and the same recipe always gives the same samples.

export type ClickName = "latch" | "key" | "soft";

export interface Layer {
  at: number;
  decay: number;
  gain: number;
  body: number;
  tone?: number;
}

export interface Recipe {
  seed: number;
  layers: Layer[];
}

export const recipes: Record<ClickName, Recipe> = {
  latch: {
    seed: 7,
    layers: [
      { at: 0, decay: 0.0025, gain: 0.9, body: 0.15 },
      { at: 0.002, decay: 0.018, gain: 0.8, body: 0.93, tone: 140 },
      { at: 0.038, decay: 0.002, gain: 0.55, body: 0.1 },
      { at: 0.04, decay: 0.009, gain: 0.35, body: 0.88, tone: 220 },
    ],
  },
  key: {
    seed: 21,
    layers: [
      { at: 0, decay: 0.002, gain: 0.75, body: 0.2 },
      { at: 0.001, decay: 0.01, gain: 0.45, body: 0.9, tone: 190 },
    ],
  },
  soft: { seed: 42, layers: [{ at: 0, decay: 0.0015, gain: 0.35, body: 0.35 }] },
};

export const clickSeconds = 0.12;

// A 32-bit linear congruential generator; values in [-1, 1).
export function noiseSource(seed: number): () => number {
  let x = seed >>> 0;
  return () => {
    x = (x * 1664525 + 1013904223) % 4294967296;
    return x / 2147483648 - 1;
  };
}

export function synthClick(recipe: Recipe, rate: number): Float32Array<ArrayBuffer> {
  const out = new Float32Array(Math.ceil(clickSeconds * rate));
  recipe.layers.forEach((layer, index) => {
    const noise = noiseSource(recipe.seed + index);
    const start = Math.floor(layer.at * rate);
    let s = 0;
    for (let n = start; n < out.length; n++) {
      const t = (n - start) / rate;
      const envelope = Math.exp(-t / layer.decay);
      if (envelope < 0.001) break;
      s = layer.body * s + (1 - layer.body) * noise();
      const tone = layer.tone === undefined ? 0 : Math.sin(2 * Math.PI * layer.tone * t) * 0.6;
      out[n] += (s + tone) * envelope * layer.gain;
    }
  });
  return out;
}
