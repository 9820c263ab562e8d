"""The PyTorch anchor of the diarisation benchmark: one steady chunk of the
Nemotron-3 diariser of a GGUF file (feature stacking, the pre-norm rotary
transformer, the sub-pixel head) built from the file's own weights, timed in
float32 and with int8 dynamic quantisation of the linear layers. One line per
measurement on standard output:

    <mode> <threads> <frames encoded> <seconds>

usage: nemotron_torch.py MODEL.gguf --cached P --chunk T --threads N[,N...] [--modes fp32,int8]
"""

import argparse
import math
import os
import sys
import time

# Debian's PyTorch does its products in OpenBLAS, whose own pool ignores torch.set_num_threads:
# hold it to the thread count asked for, before torch loads it.
if "--threads" in sys.argv and "," not in sys.argv[sys.argv.index("--threads") + 1]:
    os.environ["OPENBLAS_NUM_THREADS"] = sys.argv[sys.argv.index("--threads") + 1]

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_reader import GgufFile  # noqa: E402


def tensor(gguf, name):
    return torch.from_numpy(np.ascontiguousarray(gguf.tensor(name)))


def linear(gguf, prefix, bias=True):
    w = tensor(gguf, prefix + ".weight")
    layer = nn.Linear(w.shape[1], w.shape[0], bias=bias)
    layer.weight.data.copy_(w)
    if bias:
        layer.bias.data.copy_(tensor(gguf, prefix + ".bias"))
    return layer


def layer_norm(gguf, prefix, eps):
    w = tensor(gguf, prefix + ".weight")
    norm = nn.LayerNorm(w.shape[0], eps=eps)
    norm.weight.data.copy_(w)
    norm.bias.data.copy_(tensor(gguf, prefix + ".bias"))
    return norm


class Block(nn.Module):
    def __init__(self, gguf, prefix, heads, eps):
        super().__init__()
        self.heads = heads
        self.norm_1, self.norm_2 = layer_norm(gguf, prefix + "norm_1", eps), layer_norm(gguf, prefix + "norm_2", eps)
        self.qkv = linear(gguf, prefix + "attn.qkv", bias=False)
        self.out, self.ff_in, self.ff_out = (linear(gguf, prefix + n) for n in ("attn.out", "ff.in", "ff.out"))

    def forward(self, x, cos, sin):
        t, d = x.shape
        h, dh = self.heads, d // self.heads
        q, k, v = self.qkv(self.norm_1(x)).view(t, 3, h, dh).unbind(1)

        def rotate(a):  # NeoX halves
            a1, a2 = a[..., : dh // 2], a[..., dh // 2 :]
            return torch.cat((a1 * cos - a2 * sin, a2 * cos + a1 * sin), -1)

        q, k, v = rotate(q).transpose(0, 1), rotate(k).transpose(0, 1), v.transpose(0, 1)
        weights = torch.softmax(torch.matmul(q, k.transpose(1, 2)) / math.sqrt(dh), -1)
        x = x + self.out(torch.matmul(weights, v).transpose(0, 1).reshape(t, d))
        return x + self.ff_out(F.gelu(self.ff_in(self.norm_2(x))))


class Chunk(nn.Module):
    def __init__(self, gguf):
        super().__init__()
        md = gguf.metadata
        key = "stt.nemotron3_diar."
        eps = float(md[key + "encoder.layer_norm_eps"])
        self.heads = int(md[key + "encoder.n_heads"])
        self.rope_base = float(md[key + "encoder.rope_base"])
        self.upsample = int(md[key + "upsample_factor"])
        self.pre = linear(gguf, "enc.pre_encode.proj", bias=False)
        self.embed_norm = layer_norm(gguf, "enc.embed.norm", eps)
        layers = sum(1 for n in gguf.names() if n.endswith(".attn.qkv.weight"))
        self.blocks = nn.ModuleList(Block(gguf, f"enc.blocks.{i}.", self.heads, eps) for i in range(layers))
        self.final_norm = layer_norm(gguf, "enc.final_norm", eps)
        self.encoder_proj = linear(gguf, "diar.encoder_proj")
        self.register_buffer("up_w", tensor(gguf, "diar.upsample.conv.weight"))  # [U H, H, 3]
        self.register_buffer("up_b", tensor(gguf, "diar.upsample.conv.bias"))
        self.fc1 = linear(gguf, "diar.fc1")
        self.head = linear(gguf, "diar.single_spk_head", bias="diar.single_spk_head.bias" in gguf.names())

    def forward(self, mel_rows, cached):
        x = self.embed_norm(torch.cat((cached, self.pre(mel_rows)), 0))
        t, d = x.shape
        dh = d // self.heads
        inv = 1.0 / self.rope_base ** (torch.arange(0, dh, 2, dtype=torch.float32) / dh)
        angle = torch.arange(t, dtype=torch.float32)[:, None] * inv
        cos, sin = angle.cos()[:, None, :], angle.sin()[:, None, :]
        for block in self.blocks:
            x = block(x, cos, sin)
        e = self.encoder_proj(self.final_norm(x))  # [t, H]
        up = F.conv1d(e.t()[None], self.up_w, self.up_b, padding=1)[0].t()  # [t, U H]
        h = F.relu(up.reshape(t * self.upsample, -1))
        return torch.sigmoid(self.head(F.relu(self.fc1(h))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--cached", type=int, required=True)
    ap.add_argument("--chunk", type=int, required=True)
    ap.add_argument("--threads", required=True)
    ap.add_argument("--modes", default="fp32,int8")
    args = ap.parse_args()
    torch.manual_seed(0)
    gguf = GgufFile(args.model)
    fp32 = Chunk(gguf).eval()
    models = {"fp32": fp32}
    if "int8" in args.modes.split(","):
        models["int8"] = torch.ao.quantization.quantize_dynamic(fp32, {nn.Linear}, dtype=torch.qint8)
    stacked = fp32.pre.in_features
    d = fp32.pre.out_features
    mel_rows, cached = torch.randn(args.chunk, stacked), torch.randn(args.cached, d)
    for threads in (int(v) for v in args.threads.split(",")):
        torch.set_num_threads(threads)
        for mode in args.modes.split(","):
            with torch.inference_mode():
                models[mode](mel_rows, cached)  # warm-up
                best = math.inf
                for _ in range(2):
                    t0 = time.perf_counter()
                    models[mode](mel_rows, cached)
                    best = min(best, time.perf_counter() - t0)
            print(f"{mode} {threads} {args.cached + args.chunk} {best:.6f}", flush=True)


if __name__ == "__main__":
    main()
