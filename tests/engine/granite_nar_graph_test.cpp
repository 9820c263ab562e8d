// The Granite Speech NAR encoder and projector graphs against a float64
// numpy reference of the same weights.
#include "arch/granite_speech_nar/graphs.h"
#include "audio_lm_reference.h"
#include "blocks/granite_block.h"
#include "granite_nar_fixture.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_nar::Loaded;
using orvel::test::granite_nar::Spec;
namespace gn = transcribe::granite_nar;

std::vector<float> pattern(size_t n, double step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(step * static_cast<double>(i) + 0.4));
    return v;
}

template <class T>
std::vector<T> read(const ggml_tensor * t) {
    std::vector<T> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

double max_diff(const std::vector<float> & got, const std::vector<double> & want, size_t offset) {
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[offset + i]));
    return worst;
}

// The session's scheduler, made on first use, reset for this graph.
ggml_backend_sched_t scheduler(const Loaded & m, ggml_cgraph * graph) {
    gn::GraniteNarSession & s = m.state();
    if (s.sched == nullptr) {
        std::vector<ggml_backend_t> backends = m.get().plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 32768, false, true);
    }
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
    return s.sched;
}

TEST(GraniteNarGraphs, EncoderMatchesFloat64Reference) {
    // Three blocks (the class layer after the first), captures [2, -1], 9 frames
    // in windows of 4: the last window holds one real frame.
    Spec spec;
    spec.enc_layers = 3;
    spec.layer_indices = {2, -1};
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gn::GraniteNarHParams & hp = m.get().hparams;
    const int32_t T = 9;
    const std::vector<float> rows = pattern(static_cast<size_t>(T) * 16, 0.37);
    ggml_context_ptr ctx(ggml_init(ggml_init_params{32u << 20, nullptr, true}));
    const gn::EncoderGraph enc = gn::build_encoder_graph(ctx.get(), m.get().weights, hp, T);
    ASSERT_NE(enc.graph, nullptr);
    ggml_backend_sched_t sched = scheduler(m, enc.graph);
    ggml_backend_tensor_set(enc.mel_in, rows.data(), 0, ggml_nbytes(enc.mel_in));
    const std::vector<int32_t> pos = gn::precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(enc.pos_rows, pos.data(), 0, ggml_nbytes(enc.pos_rows));
    const std::vector<float> masks = transcribe::granite_block::block_masks(hp.enc_context_size, enc.n_blocks, enc.last_block);
    ggml_backend_tensor_set(enc.mask, masks.data(), 0, ggml_nbytes(enc.mask));
    if (enc.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(enc.zero_pad)), 0.0f);
        ggml_backend_tensor_set(enc.zero_pad, zeros.data(), 0, ggml_nbytes(enc.zero_pad));
    }
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, enc.graph), GGML_STATUS_SUCCESS);

    const auto input = m.dir / "rows.f32";
    write_f32(input, rows);
    const std::string fields = "\"input\": \"" + input.string() + "\", \"input_dim\": 16, \"n_layers\": 3, "
                               "\"n_heads\": 2, \"head_dim\": 4, \"context\": 4, \"max_pos\": 4, \"kernel\": 3, "
                               "\"indices\": [2, -1], \"window\": 4";
    const size_t captured = static_cast<size_t>(T) * 16, windows = 3, classes = 12;
    const std::vector<double> want = audio_lm_reference("encoder", m.dir.path(), m.get().weight_ctx.get(), m.writer,
                                                        fields, captured + windows + windows * classes,
                                                        "granite_nar_reference.py");
    ASSERT_EQ(want.size(), captured + windows + windows * classes);
    EXPECT_LT(max_diff(read<float>(enc.cat_out), want, 0), 1e-4);
    ASSERT_EQ(enc.n_windows, 3);
    EXPECT_LT(max_diff(read<float>(enc.window_mass), want, captured), 1e-4);
    std::vector<int32_t> expected;
    for (size_t w = 0; w < windows; ++w) {
        const auto row = want.begin() + static_cast<ptrdiff_t>(captured + windows + w * classes);
        expected.push_back(static_cast<int32_t>(std::max_element(row, row + static_cast<ptrdiff_t>(classes)) - row));
    }
    ASSERT_EQ(enc.bpe_ids.size(), 1u);
    EXPECT_EQ(read<int32_t>(enc.bpe_ids[0]), expected);
}

TEST(GraniteNarGraphs, ProjectorMatchesFloat64Reference) {
    // Two captured layers; 7 frames in windows of 6: the last window is padded.
    Spec spec;
    spec.layer_indices = {1, 2};
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gn::GraniteNarHParams & hp = m.get().hparams;
    for (const int32_t T : {6, 7}) {
        const std::vector<float> encoded = pattern(static_cast<size_t>(T) * 16, 0.23);
        ggml_context_ptr ctx(ggml_init(ggml_init_params{16u << 20, nullptr, true}));
        const gn::ProjectorGraph prj = gn::build_projector_graph(ctx.get(), m.get().weights, hp, T);
        ASSERT_NE(prj.graph, nullptr);
        ggml_backend_sched_t sched = scheduler(m, prj.graph);
        ggml_backend_tensor_set(prj.enc_in, encoded.data(), 0, ggml_nbytes(prj.enc_in));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, prj.graph), GGML_STATUS_SUCCESS);
        const auto input = m.dir / "encoded.f32";
        write_f32(input, encoded);
        const std::string fields = "\"input\": \"" + input.string() + "\", \"width\": 16, \"ep\": 8, \"eps\": " +
                                   std::to_string(hp.prj_layernorm_eps) + ", \"n_heads\": 2, \"n_layers\": 2, "
                                   "\"block\": 6, \"rate\": 2";
        const size_t count = static_cast<size_t>(prj.n_tokens) * static_cast<size_t>(hp.dec_hidden);
        const std::vector<double> want = audio_lm_reference("projector", m.dir.path(), m.get().weight_ctx.get(),
                                                            m.writer, fields, count, "granite_nar_reference.py");
        ASSERT_EQ(want.size(), count) << T;
        EXPECT_LT(max_diff(read<float>(prj.output), want, 0), 1e-4) << T;
    }
}

}  // namespace
