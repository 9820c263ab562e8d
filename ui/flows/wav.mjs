// Mono WAV files made at test time: a tone whose loudness swells and falls, so that a
// recording has something to play and a waveform to look at.
export function wav(seconds, { rate = 8000, bits = 16 } = {}) {
  const width = bits / 8;
  const count = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + width * count);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + width * count, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(width * rate, 28);
  out.writeUInt16LE(width, 32);
  out.writeUInt16LE(bits, 34);
  out.write("data", 36);
  out.writeUInt32LE(width * count, 40);
  for (let n = 0; n < count; n++) {
    const t = n / rate;
    const loudness = 0.5 + 0.5 * Math.sin(t * 1.7) * Math.sin(t * 0.31);
    const sample = loudness * Math.sin(2 * Math.PI * 220 * t);
    if (width === 2) out.writeInt16LE(Math.round(12000 * sample), 44 + 2 * n);
    else out.writeUInt8(128 + Math.round(90 * sample), 44 + n);
  }
  return out;
}
