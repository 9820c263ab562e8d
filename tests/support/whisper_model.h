// Synthetic Whisper and Smart Turn model files: every key and tensor a real
// file has, with seeded random weights, the real 51864/51865/51866-token
// vocabularies and their special pieces. Tiny shapes for the tests; the
// base-class and large-class geometries, Q8_0, for the benchmarks.
//
// A scripted decoder makes greedy decoding follow a chosen token list: the
// output projections of every decoder block are zero, so the final state is
// the token row plus the position row; the rows of the tokens in the script
// are distinct ±1 Hadamard rows (the others zero; as many tokens as the
// largest power of two dividing the width, less one), and the position row of
// position p is kLead times the row of the token to choose after p.
//
//   auto spec = orvel::test::whisper::tiny();
//   spec.script = orvel::test::whisper::follow(3, {ts(0), word(0), ts(100), eot});
//   orvel::test::whisper::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/whisper_bin_file.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test::whisper {

// The token ids of a vocabulary size, laid out as the real models have them
// (51864 English-only, 51865 and 51866 multilingual). A smaller size gives a
// toy layout for files that must stay small: byte pieces, then end-of-text,
// start-of-transcript, start-of-previous, no-speech, no-timestamps and one
// timestamp.
struct Vocabulary {
    int32_t n_vocab = 0;
    bool multilingual = false;
    int32_t eot = 0, sot = 0, first_language = 0, translate = -1, transcribe = -1, start_of_lm = 0, prev = 0,
            nospeech = 0, notimestamps = 0, ts_begin = 0;
    std::vector<std::string> codes;  // the languages with tokens, in id order
    std::vector<std::string> pieces;  // byte-level pieces, as the GGUF file stores them
    std::vector<int32_t> types;       // 1 normal, 3 control
    std::vector<std::string> merges;

    int32_t language(const std::string & code) const;
    // Timestamp i (i x 0.02 s).
    int32_t ts(int32_t i) const { return ts_begin + i; }
    // Text token k: the word words()[k] with a space before it.
    int32_t word(int32_t k) const { return 256 + k; }
    static const std::vector<std::string> & words();
};
Vocabulary vocabulary(int32_t n_vocab);

// Position -> the token whose logit leads after it (kFlat: all logits 0 when
// the input token has a zero row). Positions not listed add nothing.
using Script = std::map<int32_t, int32_t>;
constexpr int32_t kFlat = -1;
constexpr float kLead = 4.0f;
// The tokens chosen one after another once a prompt of prompt_len tokens was read.
Script follow(int32_t prompt_len, const std::vector<int32_t> & tokens);

struct Spec {
    int32_t n_vocab = 51865;
    int32_t d_model = 64;
    int32_t enc_layers = 2, enc_heads = 4, enc_ffn = 128;
    int32_t dec_layers = 2, dec_heads = 4, dec_ffn = 128;
    int32_t n_mels = 80;
    int32_t n_fft = 400, hop = 160;
    int32_t n_audio_ctx = 1500, n_text_ctx = 448;
    std::string variant;  // stt.variant; empty: no key

    ggml_type matrix_type = GGML_TYPE_F32;  // every matrix, the token table included
    ggml_type conv_type = GGML_TYPE_F32;

    // Per-tensor changes: tensors left out, other types, other sizes, extra random F32 ones.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
    std::map<std::string, std::vector<int64_t>> extra;

    Script script;  // empty: random decoder weights
    // Without a script: the token table's values lie in +-this (0: +-1/sqrt(d));
    // larger values spread the logits, so that greedy choice has no near ties.
    float token_scale = 0.0f;
};

// 2 + 2 layers of width 64, multilingual (51865) or English-only (51864).
Spec tiny();
Spec tiny_english();
// The benchmark geometries: 6 + 6 layers of 512 with 80 mels; 32 + 4 layers
// of 1280 with 128 mels (51866 tokens). Q8_0 matrices, F16 kernels.
Spec base();
Spec large();
// Width 8, one layer each, 8 mels and a toy vocabulary: a loadable file of a
// few kilobytes, for the fuzzer's seeds.
Spec compact();
// The smallest model the legacy format holds (width 1, F16): with its 80 x 201
// filterbank and 51865-row token table a legacy file of it is about 170 KB.
Spec compact_legacy();

// Every key of the file; tests change or remove keys afterwards.
void add_metadata(GgufWriter & w, const Spec & spec);
// Every tensor; returns the number of parameters.
int64_t add_tensors(GgufWriter & w, const Spec & spec);
// Both, then the file (no float copies kept); returns the number of parameters.
int64_t write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 7);

// The model of a GGUF file written from the description (feed-forward widths of 4 x
// d_model, as the legacy format implies) as a legacy single-file model: the
// same header, filterbank, text pieces as raw bytes and tensor bytes under
// their legacy names, the convolution biases as [1, d].
whisper_bin::Spec legacy(const Spec & spec, const std::filesystem::path & gguf_file);

// The file's mel filterbank ([n_fft/2+1] x mels) and Hann window.
std::vector<float> filterbank(int32_t n_fft, int32_t n_mels);
std::vector<float> window(int32_t n_fft);

// Smart Turn: a Whisper encoder and the pooling classifier.
struct TurnSpec {
    int32_t d_model = 32, layers = 2, heads = 2, ffn = 64;
    int32_t n_mels = 16, n_fft = 64, hop = 16;
    int32_t max_source_positions = 50;  // max_audio_samples = 2 x this x hop
    int32_t pool_dim = 16, cls_dim = 16, cls2_dim = 8;
    float threshold = 0.5f;
    bool waveform_normalize = true;
    float eps = 1e-5f;
    ggml_type matrix_type = GGML_TYPE_F32;
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
};
TurnSpec tiny_turn();
// 4 layers of 384, 80 mels, 8 s clips.
TurnSpec turn_v3();
TurnSpec compact_turn();
void add_turn_metadata(GgufWriter & w, const TurnSpec & spec);
int64_t add_turn_tensors(GgufWriter & w, const TurnSpec & spec);
int64_t write_turn(const TurnSpec & spec, const std::filesystem::path & path, uint32_t seed = 7);

}  // namespace orvel::test::whisper
