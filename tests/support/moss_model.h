// Synthetic MOSS files: every key the family reads, the kit's byte-level
// vocabulary with the chat markers and speaker tags, prefix, suffix, digit
// and instruction arrays that agree with it (so hotwords are on), the
// encoder stem, learned positions, blocks (key projection without bias),
// the adaptor and the decoder section (random or scripted).
//
//   MossSpec spec;
//   spec.decoder.script(spec.vocab.size());
//   write_moss(spec, dir / "m.gguf");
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

LmVocab moss_vocab(int32_t size = 0);

struct MossSpec {
    int32_t enc_layers = 2;
    int32_t enc_heads = 2;
    int32_t ffn_dim = 32;
    int32_t num_mels = 16;
    int32_t max_positions = 1500;  // encoder frames of a chunk
    int32_t merge = 4;
    int32_t hop_length = 160;
    int32_t n_samples = 0;  // stt.frontend.n_samples, 0 leaves it out
    int32_t dec_positions = 4096;
    float tokens_per_second = 12.5f;
    int32_t marker_every = 5;
    std::string instruction = "Transcribe with speakers.";
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder and adaptor matrices
    float scale = 0.3f;
    LmVocab vocab = moss_vocab();
    DecoderSection decoder;  // its hidden size is also the encoder's width

    // Per-tensor changes of the encoder's and the adaptor's tensors.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
};

// The arrays the metadata writes: prefix, the suffix's head and tail around
// the encoded instruction, and the digits.
std::vector<int32_t> moss_prefix(const MossSpec & spec);
std::vector<int32_t> moss_head(const MossSpec & spec);
std::vector<int32_t> moss_tail(const MossSpec & spec);
std::vector<int32_t> moss_suffix(const MossSpec & spec);

void add_moss_metadata(GgufWriter & w, const MossSpec & spec);
int64_t add_moss_tensors(GgufWriter & w, const MossSpec & spec);
int64_t write_moss(GgufWriter & w, const MossSpec & spec);
std::filesystem::path write_moss(const MossSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
