#!/usr/bin/python3
"""Double-precision evaluation of the echo canceller's cleaning of a whole track.

usage: echo_reference.py NEAR FAR OUT
NEAR and FAR are raw little-endian float32 files of one length; OUT receives the
cleaned track as raw float64.
"""
import sys

import numpy as np

BLOCK = 512
PARTS = 13
BINS = BLOCK + 1
DELAY = 1600
CHUNK = 480000


class Canceller:
    def __init__(self):
        self.near = np.zeros(DELAY)
        self.far = np.zeros(0)
        self.prev = np.zeros(BLOCK)
        self.X = np.zeros((PARTS, BINS), complex)
        self.W = np.zeros((PARTS, BINS), complex)
        self.P = np.full((PARTS, BINS), 0.1)
        self.phi = np.zeros(BINS)
        self.pending = DELAY

    @staticmethod
    def to_time(s):
        s = s.copy()
        s[0] = s[0].real
        s[-1] = s[-1].real
        return np.fft.irfft(s, 2 * BLOCK)

    def process(self, near, far):
        self.near = np.concatenate([self.near, near])
        self.far = np.concatenate([self.far, far])
        blocks = min(len(self.near), len(self.far)) // BLOCK
        out = []
        for b in range(blocks):
            y = self.near[b * BLOCK:(b + 1) * BLOCK]
            x = self.far[b * BLOCK:(b + 1) * BLOCK]
            frame = np.concatenate([self.prev, x])
            self.prev = x.copy()
            self.X = np.roll(self.X, 1, axis=0)
            self.X[0] = np.fft.rfft(frame)
            estimate = self.to_time((self.W * self.X).sum(axis=0))[BLOCK:]
            e = y - estimate
            out.append(e)
            E = np.fft.rfft(np.concatenate([np.zeros(BLOCK), e]))
            X2 = np.abs(self.X) ** 2
            D = ((0.5 * self.P + 0.001) * X2).sum(axis=0)
            self.phi = 0.9 * self.phi + 0.1 * np.abs(E) ** 2
            D = D + self.phi + 1e-6
            mu = self.P / D
            self.W = self.W + mu * np.conj(self.X) * E
            self.P = 0.99800104 * (1 - 0.5 * mu * X2) * self.P + 0.001998961 * np.maximum(np.abs(self.W) ** 2, 0.001)
            for j in range(PARTS):
                w = self.to_time(self.W[j])
                w[BLOCK:] = 0
                self.W[j] = np.fft.rfft(w)
        self.near = self.near[blocks * BLOCK:]
        self.far = self.far[blocks * BLOCK:]
        out = np.concatenate(out) if out else np.zeros(0)
        drop = min(len(out), self.pending)
        self.pending -= drop
        return out[drop:]


def clean(near, far):
    n = len(near)
    warm = Canceller()
    warm.process(near[:min(n, CHUNK)], far[:min(n, CHUNK)])
    c = Canceller()
    c.W = warm.W.copy()
    c.P = warm.P.copy()
    out = [c.process(near[s:s + CHUNK], far[s:s + CHUNK]) for s in range(0, n, CHUNK)]
    out.append(c.process(np.zeros(DELAY + BLOCK), np.zeros(DELAY + BLOCK)))
    return np.concatenate(out)[:n]


def main():
    near = np.fromfile(sys.argv[1], '<f4').astype(np.float64)
    far = np.fromfile(sys.argv[2], '<f4').astype(np.float64)
    clean(near, far).astype('<f8').tofile(sys.argv[3])


if __name__ == '__main__':
    main()
