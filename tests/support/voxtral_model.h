// Synthetic Voxtral files: every key the family reads, the kit's byte-level
// vocabulary with Voxtral's control pieces, the chunked encoder's tensors,
// the projector and an untied decoder section without query or key norms
// (random or scripted). Tiny shapes with a 1 s chunk (100 frames, 50
// positions, two frames per audio token) for the tests, the production size
// (Q8_0) for the benchmark.
//
//   VoxtralSpec spec;
//   spec.decoder.script(spec.vocab.size());
//   spec.decoder.chain(spec.vocab.id("[TRANSCRIBE]"), spec.vocab.encode(" hello"), spec.vocab.eos);
//   write_voxtral(spec, dir / "v.gguf");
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

// The kit vocabulary with "<s>", "</s>" (the end), "[INST]", "[/INST]",
// "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]" and the words the tests write;
// fillers up to `size`.
LmVocab voxtral_vocab(int32_t size = 0);

struct VoxtralSpec {
    int32_t enc_layers = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t ffn_dim = 32;
    int32_t num_mels = 16;
    int32_t source_positions = 50;  // half a chunk's mel frames
    int32_t downsample = 2;
    uint32_t chunk_samples = 16000;  // stt.frontend.n_samples
    uint32_t chunk_frames = 100;     // stt.frontend.nb_max_frames
    int32_t max_positions = 32768;
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder and projector matrices
    ggml_type conv_type = GGML_TYPE_F32;
    float scale = 0.3f;  // of the random encoder matrices
    LmVocab vocab = voxtral_vocab();
    DecoderSection decoder = untied();

    // Per-tensor changes of the encoder's tensors: left out, other types, other sizes.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;

    static DecoderSection untied() {
        DecoderSection d;
        d.tied = false;
        d.qk_norm = false;
        return d;
    }
};

// voxtral-mini-3b-2507: 32 encoder blocks of 1280 (20 heads) over 30 s
// chunks, four frames per token, 30 decoder blocks of 3072 with 32 query and
// 8 key/value heads, 131,072 pieces, Q8_0 matrices; the end token never
// wins, so runs decode their whole budget.
VoxtralSpec voxtral_production();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_voxtral_metadata(GgufWriter & w, const VoxtralSpec & spec);
int64_t add_voxtral_tensors(GgufWriter & w, const VoxtralSpec & spec);
// Both into w, or into a file (returned, keeping no float copies); the count
// is of parameters.
int64_t write_voxtral(GgufWriter & w, const VoxtralSpec & spec);
std::filesystem::path write_voxtral(const VoxtralSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
