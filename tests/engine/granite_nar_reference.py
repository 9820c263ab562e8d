"""Float64 references of the Granite Speech NAR audio side, written from the
layer formulas with numpy; the Conformer block is the Granite Speech
reference's, read through this family's tensor names:

  encoder    stacked mel rows [T, input_dim] through the input layer and the
             blocks, the character softmax fed back after block L/2, the
             listed blocks captured (from 1, negative from the end, 0 the
             first) and joined; then the mass-weighted mean of each window of
             Wb frames of the last block (zero frames of no mass closing the
             last window) and its BPE logits. Writes the joined captures, then
             the window masses, then the pooled frames' logits.
  projector  the captured layers [T, Ep * Ne], each layer normed, a GELU
             (tanh, through ggml's half-precision table) projection, zero
             frames closing the last window of B,
             window positions added to the keys, queries from the mean of each
             run of Dr frames plus the learned ones, cross-attention and SiLU
             feed-forward blocks with residuals, the output norm and linear.

usage: granite_nar_reference.py MODE CONFIG.json OUT.f64
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import granite_speech_reference as gs  # noqa: E402

RENAMES = [("ff1.", "ff1_"), ("ff2.", "ff2_"), ("attn.", "attn_"), ("conv.", "conv_")]


def load(c):
    plain = gs.load(c)

    def t(name):
        if name.startswith("enc.blocks."):
            parts = name.split(".", 3)
            part = parts[3]
            for old, new in RENAMES:
                if part.startswith(old):
                    part = new + part[len(old):]
            name = ".".join(parts[:3] + [part])
        return plain(name)
    return t


def encoder(c):
    t = load(c)
    x = np.fromfile(c["input"], dtype=np.float32).astype(np.float64).reshape(-1, c["input_dim"])
    frames = x.shape[0]
    x = gs.linear(t, "enc.input_linear", x)
    layers = c["n_layers"]
    wanted = [e - 1 if e > 0 else (e + layers if e < 0 else 0) for e in c["indices"]]
    captured = [None] * len(wanted)
    blank = None
    for i in range(layers):
        p = "enc.blocks.%d." % i
        x = gs.macaron(t, p, x, "ff1")
        x = x + gs.block_attention(t, p, x, c)
        x = x + gs.convolution(t, p, x, c)
        x = gs.macaron(t, p, x, "ff2")
        x = gs.layer_norm(x, t(p + "norm_post.weight"), t(p + "norm_post.bias"))
        if i + 1 == layers // 2:
            s = gs.softmax(gs.linear(t, "enc.ctc_proj", x))
            blank = s[:, 0]
            x = x + gs.linear(t, "enc.ctc_bypass", s)
        for k, l in enumerate(wanted):
            if l == i:
                captured[k] = x
    wb = c["window"]
    count = -(-frames // wb)
    m = np.zeros(count * wb)
    m[:frames] = 1.0 - blank
    padded = np.zeros((count * wb, x.shape[1]))
    padded[:frames] = x
    m = m.reshape(count, wb)
    mass = m.sum(axis=1)
    weights = m / np.clip(mass, 1e-9, 3.4028235e38)[:, None]
    pooled = np.einsum("wf,wfe->we", weights, padded.reshape(count, wb, -1))
    logits = gs.linear(t, "enc.ctc_bpe", pooled)
    return np.concatenate([np.concatenate(captured, axis=1).ravel(), mass, logits.ravel()])


def gelu_tanh(x):
    # As ggml's CPU GELU: a table over half-precision inputs, below |10|.
    h = x.astype(np.float16).astype(np.float64)
    y = (0.5 * h * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (h + 0.044715 * h ** 3)))).astype(np.float16)
    return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, y.astype(np.float64)))


def projector(c):
    t = gs.load(c)
    eps, heads, block, rate, ep = c["eps"], c["n_heads"], c["block"], c["rate"], c["ep"]
    enc = np.fromfile(c["input"], dtype=np.float32).astype(np.float64).reshape(-1, c["width"])
    frames = enc.shape[0]
    normed = [gs.layer_norm(enc[:, i * ep:(i + 1) * ep], t("prj.layer_norms.%d.weight" % i),
                            t("prj.layer_norms.%d.bias" % i), eps) for i in range(c["width"] // ep)]
    y = gelu_tanh(gs.linear(t, "prj.layer_projector", np.concatenate(normed, axis=1)))
    count = -(-frames // block)
    padded = np.zeros((count * block, y.shape[1]))
    padded[:frames] = y
    positions = t("prj.window_positions").reshape(block, -1)
    query = t("prj.query").reshape(block // rate, -1)
    out = []
    for w in range(count):
        win = padded[w * block:(w + 1) * block]
        keys = win + positions
        u = win.reshape(block // rate, rate, -1).mean(axis=1) + query
        for i in range(c["n_layers"]):
            p = "prj.blocks.%d." % i
            norm = lambda x, n: gs.layer_norm(x, t(p + n + ".weight"), t(p + n + ".bias"), eps)
            g = norm(u, "norm_attn")
            a = gs.attention(gs.linear(t, p + "cross_attn_q", g), gs.linear(t, p + "cross_attn_k", keys),
                             gs.linear(t, p + "cross_attn_v", keys), heads)
            u = u + gs.linear(t, p + "cross_attn_o", a)
            u = u + gs.linear(t, p + "ffn_fc2", gs.silu(gs.linear(t, p + "ffn_fc1", norm(u, "norm_ffn"))))
        out.append(u)
    u = gs.layer_norm(np.concatenate(out, axis=0), t("prj.out_norm.weight"), t("prj.out_norm.bias"), eps)
    return gs.linear(t, "prj.out_linear", u)


def main():
    mode, config, out = sys.argv[1], sys.argv[2], sys.argv[3]
    c = json.load(open(config))
    result = {"encoder": encoder, "projector": projector}[mode](c)
    result.astype(np.float64).tofile(out)
    print(" ".join(str(s) for s in result.shape))


if __name__ == "__main__":
    main()
