"""GigaAM log-mel reference in double precision with numpy's rfft.

usage: gigaam_mel_reference.py DIR N_FFT WIN HOP MELS
DIR holds samples.f32, window.f32 (WIN values) and filterbank.f32 (MELS rows
of N_FFT/2+1). Writes DIR/features.f64 (mel-major) and prints the frame count.
"""
import sys

import numpy as np


def main():
    folder, n_fft, win, hop, mels = sys.argv[1], *map(int, sys.argv[2:6])
    samples = np.fromfile(f"{folder}/samples.f32", dtype=np.float32).astype(np.float64)
    window = np.fromfile(f"{folder}/window.f32", dtype=np.float32).astype(np.float64)
    bank = np.fromfile(f"{folder}/filterbank.f32", dtype=np.float32).astype(np.float64)
    bank = bank.reshape(mels, n_fft // 2 + 1)
    frames = (len(samples) - win) // hop + 1
    starts = np.arange(frames) * hop
    chunks = samples[starts[:, None] + np.arange(win)[None, :]] * window[None, :]
    spectrum = np.fft.rfft(chunks, n=n_fft, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    features = np.log(np.clip(bank @ power.T, 1e-9, 1e9))
    features.astype(np.float64).tofile(f"{folder}/features.f64")
    print(frames)


main()
