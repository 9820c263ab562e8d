"""SenseVoice encoder reference in float64 with numpy, written from the block
formulas: the four query rows in front of the features, scaling by
sqrt(d_model) plus sinusoidal positions counted from 1, a projection block
without the attention residual, residual SAN-M blocks (layer norm eps 1e-12,
multi-head attention plus an FSMN memory with zero padding), the two norms,
then CTC log-probabilities.

usage: sensevoice_reference.py CONFIG.json OUT.f64
CONFIG holds the hyper-parameters, the query rows, the weights' directory
(one raw float32 file per tensor, named after it), every tensor's sizes
(fastest first) and the frame-major float32 features. Prints "positions vocab".
"""
import json
import sys

import numpy as np


def main():
    c = json.load(open(sys.argv[1]))
    shapes = c["shapes"]

    def t(name):
        values = np.fromfile(c["dir"] + "/" + name + ".f32", dtype=np.float32).astype(np.float64)
        return values.reshape(shapes[name][::-1])

    d, heads, k = c["d_model"], c["n_heads"], c["kernel_size"]
    feats = np.fromfile(c["features"], dtype=np.float32).astype(np.float64).reshape(-1, c["d_input"])

    def norm(x, name):
        mu = x.mean(axis=1, keepdims=True)
        var = ((x - mu) ** 2).mean(axis=1, keepdims=True)
        return (x - mu) / np.sqrt(var + 1e-12) * t(name + ".weight") + t(name + ".bias")

    def linear(x, name):
        return x @ t(name + ".weight").T + t(name + ".bias")

    def attention(x, p):
        qkv = linear(x, p + ".attn.qkv")
        q, key, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
        taps = t(p + ".attn.fsmn.weight").reshape(d, k)
        pad = (k - 1) // 2
        padded = np.vstack([np.zeros((pad, d)), v, np.zeros((pad, d))])
        mem = v + sum(taps[:, j] * padded[j:j + len(v)] for j in range(k))
        dh = d // heads
        out = np.zeros_like(q)
        for h in range(heads):
            cols = slice(h * dh, (h + 1) * dh)
            scores = q[:, cols] @ key[:, cols].T / np.sqrt(dh)
            probs = np.exp(scores - scores.max(axis=1, keepdims=True))
            probs /= probs.sum(axis=1, keepdims=True)
            out[:, cols] = probs @ v[:, cols]
        return linear(out, p + ".attn.out") + mem

    def ffn(x, p):
        return linear(np.maximum(linear(x, p + ".ffn.fc1"), 0.0), p + ".ffn.fc2")

    def residual(x, p):
        x = x + attention(norm(x, p + ".norm_attn"), p)
        return x + ffn(norm(x, p + ".norm_ffn"), p)

    table = t("enc.embed.weight")
    x = np.vstack([table[c["queries"]], feats])
    positions, width = x.shape
    half = width // 2
    inv = np.exp(-np.arange(half) * np.log(10000.0) / (half - 1))
    angle = np.arange(1, positions + 1)[:, None] * inv[None, :]
    pe = np.zeros((positions, width))
    pe[:, :half], pe[:, half:2 * half] = np.sin(angle), np.cos(angle)
    x = x * np.sqrt(d) + pe

    a = attention(norm(x, "enc.encoders0.0.norm_attn"), "enc.encoders0.0")
    x = a + ffn(norm(a, "enc.encoders0.0.norm_ffn"), "enc.encoders0.0")
    for i in range(c["n_blocks"] - 1):
        x = residual(x, "enc.encoders.%d" % i)
    x = norm(x, "enc.after_norm")
    for j in range(c["tp_blocks"]):
        x = residual(x, "enc.tp_encoders.%d" % j)
    x = norm(x, "enc.tp_norm")
    logits = linear(x, "ctc.head")
    top = logits.max(axis=1, keepdims=True)
    log_probs = logits - top - np.log(np.exp(logits - top).sum(axis=1, keepdims=True))
    log_probs.astype(np.float64).tofile(sys.argv[2])
    print(log_probs.shape[0], log_probs.shape[1])


if __name__ == "__main__":
    main()
