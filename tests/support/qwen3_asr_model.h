// Synthetic Qwen3-ASR files: every key the family reads, the kit's
// byte-level vocabulary with Qwen3-ASR's chat and audio pieces, the chunked
// encoder's tensors and the decoder section (random or scripted). Tiny
// shapes for the tests, production sizes (Q8_0) for the benchmark.
//
//   Qwen3AsrSpec spec;
//   spec.decoder.script(spec.vocab.size());
//   spec.decoder.chain(spec.vocab.id("<asr_text>"), spec.vocab.encode("Hello world."), spec.vocab.eos);
//   write_qwen3_asr(spec, dir / "q.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/lm_decoder_model.h"
#include "support/lm_vocab.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

// The kit vocabulary with the chat pieces ("<|im_start|>", "<|im_end|>",
// "system", "user", "assistant"), the audio markers, "<asr_text>", and the
// words the tests write; fillers up to `size`.
LmVocab qwen3_asr_vocab(int32_t size = 0);

struct Qwen3AsrSpec {
    int32_t enc_layers = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t ffn_dim = 32;
    int32_t num_mels = 16;
    int32_t downsample_hidden = 4;
    int32_t n_window = 50;
    int32_t max_positions = 65536;
    int32_t hop_length = 160;
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder matrices
    ggml_type conv_type = GGML_TYPE_F32;    // the three kernels
    float scale = 0.3f;                     // of the random encoder matrices
    LmVocab vocab = qwen3_asr_vocab();
    DecoderSection decoder;  // its hidden size is also the encoder's output width

    // Per-tensor changes of the encoder's tensors: left out, other types, other sizes.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
};

// A 0.6B-class model: 18 encoder blocks of 896, 28 decoder blocks of 1024
// with 16 query and 8 key/value heads, 151,936 pieces, Q8_0 matrices; the end
// token never wins, so runs decode their whole budget.
Qwen3AsrSpec qwen3_asr_production();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_qwen3_asr_metadata(GgufWriter & w, const Qwen3AsrSpec & spec);
int64_t add_qwen3_asr_tensors(GgufWriter & w, const Qwen3AsrSpec & spec);
// Both into w, or into a file (returned); the count is of parameters.
int64_t write_qwen3_asr(GgufWriter & w, const Qwen3AsrSpec & spec);
std::filesystem::path write_qwen3_asr(const Qwen3AsrSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
