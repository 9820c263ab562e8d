"""FunASR-Nano encoder and adaptor reference in float64 with numpy: the SAN-M
stack of sanm_reference over the stacked features, then the adaptor: linear,
ReLU, linear, and pre-norm transformer blocks (layer norm of the adaptor's
epsilon, multi-head attention with biased projections, a ReLU
feed-forward).

usage: funasr_nano_reference.py CONFIG.json ENCODER.f64 ADAPTOR.f64
CONFIG holds what sanm_reference reads, d_input, the adaptor's block count,
heads and epsilon, and the frame-major float32 features. Prints "frames
d_model llm_dim".
"""
import json
import sys

import numpy as np

import sanm_reference


def main():
    c = json.load(open(sys.argv[1]))
    t = sanm_reference.Weights(c)
    feats = np.fromfile(c["features"], dtype=np.float32).astype(np.float64).reshape(-1, c["d_input"])
    enc = sanm_reference.encoder(t, feats, c)
    enc.tofile(sys.argv[2])

    eps = c["adaptor_eps"]
    x = t.linear(np.maximum(t.linear(enc, "adaptor.linear1"), 0.0), "adaptor.linear2")
    for i in range(c["adaptor_blocks"]):
        p = "adaptor.blocks.%d." % i
        h = t.norm(x, p + "norm_attn", eps)
        q, k, v = (t.linear(h, p + "attn." + n) for n in ("q", "k", "v"))
        x = x + t.linear(sanm_reference.attend(q, k, v, c["adaptor_heads"]), p + "attn.out")
        h = t.norm(x, p + "norm_ffn", eps)
        x = x + t.linear(np.maximum(t.linear(h, p + "ffn.fc1"), 0.0), p + "ffn.fc2")
    x.tofile(sys.argv[3])
    print(enc.shape[0], enc.shape[1], x.shape[1])


if __name__ == "__main__":
    main()
