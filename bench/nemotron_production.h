// The synthetic Nemotron-3 diariser at production size (about 117 M
// parameters, Q8_0 matrices), as the benchmarks write it.
#pragma once

#include "support/nemotron_model.h"

#include <cstdint>
#include <string>

namespace orvel::bench {

inline orvel::test::NemotronSpec nemotron_production() {
    orvel::test::NemotronSpec s;
    s.max_speakers = 4;
    s.n_layers = 16;
    s.d_model = 768;
    s.n_heads = 12;
    s.d_ff = 3072;
    s.head_d_model = 192;
    s.num_mels = 128;
    s.spkcache_len = 264;
    s.fifo_len = 40;
    s.chunk_len = 340;
    s.chunk_right_context = 40;
    s.spkcache_update_period = 300;
    s.weight_scale = 0.02f;
    auto quantised = [&](const std::string & name) { s.types[name] = GGML_TYPE_Q8_0; };
    quantised("enc.pre_encode.proj.weight");
    for (uint32_t n = 0; n < s.n_layers; ++n) {
        const std::string p = "enc.blocks." + std::to_string(n) + ".";
        for (const char * w : {"attn.qkv.weight", "attn.out.weight", "ff.in.weight", "ff.out.weight"}) quantised(p + w);
    }
    for (const char * w : {"diar.encoder_proj.weight", "diar.fc1.weight"}) quantised(w);
    return s;
}

inline int64_t nemotron_parameters(const orvel::test::NemotronSpec & s) {
    const int64_t D = s.d_model, H = s.head_d_model, U = s.upsample_factor;
    const int64_t block = 3 * D * D + D * D + 2 * D * int64_t{s.d_ff} + 6 * D + s.d_ff;
    return int64_t{s.n_layers} * block + int64_t{s.num_mels} * s.subsampling_factor * D + D * H + 3 * H * U * H +
           H * H + H * s.max_speakers;
}

}  // namespace orvel::bench
