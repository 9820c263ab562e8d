// What the decoder benchmarks read of a run: the perf breakdown the runs log
// under TRANSCRIBE_PERF_DEBUG, and the matrix products of one step.
#pragma once

#include "transcribe.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace orvel::bench {

struct DecoderPerf {
    std::string family;  // the tag the breakdown begins with
    double prefill_ms = 0.0, per_step_ms = 0.0;
    int steps = 0;
};

// A log sink (user: a DecoderPerf) that keeps the family's breakdown.
inline void keep_decoder_perf(transcribe_log_level, const char * text, void * user) {
    auto * p = static_cast<DecoderPerf *>(user);
    const std::string head = p->family + " perf breakdown: ";
    if (std::strncmp(text, head.c_str(), head.size()) != 0) return;
    double mel = 0.0, enc = 0.0, loop = 0.0;
    std::sscanf(text + head.size(), "mel %lf ms, encoder %lf ms, prefill %lf ms, step loop %lf ms (%d steps, %lf", &mel,
                &enc, &p->prefill_ms, &loop, &p->steps, &p->per_step_ms);
}

// The matrix products of one step: the projections, the feed-forward and the head.
template <class HParams>
double step_flops(const HParams & hp) {
    const double h = hp.dec_hidden, q = double{1} * hp.dec_n_heads * hp.dec_head_dim,
                 kv = double{1} * hp.dec_n_kv_heads * hp.dec_head_dim, f = hp.dec_intermediate;
    return 2.0 * (hp.dec_n_layers * (h * (q + 2 * kv) + q * h + 3 * h * f) + h * hp.dec_vocab_size);
}

}  // namespace orvel::bench
