// Synthetic FunASR-Nano files: every key the family reads, the kit's
// byte-level vocabulary with the chat pieces, the SAN-M encoder, the adaptor
// and the decoder section under "dec.layers.%d." (random or scripted). Tiny
// shapes for the tests, production sizes (Q8_0) for the benchmark.
//
//   FunAsrNanoSpec spec = funasr_nano_scripted();
//   spec.decoder.chain(spec.vocab.id("\n"), spec.vocab.encode("Hello world"), spec.vocab.eos);
//   write_funasr_nano(spec, dir / "f.gguf");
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
// "system", "user", "assistant") and the words the tests write; fillers up
// to `size` (an even count keeps a scripted adaptor's heads whole).
LmVocab funasr_nano_vocab(int32_t size = 288);

// The random decoder section under "dec.layers.%d.".
DecoderSection funasr_nano_decoder();

struct FunAsrNanoSpec {
    int32_t enc_blocks = 3;  // the projection block included
    int32_t tp_blocks = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t d_ff = 24;
    int32_t kernel_size = 5;
    int32_t num_mels = 8;
    int32_t lfr_m = 3;
    int32_t lfr_n = 6;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    int32_t adaptor_blocks = 1;
    int32_t pre_ffn_dim = 24;
    int32_t block_ffn_dim = 32;
    int32_t adaptor_heads = 2;  // of decoder.hidden / adaptor_heads each
    int32_t max_positions = 4096;
    bool low_frame_rate = true;
    std::string variant;  // empty: no key
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder and adaptor matrices
    float scale = 0.3f;                     // of their random matrices
    LmVocab vocab = funasr_nano_vocab();
    DecoderSection decoder = funasr_nano_decoder();

    // Per-tensor changes of the encoder and adaptor tensors.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
};

// A scripted decoder whose every unscripted successor is the end token; the
// prompt's last token is the assistant line's "\n".
FunAsrNanoSpec funasr_nano_scripted();

// A Nano-class model: 50 + 20 SAN-M blocks of 512 over 80 x 7 inputs (the
// first block's projection F16: 560 is no whole number of Q8_0 blocks), two
// adaptor blocks of 1024, 28 decoder blocks of 1024 with 16 query and 8
// key/value heads, 151,936 pieces, Q8_0 matrices; the end token never wins.
FunAsrNanoSpec funasr_nano_production();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_funasr_nano_metadata(GgufWriter & w, const FunAsrNanoSpec & spec);
int64_t add_funasr_nano_tensors(GgufWriter & w, const FunAsrNanoSpec & spec);
// Both into w, or into a file (returned); the count is of parameters.
int64_t write_funasr_nano(GgufWriter & w, const FunAsrNanoSpec & spec);
std::filesystem::path write_funasr_nano(const FunAsrNanoSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
