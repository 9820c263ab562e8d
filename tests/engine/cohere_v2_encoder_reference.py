#!/usr/bin/python3
"""Float64 reference of the Cohere v2 encoder and its timestamp heads.

    cohere_v2_encoder_reference.py DIR

DIR holds config.json (the hyper-parameters and frame counts), weights.json
(tensor name -> ggml sizes, fastest first), one NAME.f32 per tensor and mel.f32
(the spectrogram, one row of frames per mel bin). Writes enc_out.f64 (frames x
decoder width), ctc.f64 (frames x classes) and boundary.f64 (sub-frames x 2).
"""
import json
import pathlib
import sys

import numpy as np
from scipy.special import erf


def main():
    d = pathlib.Path(sys.argv[1])
    cfg = json.loads((d / 'config.json').read_text())
    shapes = json.loads((d / 'weights.json').read_text())

    def W(name):
        ne = shapes[name]
        return np.fromfile(d / (name + '.f32'), dtype=np.float32).astype(np.float64).reshape(ne[::-1])

    def has(name):
        return name in shapes

    def bias(name, n):
        return W(name) if has(name) else np.zeros(n)

    M, n_frames, n_sub = cfg['mel_bins'], cfg['n_frames'], cfg['n_sub_frames']
    k, s = cfg['sub_kernel'], cfg['sub_stride']
    p = (k - 1) // 2
    E, H, D = cfg['d_model'], cfg['n_heads'], cfg['head_dim']
    eps = cfg['rms_eps']
    mel = np.fromfile(d / 'mel.f32', dtype=np.float32).astype(np.float64).reshape(M, n_frames)

    def out_len(n):
        return (n + 2 * p - k) // s + 1

    def conv2d(x, w, stride, pad, groups):
        """x (C_in, H, W), w (C_out, C_in/groups, KH, KW) -> (C_out, OH, OW)."""
        c_in, h, wd = x.shape
        c_out, cg, kh, kw = w.shape
        xp = np.zeros((c_in, h + 2 * pad, wd + 2 * pad))
        xp[:, pad:pad + h, pad:pad + wd] = x
        oh, ow = (h + 2 * pad - kh) // stride + 1, (wd + 2 * pad - kw) // stride + 1
        y = np.zeros((c_out, oh, ow))
        per = c_out // groups
        for o in range(c_out):
            g = o // per
            for i in range(cg):
                for a in range(kh):
                    for b in range(kw):
                        y[o] += w[o, i, a, b] * xp[g * cg + i, a:a + stride * oh:stride, b:b + stride * ow:stride]
        return y

    def conv1d(x, w, pad, dil):
        """x (T, C_in), w (C_out, C_in, K) -> (T_out, C_out), cross-correlation."""
        t, c_in = x.shape
        c_out, _, kk = w.shape
        xp = np.zeros((t + 2 * pad, c_in))
        xp[pad:pad + t] = x
        t_out = t + 2 * pad - dil * (kk - 1)
        y = np.zeros((t_out, c_out))
        for j in range(kk):
            y += xp[j * dil:j * dil + t_out] @ w[:, :, j].T
        return y

    def rms(x, w):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w

    def silu(x):
        return x / (1 + np.exp(-x))

    # Subsampling, with the frames past the valid count zeroed after each convolution.
    total, valid = n_frames, n_sub
    x = conv2d(mel.T[None], W('enc.pre_encode.conv.0.weight'), s, p, 1) + W('enc.pre_encode.conv.0.bias')[:, None, None]
    total, valid = out_len(total), out_len(valid)
    x[:, valid:] = 0
    x = silu(x)
    for j in range(cfg['stages'] - 1):
        n = 2 + 3 * j
        C = x.shape[0]
        x = conv2d(x, W(f'enc.pre_encode.conv.{n}.weight'), s, p, C) + W(f'enc.pre_encode.conv.{n}.bias')[:, None, None]
        total, valid = out_len(total), out_len(valid)
        x[:, valid:] = 0
        x = conv2d(x, W(f'enc.pre_encode.conv.{n + 1}.weight'), 1, 0, 1) + W(f'enc.pre_encode.conv.{n + 1}.bias')[:, None, None]
        x[:, valid:] = 0
        x = silu(x)
    T, V = total, valid
    C, _, Wd = x.shape
    h = np.transpose(x, (1, 0, 2)).reshape(T, C * Wd) @ W('enc.pre_encode.out.weight').T + W('enc.pre_encode.out.bias')

    half = D // 2
    inv = 1.0 / cfg['rope_theta'] ** (np.arange(half) * 2.0 / D)
    ang = np.arange(T)[:, None] * inv[None, :]
    cos = np.concatenate([np.cos(ang)] * 2, axis=1)[:, None, :]
    sin = np.concatenate([np.sin(ang)] * 2, axis=1)[:, None, :]

    def rope(t):
        rot = np.concatenate([-t[..., half:], t[..., :half]], axis=-1)
        return t * cos + rot * sin

    def ffn(x, pre):
        g = x @ W(pre + '.gate_proj.weight').T + bias(pre + '.gate_proj.bias', cfg['d_ff'])
        u = x @ W(pre + '.up_proj.weight').T + bias(pre + '.up_proj.bias', cfg['d_ff'])
        return (silu(g) * u) @ W(pre + '.down_proj.weight').T + bias(pre + '.down_proj.bias', E)

    kc = cfg['conv_kernel']
    sources = {}
    for l in range(cfg['layers']):
        b = f'enc.blocks.{l}.'
        h = h + cfg['ffn_scale'] * ffn(rms(h, W(b + 'norm_ff1.weight')), b + 'ff1')
        a = rms(h, W(b + 'norm_attn.weight'))
        q = (a @ W(b + 'attn.linear_q.weight').T).reshape(T, H, D)
        kk = (a @ W(b + 'attn.linear_k.weight').T).reshape(T, H, D)
        v = (a @ W(b + 'attn.linear_v.weight').T).reshape(T, H, D)
        q = rope(rms(q, W(b + 'attn.q_norm.weight')))
        kk = rope(rms(kk, W(b + 'attn.k_norm.weight')))
        sc = np.einsum('qhd,khd->hqk', q, kk) / np.sqrt(D)
        sc[:, :, V:] = -np.inf
        sc = np.exp(sc - sc.max(axis=-1, keepdims=True))
        pr = sc / sc.sum(axis=-1, keepdims=True)
        o = np.einsum('hqk,khd->qhd', pr, v).reshape(T, E)
        h = h + o @ W(b + 'attn.linear_out.weight').T + bias(b + 'attn.linear_out.bias', E)
        c = rms(h, W(b + 'norm_conv.weight')) @ W(b + 'conv.pointwise1.weight').T + bias(b + 'conv.pointwise1.bias', 2 * E)
        c = c[:, :E] / (1 + np.exp(-c[:, E:]))
        c[V:] = 0
        dw = W(b + 'conv.depthwise.weight').reshape(E, kc)
        pad = (kc - 1) // 2
        cp = np.zeros((T + 2 * pad, E))
        cp[pad:pad + T] = c
        c = sum(cp[j:j + T] * dw[:, j] for j in range(kc)) + bias(b + 'conv.depthwise.bias', E)
        scale = W(b + 'conv.bn.weight') / np.sqrt(W(b + 'conv.bn.running_var') + cfg['bn_eps'])
        c = silu(c * scale + (W(b + 'conv.bn.bias') - W(b + 'conv.bn.running_mean') * scale))
        h = h + c @ W(b + 'conv.pointwise2.weight').T + bias(b + 'conv.pointwise2.bias', E)
        h = h + cfg['ffn_scale'] * ffn(rms(h, W(b + 'norm_ff2.weight')), b + 'ff2')
        sources[l] = h.copy()
    enc_out = rms(h, W('enc.final_norm.weight')) @ W('enc_dec_proj.weight').T
    enc_out.tofile(d / 'enc_out.f64')

    ctc = sources[cfg['ctc_layer']] @ W('ts.ctc.weight').T + W('ts.ctc.bias')
    ctc.tofile(d / 'ctc.f64')

    F = cfg['factor']
    e = sources[cfg['boundary_layer']][:V] @ W('ts.boundary.enc_proj.weight').T + W('ts.boundary.enc_proj.bias')
    sub = (e[:, None, :] + W('ts.boundary.subframe_emb')[None, :, :]).reshape(V * F, -1)[:n_sub]
    km = cfg['mel_proj_kernel']
    stream = sub + conv1d(mel[:, :n_sub].T, W('ts.boundary.mel_proj.weight'), (km - 1) // 2, 1) \
        + W('ts.boundary.mel_proj.bias')
    for j, dil in enumerate(cfg['dilations']):
        b = f'ts.boundary.blocks.{j}.'
        y = (stream - stream.mean()) / np.sqrt(stream.var() + cfg['gn_eps']) * W(b + 'norm.weight') + W(b + 'norm.bias')
        y = conv1d(y, W(b + 'conv.weight'), dil * (cfg['boundary_kernel'] // 2), dil) + W(b + 'conv.bias')
        y = 0.5 * y * (1 + erf(y / np.sqrt(2)))
        stream = stream + y @ W(b + 'pw.weight').T + W(b + 'pw.bias')
    (stream @ W('ts.boundary.classifier.weight').T + W('ts.boundary.classifier.bias')).tofile(d / 'boundary.f64')


if __name__ == '__main__':
    main()
