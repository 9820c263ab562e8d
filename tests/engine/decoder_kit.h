// Feeding a family's decoder graphs by hand in its decoder tests: the whole
// prompt through the prefill graph, then tokens one at a time through the
// step graph over the same cache, each graph's logits read back.
#pragma once

#include "base/session.h"
#include "blocks/audio_lm/model.h"
#include "blocks/audio_lm/decoder.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace orvel::test {

struct DecoderBuilders {
    std::function<transcribe::causal_lm::PrefillGraph(ggml_context *)> prefill;
    std::function<transcribe::causal_lm::StepGraph(ggml_context *)> step;  // over `window` cache rows
    std::function<void(ggml_cgraph *)> allocate;                            // on the session's scheduler
};

// The prefill's last logits, then those of each step feeding `fed`.
inline std::vector<std::vector<float>> decode_by_hand(transcribe::SessionCore & s, const DecoderBuilders & b,
                                                      const std::vector<int32_t> & ids, const std::vector<float> & audio,
                                                      const std::vector<int32_t> & fed, int32_t window) {
    const auto upload = [](ggml_tensor * t, const void * data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); };
    const auto read = [](const ggml_tensor * t) {
        std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        return out;
    };
    const int32_t t = static_cast<int32_t>(ids.size());
    std::vector<std::vector<float>> logits;
    EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
    const transcribe::causal_lm::PrefillGraph p = b.prefill(s.graph_ctx.get());
    b.allocate(p.graph);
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
    b.allocate(g.graph);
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

}  // namespace orvel::test
