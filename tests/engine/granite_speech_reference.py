"""Float64 references of the Granite Speech audio side, written from the layer
formulas with numpy (the batch norm applied from its four tensors):

  encoder    stacked mel rows [T, input_dim] through the input layer and the
             Conformer blocks: macaron feed-forward, attention inside blocks
             of C frames with Shaw relative positions (keys past the last
             frame hidden), the gated depthwise convolution with batch norm,
             the second feed-forward and the closing norm; the outputs of the
             listed blocks joined before the last, and the class softmax fed
             back after block L/2.
  projector  encoder frames [T, Ce] in windows of W (zero rows closing the
             last), the three learned queries normed and tiled to q per
             window, Q-Former layers (self-attention, cross-attention to the
             window, GELU feed-forward, each closed by a residual layer norm)
             and the linear map to the decoder width.

usage: granite_speech_reference.py MODE CONFIG.json OUT.f64
CONFIG holds the sizes, the weights' directory (one raw float32 file per
tensor), every tensor's sizes (fastest first) and the input as a raw float32
file. Prints the output's shape.
"""
import json
import sys

import numpy as np
from scipy.special import erf


def load(c):
    def t(name):
        values = np.fromfile(c["dir"] + "/" + name + ".f32", dtype=np.float32).astype(np.float64)
        return values.reshape(c["shapes"][name][::-1])
    return t


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(s):
    e = np.exp(s - s.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def silu(x):
    return x / (1.0 + np.exp(-x))


def linear(t, name, x, bias=True):
    y = x @ t(name + ".weight").T
    return y + t(name + ".bias") if bias else y


def macaron(t, p, x, which):
    h = layer_norm(x, t(p + "norm_" + which + ".weight"), t(p + "norm_" + which + ".bias"))
    return x + 0.5 * linear(t, p + which + ".down", silu(linear(t, p + which + ".up", h)))


def block_attention(t, p, x, c):
    frames, heads, hd, block, pmax = x.shape[0], c["n_heads"], c["head_dim"], c["context"], c["max_pos"]
    blocks = -(-frames // block)
    y = np.zeros((blocks * block, x.shape[1]))
    y[:frames] = layer_norm(x, t(p + "norm_attn.weight"), t(p + "norm_attn.bias"))
    q = y @ t(p + "attn.q.weight").T
    kv = y @ t(p + "attn.kv.weight").T
    k, v = kv[:, :heads * hd], kv[:, heads * hd:]
    table = t(p + "attn.rel_pos_emb.weight")  # [2P + 1, Dh]
    dist = np.arange(block)[:, None] - np.arange(block)[None, :]
    rel = table[pmax + dist]  # [C, C, Dh]
    out = np.zeros((blocks * block, heads * hd))
    for b in range(blocks):
        rows = slice(b * block, (b + 1) * block)
        hidden = np.zeros((block, block))
        hidden[:, max(0, frames - b * block):] = -np.inf
        for h in range(heads):
            cols = slice(h * hd, (h + 1) * hd)
            qb, kb, vb = q[rows, cols], k[rows, cols], v[rows, cols]
            scores = (qb @ kb.T + np.einsum("id,ijd->ij", qb, rel)) / np.sqrt(hd) + hidden
            out[rows, cols] = softmax(scores) @ vb
    return linear(t, p + "attn.out", out[:frames])


def convolution(t, p, x, c):
    frames, kernel = x.shape[0], c["kernel"]
    y = layer_norm(x, t(p + "norm_conv.weight"), t(p + "norm_conv.bias"))
    w1 = t(p + "conv.pointwise1.weight")
    y = y @ w1.reshape(w1.shape[0], -1).T + t(p + "conv.pointwise1.bias")
    ch = y.shape[1] // 2
    y = y[:, :ch] / (1.0 + np.exp(-y[:, ch:]))
    dw = t(p + "conv.depthwise.weight").reshape(ch, kernel)
    pad = (kernel - 1) // 2
    padded = np.zeros((frames + kernel - 1, ch))
    padded[pad:pad + frames] = y
    y = sum(padded[j:j + frames] * dw[:, j] for j in range(kernel))
    mean, var = t(p + "conv.bn.running_mean"), t(p + "conv.bn.running_var")
    y = (y - mean) / np.sqrt(var + 1e-5) * t(p + "conv.bn.weight") + t(p + "conv.bn.bias")
    w2 = t(p + "conv.pointwise2.weight")
    return silu(y) @ w2.reshape(w2.shape[0], -1).T + t(p + "conv.pointwise2.bias")


def encoder(c):
    t = load(c)
    x = np.fromfile(c["input"], dtype=np.float32).astype(np.float64).reshape(-1, c["input_dim"])
    x = linear(t, "enc.input_linear", x)
    layers, joined = c["n_layers"], []
    for i in range(layers):
        p = "enc.blocks.%d." % i
        x = macaron(t, p, x, "ff1")
        x = x + block_attention(t, p, x, c)
        x = x + convolution(t, p, x, c)
        x = macaron(t, p, x, "ff2")
        x = layer_norm(x, t(p + "norm_post.weight"), t(p + "norm_post.bias"))
        if i + 1 in c["cat"]:
            joined.append(x)
        if i + 1 == layers // 2:
            x = x + linear(t, "enc.ctc_bypass", softmax(linear(t, "enc.ctc_proj", x)))
    return np.concatenate(joined + [x], axis=1)


def attention(q, k, v, heads):
    hd = q.shape[1] // heads
    out = np.zeros_like(q)
    for h in range(heads):
        cols = slice(h * hd, (h + 1) * hd)
        out[:, cols] = softmax(q[:, cols] @ k[:, cols].T / np.sqrt(hd)) @ v[:, cols]
    return out


def projector(c):
    t = load(c)
    eps, heads, window, per = c["eps"], c["n_heads"], c["window"], c["queries"]
    enc = np.fromfile(c["input"], dtype=np.float32).astype(np.float64).reshape(-1, c["width"])
    count = -(-enc.shape[0] // window)
    frames = np.zeros((count * window, enc.shape[1]))
    frames[:enc.shape[0]] = enc
    query = layer_norm(t("proj.query").reshape(3, -1), t("proj.qformer.final_norm.weight"),
                       t("proj.qformer.final_norm.bias"), eps)
    out = []
    for w in range(count):
        u = np.tile(query, (per // 3, 1))
        f = frames[w * window:(w + 1) * window]
        for i in range(c["n_layers"]):
            p = "proj.qformer.blocks.%d." % i
            norm = lambda x, n: layer_norm(x, t(p + n + ".weight"), t(p + n + ".bias"), eps)
            a = attention(linear(t, p + "self_attn.q", u), linear(t, p + "self_attn.k", u),
                          linear(t, p + "self_attn.v", u), heads)
            h1 = norm(linear(t, p + "self_attn.out", a) + u, "norm_self_attn")
            a = attention(linear(t, p + "cross_attn.q", h1), linear(t, p + "cross_attn.k", f),
                          linear(t, p + "cross_attn.v", f), heads)
            h2 = norm(linear(t, p + "cross_attn.out", a) + h1, "norm_cross_attn")
            g = linear(t, p + "ffn.up", h2)
            g = 0.5 * g * (1.0 + erf(g / np.sqrt(2.0)))
            u = norm(linear(t, p + "ffn.down", g) + h2, "norm_ffn")
        out.append(u)
    return linear(t, "proj.linear", np.concatenate(out, axis=0))


def main():
    mode, config, out = sys.argv[1], sys.argv[2], sys.argv[3]
    c = json.load(open(config))
    result = {"encoder": encoder, "projector": projector}[mode](c)
    result.astype(np.float64).tofile(out)
    print(" ".join(str(s) for s in result.shape))


if __name__ == "__main__":
    main()
