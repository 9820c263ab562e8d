// Runs audio_lm_reference.py on a loaded model's weights: every tensor of
// the weight context written as raw float32 (the values the test kit made it
// from), the config with the caller's fields, and the float64 result read
// back; and the family's decoder graphs fed by hand to compare with it.
#pragma once

#include "base/session.h"
#include "blocks/audio_lm/decoder.h"
#include "blocks/audio_lm/model.h"
#include "reference_script.h"
#include "support/gguf_writer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::test {

// `fields` are JSON members (without braces) added to the config; the
// result must hold `count` values. A family with a script of its own names it.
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
std::string decoder_fields(const HParams & hp, const std::vector<int32_t> & ids,
                           const char * blocks = "dec.blocks.%d.") {
    std::ostringstream fields;
    fields << "\"ids\": [";
    for (size_t i = 0; i < ids.size(); ++i) fields << (i > 0 ? ", " : "") << ids[i];
    fields << "], \"hidden\": " << hp.dec_hidden << ", \"n_heads\": " << hp.dec_n_heads
           << ", \"n_kv_heads\": " << hp.dec_n_kv_heads << ", \"head_dim\": " << hp.dec_head_dim
           << ", \"eps\": " << hp.dec_rms_norm_eps << ", \"theta\": " << hp.dec_rope_theta
           << ", \"n_layers\": " << hp.dec_n_layers << ", \"blocks\": \"" << blocks << "\", ";
    return fields.str();
}

// A family's decoder graphs for decode_by_hand, built on the session's graph context.
struct DecoderBuilders {
    std::function<transcribe::causal_lm::PrefillGraph(ggml_context *)> prefill;
    std::function<transcribe::causal_lm::StepGraph(ggml_context *)> step;  // over `window` cache rows
};

// Feeds the decoder graphs by hand on the session's scheduler (made with
// audio_lm::ensure_sched): the whole prompt through the prefill over
// positions 0..T-1 with the causal mask, then each of `fed` through the step
// graph over the same cache. The prefill's last logits, then each step's.
inline std::vector<std::vector<float>> decode_by_hand(transcribe::SessionCore & s, const DecoderBuilders & b,
                                                      const std::vector<int32_t> & ids, const std::vector<float> & audio,
                                                      const std::vector<int32_t> & fed, int32_t window) {
    const auto upload = [](ggml_tensor * t, const void * data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); };
    const auto read = [](const ggml_tensor * t) {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        return out;
    };
    const auto allocated = [&](ggml_cgraph * graph) {
        EXPECT_NE(graph, nullptr);
        if (graph == nullptr) return false;
        ggml_backend_sched_reset(s.sched);
        const bool ok = ggml_backend_sched_alloc_graph(s.sched, graph);
        EXPECT_TRUE(ok);
        return ok;
    };
    std::vector<std::vector<float>> logits;
    EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
    const transcribe::causal_lm::PrefillGraph p = b.prefill(s.graph_ctx.get());
    if (!allocated(p.graph)) return logits;
    const auto t = static_cast<int32_t>(ids.size());
    std::vector<int32_t> positions(static_cast<size_t>(t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t);
    for (int32_t r = 0; r < t; ++r) {
        positions[static_cast<size_t>(r)] = r;
        for (int32_t c = 0; c < t; ++c) mask[static_cast<size_t>(r * t + c)] = ggml_fp32_to_fp16(c <= r ? 0.0f : -INFINITY);
    }
    upload(p.ids, ids.data());
    upload(p.audio, audio.data());
    upload(p.positions, positions.data());
    upload(p.mask, mask.data());
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, p.graph), GGML_STATUS_SUCCESS);
    logits.push_back(read(p.logits));

    EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 8), TRANSCRIBE_OK);
    const transcribe::causal_lm::StepGraph g = b.step(s.graph_ctx.get());
    if (!allocated(g.graph)) return logits;
    std::vector<ggml_fp16_t> row(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    for (size_t j = 0; j < fed.size(); ++j) {
        const int32_t i = t + static_cast<int32_t>(j);
        const int64_t kv_row = i;
        for (int32_t c = 0; c <= i; ++c) row[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
        upload(g.token, &fed[j]);
        upload(g.position, &i);
        upload(g.row, &kv_row);
        upload(g.mask, row.data());
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
        logits.push_back(read(g.logits));
    }
    return logits;
}

inline double max_abs_diff(const std::vector<float> & got, const std::vector<double> & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    return worst;
}

// Each of `got` (the prefill's last logits, then each step's) against rows
// t - 1, t, ... of the reference's per-position logits of `vocab` values.
inline void expect_rows_match(const std::vector<std::vector<float>> & got, const std::vector<double> & want, int32_t t,
                              int32_t vocab, double tolerance, const char * what) {
    for (size_t j = 0; j < got.size(); ++j) {
        const size_t first = (static_cast<size_t>(t) - 1 + j) * static_cast<size_t>(vocab);
        ASSERT_LE(first + static_cast<size_t>(vocab), want.size()) << what << " row " << j;
        const std::vector<double> row(want.begin() + static_cast<std::ptrdiff_t>(first),
                                      want.begin() + static_cast<std::ptrdiff_t>(first + static_cast<size_t>(vocab)));
        EXPECT_LT(max_abs_diff(got[j], row), tolerance) << what << " row " << j;
    }
}

}  // namespace orvel::test
