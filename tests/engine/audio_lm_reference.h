// Runs audio_lm_reference.py on a loaded model's weights: every tensor of
// the weight context written as raw float32 (the values the test kit made it
// from), the config with the caller's fields, and the float64 result read back.
#pragma once

#include "reference_script.h"
#include "support/gguf_writer.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::test {

// `fields` are JSON members (without braces) added to the config; the
// result must hold `count` values. A family's own script may take the place
// of audio_lm_reference.py with the same arguments.
inline std::vector<double> audio_lm_reference(const std::string & mode, const std::filesystem::path & dir,
                                              ggml_context * tensors, const GgufWriter & writer,
                                              const std::string & fields, size_t count,
                                              const std::string & script = "audio_lm_reference.py") {
    std::ostringstream shapes;
    const char * sep = "";
    for (ggml_tensor * t = ggml_get_first_tensor(tensors); t != nullptr; t = ggml_get_next_tensor(tensors, t)) {
        if (!std::filesystem::exists(dir / (std::string(t->name) + ".f32")))
            write_f32(dir / (std::string(t->name) + ".f32"), writer.values(t->name));
        shapes << sep << "\"" << t->name << "\": [" << t->ne[0];
        for (int i = 1; i < ggml_n_dims(t); ++i) shapes << ", " << t->ne[i];
        shapes << "]";
        sep = ", ";
    }
    const std::filesystem::path config = dir / (mode + ".json"), out = dir / (mode + ".f64");
    std::ofstream(config) << "{\"dir\": \"" << dir.string() << "\", \"shapes\": {" << shapes.str() << "}, " << fields
                          << "}";
    const std::string printed = run_reference_script(script, {mode, config.string(), out.string()});
    EXPECT_FALSE(printed.empty()) << mode;
    std::vector<double> values = read_f64(out, count);
    EXPECT_EQ(values.size(), count) << mode << ": " << printed;
    return values;
}

// The decoder mode's fields for a family's parameters and the prompt ids;
// the caller adds the injection's.
template <class HParams>
std::string decoder_fields(const HParams & hp, const std::vector<int32_t> & ids) {
    std::ostringstream fields;
    fields << "\"ids\": [";
    for (size_t i = 0; i < ids.size(); ++i) fields << (i > 0 ? ", " : "") << ids[i];
    fields << "], \"hidden\": " << hp.dec_hidden << ", \"n_heads\": " << hp.dec_n_heads
           << ", \"n_kv_heads\": " << hp.dec_n_kv_heads << ", \"head_dim\": " << hp.dec_head_dim
           << ", \"eps\": " << hp.dec_rms_norm_eps << ", \"theta\": " << hp.dec_rope_theta
           << ", \"n_layers\": " << hp.dec_n_layers << ", \"blocks\": \"dec.blocks.%d.\", ";
    return fields.str();
}

inline double max_abs_diff(const std::vector<float> & got, const std::vector<double> & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    return worst;
}

}  // namespace orvel::test
