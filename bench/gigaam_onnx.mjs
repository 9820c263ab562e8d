// The ONNX Runtime anchor of the GigaAM benchmark: the int8 encoder files that
// gigaam_torch.py --onnx exports, timed on random log-mel features.
//
// usage: node gigaam_onnx.mjs THREADS
// One timed pass per request line "<mels> <frames>:<file>[,<frames>:<file>...]" (the windows of one
// input, in order), its seconds on a line of their own. Sessions stay open between requests.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../tests/onnx/package.json', import.meta.url));
const ort = require('onnxruntime-node');
const threads = Number(process.argv[2]);
const sessions = new Map();

async function session(file) {
  if (!sessions.has(file))
    sessions.set(file, await ort.InferenceSession.create(file, {
      intraOpNumThreads: threads, interOpNumThreads: 1, executionProviders: ['cpu'],
      graphOptimizationLevel: 'all',
    }));
  return sessions.get(file);
}

for await (const line of createInterface({ input: process.stdin })) {
  const [mels, windows] = line.trim().split(' ');
  const runs = [];
  for (const window of windows.split(',')) {
    const [frames, file] = window.split(/:(.*)/s);
    const data = Float32Array.from({ length: Number(mels) * Number(frames) }, () => Math.random() * 2 - 1);
    runs.push([await session(file), new ort.Tensor('float32', data, [Number(mels), Number(frames)])]);
  }
  const start = process.hrtime.bigint();
  for (const [s, mel] of runs) await s.run({ mel });
  console.log((Number(process.hrtime.bigint() - start) / 1e9).toFixed(6));
}
