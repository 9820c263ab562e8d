"""The PyTorch anchor of the Whisper benchmark: the encoder of a Whisper GGUF file (two
convolutions, GELU, positions, pre-norm attention and feed-forward blocks, the final norm)
built from the file's own weights, timed on random log-mel features of one 30 s window, in
float32 and with int8 dynamic quantisation of the linear layers.

usage: whisper_torch.py MODEL.gguf --serve --threads T [--isa avx2|avx512]
    the first line printed says which instruction sets PyTorch's libraries run; then one
    timed pass per request line "<mode>" (fp32 or int8), its seconds on a line of their own
"""

import argparse
import math
import os
import sys

import torch_anchor  # before torch: it holds its libraries as they load
import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_reader import GgufFile  # noqa: E402
from torch_anchor import Weights  # noqa: E402

LN_EPS = 1e-5
WINDOW_FRAMES = 3000


class Block(nn.Module):
    def __init__(self, w, prefix, heads):
        super().__init__()
        self.heads = heads
        self.norm_attn, self.norm_ffn = w.norm(prefix + "norm_attn", LN_EPS), w.norm(prefix + "norm_ffn", LN_EPS)
        self.q, self.k, self.v = w.linear(prefix + "attn.q"), w.linear(prefix + "attn.k", False), w.linear(prefix + "attn.v")
        self.out = w.linear(prefix + "attn.out")
        self.fc1, self.fc2 = w.linear(prefix + "ffn.fc1"), w.linear(prefix + "ffn.fc2")

    def forward(self, x):  # [T, d]
        t, d = x.shape
        h = self.norm_attn(x)
        split = lambda y: y.view(t, self.heads, d // self.heads).transpose(0, 1)  # noqa: E731  [heads, T, d/heads]
        q, k, v = split(self.q(h)), split(self.k(h)), split(self.v(h))
        scores = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(d // self.heads)
        o = torch.matmul(torch.softmax(scores, -1), v).transpose(0, 1).reshape(t, d)
        x = x + self.out(o)
        return x + self.fc2(F.gelu(self.fc1(self.norm_ffn(x))))


class Encoder(nn.Module):
    def __init__(self, gguf):
        super().__init__()
        md, w = gguf.metadata, Weights(gguf)
        heads = int(md["stt.whisper.encoder.n_heads"])
        for name in ("conv.0", "conv.1"):
            key = name.replace(".", "_")
            self.register_buffer(key + "_w", w.t(f"enc.{name}.weight"))  # [out, in, 3]
            self.register_buffer(key + "_b", w.t(f"enc.{name}.bias"))
        self.register_buffer("positions", w.t("enc.pos_emb.weight"))  # [positions, d]
        layers = int(md["stt.whisper.encoder.n_layers"])
        self.blocks = nn.ModuleList(Block(w, f"enc.blocks.{i}.", heads) for i in range(layers))
        self.final_norm = w.norm("enc.final_norm", LN_EPS)

    def forward(self, mel):  # [mels, frames] -> [frames / 2, d]
        x = F.gelu(F.conv1d(mel[None], self.conv_0_w, self.conv_0_b, padding=1))
        x = F.gelu(F.conv1d(x, self.conv_1_w, self.conv_1_b, stride=2, padding=1))[0].t()
        x = x + self.positions[: x.shape[0]]
        for block in self.blocks:
            x = block(x)
        return self.final_norm(x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--serve", action="store_true", required=True)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--isa", choices=sorted(torch_anchor.ISA_ENV))
    args = ap.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(args.threads)
    gguf = GgufFile(args.model)
    mels = int(gguf.metadata["stt.whisper.encoder.num_mel_bins"])
    fp32 = Encoder(gguf).eval()
    models = {"fp32": fp32, "int8": torch_anchor.int8(fp32)}
    torch_anchor.serve(models, lambda: [torch.randn(mels, WINDOW_FRAMES)])


if __name__ == "__main__":
    main()
