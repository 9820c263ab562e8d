// A synthetic Parakeet file loaded through the interface, with a session on
// it, and the ways the tests hand its weights and inputs to the numpy
// reference.
#pragma once

#include "arch/parakeet/encode.h"
#include "arch/parakeet/parakeet.h"
#include "loaded_model.h"
#include "blocks/host_rnn.h"
#include "reference_script.h"
#include "support/parakeet_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace orvel::test {

class ParakeetLoaded
    : public LoadedModel<transcribe::parakeet::ParakeetModel, transcribe::parakeet::ParakeetSession> {
public:
    explicit ParakeetLoaded(const parakeet::Spec & spec, int n_threads = 4, int precision = 0)
        : LoadedModel([&](const std::filesystem::path & path) { parakeet::write(spec, path); }, n_threads, precision) {}

    // Every weight of the file as float32, one <name>.f32 per tensor.
    void export_weights(const std::filesystem::path & dir) {
        ggml_context * ctx = model().tensors.get();
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            std::vector<float> values;
            ASSERT_TRUE(transcribe::read_tensor_to_f32(t, values, "test"));
            write_f32(dir / (std::string(t->name) + ".f32"), values);
        }
    }
};

// The encoder frames a front of three stride-2 stages leaves of n mel frames.
inline int encoder_frames(int n, bool causal) {
    for (int i = 0; i < 3; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

// The fewest mel frames that give `frames` encoder frames.
inline int mel_frames_for(int frames, bool causal) {
    int n = 1;
    while (encoder_frames(n, causal) < frames) ++n;
    return n;
}

// Chunks that line up with the whole-input front: a first chunk of 1 + 8
// mel frames, later ones of 16 behind 9 cached frames with 2 dropped, causal
// convolutions; features the same whatever the buffer holds.
inline parakeet::Spec cache_aware(const char * head = "rnnt") {
    parakeet::Spec s = parakeet::tiny();
    s.head = head;
    s.style = "chunked_limited";
    s.att_left = 4;
    s.att_right = 1;
    s.conv_left = 4;
    s.conv_right = 0;
    s.pre_encode_cache = 9;
    s.drop_pre_encoded = 2;
    s.first_chunk_frames = 1;
    s.normalize = "none";
    s.pre_emphasis = 0.0f;
    return s;
}

// Seeded uniform noise of amplitude 0.1: audio whose features vary everywhere.
inline std::vector<float> noise(int64_t n, uint32_t seed = 5) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t state = seed;
    for (float & x : pcm) {
        state = state * 1664525u + 1013904223u;
        x = 0.2f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    return pcm;
}

// Smooth, seeded features in the range of normalised log-mels.
inline std::vector<float> parakeet_features(int mels, int frames, unsigned seed = 3) {
    std::vector<float> f(static_cast<size_t>(mels) * frames);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = std::sin(static_cast<float>(i * 7 + seed) * 0.61f) * 1.2f + 0.3f * std::cos(static_cast<float>(i) * 0.013f);
    return f;
}

// The settings the numpy reference reads, as key=value lines.
inline void write_config(const std::filesystem::path & path, const std::map<std::string, std::string> & config) {
    std::ofstream out(path);
    for (const auto & [key, value] : config) out << key << '=' << value << '\n';
}

// The reference's configuration of a spec (the file's declared contexts).
inline std::map<std::string, std::string> reference_config(const parakeet::Spec & spec, int mels, int frames) {
    const auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    return {{"channels", std::to_string(spec.subsampling_channels)},
            {"d", std::to_string(spec.d_model)},
            {"heads", std::to_string(spec.n_heads)},
            {"dff", std::to_string(spec.d_ff)},
            {"kernel", std::to_string(spec.conv_kernel)},
            {"layers", std::to_string(spec.n_layers)},
            {"bias", flag(spec.use_bias)},
            {"xscaling", flag(spec.xscaling)},
            {"style", spec.style},
            {"masking", spec.length_masking},
            {"left", std::to_string(spec.att_left.value_or(-1))},
            {"right", std::to_string(spec.att_right.value_or(-1))},
            {"conv_left", std::to_string(spec.conv_left.value_or(-1))},
            {"conv_right", std::to_string(spec.conv_right.value_or(-1))},
            {"conv_norm", spec.conv_norm},
            {"bg_kernel", flag(spec.bg_kernel)},
            {"vad_hidden", std::to_string(spec.vad_hidden)},
            {"vad_kernel", std::to_string(spec.vad_kernel)},
            {"mels", std::to_string(mels)},
            {"frames", std::to_string(frames)}};
}

// Runs the reference in a prepared directory; the count of values it wrote to `file`.
inline std::vector<double> run_parakeet_reference(const std::filesystem::path & dir, const std::string & file,
                                                  size_t count) {
    const std::string output = run_reference_script("parakeet_reference.py", {dir.string()});
    EXPECT_EQ(output, "");
    return read_f64(dir / file, count);
}

}  // namespace orvel::test
