// The synthetic Cohere v2 file of the benchmarks: production sizes (Q8_0
// matrices; encoder 24 x 1024, 16 heads of 64, d_ff 4096, kernel 9,
// subsampling by 8 with 256 channels; decoder 8 x 1024 with 16 query and 8
// key/value heads; 16,384 tokens), written into a folder (about 1 GB).
#pragma once

#include "support/cohere_v2_model.h"
#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>

namespace orvel::bench {

inline test::cohere_v2::Spec cohere_v2_production(uint32_t max_length) {
    test::cohere_v2::Spec s;
    s.enc_layers = 24, s.enc_d_model = 1024, s.enc_heads = 16, s.enc_head_dim = 64, s.enc_d_ff = 4096;
    s.conv_kernel = 9;
    s.subsampling_channels = 256;
    s.mel_bins = 128;
    s.dec_layers = 8, s.dec_d_model = 1024, s.dec_heads = 16, s.dec_kv_heads = 8, s.dec_head_dim = 64;
    s.dec_d_ff = 4096;
    s.max_length = max_length;
    s.ctc_layer = 16, s.boundary_layer = 12, s.ctc_classes = 1025, s.boundary_hidden = 256;
    s.dilations = {1, 2, 4};
    s.mel_proj_kernel = 5, s.boundary_kernel = 5;
    s.filler_tokens = static_cast<uint32_t>(16384 - test::cohere_v2::vocab(s).tokens.size());
    s.enc_block_type = s.matrix_type = GGML_TYPE_Q8_0;
    s.weight_scale = 0.02f;
    return s;
}

inline std::filesystem::path write_cohere_v2(const test::cohere_v2::Spec & spec, const std::filesystem::path & path) {
    test::GgufWriter w;
    w.keep_values(false);
    test::cohere_v2::write(w, spec);
    return w.write(path);
}

}  // namespace orvel::bench
