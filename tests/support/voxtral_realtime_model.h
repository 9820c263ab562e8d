// Synthetic Voxtral Realtime files: every key the family reads, the kit's
// byte-level vocabulary (so id 32, the default pad, is the space byte) with
// "<s>" and "</s>", the causal encoder's tensors, the projector, the time
// conditioning and the decoder section (random or scripted). Tiny shapes for
// the tests, the production size (Q8_0) for the benchmark.
//
//   VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
//   spec.decoder.cycle(spec.pad(), {spec.vocab.id("a")});
//   write_voxtral_realtime(spec, dir / "v.gguf");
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

// The kit vocabulary with "<s>", "</s>" (the end token), "[STREAMING_PAD]"
// and a few words; fillers up to `size`.
LmVocab voxtral_realtime_vocab(int32_t size = 0);

struct VoxtralRealtimeSpec {
    int32_t enc_layers = 2;
    int32_t d_model = 16;
    int32_t enc_heads = 2;
    int32_t enc_head_dim = 8;
    int32_t ffn_dim = 32;
    int32_t num_mels = 16;
    int32_t enc_window = 64;
    int32_t downsample = 4;
    int32_t audio_length_per_tok = 8;  // mel hops per audio token: 80 ms at a hop of 160
    int32_t hop_length = 160;
    int32_t ada_hidden = 8;
    int32_t default_delay = 6;
    int32_t dec_window = 8192;
    int32_t dec_max_positions = 16384;
    ggml_type matrix_type = GGML_TYPE_F32;  // encoder, projector and time-conditioning matrices
    ggml_type conv_type = GGML_TYPE_F32;
    float scale = 0.3f;  // of the random encoder matrices
    bool zero_audio = false;  // projector and time-conditioning outputs zero
    LmVocab vocab = voxtral_realtime_vocab();
    DecoderSection decoder;  // blocks under dec.blocks.%d., tied, no per-head norms

    // Per-tensor changes of the encoder, projector and time tensors.
    std::set<std::string> omit;
    std::map<std::string, ggml_type> types;

    int32_t bos() const { return vocab.id("<s>"); }
    int32_t pad() const { return 32; }
};

// A scripted file: one-hot decoder whose every token goes to the end token
// unless a chain says otherwise, zero audio and time-conditioning outputs.
VoxtralRealtimeSpec voxtral_realtime_scripted();

// The voxtral-mini-4b-realtime-2602 geometry: 32 encoder blocks of 1280, 26
// decoder blocks of 3072 with 32 query and 8 key/value heads, 131,072
// pieces, Q8_0 matrices; the end token never wins.
VoxtralRealtimeSpec voxtral_realtime_production();

// Every key (tests change or remove keys afterwards), then every tensor.
void add_voxtral_realtime_metadata(GgufWriter & w, const VoxtralRealtimeSpec & spec);
int64_t add_voxtral_realtime_tensors(GgufWriter & w, const VoxtralRealtimeSpec & spec);
int64_t write_voxtral_realtime(GgufWriter & w, const VoxtralRealtimeSpec & spec);
std::filesystem::path write_voxtral_realtime(const VoxtralRealtimeSpec & spec, const std::filesystem::path & path);

}  // namespace orvel::test
