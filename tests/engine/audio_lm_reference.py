"""Float64 references of the audio-language-model families, written from the
layer formulas with numpy:

  qwen3_encoder  mel-major features -> chunks of 2 n_window frames, three
                 3x3 stride-2 convolutions with GELU per chunk, the stem
                 matrix, sinusoidal positions restarting per chunk, the valid
                 vectors through pre-norm blocks, ln_post, proj1, GELU, proj2.
  moss_encoder   one chunk's mel-major features through two kernel-3
                 convolutions with GELU (the second of stride 2), the learned
                 positions, pre-norm blocks (no key bias) and the final norm;
                 the first `keep` frames merged `merge` at a time and through
                 fc1, SiLU, fc2 and a layer norm of epsilon `eps`.
  voxtral_encoder  each fixed chunk of the mel-major features through the
                 same stem, blocks and ln_post, `factor` frames laid end to end
                 and through linear_1, GELU and linear_2 (no biases).
  decoder        the prompt's token rows with the audio vectors written in
                 (spliced after `prefix` rows, or blended by keep values), then
                 RMS-norm blocks with rotary (NeoX) grouped-query attention,
                 per-head q/k norms (where the file has them) and a SwiGLU
                 feed-forward, the final norm and the head (dec.output.weight,
                 else the tied embedding): logits at every position. Optional
                 multipliers: embed_scale (the rows after the audio is written
                 in), attn_scale (in place of 1/sqrt(hd)), branch_scale (each
                 block output before its residual) and logits_scale; with
                 "causal": false every position attends to every other.

usage: audio_lm_reference.py MODE CONFIG.json OUT.f64
CONFIG holds the hyper-parameters, the weights' directory (one raw float32
file per tensor, named after it), every tensor's sizes (fastest first) and the
inputs as raw float32 files. Prints the output's shape.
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


def f32(path, shape):
    return np.fromfile(path, dtype=np.float32).astype(np.float64).reshape(shape)


def gelu(x):
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


def softmax(s):
    e = np.exp(s - s.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def prenorm_block(x, t, p, heads):
    """Pre-norm block over x [T, D]; a missing key bias counts as zero."""
    d = x.shape[1]
    hd = d // heads
    h = layer_norm(x, t(p + "norm_attn.weight"), t(p + "norm_attn.bias"))

    def proj(name):
        y = h @ t(p + "attn." + name + ".weight").T
        try:
            y = y + t(p + "attn." + name + ".bias")
        except FileNotFoundError:
            pass
        return y

    q, k, v = proj("q"), proj("k"), proj("v")
    out = np.zeros_like(q)
    for j in range(heads):
        cols = slice(j * hd, (j + 1) * hd)
        out[:, cols] = softmax(q[:, cols] @ k[:, cols].T / np.sqrt(hd)) @ v[:, cols]
    x = x + out @ t(p + "attn.out.weight").T + t(p + "attn.out.bias")
    h = layer_norm(x, t(p + "norm_ffn.weight"), t(p + "norm_ffn.bias"))
    h = gelu(h @ t(p + "ffn.fc1.weight").T + t(p + "ffn.fc1.bias"))
    return x + h @ t(p + "ffn.fc2.weight").T + t(p + "ffn.fc2.bias")


def conv3x3_s2(x, w, b):
    """x [C_in, H, W], w [C_out, C_in, 3, 3]: stride 2, zero border 1."""
    c_in, height, width = x.shape
    oh, ow = (height - 1) // 2 + 1, (width - 1) // 2 + 1
    padded = np.zeros((c_in, height + 2, width + 2))
    padded[:, 1:-1, 1:-1] = x
    out = np.zeros((w.shape[0], oh, ow))
    for kh in range(3):
        for kw in range(3):
            patch = padded[:, kh:kh + 2 * oh:2, kw:kw + 2 * ow:2]
            out += np.einsum("oc,chw->ohw", w[:, :, kh, kw], patch)
    return out + b[:, None, None]


def qwen3_encoder(c):
    t = load(c)
    mels, frames, window = c["num_mels"], c["n_frames"], c["n_window"]
    d = c["d_model"]
    mel = f32(c["features"], (mels, frames))
    chunk = 2 * window
    n_chunks = (frames + chunk - 1) // chunk
    vectors = []
    for i in range(n_chunks):
        x = np.zeros((1, mels, chunk))
        part = mel[:, i * chunk:(i + 1) * chunk]
        x[0, :, :part.shape[1]] = part
        for k in range(3):
            x = gelu(conv3x3_s2(x, t("enc.conv.%d.weight" % k), t("enc.conv.%d.bias" % k)))
        c_out, rows, width = x.shape
        flat = x.transpose(2, 0, 1).reshape(width, c_out * rows)
        vectors.append(flat @ t("enc.conv_out.weight").T)
    per_chunk = vectors[0].shape[0]
    half = d // 2
    inv = np.exp(-np.log(10000.0) / (half - 1) * np.arange(half))
    angle = np.arange(per_chunk)[:, None] * inv[None, :]
    pe = np.concatenate([np.sin(angle), np.cos(angle)], axis=1)
    x = np.concatenate([v + pe for v in vectors], axis=0)[:c["valid_tokens"]]
    if c.get("stage") == "pos_add":
        return x
    for i in range(c["n_layers"]):
        x = prenorm_block(x, t, "enc.blocks.%d." % i, c["n_heads"])
    x = layer_norm(x, t("enc.ln_post.weight"), t("enc.ln_post.bias"))
    x = gelu(x @ t("enc.proj1.weight").T + t("enc.proj1.bias"))
    return x @ t("enc.proj2.weight").T + t("enc.proj2.bias")


def conv1d(x, w, b, stride):
    """x [C_in, L], w [C_out, C_in, 3]: zero border 1."""
    length = x.shape[1]
    out_len = (length - 1) // stride + 1
    padded = np.zeros((x.shape[0], length + 2))
    padded[:, 1:-1] = x
    out = np.zeros((w.shape[0], out_len))
    for k in range(3):
        out += w[:, :, k] @ padded[:, k:k + stride * (out_len - 1) + 1:stride]
    return out + b[:, None]


def conv_stem_blocks(c, t, mel, final_norm):
    """Mel [M, F] through the two convolutions, the learned positions, the
    pre-norm blocks and the final norm: [F / 2, D]."""
    x = gelu(conv1d(mel, t("enc.conv.0.weight"), t("enc.conv.0.bias"), 1))
    x = gelu(conv1d(x, t("enc.conv.1.weight"), t("enc.conv.1.bias"), 2)).T
    x = x + t("enc.pos_emb.weight")[:x.shape[0]]
    for i in range(c["n_layers"]):
        x = prenorm_block(x, t, "enc.blocks.%d." % i, c["n_heads"])
    return layer_norm(x, t(final_norm + ".weight"), t(final_norm + ".bias"))


def moss_encoder(c):
    t = load(c)
    mel = f32(c["features"], (c["num_mels"], c["n_frames"]))
    x = conv_stem_blocks(c, t, mel, "enc.final_norm")[:c["keep"]]
    x = x.reshape(-1, c["merge"] * x.shape[1])
    h = x @ t("adaptor.fc1.weight").T + t("adaptor.fc1.bias")
    h = h / (1.0 + np.exp(-h))
    h = h @ t("adaptor.fc2.weight").T + t("adaptor.fc2.bias")
    return layer_norm(h, t("adaptor.norm_out.weight"), t("adaptor.norm_out.bias"), c["eps"])


def voxtral_encoder(c):
    """Every chunk of `chunk_frames` frames of the mel-major features through
    the stem and blocks, `factor` frames laid end to end, linear_1, GELU,
    linear_2 (no biases)."""
    t = load(c)
    mel = f32(c["features"], (c["num_mels"], c["n_frames"]))
    frames, out = c["chunk_frames"], []
    for i in range(c["n_chunks"]):
        x = conv_stem_blocks(c, t, mel[:, i * frames:(i + 1) * frames], "enc.ln_post")
        x = x.reshape(-1, c["factor"] * x.shape[1])
        out.append(gelu(x @ t("proj.linear_1.weight").T) @ t("proj.linear_2.weight").T)
    return np.concatenate(out, axis=0)


def rope(x, positions, base):
    """NeoX rotation of x [T, heads, hd] by each row's position."""
    hd = x.shape[2]
    half = hd // 2
    theta = positions[:, None] * base ** (-2.0 * np.arange(half) / hd)
    cos, sin = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    a, b = x[:, :, :half], x[:, :, half:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=2)


def decoder(c):
    t = load(c)
    ids = np.array(c["ids"])
    n, hidden = len(ids), c["hidden"]
    heads, kv_heads, hd, eps = c["n_heads"], c["n_kv_heads"], c["head_dim"], c["eps"]
    embed = t("dec.token_embd.weight")
    x = embed[ids].copy()
    if c["injection"] == "splice":
        audio = f32(c["audio"], (-1, hidden))
        x[c["prefix"]:c["prefix"] + len(audio)] = audio
    else:
        audio = f32(c["audio"], (-1, hidden))[:n]
        keep = f32(c["keep"], (-1,))[:n]
        x = x * keep[:, None] + audio
    x = x * c.get("embed_scale", 1.0)
    scale = c.get("attn_scale", 1.0 / np.sqrt(hd))
    branch = c.get("branch_scale", 1.0)
    positions = np.arange(n, dtype=np.float64)
    causal = np.triu(np.full((n, n), -np.inf), 1) if c.get("causal", True) else np.zeros((n, n))
    group = heads // kv_heads
    for i in range(c["n_layers"]):
        p = (c["blocks"] % i)
        a = rms_norm(x, t(p + "norm_attn.weight"), eps)
        q = (a @ t(p + "attn.q.weight").T).reshape(n, heads, hd)
        k = (a @ t(p + "attn.k.weight").T).reshape(n, kv_heads, hd)
        v = (a @ t(p + "attn.v.weight").T).reshape(n, kv_heads, hd)
        if p + "attn.q_norm.weight" in c["shapes"]:
            q = rms_norm(q, t(p + "attn.q_norm.weight"), eps)
            k = rms_norm(k, t(p + "attn.k_norm.weight"), eps)
        q, k = rope(q, positions, c["theta"]), rope(k, positions, c["theta"])
        out = np.zeros((n, heads, hd))
        for j in range(heads):
            scores = q[:, j, :] @ k[:, j // group, :].T * scale + causal
            out[:, j, :] = softmax(scores) @ v[:, j // group, :]
        x = x + branch * (out.reshape(n, heads * hd) @ t(p + "attn.o.weight").T)
        f = rms_norm(x, t(p + "norm_ffn.weight"), eps)
        g, u = f @ t(p + "ffn.gate.weight").T, f @ t(p + "ffn.up.weight").T
        x = x + branch * ((g / (1.0 + np.exp(-g)) * u) @ t(p + "ffn.down.weight").T)
    head = t("dec.output.weight") if "dec.output.weight" in c["shapes"] else embed
    return rms_norm(x, t("dec.output_norm.weight"), eps) @ head.T * c.get("logits_scale", 1.0)


def main():
    mode, config, out = sys.argv[1], sys.argv[2], sys.argv[3]
    c = json.load(open(config))
    result = {"qwen3_encoder": qwen3_encoder, "moss_encoder": moss_encoder, "voxtral_encoder": voxtral_encoder,
              "decoder": decoder}[mode](c)
    result.astype(np.float64).tofile(out)
    print(" ".join(str(s) for s in result.shape))


if __name__ == "__main__":
    main()
