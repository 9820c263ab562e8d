// Synthetic Canary-Qwen files: every key the family reads, the kit's
// byte-level vocabulary with the chat pieces and the audio placeholder, the
// FastConformer encoder of the Parakeet kit (convolution-module kernels as
// [1, in, out] kernels, batch-norm statistics), the projection and the
// decoder section (random or scripted). Tiny shapes for the tests,
// production sizes (Q8_0) for the benchmark, and a BF16 variant.
//
//   CanaryQwenSpec spec = canary_qwen_scripted();
//   spec.decoder.chain(spec.vocab.id("\n"), spec.vocab.encode("Hello world."), spec.vocab.eos);
//   write_canary_qwen(spec, dir / "c.gguf");
#pragma once

#include "support/gguf_writer.h"
#include "support/lm_decoder_model.h"
#include "support/lm_vocab.h"
#include "support/parakeet_model.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvel::test {

// The chat pieces ("<|im_start|>", "<|im_end|>", "user", "assistant"), the
// words of the prompt text and of the tests' transcripts, the placeholder
// "<|audio_locator|>"; fillers up to `size`.
LmVocab canary_qwen_vocab(int32_t size = 0);

struct CanaryQwenSpec {
    parakeet::Spec encoder = canary_qwen_encoder();  // its per-tensor changes apply to enc.proj.* too
    std::optional<uint32_t> output_dim;              // the key, when given
    int32_t max_positions = 4096;
    LmVocab vocab = canary_qwen_vocab();
    DecoderSection decoder;

    // Two blocks of width 16, 128 mel bands, four subsampling channels.
    static parakeet::Spec canary_qwen_encoder();
};

// A scripted decoder of 384 pieces whose every unscripted successor is the
// end token; the prompt ends in the line feed (id 10).
CanaryQwenSpec canary_qwen_scripted();
// The 2.5B geometry: 32 encoder blocks of 1024, 28 decoder blocks of 2048
// with 16 query and 8 key/value heads, 151,936 pieces, Q8_0 matrices and F16
// kernels; the end token never wins, so runs decode their whole budget.
CanaryQwenSpec canary_qwen_production();
// The tiny spec with every matrix stored as BF16.
CanaryQwenSpec canary_qwen_bf16();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_canary_qwen_metadata(GgufWriter & w, const CanaryQwenSpec & spec);
int64_t add_canary_qwen_tensors(GgufWriter & w, const CanaryQwenSpec & spec);
// Both into w, or into a file (returned; no float copies are kept, so
// production sizes fit in memory); the count is of parameters.
int64_t write_canary_qwen(GgufWriter & w, const CanaryQwenSpec & spec);
std::filesystem::path write_canary_qwen(const CanaryQwenSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
