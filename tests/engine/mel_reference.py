"""Log-mel reference in double precision with numpy's rfft.

usage: mel_reference.py CONFIG.json PCM.f32 FRAME_LIMIT OUT.f64
Prints "rows frames" and writes the mel-major matrix as float64, or prints
"refused" when the input has no valid features.
"""
import json
import sys

import numpy as np


def hz_to_mel(f):
    step = np.log(6.4) / 27.0
    return np.where(f < 1000.0, f / (200.0 / 3.0), 15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / step)


def mel_to_hz(m):
    step = np.log(6.4) / 27.0
    return np.where(m < 15.0, 200.0 / 3.0 * m, 1000.0 * np.exp((m - 15.0) * step))


def window(c):
    n_fft, win = c["n_fft"], c["win_length"]
    w = np.zeros(n_fft)
    if c["window_values"]:
        vals = np.asarray(c["window_values"][:win], dtype=np.float64)
        start = 0 if c["pad_mode"] == "none" else (n_fft - win) // 2
        w[start:start + len(vals)] = vals
        return w
    i = np.arange(win)
    if c["window"] == "hamming_periodic":
        core = 0.54 - 0.46 * np.cos(2 * np.pi * i / win)
    elif c["window"] == "hann_periodic":
        core = 0.5 - 0.5 * np.cos(2 * np.pi * i / win)
    else:
        core = 0.5 - 0.5 * np.cos(2 * np.pi * i / (win - 1))
    start = (n_fft - win) // 2
    w[start:start + win] = core
    return w


def filterbank(c):
    n_freq = c["n_fft"] // 2 + 1
    if c["mel_filterbank"]:
        return np.asarray(c["mel_filterbank"], dtype=np.float64).reshape(-1, n_freq)
    m = c["num_mels"]
    lo, hi = hz_to_mel(np.float64(c["f_min"])), hz_to_mel(np.float64(c["f_max"]))
    edges = mel_to_hz(lo + (hi - lo) * np.arange(m + 2) / (m + 1))
    f = c["sample_rate"] * np.arange(n_freq) / c["n_fft"]
    up = (f[None, :] - edges[:-2, None]) / (edges[1:-1] - edges[:-2])[:, None]
    down = (edges[2:, None] - f[None, :]) / (edges[2:] - edges[1:-1])[:, None]
    tri = np.maximum(0.0, np.minimum(up, down))
    # weights are stored in single precision
    return (tri * (2.0 / (edges[2:] - edges[:-2]))[:, None]).astype(np.float32).astype(np.float64)


def features(c, x, frame_limit):
    n, n_fft, hop, win = len(x), c["n_fft"], c["hop_length"], c["win_length"]
    pad, norm = c["pad_mode"], c["normalize"]
    centred = pad != "none"
    if not centred:
        if n < win:
            return None
        frames = (n - win) // hop + 1
    else:
        frames = -(-n // hop) if c["ceil_frames"] else n // hop + 1
        if frames < 2 or (pad != "constant" and n < n_fft // 2 + 1):
            return None
    y = x.astype(np.float64)
    if c["pre_emphasis"] != 0:
        y = np.concatenate([y[:1], y[1:] - np.float64(np.float32(c["pre_emphasis"])) * y[:-1]])
    if not centred:
        buf = np.concatenate([y, np.zeros(n_fft - win)])
    elif pad == "constant":
        buf = np.pad(y, n_fft // 2)
    else:
        buf = np.pad(y, n_fft // 2, mode="reflect")
    buf = np.concatenate([buf, np.zeros(max(0, (frames - 1) * hop + n_fft - len(buf)))])
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spectrum = np.fft.rfft(buf[idx] * window(c)[None, :], axis=1)
    energy = filterbank(c) @ (np.abs(spectrum) ** 2).T  # rows x frames

    clamp = c["log_clamp_min"]
    if norm == "sentence_mean":
        v = 10.0 * np.log10(np.maximum(clamp if clamp > 0 else np.float64(np.float32(1e-10)), energy))
    elif norm in ("per_utterance", "global"):
        v = np.log10(np.maximum(1e-10, energy))
    elif clamp > 0:
        v = np.log(np.maximum(np.float64(np.float32(clamp)), energy))
    else:
        v = np.log(energy + 2.0 ** -24)

    if norm == "sentence_mean":
        if c["top_db"] > 0:
            v = np.maximum(v, v.max() - c["top_db"])
        return v - v.mean(axis=1, keepdims=True)
    if norm in ("per_utterance", "global"):
        keep = frame_limit if frame_limit > 0 else frames - 1
        if keep < 1 or keep > frames:
            return None
        v = v[:, :keep]
        top = v.max() if norm == "per_utterance" else c["global_log_mel_max"]
        return (np.maximum(v, top - 8.0) + 4.0) * 0.25
    if norm == "none":
        if centred:
            v[:, n // hop:] = 0.0
        return v
    s = frames - 1 if pad == "constant" else frames
    if s < 2:
        return None
    head = v[:, :s]
    mean = head.mean(axis=1, keepdims=True)
    std = head.std(axis=1, ddof=1, keepdims=True)
    out = v.copy()
    out[:, :s] = (head - mean) / (std + 1e-5)
    out[:, s:] = 0.0
    return out


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    x = np.fromfile(sys.argv[2], dtype=np.float32)
    out = features(config, x, int(sys.argv[3]))
    if out is None:
        print("refused")
        return
    out.astype(np.float64).tofile(sys.argv[4])
    print(out.shape[0], out.shape[1])


main()
