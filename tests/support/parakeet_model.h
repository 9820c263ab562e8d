// Synthetic Parakeet model files: every key the family reads and every tensor
// of its schema, with seeded random weights, at a chosen size and storage
// type. Tiny shapes for the tests, the 0.6 B geometry for the benchmarks.
//
//   auto spec = orvel::test::parakeet::tiny();
//   spec.head = "ctc";
//   spec.ctc_bias = orvel::test::parakeet::forced_bias(spec, 1);  // every frame says token 1
//   orvel::test::parakeet::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test::parakeet {

struct Spec {
    std::string head = "tdt";  // "tdt", "rnnt" or "ctc"; empty: the key left out
    int32_t n_layers = 2, d_model = 16, n_heads = 2, d_ff = 32, conv_kernel = 5;
    int32_t subsampling_factor = 8, subsampling_channels = 4, pos_emb_max_len = 5000;
    bool use_bias = true, xscaling = true;
    std::optional<int32_t> att_left, att_right;  // absent keys when empty
    std::string style = "regular";
    std::vector<int32_t> chunk_left, chunk_chunk, chunk_right;  // written when non-empty
    std::optional<int32_t> conv_left, conv_right;
    // Cache-aware streaming: the training menu as (left, right) pairs and the
    // streaming keys, each written when set.
    std::vector<std::pair<int32_t, int32_t>> context_menu;
    std::optional<int32_t> pre_encode_cache, drop_pre_encoded, first_chunk_frames;
    std::string conv_norm = "batch_norm";
    std::string length_masking = "none";
    bool pointwise_2d = true;  // pointwise kernels as [d, n] matrices, else [1, d, n] kernels

    // Transducer heads; the vocabulary holds the tokenizer's pieces and the blank.
    int32_t pred_hidden = 8, pred_layers = 1, joint_hidden = 8;
    std::string joint_activation = "relu";
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};  // TDT
    std::optional<uint32_t> max_symbols;
    std::string symbol_budget = "per_frame";

    // Front end.
    int32_t num_mels = 16, n_fft = 512, win_length = 400, hop_length = 160;
    std::string normalize = "per_feature";
    float pre_emphasis = 0.97f;

    // Tokenizer pieces (empty: default_pieces()) and their types (empty: the
    // unknown piece gets type 2, the rest 1).
    std::vector<std::string> pieces;
    std::vector<int32_t> token_types;

    // Voice-activity head and segmenter.
    bool vad = false;
    int32_t vad_hidden = 8, vad_kernel = 3;
    float speech_threshold = 0.5f, min_speech = 0.1f, min_gap = 0.1f;
    float max_segment = 30.0f, min_segment = 1.0f, min_pause = 0.2f, scan_block = 30.0f;

    // Prompts: none when n_prompts is 0.
    int32_t n_prompts = 0, prompt_hidden = 8;
    std::vector<std::string> locales;
    std::vector<int32_t> indices;
    std::optional<uint32_t> auto_id;

    // Speaker kernels on layer 0, with the background kernel when asked.
    bool spk_kernels = false, bg_kernel = false;

    // An embedded Sortformer diariser of the kit's small size, sharing the
    // front end's keys: its keys and tensors under the prefix. A non-empty
    // bias (one per speaker slot) gives every frame sigmoid(bias).
    bool diarizer = false;
    std::string diarizer_prefix = "sortformer.";
    std::vector<float> diarizer_bias;

    std::vector<std::string> languages;  // general.languages when non-empty

    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    float weight_scale = 1.0f;  // weights are uniform in +-scale / sqrt(fan-in)

    // Forced outputs: a non-empty bias replaces the weight of its head by
    // zeros, so every frame gives the same logits.
    std::vector<float> joint_bias;  // joint.out: vocabulary then durations
    std::vector<float> ctc_bias;
    std::optional<float> vad_bias;  // vad.out: zero weight, this bias

    // Per-tensor changes: tensors left out, other types, other sizes, given values.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
    std::map<std::string, std::vector<float>> values;
};

// Two blocks of width 16, TDT head, 16 mel bands.
Spec tiny();
// The 0.6 B TDT geometry: width 1024, 24 blocks, feed-forward 4096, 128 mel
// bands, predictor and joint 640, Q8_0 matrices and F16 kernels.
Spec production();

// Word-marked pieces, two locale tags and the unknown piece "<unk>" (id 0):
// "<unk>", "▁a", "▁b", "c", "▁hel", "lo", "▁", "hello", "<en-US>", "<zh-Hans>", "▁x", "y".
std::vector<std::string> default_pieces();
// Token classes of the description: the pieces and the blank.
int32_t classes(const Spec & spec);
// Joint (or CTC) bias that makes `token` win by `margin`, with duration index
// `duration` winning for TDT.
std::vector<float> forced_bias(const Spec & spec, int32_t token, int32_t duration = 0, float margin = 4.0f);

// The subsampled frequency width F of the description's pre-encode output weight.
int64_t subsampled_width(const Spec & spec);

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
// Every tensor the metadata asks for; returns the number of parameters (an
// embedded diariser's not counted).
int64_t add_tensors(GgufWriter & w, const Spec & spec);
// The FastConformer encoder's tensors alone (the subsampling front and the
// blocks), for other families' files that carry the same encoder.
int64_t add_encoder_tensors(GgufWriter & w, const Spec & spec);
// Both, then the file; returns the number of parameters. Keeps no float
// copies, so production sizes fit in memory.
int64_t write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 7);

}  // namespace orvel::test::parakeet
