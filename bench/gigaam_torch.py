"""The PyTorch anchor of the GigaAM benchmark: the Zapformer encoder of a GGUF
file (the causal 2-D front end and its stages, no language conditioning) built
from the file's own weights, timed on random log-mel features in float32 and
with int8 dynamic quantisation of the linear layers.

Long inputs are encoded in the engine's overlapping windows, so both sides do
the same work. One line per measurement on standard output:

    <mode> <threads> <mel frames> <seconds>

usage: gigaam_torch.py MODEL.gguf --mel N[,N...] --threads T[,T...] [--modes fp32,int8] [--isa avx2|avx512]
       gigaam_torch.py MODEL.gguf --serve --threads T [--isa ...]
           one timed pass per request line "<mode> <mel frames>", its seconds on a line of their own;
           the first line printed says which instruction sets PyTorch's libraries run
       gigaam_torch.py MODEL.gguf --onnx DIR --mel N[,N...]
           exports the int8 encoder to ONNX (one file per window length, MatMulInteger products as
           ONNX Runtime's dynamic quantisation writes them) and prints a line per N:
           "<N> <mels> <frames>:<file>[,<frames>:<file>...]", the request of gigaam_onnx.mjs
       gigaam_torch.py MODEL.gguf --encode MEL.f32 OUT.f32   (float32 features, mels rows of frames,
                                                             to T_enc rows of d_model, one pass)
"""

import argparse
import math
import os
import sys
import time

import torch_anchor  # before torch: it holds its libraries as they load
import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_reader import GgufFile  # noqa: E402
from torch_anchor import Weights  # noqa: E402

RMS_EPS = 1e-6
LAYER_UPDATE = 0.25
SWISH = (0.68320286, -0.31602, -0.0128980065, 0.13324858)
SWISH_PW1 = (0.6395216, -2.0870407, -0.021007253, 0.23033164)
SINGLE_PASS_FRAMES, WINDOW_CONTEXT = 625, 50


def act(x, swish, fit=SWISH):
    if not swish:
        return F.silu(x)
    a, b, c, d = fit
    return F.silu(a * x + b) + c * x + d


def rms_norm(x, weight, eps=RMS_EPS):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


class Layer(nn.Module):
    def __init__(self, w, prefix, heads, qdim, vdim, kernel, swish):
        super().__init__()
        self.heads, self.qdim, self.vdim, self.kernel, self.swish = heads, qdim, vdim, kernel, swish
        self.ff1_in, self.ff1_out = w.linear(prefix + "ff1.in"), w.linear(prefix + "ff1.out")
        self.register_buffer("in_norm", w.t(prefix + "attn.in_norm.weight"))
        self.qk_in, self.vg_in = w.linear(prefix + "attn.qk_in"), w.linear(prefix + "attn.vg_in")
        self.attn_out = w.linear(prefix + "attn.out")
        if kernel > 0:
            self.conv_in, self.conv_out = w.linear(prefix + "conv_in"), w.linear(prefix + "conv_out")
            self.register_buffer("dw_w", w.t(prefix + "conv.dw.weight"))  # [dim, 1, K]
            self.register_buffer("dw_b", w.t(prefix + "conv.dw.bias"))
            self.register_buffer("mean_w", w.t(prefix + "conv.weighted_mean.weight"))
            self.ff2_in, self.ff2_out = w.linear(prefix + "ff2.in"), w.linear(prefix + "ff2.out")
        self.register_buffer("out_norm", w.t(prefix + "out_norm.weight"))

    def forward(self, x, cos, sin, attn_mask, valid_mask, valid_count):
        t, h, q, v = x.shape[0], self.heads, self.qdim, self.vdim
        x1 = x + self.ff1_out(act(self.ff1_in(x), self.swish))
        qk = self.qk_in(rms_norm(x, self.in_norm)).view(t, 2 * h, q // 2, 2)
        even, odd = qk[..., 0], qk[..., 1]
        qk = torch.stack((cos * even - sin * odd, sin * even + cos * odd), -1).view(t, 2 * h, q)
        query, key = qk[:, :h].transpose(0, 1), qk[:, h:].transpose(0, 1)  # [h, t, q]
        g = self.vg_in(x1)
        value = (g[:, : h * v] * torch.sigmoid(g[:, h * v : 2 * h * v])).view(t, h, v).transpose(0, 1)
        scores = torch.matmul(query, key.transpose(1, 2)) / math.sqrt(q)
        if attn_mask is not None:
            scores = scores + attn_mask
        o = torch.matmul(torch.softmax(scores, -1), value).transpose(0, 1).reshape(t, h * v)
        x2 = x1 + self.attn_out(o * torch.sigmoid(g[:, 2 * h * v :]))
        x4 = x2
        if self.kernel > 0:
            c = self.conv_in(x2)
            dim = c.shape[1] // 2
            a, gate = c[:, :dim], c[:, dim:]
            if valid_mask is not None:
                a = a * valid_mask
            m = a.mean(0) * (t / valid_count) * self.mean_w
            z = F.conv1d(a.t().unsqueeze(0), self.dw_w, self.dw_b, padding=(self.kernel - 1) // 2, groups=dim)
            z = z.squeeze(0).t() + m
            z = act(z * torch.sigmoid(gate), self.swish)
            x3 = x2 + self.conv_out(z)
            x4 = x3 + self.ff2_out(act(self.ff2_in(x3), self.swish))
        y = x + LAYER_UPDATE * (x4 - x)
        return rms_norm(y, self.out_norm)


class Zapformer(nn.Module):
    def __init__(self, gguf):
        super().__init__()
        md, w = gguf.metadata, Weights(gguf)
        if any(n.startswith("lang.") for n in gguf.names()):
            raise ValueError("language conditioning is not part of this reference")
        self.swish = md.get("stt.gigaam.encoder.activation", "silu") == "swish"
        self.rope_base = float(md["stt.gigaam.encoder.rope_base"])
        self.out_eps = float(md["stt.gigaam.encoder.out_norm.eps"]) ** 2
        self.out_scale = float(md["stt.gigaam.encoder.out_norm.scale"])
        for name in ("conv.0", "conv.1", "conv.2", "convnext.conv.dw", "convnext.conv.pw1", "convnext.conv.pw2"):
            key = name.replace(".", "_")
            self.register_buffer(key + "_w", w.t(f"enc.frontend.{name}.weight"))
            self.register_buffer(key + "_b", w.t(f"enc.frontend.{name}.bias"))
        self.fe_out = w.linear("enc.frontend.out")
        stage = lambda key: [int(v) for v in md["stt.gigaam.encoder." + key]]  # noqa: E731
        layers, heads, qdim, vdim = stage("stage_layers"), stage("stage_heads"), stage("stage_qdim"), stage("stage_vdim")
        kernels, self.factors = stage("stage_conv_kernel"), stage("stage_downsampling")
        self.input_scales = [float(v) for v in md["stt.gigaam.encoder.stage_input_scales"]]
        self.residual_scales = [
            [float(v) for v in md[f"stt.gigaam.encoder.stage_{s}.residual_scales"]] for s in range(len(layers))
        ]
        self.proj = nn.ModuleList(w.linear(f"enc.stages.{s}.proj", bias=False) for s in range(len(layers)))
        self.proj_out = nn.ModuleList(w.linear(f"enc.stages.{s}.proj_out", bias=False) for s in range(len(layers)))
        self.stages = nn.ModuleList(
            nn.ModuleList(
                Layer(w, f"enc.stages.{s}.layers.{j}.", heads[s], qdim[s], vdim[s], kernels[s], self.swish)
                for j in range(layers[s])
            )
            for s in range(len(layers))
        )
        self.qdim = qdim[0]

    def frontend(self, mel):  # [mels, T_mel] -> [T_enc, d]
        x = F.pad(mel.t()[None, None], (0, 0, 2, 0))  # image [1, 1, time, frequency]
        x = act(F.conv2d(x, self.conv_0_w, self.conv_0_b, padding=(0, 1)), self.swish)
        x = act(F.conv2d(x, self.conv_1_w, self.conv_1_b, stride=2, padding=(1, 0)), self.swish)
        y = act(F.conv2d(x, self.conv_2_w, self.conv_2_b, stride=2, padding=(1, 0)), self.swish)
        z = F.conv2d(F.pad(y, (0, 0, 2, 0)), self.convnext_conv_dw_w, self.convnext_conv_dw_b, padding=(0, 1),
                     groups=y.shape[1])
        z = act(F.conv2d(z, self.convnext_conv_pw1_w, self.convnext_conv_pw1_b), self.swish, SWISH_PW1)
        y = y + F.conv2d(z, self.convnext_conv_pw2_w, self.convnext_conv_pw2_b)
        return self.fe_out(y[0].permute(1, 0, 2).reshape(y.shape[2], -1))

    def rotary(self, positions):
        half = self.qdim // 2
        inv = 1.0 / self.rope_base ** (torch.arange(half, dtype=torch.float32) * 2 / (self.qdim - self.qdim % 2))
        angle = torch.arange(positions, dtype=torch.float32)[:, None] * inv
        # Rounded through float16, as the engine's table is.
        cos, sin = angle.cos().half().float(), angle.sin().half().float()
        return cos[:, None, :], sin[:, None, :]

    def forward(self, mel):
        x = self.frontend(mel)
        t_enc, d = x.shape
        big = max(self.factors)
        pad = (big - t_enc % big) % big
        t_p = t_enc + pad
        attn_mask = valid_mask = None
        if pad:
            x = F.pad(x, (0, 0, 0, pad))
            valid_mask = (torch.arange(t_p) < t_enc).float()[:, None]
            attn_mask = torch.zeros(t_p).masked_fill(valid_mask[:, 0] == 0, float("-inf"))
        cos, sin = self.rotary(t_p)
        for s, layers in enumerate(self.stages):
            r = self.factors[s]
            t = t_p // r
            u = x if r == 1 else (x * valid_mask if valid_mask is not None else x).reshape(t, d * r)
            p = self.proj[s](u)
            skip, h = p * self.residual_scales[s][0], p * self.input_scales[s]
            masked = r == 1
            count = float(max(t_enc if masked else t, 1))
            for j, layer in enumerate(layers):
                h = layer(h, cos[:t], sin[:t], attn_mask if masked else None, valid_mask if masked else None, count)
                skip = skip + h * self.residual_scales[s][j + 1]
            out = u + self.proj_out[s](skip)
            x = out.reshape(t_p, d)
        x = x[:t_enc]
        return rms_norm(x, self.out_scale, self.out_eps)


def plan_windows(n_frames, g):
    span = SINGLE_PASS_FRAMES - 2 * WINDOW_CONTEXT + 1
    if n_frames <= SINGLE_PASS_FRAMES or g >= span:
        return []
    k = (n_frames - g + span - 1) // (span - g)
    return [i * n_frames // k for i in range(k + 1)]


def window_lengths(n_mel, g):
    """Mel frames of each encoder pass over n_mel frames, as the engine cuts them."""
    n = (n_mel - 1) // 4 + 1
    plan = plan_windows(n, g)
    if len(plan) <= 2:
        return [n_mel]
    lengths = []
    for start, end in zip(plan, plan[1:]):
        v = max(start - WINDOW_CONTEXT, 0) // g * g
        lengths.append(n_mel - 4 * v if end + WINDOW_CONTEXT >= n else 4 * (min(end + WINDOW_CONTEXT, n) - v))
    return lengths


def timed(model, windows, repeats=2, warm_up=True):
    with torch.inference_mode():
        for mel in windows if warm_up else []:
            model(mel)
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            for mel in windows:
                model(mel)
            best = min(best, time.perf_counter() - t0)
    return best


class OnnxInt8Linear(nn.Module):
    """A linear layer exported as ONNX Runtime's dynamic quantisation writes it: the input quantised
    to uint8 per tensor at run time, the weight to int8 per tensor once, MatMulInteger, then the
    scales and the bias in float."""

    def __init__(self, linear):
        super().__init__()
        w = linear.weight.detach().t().contiguous()  # [in, out]
        scale = w.abs().max().clamp(min=1e-12) / 127
        self.register_buffer("w_q", torch.round(w / scale).to(torch.int8))
        self.register_buffer("w_scale", scale.reshape(()))
        self.register_buffer("bias", linear.bias.detach() if linear.bias is not None else torch.zeros(w.shape[1]))

    def forward(self, x):
        return _MatMulInteger.apply(x, self.w_q, self.w_scale, self.bias)


class _MatMulInteger(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, w_q, w_scale, bias):  # only traced: the figures come from ONNX Runtime
        return x @ (w_q.float() * w_scale) + bias

    @staticmethod
    def symbolic(g, x, w_q, w_scale, bias):
        x_q, x_scale, x_zero = g.op("DynamicQuantizeLinear", x, outputs=3)
        w_zero = g.op("Constant", value_t=torch.tensor(0, dtype=torch.int8))
        y = g.op("Cast", g.op("MatMulInteger", x_q, w_q, x_zero, w_zero), to_i=1)  # to float
        return g.op("Add", g.op("Mul", y, g.op("Mul", x_scale, w_scale)), bias)


def int8_for_onnx(module):
    for name, child in module.named_children():
        if isinstance(child, nn.Linear):
            setattr(module, name, OnnxInt8Linear(child))
        else:
            int8_for_onnx(child)
    return module


def export_onnx(model, mels, n_mels, out_dir):
    import warnings

    warnings.simplefilter("ignore")  # the tracer's notes on shapes fixed per file, which they are
    model = int8_for_onnx(model)
    files = {}
    for n_mel in n_mels:
        windows = window_lengths(n_mel, max(model.factors))
        for frames in windows:
            if frames not in files:
                files[frames] = os.path.join(out_dir, f"gigaam_{frames}.onnx")
                torch.onnx.export(model, (torch.randn(mels, frames),), files[frames], opset_version=13,
                                  input_names=["mel"], output_names=["encoded"])
        print(n_mel, mels, ",".join(f"{frames}:{files[frames]}" for frames in windows), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--mel", default="")
    ap.add_argument("--threads", default="8")
    ap.add_argument("--modes", default="fp32,int8")
    ap.add_argument("--encode", nargs=2)
    ap.add_argument("--serve", action="store_true")
    ap.add_argument("--onnx")
    ap.add_argument("--isa", choices=sorted(torch_anchor.ISA_ENV))
    args = ap.parse_args()
    torch.manual_seed(0)
    gguf = GgufFile(args.model)
    fp32 = Zapformer(gguf).eval()
    mels = int(gguf.metadata["stt.frontend.num_mels"])
    if args.encode:
        mel = torch.from_numpy(np.fromfile(args.encode[0], dtype=np.float32).reshape(mels, -1))
        with torch.inference_mode():
            fp32(mel).numpy().astype(np.float32).tofile(args.encode[1])
        return
    if args.onnx:
        export_onnx(fp32, mels, [int(v) for v in args.mel.split(",")], args.onnx)
        return
    models = {"fp32": fp32}
    if "int8" in args.modes.split(","):
        models["int8"] = torch_anchor.int8(fp32)
    if args.serve:
        torch.set_num_threads(int(args.threads))
        factor = max(fp32.factors)
        torch_anchor.serve(models, lambda n_mel: [torch.randn(mels, n) for n in window_lengths(int(n_mel), factor)])
        return
    for threads in (int(v) for v in args.threads.split(",")):
        torch.set_num_threads(threads)
        for n_mel in (int(v) for v in args.mel.split(",")):
            windows = [torch.randn(mels, n) for n in window_lengths(n_mel, max(fp32.factors))]
            for mode in args.modes.split(","):
                print(f"{mode} {threads} {n_mel} {timed(models[mode], windows):.6f}", flush=True)


if __name__ == "__main__":
    main()
