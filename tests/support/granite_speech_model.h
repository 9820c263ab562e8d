// Synthetic Granite Speech files: every key the family reads, the kit's
// byte-level vocabulary with Granite's chat pieces (the role pieces on
// request), the capability keys, the encoder, Q-Former and decoder tensors
// (random or a scripted decoder). Tiny shapes for the tests, the
// granite-speech-4.1-2b sizes (Q8_0) for the benchmark.
//
//   granite_speech::Spec spec;
//   spec.word_timestamps = true;
//   granite_speech::write(spec, dir / "g.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/lm_decoder_model.h"
#include "support/lm_vocab.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test::granite_speech {

// The kit vocabulary with "<|end_of_text|>" (the end), "<|audio|>", "<|pad|>",
// the role pieces when asked, the role names and the words the tests write;
// fillers up to `size`.
LmVocab vocab(bool role_pieces = true, int32_t size = 0);

struct Spec {
    std::string variant;  // empty: no stt.variant key
    int32_t enc_layers = 2;
    int32_t enc_hidden = 8;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 4;
    int32_t num_mels = 8;
    int32_t enc_classes = 6;  // Dc
    int32_t ff_mult = 2;
    int32_t conv_kernel = 3;
    int32_t conv_expansion = 2;
    int32_t max_pos_emb = 4;
    int32_t context_size = 4;
    std::vector<int32_t> cat_hidden_layers = {1};

    int32_t prj_layers = 2;
    int32_t prj_hidden = 8;
    int32_t prj_intermediate = 16;
    int32_t prj_heads = 2;
    int32_t window_size = 6;
    int32_t downsample_rate = 2;

    int32_t max_positions = 4096;
    float embedding_multiplier = 1.0f;
    float logits_scaling = 1.0f;
    float attention_multiplier = 0.125f;
    float residual_multiplier = 1.0f;

    bool word_timestamps = false;
    bool speaker_diarization = false;
    bool vocabulary = false;
    bool transcript_prefix = false;
    bool role_pieces = true;
    int32_t hop_length = 160;
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder and projector matrices

    LmVocab tokens = granite_speech::vocab();
    DecoderSection decoder = default_decoder();
    TensorEdits edits;  // of the encoder and projector tensors

    static DecoderSection default_decoder();
    int32_t encoder_width() const { return enc_hidden * (1 + static_cast<int32_t>(cat_hidden_layers.size())); }
};

// granite-speech-4.1-2b: 16 encoder blocks of 1024, a two-layer Q-Former of
// 1024, 40 decoder blocks of 2048 with 32 query and 8 key/value heads, Q8_0
// matrices; the end token never wins.
Spec production();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(GgufWriter & w, const Spec & spec);
std::filesystem::path write(const Spec & spec, const std::filesystem::path & path);

}  // namespace orvel::test::granite_speech
