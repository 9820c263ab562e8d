"""A small GGUF reader for the benchmarks' PyTorch references: the metadata and
the F32, F16 and Q8_0 tensors, dequantised to float32 numpy arrays."""

import struct

import numpy as np

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_F32, _F16, _Q8_0 = 0, 1, 8
_Q8_0_BLOCK = 32


class GgufFile:
    def __init__(self, path):
        self._data = np.memmap(path, dtype=np.uint8, mode="r")
        self._pos = 0
        if bytes(self._data[:4]) != b"GGUF":
            raise ValueError(f"{path}: not a GGUF file")
        self._pos = 4
        version, n_tensors, n_kv = self._read("<I"), self._read("<Q"), self._read("<Q")
        if version < 2:
            raise ValueError(f"{path}: GGUF version {version} is not read here")
        self.metadata = {}
        for _ in range(n_kv):
            key = self._string()
            self.metadata[key] = self._value(self._read("<I"))
        infos = []
        for _ in range(n_tensors):
            name = self._string()
            dims = [self._read("<Q") for _ in range(self._read("<I"))]
            infos.append((name, dims, self._read("<I"), self._read("<Q")))
        align = int(self.metadata.get("general.alignment", 32))
        start = (self._pos + align - 1) // align * align
        self._tensors = {name: (dims, kind, start + offset) for name, dims, kind, offset in infos}

    def names(self):
        return self._tensors.keys()

    def tensor(self, name):
        """The tensor as float32, numpy shape in reverse of ggml's (slowest first)."""
        dims, kind, offset = self._tensors[name]
        count = int(np.prod(dims))
        shape = tuple(reversed(dims))
        if kind == _F32:
            return np.frombuffer(self._data, np.float32, count, offset).reshape(shape).copy()
        if kind == _F16:
            return np.frombuffer(self._data, np.float16, count, offset).astype(np.float32).reshape(shape)
        if kind == _Q8_0:
            blocks = count // _Q8_0_BLOCK
            raw = np.frombuffer(self._data, np.uint8, blocks * 34, offset).reshape(blocks, 34)
            scale = raw[:, :2].copy().view(np.float16).astype(np.float32)
            quants = raw[:, 2:].copy().view(np.int8).astype(np.float32)
            return (quants * scale).reshape(shape)
        raise ValueError(f"tensor {name}: type {kind} is not read here")

    def _read(self, fmt):
        size = struct.calcsize(fmt)
        (value,) = struct.unpack_from(fmt, self._data, self._pos)
        self._pos += size
        return value

    def _string(self):
        n = self._read("<Q")
        text = bytes(self._data[self._pos : self._pos + n]).decode("utf-8")
        self._pos += n
        return text

    def _value(self, kind):
        if kind in _SCALARS:
            return self._read(_SCALARS[kind])
        if kind == 8:
            return self._string()
        if kind == 9:
            item, n = self._read("<I"), self._read("<Q")
            return [self._value(item) for _ in range(n)]
        raise ValueError(f"metadata type {kind} is not read here")
