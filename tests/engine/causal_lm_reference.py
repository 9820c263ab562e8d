"""Decoder-only blocks in torch (float64): RMS norm, NeoX rotary attention
with grouped key/value heads and per-head norms, SwiGLU feed-forward.

usage: causal_lm_reference.py DIR
DIR holds config.json, weights.f32 (each layer's tensors in the order read
below, matrices as stored: input fastest) and x.f32 (tokens x d). Writes
out.f64 (tokens x d) and prints "ok"; prints "no torch" and exits with 77
when torch is not installed.
"""
import json
import os
import sys

import numpy as np

try:
    import torch
except ImportError:
    print("no torch")
    sys.exit(77)


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rotate(x, base):
    # x: tokens x heads x head_dim; pairs (i, i + half) turn by position * base^(-2i/head_dim)
    tokens, _, dim = x.shape
    half = dim // 2
    inv = base ** (-2.0 * torch.arange(half, dtype=torch.float64) / dim)
    angle = torch.arange(tokens, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cos(angle)[:, None, :], torch.sin(angle)[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def main():
    directory = sys.argv[1]
    with open(os.path.join(directory, "config.json")) as f:
        c = json.load(f)
    flat = torch.from_numpy(np.fromfile(os.path.join(directory, "weights.f32"), dtype="<f4").astype("float64"))
    at = [0]

    def take(*shape):
        n = 1
        for s in shape:
            n *= s
        t = flat[at[0]:at[0] + n].reshape(*shape)
        at[0] += n
        return t

    d, heads, kv_heads, dim, ff, tokens = c["d"], c["heads"], c["kv_heads"], c["head_dim"], c["ff"], c["tokens"]
    eps, base = c["eps"], c["base"]
    x = torch.from_numpy(np.fromfile(os.path.join(directory, "x.f32"), dtype="<f4").astype("float64")).reshape(tokens, d)
    causal = torch.full((tokens, tokens), float("-inf"), dtype=torch.float64).triu(1)
    for _ in range(c["layers"]):
        attn_norm, ffn_norm = take(d), take(d)
        wq, wk, wv = take(heads * dim, d), take(kv_heads * dim, d), take(kv_heads * dim, d)
        wo = take(d, heads * dim)
        q_norm = take(dim) if c["qk_norm"] else None
        k_norm = take(dim) if c["qk_norm"] else None
        gate_up, down = take(2 * ff, d), take(d, ff)
        scale = take(d) if c["ffn_scale"] else None

        h = rms_norm(x, attn_norm, eps)
        q = (h @ wq.T).reshape(tokens, heads, dim)
        k = (h @ wk.T).reshape(tokens, kv_heads, dim)
        v = (h @ wv.T).reshape(tokens, kv_heads, dim)
        if q_norm is not None:
            q, k = rms_norm(q, q_norm, eps), rms_norm(k, k_norm, eps)
        q, k = rotate(q, base), rotate(k, base)
        group = heads // kv_heads
        k, v = k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1)
        scores = torch.einsum("qhd,khd->hqk", q, k) / dim ** 0.5 + causal
        attn = torch.einsum("hqk,khd->qhd", torch.softmax(scores, dim=-1), v).reshape(tokens, heads * dim)
        x = x + attn @ wo.T
        g = rms_norm(x, ffn_norm, eps)
        if scale is not None:
            g = g * scale
        z = g @ gate_up.T
        x = x + (torch.nn.functional.silu(z[:, :ff]) * z[:, ff:]) @ down.T
    x.numpy().astype("<f8").tofile(os.path.join(directory, "out.f64"))
    print("ok")


if __name__ == "__main__":
    main()
