"""What the PyTorch anchors of the benchmarks share: the hold of PyTorch's libraries to
one thread count and one instruction set, set from the script's own command line
(--threads T, --isa avx2|avx512) as this module is imported, so that it must be imported
before torch; the report of what the libraries then run; the layers built from a GGUF
file's weights; and the serving loop that answers one timed pass per request line, so
that its passes interleave with the engine's.
"""

import os
import sys
import time


def _argument(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv[:-1] else None


# Debian's PyTorch does its products in OpenBLAS, whose own pool ignores torch.set_num_threads:
# hold it to the thread count asked for, before torch loads it.
if _argument("--threads") is not None and "," not in _argument("--threads"):
    os.environ["OPENBLAS_NUM_THREADS"] = _argument("--threads")
# Each of PyTorch's libraries picks its instruction set on its own: ATen's kernels (this build
# defaults to AVX2), oneDNN (convolutions and the int8 products) and OpenBLAS (the float products,
# which knows no AVX-512 AMD core and falls back to Haswell kernels). Hold all three to one set.
ISA_ENV = {
    "avx2": {"ATEN_CPU_CAPABILITY": "avx2", "ONEDNN_MAX_CPU_ISA": "AVX2", "OPENBLAS_CORETYPE": "Haswell"},
    "avx512": {"ATEN_CPU_CAPABILITY": "avx512", "ONEDNN_MAX_CPU_ISA": "ALL", "OPENBLAS_CORETYPE": "SkylakeX"},
}
if _argument("--isa") is not None:
    os.environ.update(ISA_ENV[_argument("--isa")])

import numpy as np  # noqa: E402  (after the hold)
import torch  # noqa: E402
from torch import nn  # noqa: E402


class Weights:
    """Tensors of a GgufFile as torch tensors, and the layers made of them."""

    def __init__(self, gguf):
        self._g = gguf

    def t(self, name):
        return torch.from_numpy(np.ascontiguousarray(self._g.tensor(name)))

    def linear(self, prefix, bias=True):
        w = self.t(prefix + ".weight")
        layer = nn.Linear(w.shape[1], w.shape[0], bias=bias)
        layer.weight.data.copy_(w)
        if bias:
            layer.bias.data.copy_(self.t(prefix + ".bias"))
        return layer

    def norm(self, prefix, eps):
        w = self.t(prefix + ".weight")
        norm = nn.LayerNorm(w.shape[0], eps=eps)
        norm.weight.data.copy_(w)
        norm.bias.data.copy_(self.t(prefix + ".bias"))
        return norm


def int8(model):
    """The model with its linear layers in PyTorch's int8 dynamic quantisation."""
    return torch.ao.quantization.quantize_dynamic(model, {nn.Linear}, dtype=torch.qint8)


def isa_in_use():
    """What each library reports it runs, to check the hold took."""
    import ctypes

    aten = next(line.split(":")[1].strip() for line in torch.__config__.show().splitlines() if "CPU capability" in line)
    blas = ctypes.CDLL("libopenblas.so.0")
    blas.openblas_get_corename.restype = ctypes.c_char_p
    dnnl = ctypes.CDLL("libdnnl.so.2")
    isa = {0x7: "AVX2", 0x407: "AVX2-VNNI", 0x27: "AVX-512", 0x67: "AVX-512 VNNI", 0xE7: "AVX-512 BF16",
           0x3E7: "AMX"}.get(dnnl.dnnl_get_effective_cpu_isa(), "other")
    return f"ATen {aten}, oneDNN {isa}, OpenBLAS {blas.openblas_get_corename().decode()}"


def serve(models, inputs):
    """Prints isa_in_use(), then answers each request line "<mode> [arguments...]" with the seconds
    of one pass of models[mode] over the inputs that inputs(*arguments) makes (a list of model
    inputs, run one after another)."""
    print(isa_in_use(), flush=True)
    for line in sys.stdin:
        mode, *arguments = line.split()
        batch = inputs(*arguments)
        with torch.inference_mode():
            t0 = time.perf_counter()
            for x in batch:
                models[mode](x)
            print(f"{time.perf_counter() - t0:.6f}", flush=True)
