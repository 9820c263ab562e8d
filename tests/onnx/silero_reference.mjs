// Speech probabilities of the published Silero model under ONNX Runtime, for
// comparison with our engine: frame after frame, carrying the LSTM state and
// the last 64 samples of context as the model's own callers do.
//
// usage: node silero_reference.mjs MODEL.onnx SAMPLES.f32 OUT.f32 [REPEATS]
// With REPEATS, the stream is scored that many times on one thread and the
// frames per second are printed instead of writing the probabilities.
import { readFileSync, writeFileSync } from 'node:fs';
import ort from 'onnxruntime-node';

const [model, samplesPath, outPath, repeats] = process.argv.slice(2);
const FRAME = 512, CONTEXT = 64;
const raw = readFileSync(samplesPath);
const samples = new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4);
const frames = Math.floor(samples.length / FRAME);
const session = await ort.InferenceSession.create(model, {
  intraOpNumThreads: 1, interOpNumThreads: 1, executionProviders: ['cpu'],
});
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

async function stream() {
  const probs = new Float32Array(frames);
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const input = new Float32Array(CONTEXT + FRAME);
  for (let f = 0; f < frames; f++) {
    input.copyWithin(0, FRAME, FRAME + CONTEXT);
    input.set(samples.subarray(f * FRAME, (f + 1) * FRAME), CONTEXT);
    const out = await session.run({ input: new ort.Tensor('float32', input.slice(), [1, CONTEXT + FRAME]), state, sr });
    probs[f] = out.output.data[0];
    state = out.stateN;
  }
  return probs;
}

if (repeats) {
  await stream();
  const start = process.hrtime.bigint();
  for (let r = 0; r < Number(repeats); r++) await stream();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log((frames * Number(repeats) / seconds).toFixed(1));
} else {
  const probs = await stream();
  writeFileSync(outPath, Buffer.from(probs.buffer));
}
