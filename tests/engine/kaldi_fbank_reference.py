"""Kaldi-style filter-bank reference in double precision with numpy (dither 0,
snip_edges, DC removal, pre-emphasis 0.97, a Hamming window, the FFT rounded
up to a power of two, power spectrum, HTK mel corners from 20 Hz to Nyquist
with the triangles drawn in Hz, natural log floored at the float epsilon),
then low-frame-rate stacking and CMVN as FunASR applies them.

Kaldi itself draws the triangles in mel, which moves log energies by about
0.01; when torchaudio is installed the numpy features are checked against
torchaudio.compliance.kaldi.fbank within 0.05 as a sanity bound.

usage: kaldi_fbank_reference.py CONFIG.json PCM.f32 OUT.f64
Prints "frames dim source" (source: "numpy", or "numpy+torchaudio" when checked) and writes the
stacked features frame-major as float64.
"""
import json
import sys

import numpy as np

EPS = np.finfo(np.float32).eps


def mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def hz(m):
    return 700.0 * (np.exp(np.asarray(m, dtype=np.float64) / 1127.0) - 1.0)


def mel_banks(num_bins, n_fft, sample_rate):
    """Triangles between mel-spaced corners, linear in frequency, over bins 0 .. n_fft/2."""
    low, high = mel(20.0), mel(0.5 * sample_rate)
    delta = (high - low) / (num_bins + 1)
    bins = np.arange(num_bins)[:, None]
    left, centre, right = hz(low + bins * delta), hz(low + (bins + 1) * delta), hz(low + (bins + 2) * delta)
    f = (np.arange(n_fft // 2 + 1) * sample_rate / n_fft)[None, :]
    up = (f - left) / (centre - left)
    down = (right - f) / (right - centre)
    return np.where((f > left) & (f < right), np.where(f <= centre, up, down), 0.0)


def fbank(x, c):
    length, shift = c["frame_length"], c["frame_shift"]
    n = len(x)
    if n < length:
        return np.zeros((0, c["num_mels"]))
    frames = (n - length) // shift + 1
    idx = np.arange(frames)[:, None] * shift + np.arange(length)[None, :]
    s = x[idx].astype(np.float64)
    s = s - s.mean(axis=1, keepdims=True)
    prev = np.concatenate([s[:, :1], s[:, :-1]], axis=1)
    s = s - 0.97 * prev
    if length > 1:
        s = s * (0.54 - 0.46 * np.cos(2 * np.pi * np.arange(length) / (length - 1)))
    n_fft = 1
    while n_fft < length:
        n_fft *= 2
    power = np.abs(np.fft.rfft(s, n=n_fft, axis=1)) ** 2
    energies = power @ mel_banks(c["num_mels"], n_fft, c["sample_rate"]).T
    return np.log(np.maximum(energies, EPS))


def low_frame_rate(feats, m, step):
    """FunASR's apply_lfr: the first frame repeated (m - 1) / 2 times in front,
    windows of m frames every `step`, the last frame repeated where one runs out."""
    t = feats.shape[0]
    out_frames = -(-t // step)
    padded = np.concatenate([np.repeat(feats[:1], (m - 1) // 2, axis=0), feats], axis=0)
    rows = []
    for i in range(out_frames):
        window = padded[i * step:i * step + m]
        if len(window) < m:
            window = np.concatenate([window, np.repeat(feats[-1:], m - len(window), axis=0)], axis=0)
        rows.append(window.reshape(-1))
    return np.stack(rows) if rows else np.zeros((0, m * feats.shape[1]))


def torchaudio_check(x, c, feats):
    """Checks the numpy features against torchaudio's Kaldi features when it is installed."""
    try:
        import torch
        import torchaudio
    except ImportError:
        return False
    rate = c["sample_rate"]
    got = torchaudio.compliance.kaldi.fbank(
        torch.from_numpy(x.astype(np.float32))[None, :], num_mel_bins=c["num_mels"],
        frame_length=c["frame_length"] * 1000.0 / rate, frame_shift=c["frame_shift"] * 1000.0 / rate,
        dither=0.0, energy_floor=0.0, sample_frequency=rate, window_type="hamming", snip_edges=True,
        low_freq=20.0, high_freq=0.0, preemphasis_coefficient=0.97, remove_dc_offset=True,
        round_to_power_of_two=True, use_energy=False, use_log_fbank=True, use_power=True).double().numpy()
    if got.shape != feats.shape or np.abs(got - feats).max() > 0.05:
        worst = np.abs(got - feats).max() if got.shape == feats.shape else float("nan")
        sys.exit("numpy reference disagrees with torchaudio: shapes %s %s, worst %g" % (got.shape, feats.shape, worst))
    return True


def main():
    c = json.load(open(sys.argv[1]))
    x = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
    if c["upscale_samples"]:
        x = x * 32768.0
    feats = fbank(x, c)
    source = "numpy"
    if len(feats) and torchaudio_check(x, c, feats):
        source = "numpy+torchaudio"
    out = low_frame_rate(feats, c["lfr_m"], c["lfr_n"]) if len(feats) else np.zeros((0, c["out_dim"]))
    if c["apply_cmvn"] and c["cmvn_shift"]:
        out = (out + np.asarray(c["cmvn_shift"])) * np.asarray(c["cmvn_scale"])
    out.astype(np.float64).tofile(sys.argv[3])
    print(out.shape[0], out.shape[1], source)


if __name__ == "__main__":
    main()
