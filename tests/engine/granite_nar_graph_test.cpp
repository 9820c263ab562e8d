// The Granite Speech NAR encoder, projector and decoder graphs against
// float64 numpy references of the same weights.
#include "arch/granite_speech_nar/collapse.h"
#include "arch/granite_speech_nar/graphs.h"
#include "audio_lm_reference.h"
#include "blocks/granite_block.h"
#include "granite_nar_fixture.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_nar::Loaded;
using orvel::test::granite_nar::Spec;
namespace gn = transcribe::granite_nar;

// The same values go into the graph and, through a file, to the reference. The offset of 0.4 keeps
// the first value off zero: sin(0.4) is about 0.389.
std::vector<float> pattern(size_t n, double step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(step * static_cast<double>(i) + 0.4));
    return v;
}

// T must be as wide as the tensor's element type, since ggml_nbytes(t) bytes land in a vector
// sized by element count. Going through the backend also works for a tensor in device memory.
template <class T>
std::vector<T> read(const ggml_tensor * t) {
    std::vector<T> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// The reference list may hold several results in a row; offset says where the one to compare
// starts, and at least got.size() values must follow from there.
double max_diff(const std::vector<float> & got, const std::vector<double> & want, size_t offset) {
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[offset + i]));
    return worst;
}

// The session's scheduler, made on first use, reset for this graph.
ggml_backend_sched_t scheduler(const Loaded & m, ggml_cgraph * graph) {
    gn::GraniteNarSession & s = m.state();
    if (s.sched == nullptr) {
        // ggml_backend_sched_new takes a pointer to non-const and the model is const, so it gets a
        // copy of the list.
        std::vector<ggml_backend_t> backends = m.get().plan.backends;
        s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 32768, false, true);
    }
    // The tests build a new graph per round, so the assignments of the last one are cleared before
    // this one is allocated. Inputs can be set only after the allocation, as the contexts are made
    // without data memory.
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
    return s.sched;
}

TEST(GraniteNarGraphs, EncoderMatchesFloat64Reference) {
    // Three blocks (the class layer after the first), captures [2, -1], windows
    // of 4: 9 frames leave one real frame in the last window; 1030 frames give
    // 258 windows, whose classes come back in two argmax chunks.
    Spec spec;
    spec.enc_layers = 3;
    spec.layer_indices = {2, -1};
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gn::GraniteNarHParams & hp = m.get().hparams;
    for (const int32_t T : {9, 1030}) {
        const std::vector<float> rows = pattern(static_cast<size_t>(T) * 16, 0.37);
        // With no_alloc set, the 32 MiB hold just tensor and graph records; the scheduler provides
        // the data.
        ggml_context_ptr ctx(ggml_init(ggml_init_params{32u << 20, nullptr, true}));
        const gn::EncoderGraph enc = gn::build_encoder_graph(ctx.get(), m.get().weights, hp, T);
        ASSERT_NE(enc.graph, nullptr);
        ggml_backend_sched_t sched = scheduler(m, enc.graph);
        ggml_backend_tensor_set(enc.mel_in, rows.data(), 0, ggml_nbytes(enc.mel_in));
        // Positions and mask are inputs like the rows: left unset, the graph would compute on
        // whatever their buffers held.
        const std::vector<int32_t> pos = gn::precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb);
        ggml_backend_tensor_set(enc.pos_rows, pos.data(), 0, ggml_nbytes(enc.pos_rows));
        const std::vector<float> masks =
            transcribe::granite_block::block_masks(hp.enc_context_size, enc.n_blocks, enc.last_block);
        ggml_backend_tensor_set(enc.mask, masks.data(), 0, ggml_nbytes(enc.mask));
        // The graph may come without a padding tensor. When there is one, its memory is not zeroed
        // by the allocation and has to be filled.
        if (enc.zero_pad != nullptr) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(enc.zero_pad)), 0.0f);
            ggml_backend_tensor_set(enc.zero_pad, zeros.data(), 0, ggml_nbytes(enc.zero_pad));
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, enc.graph), GGML_STATUS_SUCCESS);

        const auto input = m.dir / "rows.f32";
        // The reference reads the rows back from this float32 file, so both sides start from
        // identical numbers.
        write_f32(input, rows);
        const std::string fields = "\"input\": \"" + input.string() + "\", \"input_dim\": 16, \"n_layers\": 3, "
                                   "\"n_heads\": 2, \"head_dim\": 4, \"context\": 4, \"max_pos\": 4, \"kernel\": 3, "
                                   "\"indices\": [2, -1], \"window\": 4";
        const size_t captured = static_cast<size_t>(T) * 16, windows = (static_cast<size_t>(T) + 3) / 4, classes = 12;
        // The reference returns one flat list: the captured layers, two of width 8 for each frame,
        // then one mass per window, then 12 class values per window. For T = 9 that is 144 + 3 +
        // 36 = 183 values.
        const size_t count = captured + windows + windows * classes;
        const std::vector<double> want = audio_lm_reference("encoder", m.dir.path(), m.get().weight_ctx.get(),
                                                            m.writer, fields, count, "granite_nar_reference.py");
        ASSERT_EQ(want.size(), count) << T;
        EXPECT_LT(max_diff(read<float>(enc.cat_out), want, 0), 1e-4) << T;
        ASSERT_EQ(enc.n_windows, static_cast<int32_t>(windows)) << T;
        EXPECT_LT(max_diff(read<float>(enc.window_mass), want, captured), 1e-4) << T;

        std::vector<int32_t> got;
        // The chunks follow the order of the windows, so joining them gives one id per window.
        for (const ggml_tensor * chunk : enc.bpe_ids) {
            const std::vector<int32_t> part = read<int32_t>(chunk);
            got.insert(got.end(), part.begin(), part.end());
        }
        // A chunk takes up to 256 windows: 3 windows need one chunk, 258 need two.
        ASSERT_EQ(enc.bpe_ids.size(), (windows + 255) / 256) << T;
        ASSERT_EQ(got.size(), windows) << T;
        // Windows whose two best classes lie closer than float32 can tell apart are passed over.
        size_t compared = 0;
        for (size_t w = 0; w < windows; ++w) {
            // A copy, because the best entry is overwritten below to find the runner-up; its value
            // and index are taken before that.
            std::vector<double> row(want.begin() + static_cast<ptrdiff_t>(captured + windows + w * classes),
                                    want.begin() + static_cast<ptrdiff_t>(captured + windows + (w + 1) * classes));
            const auto best = std::max_element(row.begin(), row.end());
            const double top = *best;
            const auto index = static_cast<int32_t>(best - row.begin());
            *best = -INFINITY;
            if (top - *std::max_element(row.begin(), row.end()) < 1e-3) continue;
            ++compared;
            EXPECT_EQ(got[w], index) << T << " window " << w;
        }
        // At most three windows may be passed over, so with 1030 frames at least 255 of the 258
        // are compared.
        EXPECT_GE(compared + 3, windows) << T;
    }
}

TEST(GraniteNarGraphs, ProjectorMatchesFloat64Reference) {
    // Two captured layers; 7 frames in windows of 6: the last window is padded.
    Spec spec;
    spec.layer_indices = {1, 2};
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gn::GraniteNarHParams & hp = m.get().hparams;
    // 6 frames fill one window exactly; 7 open a second one that holds a single real frame.
    for (const int32_t T : {6, 7}) {
        // 16 values per frame: two captured layers of width 8.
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

// Every position attends to every other, under the file's multipliers
// (embedding 2, attention 0.125, residual 0.5, logits divided by 1.5), with
// and without flash attention; the text rows' logits are the dump path's.
TEST(GraniteNarGraphs, DecoderMatchesFloat64Reference) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gn::GraniteNarHParams & hp = m.get().hparams;
    const int32_t n_audio = 5, v = hp.dec_vocab_size;
    std::vector<int32_t> text;
    // n_text is read from the filled list, not from the four ids given, because the slots add to
    // its length.
    gn::add_insertion_slots({3, 17, 17, 40}, hp.eos_id, text);
    const auto n_text = static_cast<int32_t>(text.size());
    const std::vector<float> audio = pattern(static_cast<size_t>(n_audio * hp.dec_hidden), 0.41);
    // The reference takes one row of ids for all positions. The five zeros just hold places: with
    // splice and prefix 0 the audio vectors go in there. Positions run on from audio to text
    // without a restart.
    std::vector<int32_t> ids(static_cast<size_t>(n_audio), 0), positions(static_cast<size_t>(n_audio + n_text));
    ids.insert(ids.end(), text.begin(), text.end());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);

    write_f32(m.dir / "audio.f32", audio);
    std::ostringstream fields;
    // 17 significant digits let a double survive the trip through text unchanged. The reference
    // multiplies the logits where the file's value divides them, hence 1 / 1.5, about 0.667.
    fields << std::setprecision(17) << decoder_fields(hp, ids) << "\"injection\": \"splice\", \"prefix\": 0, "
           << "\"audio\": \"" << (m.dir / "audio.f32").string() << "\", \"causal\": false, "
           << "\"embed_scale\": " << hp.embedding_multiplier << ", \"attn_scale\": " << hp.attention_multiplier
           << ", \"branch_scale\": " << hp.residual_multiplier << ", \"logits_scale\": " << 1.0 / hp.logits_scaling;
    const size_t count = ids.size() * static_cast<size_t>(v);
    // Computed once, so that both attention variants are held to the same numbers.
    const std::vector<double> all = audio_lm_reference("decoder", m.dir.path(), m.get().weight_ctx.get(), m.writer,
                                                       fields.str(), count);
    ASSERT_EQ(all.size(), count);
    // The reference gives logits for audio and text positions, the graph for the text rows alone,
    // so the first 5 * v values are cut off.
    const std::vector<double> want(all.begin() + static_cast<ptrdiff_t>(n_audio) * v, all.end());
    for (const bool flash : {false, true}) {
        ggml_context_ptr ctx(ggml_init(ggml_init_params{128u << 20, nullptr, true}));
        const gn::DecoderGraph dec = gn::build_forward_graph(ctx.get(), m.get().weights, hp, n_audio, n_text, flash, true);
        ASSERT_NE(dec.graph, nullptr);
        ASSERT_NE(dec.logits, nullptr);
        ggml_backend_sched_t sched = scheduler(m, dec.graph);
        // Audio enters as vectors and text as ids, in separate inputs, so the placeholder ids made
        // for the reference have no part here.
        ggml_backend_tensor_set(dec.audio_in, audio.data(), 0, ggml_nbytes(dec.audio_in));
        ggml_backend_tensor_set(dec.text_ids, text.data(), 0, ggml_nbytes(dec.text_ids));
        ggml_backend_tensor_set(dec.positions, positions.data(), 0, ggml_nbytes(dec.positions));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, dec.graph), GGML_STATUS_SUCCESS);
        EXPECT_LT(max_abs_diff(read<float>(dec.logits), want), 1e-4) << "flash " << flash;
    }
}

}  // namespace
