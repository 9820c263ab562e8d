// Synthetic Granite Speech NAR files: every key the family reads, the kit's
// byte-level vocabulary, the encoder with its class layers, the projector
// and the decoder tensors. Random weights, or a forced hypothesis: the BPE
// head's bias on one class, the character head away from blank and a
// decoder that predicts each position's own id, so a run returns the forced
// piece. Tiny shapes for the tests, the granite-speech-nar sizes (Q8_0) for
// the benchmark.
//
//   granite_nar::Spec spec;
//   spec.force(spec.tokens.id(" hello"));
//   granite_nar::write(spec, dir / "g.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/lm_decoder_model.h"
#include "support/lm_vocab.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test::granite_nar {

// The kit vocabulary with "<|end_of_text|>" (the end) and a few words.
LmVocab vocab(int32_t size = 0);

struct Spec {
    std::string variant;  // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t enc_hidden = 8;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 4;
    int32_t num_mels = 8;
    int32_t enc_classes = 6;   // Dc
    int32_t bpe_classes = 12;  // Db; 0: no BPE head
    int32_t bpe_window = 4;    // Wb
    int32_t bpe_blank = 0;
    bool blank_key = true;     // write stt.granite_nar.encoder.bpe_blank_id
    int32_t ff_mult = 2;
    int32_t conv_kernel = 3;
    int32_t conv_expansion = 2;
    int32_t max_pos_emb = 4;
    int32_t context_size = 4;
    std::vector<int32_t> layer_indices = {-1};  // empty: no key

    int32_t prj_layers = 2;
    int32_t prj_hidden = 8;
    int32_t prj_mlp_ratio = 2;
    int32_t prj_heads = 2;
    int32_t prj_encoder_layers = -1;  // -1: the number of layer_indices (at least 1)
    int32_t block_size = 6;           // B
    int32_t downsample_rate = 2;      // Dr

    int32_t max_positions = 4096;
    float embedding_multiplier = 2.0f;
    float logits_scaling = 1.5f;
    float attention_multiplier = 0.125f;
    float residual_multiplier = 0.5f;
    int32_t hop_length = 160;
    bool translate = false;  // stt.capability.translate
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder and projector matrices

    LmVocab tokens = granite_nar::vocab();
    DecoderSection decoder = default_decoder();
    TensorEdits edits;  // of the encoder and projector tensors

    static DecoderSection default_decoder();
    int32_t encoder_layers() const;
    // Every BPE window votes for `token` (class token + 1 with blank 0), no
    // frame is blank, and the decoder repeats each position's id.
    Spec & force(int32_t token);
};

// granite-speech-nar: 16 encoder blocks of 1024, a two-layer projector of
// 1024 over four captured layers, 40 decoder blocks of 2048, Q8_0 matrices.
Spec production();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(GgufWriter & w, const Spec & spec);
std::filesystem::path write(const Spec & spec, const std::filesystem::path & path);

}  // namespace orvel::test::granite_nar
