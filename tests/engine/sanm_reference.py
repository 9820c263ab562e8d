"""The SAN-M encoder stack in float64 with numpy, written from the block
formulas, for the reference scripts of the families that use it: scaling by
sqrt(d_model) plus sinusoidal positions counted from 1, a projection block
without the attention residual, residual SAN-M blocks (layer norm eps 1e-12,
multi-head attention plus an FSMN memory with zero padding) and the two
norms. CONFIG (JSON) holds the hyper-parameters, the weights' directory (one
raw float32 file per tensor, named after it) and every tensor's sizes
(fastest first).
"""
import numpy as np


class Weights:
    def __init__(self, c):
        self.dir, self.shapes = c["dir"], c["shapes"]

    def __call__(self, name):
        values = np.fromfile(self.dir + "/" + name + ".f32", dtype=np.float32).astype(np.float64)
        return values.reshape(self.shapes[name][::-1])

    def norm(self, x, name, eps=1e-12):
        mu = x.mean(axis=1, keepdims=True)
        var = ((x - mu) ** 2).mean(axis=1, keepdims=True)
        return (x - mu) / np.sqrt(var + eps) * self(name + ".weight") + self(name + ".bias")

    def linear(self, x, name):
        return x @ self(name + ".weight").T + self(name + ".bias")


def attend(q, key, v, heads):
    dh = q.shape[1] // heads
    out = np.zeros_like(q)
    for h in range(heads):
        cols = slice(h * dh, (h + 1) * dh)
        scores = q[:, cols] @ key[:, cols].T / np.sqrt(dh)
        probs = np.exp(scores - scores.max(axis=1, keepdims=True))
        probs /= probs.sum(axis=1, keepdims=True)
        out[:, cols] = probs @ v[:, cols]
    return out


def positions(n, width):
    pe = np.zeros((n, width))
    half = width // 2
    if width < 4:
        return pe
    inv = np.exp(-np.arange(half) * np.log(10000.0) / (half - 1))
    angle = np.arange(1, n + 1)[:, None] * inv[None, :]
    pe[:, :half], pe[:, half:2 * half] = np.sin(angle), np.cos(angle)
    return pe


def encoder(t, x, c):
    """x: the stack's input rows before scaling; returns the tp norm's rows."""
    d, heads, k = c["d_model"], c["n_heads"], c["kernel_size"]

    def attention(x, p):
        qkv = t.linear(x, p + ".attn.qkv")
        q, key, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
        taps = t(p + ".attn.fsmn.weight").reshape(d, k)
        pad = (k - 1) // 2
        padded = np.vstack([np.zeros((pad, d)), v, np.zeros((pad, d))])
        mem = v + sum(taps[:, j] * padded[j:j + len(v)] for j in range(k))
        return t.linear(attend(q, key, v, heads), p + ".attn.out") + mem

    def ffn(x, p):
        return t.linear(np.maximum(t.linear(x, p + ".ffn.fc1"), 0.0), p + ".ffn.fc2")

    def residual(x, p):
        x = x + attention(t.norm(x, p + ".norm_attn"), p)
        return x + ffn(t.norm(x, p + ".norm_ffn"), p)

    x = x * np.sqrt(d) + positions(x.shape[0], x.shape[1])
    a = attention(t.norm(x, "enc.encoders0.0.norm_attn"), "enc.encoders0.0")
    x = a + ffn(t.norm(a, "enc.encoders0.0.norm_ffn"), "enc.encoders0.0")
    for i in range(c["n_blocks"] - 1):
        x = residual(x, "enc.encoders.%d" % i)
    x = t.norm(x, "enc.after_norm")
    for j in range(c["tp_blocks"]):
        x = residual(x, "enc.tp_encoders.%d" % j)
    return t.norm(x, "enc.tp_norm")
