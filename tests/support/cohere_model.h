// Synthetic Cohere model files: every key and tensor of the family's schema
// with seeded random weights, a small vocabulary holding the prompt's special
// pieces, tiny sizes for the tests and the production geometry (Q8_0) for
// the benchmark.
//
// A scripted decoder makes greedy decoding follow a chosen token list: every
// output projection of the decoder blocks is zero and the norms are plain, so
// the head sees the normalised token row plus position row; the rows of the
// script's tokens are distinct +-1 Hadamard rows (the other tokens' rows are
// zero), and the position row of p is kLead times the row of the token to
// choose after p. A position the script leaves out adds nothing, so the input
// token chooses itself again (a zero row: id 0).
//
//   auto spec = orvel::test::cohere::tiny();
//   spec.script = orvel::test::cohere::follow({ids.hello, ids.world, ids.eos});
//   orvel::test::cohere::write(spec, dir / "m.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/model_tensors.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvel::test::cohere {

// The vocabulary's ids: "<unk>", the end token, the ten prompt pieces (the
// language "<|en|>" once), "<|de|>", then words with a leading "▁".
struct Ids {
    int32_t unk = 0, eos = 1, boundary = 2, en = 6, de = 12;
    int32_t word(int32_t k) const { return 13 + k; }
};
constexpr Ids kIds{};
const std::vector<std::string> & words();  // the words' texts, in id order

// Position -> the token chosen after it.
using Script = std::map<int32_t, int32_t>;
constexpr float kLead = 4.0f;
constexpr int32_t kPromptLength = 10;
// The tokens chosen one after another once the prompt was read.
Script follow(const std::vector<int32_t> & tokens);

struct Spec {
    int32_t enc_layers = 2, d_model = 16, enc_heads = 2, d_ff = 32, conv_kernel = 3, sub_channels = 4;
    int32_t pos_emb_max_len = 5000;
    int32_t dec_layers = 2, hidden = 16, dec_heads = 2, inner = 32, max_seq_len = 128;
    std::string activation = "relu";
    int32_t n_vocab = 0;  // 0: the words above; more: extra "▁wN" pieces
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    Script script;  // empty: random decoder weights
    TensorEdits edits;
};

Spec tiny();
// Encoder 24 x 1024 (8 heads, d_ff 4096, kernel 9, 256 channels), decoder
// 8 x 1024 (16 heads, inner 4096), 16,384 tokens, Q8_0 matrices.
Spec production();

// Shared with the kits of the families that have this encoder and front end.
struct EncoderShape {
    int32_t layers, d_model, heads, d_ff, conv_kernel, sub_channels;
    ggml_type matrix_type, conv_type;
};
void add_encoder_tensors(ModelTensors & t, const EncoderShape & shape);
// The stt.frontend.* keys of the 128-band front end at 16 kHz (hop 160, n_fft 512).
void add_frontend_metadata(GgufWriter & w);
// Its filterbank, stored.
void add_frontend_tensors(ModelTensors & t);
// The token and position tables of a script over width d (see above).
void scripted_tables(const Script & script, int64_t d, int64_t vocab, int64_t n_positions, std::vector<float> & tokens,
                     std::vector<float> & positions);

// A decoder of width h: random tensors, or for a script plain norms, zero
// output projections, a zero head bias and the script's tables.
class DecoderTensors {
public:
    DecoderTensors(ModelTensors & t, int64_t h, ggml_type matrix, const Script & script);
    void norm(const std::string & name);        // random either way
    void plain_norm(const std::string & name);  // weight 1, bias 0 under a script
    void linear(const std::string & name, int64_t in, int64_t out);
    void output(const std::string & name, int64_t in);  // [in, h], zero under a script
    // The token table [h, vocab] (copied to token_rows under a script) and the position table.
    void tables(const std::string & token_name, const std::string & position_name, int64_t vocab, int64_t n_positions,
                std::vector<float> * token_rows = nullptr);
    void head_bias(const std::string & name, int64_t vocab);

private:
    ModelTensors & t_;
    int64_t h_;
    ggml_type matrix_;
    const Script & script_;
};

std::vector<std::string> pieces(const Spec & spec);
void add_metadata(GgufWriter & w, const Spec & spec);
void add_tensors(GgufWriter & w, const Spec & spec);
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed = 5);

}  // namespace orvel::test::cohere
