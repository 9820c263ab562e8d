"""Float64 reference of the Voxtral Realtime encoder, written from the layer
formulas with numpy: mel-major features through two kernel-3 convolutions
with exact GELU, each padded with zeros in front only (two frames, then one
before the stride-2 one), RMS-norm blocks with biased query and value
projections, NeoX rotary positions, attention over the last `window` frames
and a SwiGLU feed-forward with a down bias, the final norm, and the
projector: `downsample` frames side by side, linear, GELU, linear.

usage: voxtral_realtime_reference.py encoder CONFIG.json OUT.f64
CONFIG as audio_lm_reference.py takes it. Prints the output's shape.
"""
import json
import sys

import numpy as np

from audio_lm_reference import f32, gelu, load, rms_norm, rope, softmax


def causal_conv(x, w, b, stride, front):
    """x [C_in, L], w [C_out, C_in, 3]: `front` zero frames before x, none after."""
    padded = np.concatenate([np.zeros((x.shape[0], front)), x], axis=1)
    out_len = (padded.shape[1] - 3) // stride + 1
    out = np.zeros((w.shape[0], out_len))
    for k in range(3):
        out += w[:, :, k] @ padded[:, k:k + stride * (out_len - 1) + 1:stride]
    return out + b[:, None]


def encoder(c):
    t = load(c)
    mel = f32(c["features"], (c["num_mels"], c["n_frames"]))
    x = gelu(causal_conv(mel, t("enc.conv.0.weight"), t("enc.conv.0.bias"), 1, 2))
    x = gelu(causal_conv(x, t("enc.conv.1.weight"), t("enc.conv.1.bias"), 2, 1)).T
    n = x.shape[0]
    heads, hd, eps = c["n_heads"], c["head_dim"], c["eps"]
    positions = np.arange(n, dtype=np.float64)
    i, j = np.arange(n)[:, None], np.arange(n)[None, :]
    mask = np.where((j <= i) & (i - j < c["window"]), 0.0, -np.inf)
    for layer in range(c["n_layers"]):
        p = "enc.blocks.%d." % layer
        a = rms_norm(x, t(p + "norm_attn.weight"), eps)
        q = (a @ t(p + "attn.q.weight").T + t(p + "attn.q.bias")).reshape(n, heads, hd)
        k = (a @ t(p + "attn.k.weight").T).reshape(n, heads, hd)
        v = (a @ t(p + "attn.v.weight").T + t(p + "attn.v.bias")).reshape(n, heads, hd)
        q, k = rope(q, positions, c["theta"]), rope(k, positions, c["theta"])
        out = np.zeros((n, heads, hd))
        for h in range(heads):
            out[:, h, :] = softmax(q[:, h, :] @ k[:, h, :].T / np.sqrt(hd) + mask) @ v[:, h, :]
        x = x + out.reshape(n, heads * hd) @ t(p + "attn.out.weight").T + t(p + "attn.out.bias")
        f = rms_norm(x, t(p + "norm_ffn.weight"), eps)
        g, u = f @ t(p + "ffn.gate.weight").T, f @ t(p + "ffn.up.weight").T
        x = x + (g / (1.0 + np.exp(-g)) * u) @ t(p + "ffn.down.weight").T + t(p + "ffn.down.bias")
    x = rms_norm(x, t("enc.final_norm.weight"), eps)
    r = c["downsample"]
    groups = n // r
    x = x[:groups * r].reshape(groups, r * x.shape[1])
    return gelu(x @ t("proj.linear_1.weight").T) @ t("proj.linear_2.weight").T


def main():
    mode, config, out = sys.argv[1], sys.argv[2], sys.argv[3]
    c = json.load(open(config))
    result = {"encoder": encoder}[mode](c)
    result.astype(np.float64).tofile(out)
    print(" ".join(str(s) for s in result.shape))


if __name__ == "__main__":
    main()
