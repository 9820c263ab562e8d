"""Sortformer network reference in float64 with numpy, written from the
layer formulas: FastConformer blocks (macaron feed-forward halves with SiLU,
relative-position attention with the u and v biases over every frame, the
convolution module with GLU, depth-wise convolution, batch norm from its
running statistics and SiLU, the final norm), then the head: projection,
post-LN transformer blocks (ReLU feed-forward), ReLU, fc1, ReLU and the
single-speaker sigmoid layer.

usage: sortformer_reference.py CONFIG.json OUT.f64
CONFIG holds the mode ("tf_block": transformer block 0 over [T x D] rows;
"head": the head over [T x E] encoder rows; "chunk": scaling by sqrt(E),
the conformer blocks and the head over [N x E] concatenated rows), the
sizes, the weights' directory (one raw float32 file per tensor, named after
it), every tensor's sizes (fastest first) and the frame-major float32 input.
Writes the output rows frame-major.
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

    def layer_norm(x, w, b):
        mu = x.mean(axis=1, keepdims=True)
        var = ((x - mu) ** 2).mean(axis=1, keepdims=True)
        return (x - mu) / np.sqrt(var + 1e-5) * w + b

    def linear(x, w, b=None):
        y = x @ w.T
        return y if b is None else y + b

    def silu(x):
        return x / (1.0 + np.exp(-x))

    def sigmoid(x):
        return 1.0 / (1.0 + np.exp(-x))

    def softmax(s):
        s = s - s.max(axis=-1, keepdims=True)
        e = np.exp(s)
        return e / e.sum(axis=-1, keepdims=True)

    def tf_block(x, p, heads):
        T, D = x.shape
        h = D // heads
        q = linear(x, t(p + "attn.q.weight"), t(p + "attn.q.bias")).reshape(T, heads, h).transpose(1, 0, 2)
        k = linear(x, t(p + "attn.k.weight"), t(p + "attn.k.bias")).reshape(T, heads, h).transpose(1, 0, 2)
        v = linear(x, t(p + "attn.v.weight"), t(p + "attn.v.bias")).reshape(T, heads, h).transpose(1, 0, 2)
        att = softmax(q @ k.transpose(0, 2, 1) / np.sqrt(h)) @ v
        ctx = att.transpose(1, 0, 2).reshape(T, D)
        x1 = layer_norm(x + linear(ctx, t(p + "attn.out.weight"), t(p + "attn.out.bias")),
                        t(p + "norm_1.weight"), t(p + "norm_1.bias"))
        ff = linear(np.maximum(linear(x1, t(p + "ff.in.weight"), t(p + "ff.in.bias")), 0.0),
                    t(p + "ff.out.weight"), t(p + "ff.out.bias"))
        return layer_norm(x1 + ff, t(p + "norm_2.weight"), t(p + "norm_2.bias"))

    def head(e):
        x = linear(e, t("diar.encoder_proj.weight"), t("diar.encoder_proj.bias"))
        for i in range(c["tf_layers"]):
            x = tf_block(x, "tf.blocks.%d." % i, c["tf_heads"])
        x = np.maximum(x, 0.0)
        x = np.maximum(linear(x, t("diar.fc1.weight"), t("diar.fc1.bias")), 0.0)
        return sigmoid(linear(x, t("diar.single_spk_head.weight"), t("diar.single_spk_head.bias")))

    def positions(N, E):
        pe = np.zeros((2 * N - 1, E))
        q = (N - 1 - np.arange(2 * N - 1))[:, None].astype(np.float64)
        w = np.exp(-np.log(10000.0) * 2.0 * np.arange(E // 2) / E)[None, :]
        pe[:, 0:2 * (E // 2):2] = np.sin(q * w)
        pe[:, 1:2 * (E // 2):2] = np.cos(q * w)
        return pe

    def feed_forward(x, p, n):
        y = layer_norm(x, t(p + "norm_%s.weight" % n), t(p + "norm_%s.bias" % n))
        y = silu(linear(y, t(p + n + ".linear1.weight"), t(p + n + ".linear1.bias")))
        return x + 0.5 * linear(y, t(p + n + ".linear2.weight"), t(p + n + ".linear2.bias"))

    def conformer(x, p, pe, heads, kernel):
        N, E = x.shape
        h = E // heads
        x = feed_forward(x, p, "ff1")
        a = layer_norm(x, t(p + "norm_attn.weight"), t(p + "norm_attn.bias"))
        q = linear(a, t(p + "attn.linear_q.weight"), t(p + "attn.linear_q.bias")).reshape(N, heads, h)
        k = linear(a, t(p + "attn.linear_k.weight"), t(p + "attn.linear_k.bias")).reshape(N, heads, h)
        v = linear(a, t(p + "attn.linear_v.weight"), t(p + "attn.linear_v.bias")).reshape(N, heads, h)
        pos = linear(pe, t(p + "attn.linear_pos.weight")).reshape(2 * N - 1, heads, h)
        u, vb = t(p + "attn.pos_bias_u"), t(p + "attn.pos_bias_v")
        out = np.zeros((N, heads, h))
        for hh in range(heads):
            ac = (q[:, hh] + u[hh]) @ k[:, hh].T
            bd_full = (q[:, hh] + vb[hh]) @ pos[:, hh].T
            rows = (N - 1) - np.arange(N)[:, None] + np.arange(N)[None, :]
            bd = np.take_along_axis(bd_full, rows, axis=1)
            out[:, hh] = softmax((ac + bd) / np.sqrt(h)) @ v[:, hh]
        x = x + linear(out.reshape(N, E), t(p + "attn.linear_out.weight"), t(p + "attn.linear_out.bias"))
        y = layer_norm(x, t(p + "norm_conv.weight"), t(p + "norm_conv.bias"))
        g = linear(y, t(p + "conv.pointwise1.weight").reshape(2 * E, E), t(p + "conv.pointwise1.bias"))
        y = g[:, :E] * sigmoid(g[:, E:])
        pad = (kernel - 1) // 2
        padded = np.vstack([np.zeros((pad, E)), y, np.zeros((pad, E))])
        dw = t(p + "conv.depthwise.weight").reshape(E, kernel)
        y = np.stack([(padded[i:i + kernel] * dw.T).sum(axis=0) for i in range(N)]) + t(p + "conv.depthwise.bias")
        scale = t(p + "conv.bn.weight") / np.sqrt(t(p + "conv.bn.running_var") + 1e-5)
        y = (y - t(p + "conv.bn.running_mean")) * scale + t(p + "conv.bn.bias")
        y = linear(silu(y), t(p + "conv.pointwise2.weight").reshape(E, E), t(p + "conv.pointwise2.bias"))
        x = feed_forward(x + y, p, "ff2")
        return layer_norm(x, t(p + "norm_out.weight"), t(p + "norm_out.bias"))

    rows = np.fromfile(c["input"], dtype=np.float32).astype(np.float64).reshape(-1, c["width"])
    if c["mode"] == "tf_block":
        out = tf_block(rows, "tf.blocks.0.", c["tf_heads"])
    elif c["mode"] == "head":
        out = head(rows)
    else:
        E = c["width"]
        x = rows * np.sqrt(E)
        pe = positions(x.shape[0], E)
        for i in range(c["enc_layers"]):
            x = conformer(x, "enc.blocks.%d." % i, pe, c["enc_heads"], c["kernel"])
        out = head(x)
    out.astype(np.float64).tofile(sys.argv[2])


main()
