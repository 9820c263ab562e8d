// Writes legacy single-file Whisper models (the older ".bin" format) for the
// engine's tests and the fuzzer's seeds. Every field is the description's to change,
// so a test can write exactly the malformed file it means:
//
//   whisper_bin::Spec spec = whisper_bin::small();
//   spec.tensors[0].ne = {33};
//   const std::string bytes = whisper_bin::bytes(spec);
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test::whisper_bin {

struct Tensor {
    std::string name;
    int32_t type = GGML_TYPE_F32;
    std::vector<int32_t> ne;  // innermost first
    // Payload bytes; -1 for the size ggml gives the type and sizes. Filled
    // with payload_byte().
    int64_t payload_bytes = -1;
    std::vector<uint8_t> data;  // when not empty, the payload itself
};

struct Spec {
    uint32_t magic = 0x67676D6C;
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
    std::array<int32_t, 11> hparams = {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
    int32_t n_mel = 80;
    int32_t n_fft = 201;
    int64_t n_filters = -1;  // floats written; -1 for n_mel x n_fft (or the filters given)
    std::vector<float> filters;  // when not empty, the filter values (else filter_value())
    std::vector<std::string> tokens;
    int32_t vocab_count = -1;  // -1 for tokens.size()
    std::vector<Tensor> tensors;
};

// The multilingual geometry with a three-token vocabulary and one small
// F32, F16 and Q4_0 tensor each.
Spec small();

// Byte i of tensor k's payload.
uint8_t payload_byte(size_t k, uint64_t i);
// Mel filter value i.
float filter_value(size_t i);

// The file's bytes, and the file written (its path returned).
std::string bytes(const Spec & spec);
std::filesystem::path write(const Spec & spec, const std::filesystem::path & path);

}  // namespace orvel::test::whisper_bin
