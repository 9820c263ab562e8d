// The Whisper graphs of a Q8_0 file on our CPU kernels (the int8 product for
// every linear layer, tiled attention in the encoder) against ggml's own
// products and attention over the same weights, and against the
// double-precision reference of the unquantised weights.
#include "whisper_fixture.h"

#include "base/cpu.h"
#include "base/int8_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

namespace w = transcribe::whisper;
using orvel::test::GraphRun;
using orvel::test::Vec;
using orvel::test::WhisperFile;
using orvel::test::get;
using orvel::test::noise;
using orvel::test::set;

// Both paths quantise the weights and activations to Q8_0; what either
// misses of the unquantised reference is Q8_0's error (ggml's own is about
// half of each bound on this file), and they differ by less than that.
struct Tolerance {
    // Largest absolute differences allowed: `paths` between our result and ggml's, `reference`
    // between either of them and the double-precision result. In both constants below `paths` is
    // half of `reference`, so two results that each pass against the reference can still fail
    // against each other.
    double paths, reference;
};
constexpr Tolerance kEncoder = {5e-3, 1e-2};  // layer-normed states of about 1
constexpr Tolerance kStep = {4e-2, 8e-2};     // logits up to about 2.5

// Walks the nodes of a built graph and counts those with the given op. The tests use it to see
// which kernels a graph was built with, since close outputs alone would not tell the two paths
// apart.
int count_ops(ggml_cgraph * graph, ggml_op op) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) n += ggml_graph_node(graph, i)->op == op ? 1 : 0;
    return n;
}

// One file serves the whole suite: it is written and loaded once, and the tests only read its
// weights. A test that wants other kernels works on a copy from ggml_path().
class WhisperKernels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        orvel::test::whisper::Spec spec = orvel::test::whisper::tiny();
        // Quantised matrices are what give the int8 product work to do here.
        spec.matrix_type = GGML_TYPE_Q8_0;
        file_ = new WhisperFile(spec);
        ASSERT_EQ(file_->status, TRANSCRIBE_OK) << file_->log;
    }
    static void TearDownTestSuite() {
        delete file_;
        file_ = nullptr;
    }

    const w::WhisperModel & model() const { return file_->whisper(); }
    orvel::test::WhisperReference reference() const { return {*file_->writer, file_->dims()}; }
    // The same tensors with ggml's products and attention.
    w::WhisperWeights ggml_path() const {
        // The copy is of the struct of weights, so both paths read the same quantised tensors and
        // differ only in the two fields cleared below.
        w::WhisperWeights plain = model().weights;
        plain.int8 = nullptr;
        plain.tiled_attention = false;
        return plain;
    }

    static inline WhisperFile * file_ = nullptr;
};

TEST_F(WhisperKernels, LoadChoosesTheKernelsThisCpuRuns) {
    const w::WhisperWeights & weights = model().weights;
    // With only the portable kernel the pointer stays null and linear layers go through ggml. The
    // comparisons below still hold there, as both paths then use the same products.
    EXPECT_EQ(weights.int8 != nullptr, transcribe::int8_best_kernel() != transcribe::Int8Kernel::Portable);
    EXPECT_EQ(weights.tiled_attention, transcribe::avx2_supported());
}

TEST_F(WhisperKernels, EncoderMatchesGgmlAndTheReference) {
    const int frames = 200;
    const std::vector<float> mel = noise(static_cast<size_t>(frames) * 80, 1.0f, 11);
    const Vec want = reference().encoder(Vec(mel.begin(), mel.end()), frames);
    // Builds, checks, runs and reads back one encoder graph, with its own GraphRun per call so
    // that no graph state passes between the variants compared.
    const auto encode = [&](const w::WhisperWeights & weights, bool flash) {
        GraphRun run(*file_->model);
        const w::WhisperEncoderGraph g = w::build_encoder_graph(run.ctx(), weights, model().hparams, frames, flash);
        // Tiled attention takes precedence over the flash flag: the ggml flash node is present
        // only if flash is asked for and tiling is off.
        EXPECT_EQ(count_ops(g.graph, GGML_OP_FLASH_ATTN_EXT) == 0, weights.tiled_attention || !flash);
        if (weights.int8 != nullptr) {
            // A lower bound of 24, not an exact count, so further custom nodes in the graph do not
            // fail it.
            EXPECT_GE(count_ops(g.graph, GGML_OP_CUSTOM), 2 * 6 * 2);
        }
        run.compute(g.graph, [&] { set(g.mel_in, mel); });
        return get(g.out);
    };
    const std::vector<float> ours = encode(model().weights, true);
    EXPECT_LT(orvel::test::max_diff(ours, want), kEncoder.reference);
    // ggml's own attention is tried in both forms, and each must agree with the reference and with
    // the single result of our path.
    for (const bool flash : {false, true}) {
        const std::vector<float> theirs = encode(ggml_path(), flash);
        EXPECT_LT(orvel::test::max_diff(theirs, want), kEncoder.reference) << flash;
        EXPECT_LT(orvel::test::max_diff(ours, theirs), kEncoder.paths) << flash;
    }
}

TEST_F(WhisperKernels, StepMatchesGgml) {
    // Positions 0 to 2 of the prompt are run as one batch to fill the cache; position 3 is then
    // decoded as a single step with a self-attention window of 8 slots.
    const int t_enc = 100, width = 8, at = 3;
    // Noise stands in for the encoder's output, 100 frames of width 64, so an encoder error cannot
    // show up as a decoder one.
    const std::vector<float> enc = noise(static_cast<size_t>(t_enc) * 64, 1.0f, 5);
    const std::vector<int32_t> prompt = {50258, 50259, 50359, 256};
    GraphRun run(*file_->model);
    w::WhisperKvCache cache;
    ASSERT_TRUE(w::kv_cache_init(cache, model().primary_backend, 448, t_enc, 64, 2, GGML_TYPE_F32));
    // The cache is filled by the ggml path alone. Both steps then start from identical keys and
    // values, and a difference in logits comes from the step itself.
    const w::WhisperWeights plain = ggml_path();
    {
        // The encoder output is needed only until its cross-attention keys and values are in the
        // cache; the later graphs take the cache and t_enc, not this tensor, so it may go at the
        // end of the block.
        w::WhisperEncOut out;
        ASSERT_TRUE(w::enc_out_init(out, model().primary_backend, 64, t_enc));
        set(out.tensor, enc);
        const w::WhisperDecoderGraph g = w::build_cross_kv_graph(run.ctx(), plain, model().hparams, cache, out.tensor, t_enc);
        run.compute(g.graph, [] {});
        run.fresh();
    }
    const w::WhisperDecoderGraph g =
        w::build_decoder_graph_kv(run.ctx(), plain, model().hparams, cache, at, 0, t_enc, 1, true, true);
    // Additive mask: 0 lets a position through and -1e9 shuts it out. Row 1 of the 3 x 3 mask is
    // {0, 0, -1e9}, so token 1 sees tokens 0 and 1 but not 2.
    std::vector<float> causal(static_cast<size_t>(at) * at, -1e9f);
    for (int i = 0; i < at; ++i)
        for (int j = 0; j <= i; ++j) causal[static_cast<size_t>(i) * at + j] = 0.0f;
    // The cross mask is 256 wide while only 100 frames exist; the 156 entries after them stay
    // shut.
    std::vector<float> cross(256, -1e9f);
    std::fill(cross.begin(), cross.begin() + t_enc, 0.0f);
    run.compute(g.graph, [&] {
        set(g.token_ids, std::vector<int32_t>(prompt.begin(), prompt.begin() + at));
        set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), std::vector<int32_t>{0, 1, 2});
        set(g.causal_mask, causal);
        std::vector<float> rows;
        // The batch needs one cross row per token, 3 * 256 = 768 values, where the single step
        // takes the row as it is.
        for (int i = 0; i < at; ++i) rows.insert(rows.end(), cross.begin(), cross.end());
        set(g.cross_mask, rows);
    });
    run.fresh();

    // Our step writes the same row the ggml one does, from the same cache.
    std::vector<ggml_fp16_t> self(width, ggml_fp32_to_fp16(-INFINITY));
    // Slots 0 to 2 hold the batch's entries and slot 3 is the one this step writes, so it must be
    // open too; slots 4 to 7 are empty and stay at minus infinity.
    for (int j = 0; j <= at; ++j) self[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    // May be called repeatedly on the same cache: each call writes slot 3 again and leaves slots 0
    // to 2 as the batch filled them.
    const auto step = [&](const w::WhisperWeights & weights) {
        const w::WhisperStepGraph s = w::build_step_graph(run.ctx(), weights, model().hparams, cache, width, t_enc, true);
        if (weights.int8 != nullptr) {
            EXPECT_GE(count_ops(s.graph, GGML_OP_CUSTOM), 2 * (2 * 8 + 1));
        }
        run.compute(s.graph, [&] {
            set(s.token_ids, std::vector<int32_t>{prompt[at]});
            set(s.pos_ids, std::vector<int32_t>{at});
            set(s.kv_idx, std::vector<int64_t>{at});
            set(s.self_mask, self);
            set(s.cross_mask, cross);
        });
        // The logits are copied out before fresh() is called and the next graph is built in the
        // same run.
        std::vector<float> logits = get(s.logits);
        run.fresh();
        return logits;
    };
    const Vec logits = reference().decoder(prompt, Vec(enc.begin(), enc.end()), t_enc);
    // The reference decodes all four tokens at once and returns a row of logits per position.
    // Skipping 3 * vocab_size values leaves the row of position 3, the one the step computes.
    const Vec want(logits.begin() + static_cast<ptrdiff_t>(at) * model().hparams.vocab_size, logits.end());
    const std::vector<float> theirs = step(plain), ours = step(model().weights);
    EXPECT_LT(orvel::test::max_diff(theirs, want), kStep.reference);
    EXPECT_LT(orvel::test::max_diff(ours, want), kStep.reference);
    EXPECT_LT(orvel::test::max_diff(ours, theirs), kStep.paths);
}

}  // namespace
