// The legacy single-file Whisper format (the older ".bin" model files): the
// reader of its header, mel filter bank, vocabulary and tensor directory,
// and the copy of its tensor payloads into tensors a family has allocated.
//
// Layout, little-endian, no padding:
//   uint32 magic 0x67676D6C
//   int32 × 11: n_vocab, n_audio_ctx, n_audio_state, n_audio_head,
//               n_audio_layer, n_text_ctx, n_text_state, n_text_head,
//               n_text_layer, n_mels, ftype
//   int32 n_mel, int32 n_fft (201), then n_mel × n_fft float32
//   int32 count, then count tokens: uint32 length, that many bytes
//   until the end of the file, one tensor each: int32 n_dims, int32 name_len,
//   int32 ggml type, n_dims × int32 sizes (innermost first), the name, the
//   payload.
//
// Every count and size is checked against what is left of the file before it is used, so a malformed file is refused
// with TRANSCRIBE_ERR_GGUF and one error line.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::bin_loader {

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0;  // ggml type
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;  // of the payload, from the start of the file
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;  // n_vocab above 51864
    int32_t n_languages = 0;  // n_vocab - 51765, one fewer when multilingual
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> filters;  // n_mel rows of n_fft values
    std::vector<std::string> vocab;  // in file order, byte strings
    std::vector<BinTensorEntry> tensors;  // in file order
};

struct BinStreamSlot {
    ggml_tensor * dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Reads everything but the tensor payloads into out (reset first): TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for a
// NULL path; TRANSCRIBE_ERR_FILE_NOT_FOUND for a missing file; TRANSCRIBE_ERR_UNSUPPORTED_ARCH for hyper-parameters of
// no Whisper geometry; TRANSCRIBE_ERR_GGUF for anything else wrong with the file. Messages are logged under
// "whisper-bin".
transcribe_status parse_whisper_bin(const char * path, WhisperBinModel & out);

// Copies each slot's payload into its tensor, which must be allocated and of exactly the slot's byte size:
// TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF with the reason logged under log_name.
transcribe_status stream_tensor_data_from_bin(const char * path, const std::vector<BinStreamSlot> & slots,
                                              const char * log_name);

// Bytes of a tensor of the type and sizes (sizes below 2 in dimensions 1..3
// count as 1); 0 when the element count is not a whole number of the type's
// blocks, the type has no blocks, or the size does not fit in 64 bits.
uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]);

}  // namespace transcribe::bin_loader
