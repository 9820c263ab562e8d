#!/usr/bin/env python3
"""Writes the published Silero voice-activity ONNX model as our GGUF file.

usage: silero_to_gguf.py MODEL.onnx OUT.gguf

The initialisers are read with the onnx package; the file is written by hand
(GGUF version 3, little-endian, data aligned to 32 bytes) with the family's
keys and tensor names. ONNX shapes are slowest-first, GGUF's fastest-first,
so each tensor keeps its bytes and lists its dimensions reversed.
"""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

UINT32, INT32, STRING, ARRAY = 4, 5, 8, 9
ALIGN = 32


def string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv_u32(key, v):
    return string(key) + struct.pack("<II", UINT32, v)


def kv_str(key, v):
    return string(key) + struct.pack("<I", STRING) + string(v)


def kv_i32s(key, values):
    return string(key) + struct.pack("<IIQ", ARRAY, INT32, len(values)) + struct.pack(f"<{len(values)}i", *values)


def main():
    model_path, out_path = sys.argv[1], sys.argv[2]
    init = {t.name: numpy_helper.to_array(t) for t in onnx.load(model_path).graph.initializer}
    tensors = [("frontend.stft_basis", init["model.stft.forward_basis_buffer"].reshape(258, 256))]
    for k in range(4):
        tensors.append((f"enc.{k}.conv.weight", init[f"model.encoder.{k}.reparam_conv.weight"]))
        tensors.append((f"enc.{k}.conv.bias", init[f"model.encoder.{k}.reparam_conv.bias"]))
    for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
        tensors.append((f"lstm.{name}", init[f"model.decoder.rnn.{name}"]))
    tensors.append(("head.weight", init["model.decoder.decoder.2.weight"].reshape(128)))
    tensors.append(("head.bias", init["model.decoder.decoder.2.bias"].reshape(1)))

    kvs = [
        kv_str("general.architecture", "silero_vad"),
        kv_u32("stt.frontend.sample_rate", 16000),
        kv_u32("stt.frontend.n_fft", 256),
        kv_u32("stt.frontend.hop_length", 128),
        kv_u32("stt.vad.frame_samples", 512),
        kv_u32("stt.silero_vad.context_samples", 64),
        kv_u32("stt.silero_vad.reflect_pad", 64),
        kv_u32("stt.silero_vad.lstm_hidden", 128),
        kv_i32s("stt.silero_vad.encoder_channels", [129, 128, 64, 64, 128]),
        kv_i32s("stt.silero_vad.encoder_strides", [1, 2, 2, 1]),
    ]
    infos, blobs, offset = b"", [], 0
    for name, array in tensors:
        data = np.ascontiguousarray(array, dtype="<f4").tobytes()
        dims = list(reversed(array.shape))
        infos += string(name) + struct.pack("<I", len(dims)) + struct.pack(f"<{len(dims)}Q", *dims)
        infos += struct.pack("<IQ", 0, offset)
        blobs.append(data + b"\0" * (-len(data) % ALIGN))
        offset += len(blobs[-1])
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs)) + b"".join(kvs) + infos
    with open(out_path, "wb") as f:
        f.write(head + b"\0" * (-len(head) % ALIGN))
        for blob in blobs:
            f.write(blob)


if __name__ == "__main__":
    main()
