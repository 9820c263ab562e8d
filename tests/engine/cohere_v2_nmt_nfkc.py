#!/usr/bin/python3
"""SentencePiece's own nmt_nfkc normaliser, for the Cohere v2 text tests.

    cohere_v2_nmt_nfkc.py DIR

Trains a throw-away model with the nmt_nfkc rule (Debian's python3-sentencepiece),
writes its precompiled character map to DIR/charsmap.bin and, to DIR/expected.tsv,
one line per code point of the Basic Multilingual Plane (controls and surrogates
left out): the code point in hex, a tab, and the library's normalised text of that
one character (word marks included) in hex UTF-8.
"""
import pathlib
import sys

import sentencepiece as spm


def fields(data):
    """(field number, wire type, value) of one protobuf message."""
    def varint(i):
        value, shift = 0, 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value, i
    i = 0
    while i < len(data):
        key, i = varint(i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(i)
        elif wire == 2:
            length, i = varint(i)
            value, i = data[i:i + length], i + length
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            value, i = data[i:i + 8], i + 8
        yield number, wire, value


def main():
    out = pathlib.Path(sys.argv[1])
    corpus = out / 'corpus.txt'
    corpus.write_text('hello world abc def\n' * 50)
    spm.SentencePieceTrainer.train(input=str(corpus), model_prefix=str(out / 'm'), vocab_size=15,
                                   normalization_rule_name='nmt_nfkc', remove_extra_whitespaces=False,
                                   minloglevel=2)
    model = (out / 'm.model').read_bytes()
    spec = next(v for n, w, v in fields(model) if n == 3)  # ModelProto.normalizer_spec
    charsmap = next(v for n, w, v in fields(spec) if n == 2)  # NormalizerSpec.precompiled_charsmap
    (out / 'charsmap.bin').write_bytes(charsmap)
    sp = spm.SentencePieceProcessor(model_file=str(out / 'm.model'))
    lines = []
    for cp in range(0x20, 0x10000):
        if 0x7F <= cp <= 0x9F or 0xD800 <= cp <= 0xDFFF:
            continue
        text = ''.join(sp.encode(chr(cp), out_type=str))
        lines.append(f'{cp:X}\t{text.encode("utf-8").hex()}')
    (out / 'expected.tsv').write_text('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
