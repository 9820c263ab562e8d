#!/usr/bin/python3
"""Speaker-cache compression of the Nemotron-3 diariser, written from the
algorithm's description with numpy: float32 scores, ranking by a stable
descending sort. Prints the source row and the disabled flag of each slot.

usage: nemotron_compress_reference.py preds.f32 n0 S K sil thr boost strong weak min_pos max_index
"""
import sys

import numpy as np

f32 = np.float32
LN2 = f32(0.6931472)


def top(values, k):
    return np.argsort(-values.astype(np.float64), kind="stable")[:k]


def main():
    path = sys.argv[1]
    n0, S, K, sil = (int(a) for a in sys.argv[2:6])
    thr, boost, strong_rate, weak_rate, min_pos_rate = (f32(a) for a in sys.argv[6:11])
    max_index = int(sys.argv[11])
    p = np.fromfile(path, dtype=f32).reshape(n0, S)

    quota = f32(K // S - sil)
    strong = int(np.floor(strong_rate * quota))
    weak = int(np.floor(weak_rate * quota))
    min_pos = int(np.floor(min_pos_rate * quota))

    log_absent = np.log(np.maximum(f32(1) - p, thr))
    log_present = np.log(np.maximum(p, thr))
    row_absent = np.zeros(n0, dtype=f32)
    for k in range(S):
        row_absent = row_absent + log_absent[:, k]
    scores = (row_absent[:, None] + (log_present - log_absent)) + LN2
    speech = p > 0.5
    scores[~speech] = -np.inf
    for j in range(S):
        if int((scores[:, j] > 0).sum()) >= min_pos:
            scores[speech[:, j] & ~(scores[:, j] > 0), j] = -np.inf
    if boost > 0:
        scores[K:, :] += boost
    for k, scale in ((strong, 2), (weak, 1)):
        if k <= 0:
            continue
        delta = f32(scale) * LN2
        for j in range(S):
            rows = top(scores[:, j], min(n0, k))
            scores[rows, j] += delta

    n = n0 + sil
    full = np.vstack([scores, np.full((sil, S), np.inf, dtype=f32)])
    flat = full.T.reshape(-1).astype(np.float64)
    k = min(n * S, K)
    chosen = top(flat, k)
    slots = np.full(K, max_index, dtype=np.int64)
    for m, v in enumerate(chosen):
        slots[m] = max_index if flat[v] == -np.inf else v
    slots.sort()
    for v in slots:
        row = int(v % n)
        disabled = row >= n0 or v == max_index
        print(0 if disabled else row, int(disabled))


main()
