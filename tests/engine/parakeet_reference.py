#!/usr/bin/python3
"""The Parakeet FastConformer encoder (and its voice-activity head) in float64
numpy, written from the architecture's description: 8x convolutional
subsampling, Conformer blocks with relative-position attention over a dense
mask, convolution module with batch or layer norm, prompt layer and speaker
kernels.

usage: parakeet_reference.py DIR
DIR holds config.txt (key=value lines), mel.f32 (mels x frames, mel-major),
one <tensor name>.f32 per weight and, for speaker kernels, spk.f32 and bg.f32.
Writes enc.f64 (frames x d) and, with a voice-activity head, vad.f64.
"""
import os
import sys

import numpy as np


def load_config(path):
    config = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            config[key] = value
    return config


class Weights:
    def __init__(self, directory):
        self.dir = directory

    def has(self, name):
        return os.path.exists(os.path.join(self.dir, name + ".f32"))

    def __call__(self, name, shape):
        values = np.fromfile(os.path.join(self.dir, name + ".f32"), dtype=np.float32).astype(np.float64)
        return values.reshape(shape)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def conv2d(x, w, stride, pad, causal, depthwise):
    """x [C_in, T, F]; w [C_out, C_in or 1, 3, 3]; stride 2 over time and frequency."""
    c, t, f = x.shape
    if causal:
        padded = np.pad(x, ((0, 0), (2, 1), (2, 1)))
    else:
        padded = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    t_out = (padded.shape[1] - 3) // stride + 1
    f_out = (padded.shape[2] - 3) // stride + 1
    out = np.zeros((w.shape[0], t_out, f_out))
    for kt in range(3):
        for kf in range(3):
            window = padded[:, kt:kt + stride * t_out:stride, kf:kf + stride * f_out:stride]
            if depthwise:
                out += w[:, 0, kt, kf][:, None, None] * window
            else:
                out += np.einsum("oi,itf->otf", w[:, :, kt, kf], window)
    return out


def rows_mask(x, count):
    """Zeroes time rows from count on (x [C, T, F])."""
    x = x.copy()
    x[:, count:, :] = 0.0
    return x


def pre_encode(cfg, W, mel, lengths):
    c = int(cfg["channels"])
    causal = cfg["style"] == "chunked_limited"
    kestrel = cfg["masking"] == "kestrel"
    masked = lengths is not None
    x = mel.T[None, :, :]  # [1, T, F]
    x = conv2d(x, W("enc.pre_encode.conv.0.weight", (c, 1, 3, 3)), 2, 1, causal, False)
    x = np.maximum(x + W("enc.pre_encode.conv.0.bias", (c,))[:, None, None], 0.0)
    if masked:
        x = rows_mask(x, lengths["s1"])
    for stage, (dw, pw) in enumerate(((2, 3), (5, 6)), start=2):
        x = conv2d(x, W("enc.pre_encode.conv.%d.weight" % dw, (c, 1, 3, 3)), 2, 1, causal, True)
        x = x + W("enc.pre_encode.conv.%d.bias" % dw, (c,))[:, None, None]
        valid = lengths["s%d" % stage] if masked else None
        if masked and kestrel:
            x = rows_mask(x, valid)
        x = np.einsum("oi,itf->otf", W("enc.pre_encode.conv.%d.weight" % pw, (c, c)), x)
        x = np.maximum(x + W("enc.pre_encode.conv.%d.bias" % pw, (c,))[:, None, None], 0.0)
        if masked:
            x = rows_mask(x, lengths["e%d" % stage] if kestrel else valid)
    _, t, f = x.shape
    flat = x.transpose(1, 0, 2).reshape(t, c * f)
    d = int(cfg["d"])
    out = flat @ W("enc.pre_encode.out.weight", (d, c * f)).T + W("enc.pre_encode.out.bias", (d,))
    return out


def positions(t, d):
    rel = np.arange(t - 1, -t, -1, dtype=np.float64)  # row r: position (t - 1) - r
    inv = np.exp(-np.log(10000.0) * 2.0 * np.arange(d // 2) / d)
    table = np.zeros((2 * t - 1, d))
    table[:, 0:2 * (d // 2):2] = np.sin(rel[:, None] * inv[None, :])
    table[:, 1:2 * (d // 2):2] = np.cos(rel[:, None] * inv[None, :])
    return table


def attention_mask(cfg, t, valid):
    left, right = int(cfg["left"]), int(cfg["right"])
    i = np.arange(t)[:, None]
    j = np.arange(t)[None, :]
    if cfg["style"] == "chunked_limited":
        chunk = right + 1
        ci, cj = i // chunk, j // chunk
        allowed = cj <= ci
        if left >= 0:
            allowed &= cj >= ci - left // chunk
    else:
        allowed = np.ones((t, t), dtype=bool)
        if left >= 0:
            allowed &= i - j <= left
        if right >= 0:
            allowed &= j - i <= right
    if valid is not None:
        allowed &= j < valid
    return allowed


def linear(x, W, name, n_in, n_out, bias):
    y = x @ W(name + ".weight", (n_out, n_in)).T
    if bias:
        y = y + W(name + ".bias", (n_out,))
    return y


def block(cfg, W, i, x, pos, allowed, valid):
    d, h, dff, k = int(cfg["d"]), int(cfg["heads"]), int(cfg["dff"]), int(cfg["kernel"])
    bias = cfg["bias"] == "1"
    p = "enc.blocks.%d." % i
    t = x.shape[0]

    def norm(x, part):
        return layer_norm(x, W(p + part + ".weight", (d,)), W(p + part + ".bias", (d,)))

    def ff(x, which):
        y = linear(norm(x, "norm_" + which), W, p + which + ".linear1", d, dff, bias)
        return x + 0.5 * linear(silu(y), W, p + which + ".linear2", dff, d, bias)

    x = ff(x, "ff1")
    a = norm(x, "norm_attn")
    dk = d // h
    q = linear(a, W, p + "attn.linear_q", d, d, bias).reshape(t, h, dk)
    kk = linear(a, W, p + "attn.linear_k", d, d, bias).reshape(t, h, dk)
    v = linear(a, W, p + "attn.linear_v", d, d, bias).reshape(t, h, dk)
    pp = (pos @ W(p + "attn.linear_pos.weight", (d, d)).T).reshape(-1, h, dk)
    u_bias = W(p + "attn.pos_bias_u", (h, dk))
    v_bias = W(p + "attn.pos_bias_v", (h, dk))
    ac = np.einsum("ihc,jhc->hij", q + u_bias, kk)
    bd_full = np.einsum("ihc,rhc->hir", q + v_bias, pp)
    idx = (t - 1) - np.arange(t)[:, None] + np.arange(t)[None, :]
    bd = np.take_along_axis(bd_full, np.broadcast_to(idx, (h, t, t)), axis=2)
    scores = (ac + bd) / np.sqrt(dk)
    scores = np.where(allowed[None, :, :], scores, -np.inf)
    scores -= scores.max(axis=2, keepdims=True)
    probs = np.exp(scores)
    probs /= probs.sum(axis=2, keepdims=True)
    o = np.einsum("hij,jhc->ihc", probs, v).reshape(t, d)
    x = x + linear(o, W, p + "attn.linear_out", d, d, bias)

    c = norm(x, "norm_conv")
    g = linear(c, W, p + "conv.pointwise1", d, 2 * d, bias)
    g = g[:, :d] * sigmoid(g[:, d:])
    if valid is not None:
        g[valid:, :] = 0.0
    cl, cr = int(cfg["conv_left"]), int(cfg["conv_right"])
    if cl < 0 or cr < 0:
        cl = cr = (k - 1) // 2
    padded = np.pad(g, ((cl, cr), (0, 0)))
    dw = W(p + "conv.depthwise.weight", (d, k))
    y = np.zeros((t, d))
    for kt in range(k):
        y += padded[kt:kt + t, :] * dw[:, kt][None, :]
    if bias:
        y = y + W(p + "conv.depthwise.bias", (d,))
    gamma, beta = W(p + "conv.bn.weight", (d,)), W(p + "conv.bn.bias", (d,))
    if cfg["conv_norm"] == "batch_norm":
        mean, var = W(p + "conv.bn.running_mean", (d,)), W(p + "conv.bn.running_var", (d,))
        y = (y - mean) / np.sqrt(var + 1e-5) * gamma + beta
    else:
        y = layer_norm(y, gamma, beta)
    y = silu(y)
    x = x + linear(y, W, p + "conv.pointwise2", d, d, bias)
    x = ff(x, "ff2")
    return norm(x, "norm_out")


def speaker_kernels(cfg, W, x, directory):
    d = int(cfg["d"])
    t = x.shape[0]
    spk = np.fromfile(os.path.join(directory, "spk.f32"), dtype=np.float32).astype(np.float64)
    bg = np.fromfile(os.path.join(directory, "bg.f32"), dtype=np.float32).astype(np.float64)

    def kernel(prefix, inputs):
        hidden = np.maximum(linear(inputs, W, prefix + "0", d, d, True), 0.0)
        return linear(hidden, W, prefix + "3", d, d, True)

    x = x + kernel("enc.spk_kernel.0.", x * spk[:t, None])
    if cfg["bg_kernel"] == "1":
        x = x + kernel("enc.bg_spk_kernel.0.", x * bg[:t, None])
    return x


def vad_head(cfg, W, x):
    d, hv, kv = int(cfg["d"]), int(cfg["vad_hidden"]), int(cfg["vad_kernel"])
    p = silu(x @ W("vad.proj.weight", (hv, d)).T + W("vad.proj.bias", (hv,)))
    padded = np.pad(p, ((kv // 2, kv // 2), (0, 0)))
    w = W("vad.ctx.weight", (hv, hv, kv))  # [out, in, k]
    t = p.shape[0]
    c = np.zeros((t, hv))
    for kt in range(kv):
        c += padded[kt:kt + t, :] @ w[:, :, kt].T
    c = silu(c + W("vad.ctx.bias", (hv,)))
    return sigmoid(c @ W("vad.out.weight", (1, hv)).T + W("vad.out.bias", (1,)))[:, 0]


def main():
    directory = sys.argv[1]
    cfg = load_config(os.path.join(directory, "config.txt"))
    W = Weights(directory)
    mels, frames = int(cfg["mels"]), int(cfg["frames"])
    mel = np.fromfile(os.path.join(directory, "mel.f32"), dtype=np.float32).astype(np.float64).reshape(mels, frames)
    lengths = None
    if cfg.get("masked") == "1":
        lengths = {key: int(cfg[key]) for key in ("s1", "s2", "s3", "e2", "e3")}
    x = pre_encode(cfg, W, mel, lengths)
    if cfg.get("vad") == "1":
        vad_head(cfg, W, x).tofile(os.path.join(directory, "vad.f64"))
        return
    d = int(cfg["d"])
    if cfg["xscaling"] == "1":
        x = x * np.sqrt(d)
    if cfg.get("spk") == "1":
        x = speaker_kernels(cfg, W, x, directory)
    t = x.shape[0]
    valid = lengths["s3"] if lengths is not None else None
    allowed = attention_mask(cfg, t, valid)
    pos = positions(t, d)
    for i in range(int(cfg["layers"])):
        x = block(cfg, W, i, x, pos, allowed, valid)
    prompts = int(cfg.get("prompts", "0"))
    if prompts > 0:
        hidden = int(cfg["prompt_hidden"])
        one_hot = np.zeros((t, prompts))
        one_hot[:, int(cfg["prompt_id"])] = 1.0
        y = np.concatenate([x, one_hot], axis=1)
        y = np.maximum(linear(y, W, "prompt.mlp.0", d + prompts, hidden, True), 0.0)
        x = linear(y, W, "prompt.mlp.2", hidden, d, True)
    x.tofile(os.path.join(directory, "enc.f64"))


if __name__ == "__main__":
    main()
