// Granite Speech 5 CTC features and encoder: the stacked rows and their
// counts, the stage plan of a build, the host tables, and the graph against
// a plain double-precision loop over the same weights, alone and in a padded batch.
#include "arch/granite5_ctc/encoder.h"
#include "ctc_fixture.h"
#include "granite5_ctc_reference.h"
#include "log_lines.h"
#include "support/granite5_ctc_model.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::granite5_ctc;
namespace gc = transcribe::granite5_ctc;
using Loaded = orvel::test::Loaded<gc::Granite5CtcModel, gc::Granite5CtcSession>;

// The lambda takes its own copy of spec, so the file can be written whenever Loaded calls it, even
// after the caller's spec has changed or gone.
Loaded load(const synth::Spec & spec) {
    return Loaded([spec](const std::filesystem::path & p) { synth::write(spec, p); });
}

// Two fixed sine waves give the same samples on each run, with a peak below 0.4. At 16 kHz they
// lie near 433 Hz and 28 Hz, so the frames differ from each other and the deltas are not trivially
// zero.
std::vector<float> tone(int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = 0.3f * std::sin(0.17f * static_cast<float>(i)) + 0.1f * std::sin(0.011f * static_cast<float>(i));
    return s;
}

// Fills the rows from a formula instead of a random source, so a failure repeats exactly. The seed
// shifts the sequence and gives each utterance of a batch its own values, which would expose rows
// read from a neighbour.
std::vector<float> rows_of(int rows, int width, unsigned seed) {
    std::vector<float> v(static_cast<size_t>(rows) * width);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i * 13 + seed) * 0.37f);
    return v;
}

// Returns the largest absolute difference over want.size() values, so got must point at least at
// that many floats. It also records the largest expected value, because two outputs that are both
// close to zero would agree without proving anything.
double worst_diff(const float * got, const std::vector<double> & want) {
    double worst = 0.0, largest = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - want[i]));
        largest = std::max(largest, std::abs(want[i]));
    }
    EXPECT_GT(largest, 0.1) << "near-zero scores show nothing";
    return worst;
}

TEST(Granite5CtcFeatures, RowCountsAndPadding) {
    Loaded g(load(synth::tiny()));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const auto & m = g.model();
    std::vector<float> rows;
    int n = 0;
    // 100 hops: the front end's 101st frame is not kept; 50 stacked rows.
    const std::vector<float> second = tone(16000);
    ASSERT_EQ(gc::compute_encoder_input(*m.mel, m.hparams, second.data(), 16000, 2, rows, n), TRANSCRIBE_OK);
    // 16000 samples at 160 per hop make 100 frames, and stacking two frames gives 50 rows. Each
    // row has 8 mels and 8 deltas for each of its two frames, 32 values in all.
    EXPECT_EQ(n, 50);
    EXPECT_EQ(rows.size(), 50u * 32u);

    // 99 hops round up to 100 frames: one zero sample makes the hundredth.
    const std::vector<float> shorter(second.begin(), second.begin() + 15840);
    ASSERT_EQ(gc::compute_encoder_input(*m.mel, m.hparams, shorter.data(), 15840, 2, rows, n), TRANSCRIBE_OK);
    EXPECT_EQ(n, 50);
    std::vector<float> padded = shorter;
    // 15840 samples are exactly 99 hops, so a single extra sample starts the hundredth. The
    // reference features are computed from this padded copy.
    padded.push_back(0.0f);
    std::vector<float> mel;
    int mels = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(padded.data(), padded.size(), mel, mels, frames, 1, 100), TRANSCRIBE_OK);
    // The lookup below uses 100 as its stride between mel bins, so it is valid only if the front
    // end returned exactly this many frames.
    ASSERT_EQ(frames, 100);
    // Row i: frame 2i's mels then its deltas, then frame 2i + 1's.
    const auto at = [&](int mel_bin, int frame) { return mel[static_cast<size_t>(mel_bin) * 100 + frame]; };
    // The first and last rows reach both ends of the clip, where the delta has no neighbour on one
    // side; row 17 stands for the ordinary case.
    for (int i : {0, 17, 49})
        for (int k = 0; k < 2; ++k)
            for (int b : {0, 5, 7}) {
                const int t = 2 * i + k;
                // Each frame takes 16 values of its row. For i = 17 and k = 1 the frame is t = 35
                // and the pointer starts at 17 * 32 + 16 = 560.
                const float * row = &rows[static_cast<size_t>(i) * 32 + static_cast<size_t>(k) * 16];
                EXPECT_FLOAT_EQ(row[b], at(b, t));
                // A delta is half the difference between the next and the previous frame, with the
                // index clamped at the ends. Frame 0 gives (frame 1 - frame 0) / 2 and frame 99
                // gives (frame 99 - frame 98) / 2.
                EXPECT_FLOAT_EQ(row[8 + b], (at(b, std::min(t + 1, 99)) - at(b, std::max(t - 1, 0))) * 0.5f);
            }

    // Less than one hop is no frame at all.
    EXPECT_EQ(gc::compute_encoder_input(*m.mel, m.hparams, second.data(), 159, 2, rows, n),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(gc::compute_encoder_input(*m.mel, m.hparams, nullptr, 16000, 2, rows, n), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Granite5CtcFeatures, HostTables) {
    // A block of 3 has distances from +2 to -2, and the table centre is row 5, so the rows run
    // from 5 + 2 down to 5 - 2. The reference loop uses the same index, centre + query - key.
    EXPECT_EQ(gc::precompute_pos_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
    // Two blocks of 3 over 5 frames: the second block has 2 keys, or 0 for a 2-frame utterance.
    const std::vector<float> mask = gc::precompute_pad_mask(3, 5, {5, 2});
    ASSERT_EQ(mask.size(), 3u * 3u * 2u * 2u);
    // The key varies fastest, then the query, the block and the utterance. Key k of block n is
    // frame 3n + k, so m(0, 1, 1, 2) asks about frame 5, the first one past a 5-frame utterance.
    const auto m = [&](int b, int block, int q, int key) { return mask[((b * 2 + block) * 3 + q) * 3 + key]; };
    EXPECT_EQ(m(0, 0, 2, 2), 0.0f);
    EXPECT_EQ(m(0, 1, 0, 1), 0.0f);
    EXPECT_EQ(m(0, 1, 1, 2), -1e30f);
    EXPECT_EQ(m(1, 0, 0, 1), 0.0f);
    EXPECT_EQ(m(1, 0, 2, 2), -1e30f);
    EXPECT_EQ(m(1, 1, 0, 0), -1e30f);
    // A length above the width is cut to it: 5 fills the three columns. Length 0 gives a row of
    // zeros, and no lengths at all mean one utterance without padding.
    EXPECT_EQ(gc::precompute_frame_mask(3, {2, 5, 0}), (std::vector<float>{1, 1, 0, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(gc::precompute_frame_mask(2, {}), (std::vector<float>{1, 1}));
}

// The last argument turns off data allocation, so the 16 MiB hold only tensor and graph
// descriptions. Shapes can be checked, but nothing built here can be computed, and the context
// must outlive the tensors taken from it.
ggml_context_ptr graph_context() { return ggml_context_ptr(ggml_init(ggml_init_params{16u << 20, nullptr, true})); }

TEST(Granite5CtcEncoder, StagePlans) {
    synth::Spec spec = synth::tiny();
    spec.n_layers = 5;
    spec.context_size = 40;
    spec.max_pos_emb = 40;
    spec.self_cond_layer = 0;
    spec.subsample_layers = {3};
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const auto & m = g.model();
    {
        const ggml_context_ptr c = graph_context();
        const gc::EncoderBuild b = gc::build_encoder_graph(c.get(), m.weights, m.hparams, 50, {});
        ASSERT_NE(b.graph, nullptr);
        ASSERT_EQ(b.stages.size(), 2u);
        // The halving sits in layer 3's convolution, after that layer's attention. Layer 3
        // therefore still attends at full length, and layer 4 is the first to use the second
        // stage.
        EXPECT_EQ(b.layer_stage, (std::vector<int32_t>{0, 0, 0, 0, 1}));
        EXPECT_EQ(b.stages[0].T, 50);
        // 50 frames need two blocks of 40, which leaves 80 - 50 = 30 frames of padding. After the
        // halving, 25 frames fit one block with 15 to spare.
        EXPECT_EQ(b.stages[0].n_b, 2);
        ASSERT_NE(b.stages[0].zero_pad, nullptr);
        EXPECT_EQ(b.stages[0].zero_pad->ne[1], 30);
        EXPECT_EQ(b.stages[1].T, 25);
        EXPECT_EQ(b.stages[1].n_b, 1);
        EXPECT_EQ(b.stages[1].zero_pad->ne[1], 15);
        EXPECT_EQ(b.stages[0].frame_mask, nullptr);
        EXPECT_EQ(b.T_out, 25);
        EXPECT_EQ(b.scores->ne[0], 10);
        EXPECT_EQ(b.scores->ne[1], 25);
        // Sub-layer outputs are named up to the layer after the last halving.
        EXPECT_NE(ggml_graph_get_tensor(b.graph, "enc.block.4.post_conv"), nullptr);
        EXPECT_NE(ggml_graph_get_tensor(b.graph, "enc.block.0.post_attn"), nullptr);
    }
    {
        // 51 frames: the strided convolution gives 26, the pooled residual 25.
        const ggml_context_ptr c = graph_context();
        const gc::EncoderBuild b = gc::build_encoder_graph(c.get(), m.weights, m.hparams, 51, {51, 51});
        ASSERT_NE(b.graph, nullptr);
        EXPECT_EQ(ggml_graph_get_tensor(b.graph, "enc.block.3.post_conv")->ne[1], 25);
        EXPECT_EQ(b.T_out, 25);
        for (const gc::AttnStage & st : b.stages) EXPECT_EQ(st.frame_mask, nullptr);  // a full batch
        const gc::EncoderBuild ragged = gc::build_encoder_graph(c.get(), m.weights, m.hparams, 51, {51, 30});
        ASSERT_NE(ragged.graph, nullptr);
        for (const gc::AttnStage & st : ragged.stages) EXPECT_NE(st.frame_mask, nullptr);
        // Lengths halve with rounding down, like the frames: 51 becomes 25 and 30 becomes 15.
        EXPECT_EQ(ragged.stages[1].lengths, (std::vector<int32_t>{25, 15}));
        EXPECT_EQ(ragged.out_lengths, (std::vector<int32_t>{25, 15}));
    }
}

TEST(Granite5CtcEncoder, TooShortForItsHalvings) {
    synth::Spec spec = synth::tiny();
    spec.subsample_layers = {0, 1};
    Loaded g(load(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const ggml_context_ptr c = graph_context();
    // The capture has to exist before the graph is built, or the message would be missed.
    orvel::test::LogLines log;
    // Three frames become 1 after block 0 and 0 after block 1. The message names the block where
    // this happens but reports the length at the encoder's input.
    const gc::EncoderBuild b = gc::build_encoder_graph(c.get(), g.model().weights, g.model().hparams, 3, {});
    EXPECT_EQ(b.graph, nullptr);
    EXPECT_TRUE(log.has("granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                        "block 1 (T_enc=3)"))
        << log.all();
}

// One row of the comparison table. The tolerance bounds the absolute difference of a score; the
// F16 case is allowed 200 times as much as the F32 cases.
struct GraphCase {
    const char * what;
    std::vector<int32_t> subsample;
    int32_t self_cond;
    ggml_type matrices;
    std::vector<int> lengths;  // one utterance, or a padded batch
    double tolerance;
};

TEST(Granite5CtcEncoder, MatchesTheDoublePrecisionLoop) {
    const GraphCase cases[] = {
        {"self-conditioning after the last layer, odd length", {1}, 3, GGML_TYPE_F32, {13}, 1e-4},
        {"two halvings, injection mid-way", {0, 2}, 2, GGML_TYPE_F32, {22}, 1e-4},
        {"no halving, no injection", {}, 0, GGML_TYPE_F32, {9}, 1e-4},
        {"padded batch", {1}, 3, GGML_TYPE_F32, {13, 9, 6}, 1e-4},
        {"F16 matrices", {1}, 3, GGML_TYPE_F16, {11}, 2e-2},
    };
    for (const GraphCase & c : cases) {
        synth::Spec spec = synth::tiny();
        spec.subsample_layers = c.subsample;
        spec.self_cond_layer = c.self_cond;
        spec.matrix_type = c.matrices;
        Loaded g(load(spec));
        ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
        const int width = spec.input_dim();
        const int longest = *std::max_element(c.lengths.begin(), c.lengths.end());
        std::vector<std::vector<float>> utterances;
        auto & rows = g.session().input_rows;
        // Rows go straight into the session, without the front end. Shorter utterances keep zeros
        // up to the longest: with lengths 13, 9 and 6 the second starts at row 13 and has four
        // zero rows after its own nine.
        rows.assign(c.lengths.size() * static_cast<size_t>(longest) * width, 0.0f);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            utterances.push_back(rows_of(c.lengths[i], width, static_cast<unsigned>(i)));
            std::copy(utterances[i].begin(), utterances[i].end(), rows.begin() + static_cast<ptrdiff_t>(i * longest * width));
        }
        // A single utterance is passed without lengths, which takes the path without masks;
        // out_lengths may then be empty, and T_out is the count to compare with.
        const std::vector<int32_t> lengths = c.lengths.size() > 1 ? std::vector<int32_t>(c.lengths.begin(), c.lengths.end())
                                                                  : std::vector<int32_t>{};
        gc::EncoderBuild b;
        ASSERT_EQ(gc::run_encoder(g.session(), g.model(), longest, lengths, b), TRANSCRIBE_OK) << c.what;
        std::vector<float> scores(static_cast<size_t>(ggml_nelements(b.scores)));
        ggml_backend_tensor_get(b.scores, scores.data(), 0, scores.size() * sizeof(float));
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // The reference sees each utterance alone and unpadded, so agreement in the batch case
            // shows that padding does not change the real frames.
            const std::vector<double> want = granite5_ctc_reference::encoder(g.model(), utterances[i], c.lengths[i]);
            const size_t frames = want.size() / 10;
            ASSERT_EQ(frames, static_cast<size_t>(b.out_lengths.empty() ? b.T_out : b.out_lengths[i])) << c.what;
            // Utterances are T_out frames apart in the output, whatever their own length. In the
            // batch case T_out is 6, so utterance 2 starts at value 120, and only its 3 real
            // frames are compared.
            EXPECT_LT(worst_diff(&scores[i * static_cast<size_t>(b.T_out) * 10], want), c.tolerance)
                << c.what << ", utterance " << i;
        }
    }
}

}  // namespace
