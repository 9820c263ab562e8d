"""SenseVoice encoder reference in float64 with numpy: the four query rows in
front of the features, the SAN-M stack of sanm_reference, then CTC
log-probabilities.

usage: sensevoice_reference.py CONFIG.json OUT.f64
CONFIG holds what sanm_reference reads, the query rows and the frame-major
float32 features. Prints "positions vocab".
"""
import json
import sys

import numpy as np

import sanm_reference


def main():
    c = json.load(open(sys.argv[1]))
    t = sanm_reference.Weights(c)
    feats = np.fromfile(c["features"], dtype=np.float32).astype(np.float64).reshape(-1, c["d_input"])
    x = np.vstack([t("enc.embed.weight")[c["queries"]], feats])
    logits = t.linear(sanm_reference.encoder(t, x, c), "ctc.head")
    top = logits.max(axis=1, keepdims=True)
    log_probs = logits - top - np.log(np.exp(logits - top).sum(axis=1, keepdims=True))
    log_probs.astype(np.float64).tofile(sys.argv[2])
    print(log_probs.shape[0], log_probs.shape[1])


if __name__ == "__main__":
    main()
