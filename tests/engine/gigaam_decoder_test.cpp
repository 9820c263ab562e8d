// GigaAM's host decoders: RNN-T against a naive frame-by-frame greedy loop,
// the blank blocks, the symbol cap and ties; CTC collapsing.
#include "arch/gigaam/decoder.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using transcribe::gigaam::GigaamHParams;
using transcribe::gigaam::HostDecoderWeights;

// The four sizes all differ, so a decoder that mixes up two dimensions reads other weights and
// gives other results.
constexpr int kD = 24, kP = 12, kJ = 20, kK = 7;  // blank is class 6

std::vector<float> uniform(size_t n, std::mt19937 & rng, float scale) {
    std::vector<float> v(n);
    // The raw 32-bit output is scaled by hand to run from -scale to scale. The sequence of mt19937
    // is fixed by the standard, while that of the library's distributions is not.
    for (float & x : v) x = scale * (static_cast<float>(rng()) / 4294967296.0f * 2.0f - 1.0f);
    return v;
}

// A small random RNN-T model. The weights are drawn one after another from a single generator, so
// a new or moved draw changes all those after it for the same seed.
struct Rnnt {
    GigaamHParams hp;
    HostDecoderWeights w;

    explicit Rnnt(uint32_t seed) {
        hp.d_model = kD;
        hp.pred_hidden = kP;
        hp.pred_vocab = kK;
        hp.joint_hidden = kJ;
        hp.joint_classes = kK;
        std::mt19937 rng(seed);
        w.pred_embed = uniform(kK * kP, rng, 1.0f);
        // One LSTM layer. The 4 * kP rows are the four gates stacked, in the order naive_rnnt()
        // reads them: input, forget, candidate, output.
        w.lstm_wx = {uniform(4 * kP * kP, rng, 0.5f)};
        w.lstm_wh = {uniform(4 * kP * kP, rng, 0.5f)};
        w.lstm_bias = {uniform(4 * kP, rng, 0.2f)};
        w.joint_enc_w = uniform(kJ * kD, rng, 0.4f);
        w.joint_enc_b = uniform(kJ, rng, 0.1f);
        w.joint_pred_w = uniform(kJ * kP, rng, 0.4f);
        w.joint_pred_b = uniform(kJ, rng, 0.1f);
        w.joint_out_w = uniform(kK * kJ, rng, 0.6f);
        w.joint_out_b = uniform(kK, rng, 0.1f);
    }

    // The frame count follows from the size of enc, which must be a multiple of kD. Returns void
    // because the ASSERT macros need it. Through blocks a test can learn how many frames were
    // scored at a time.
    void decode(const std::vector<float> & enc, int max_symbols, std::vector<int> & ids, std::vector<int> & frames,
                std::vector<int> * blocks = nullptr) const {
        ASSERT_EQ(transcribe::gigaam::decode_rnnt_greedy(w, hp, enc.data(), static_cast<int>(enc.size() / kD),
                                                         max_symbols, ids, frames, blocks),
                  TRANSCRIBE_OK);
        ASSERT_EQ(ids.size(), frames.size());
    }
};

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// y = W x + b for W stored as rows of x.size() values.
std::vector<double> affine(const std::vector<float> & w, const std::vector<float> & b, const std::vector<double> & x) {
    // The bias sets the number of rows and x the number of columns.
    std::vector<double> y(b.size());
    for (size_t r = 0; r < b.size(); ++r) {
        double s = b[r];
        for (size_t c = 0; c < x.size(); ++c) s += double(w[r * x.size() + c]) * x[c];
        y[r] = s;
    }
    return y;
}

// The textbook greedy search: every symbol step recomputes the predictor and
// the joint for one frame, in double precision.
void naive_rnnt(const Rnnt & m, const std::vector<float> & enc, int max_symbols, std::vector<int> & ids,
                std::vector<int> & frames) {
    const auto & w = m.w;
    const size_t p = kP;
    // State and input start at zero: before the first symbol the predictor sees a zero vector and
    // no embedding.
    std::vector<double> h(p, 0.0), c(p, 0.0), x(p, 0.0);
    // affine() takes its row count from the bias, so the recurrent product gets a zero one, and
    // the real bias is added just once, with the input.
    const std::vector<float> zero4(4 * p, 0.0f), zero_j(kJ, 0.0f);
    for (size_t t = 0; t < enc.size() / kD; ++t) {
        const std::vector<double> frame(enc.begin() + static_cast<std::ptrdiff_t>(t * kD),
                                        enc.begin() + static_cast<std::ptrdiff_t>((t + 1) * kD));
        const std::vector<double> e = affine(w.joint_enc_w, w.joint_enc_b, frame);
        // At the cap the search moves on to the next frame even if blank has not won yet.
        for (int s = 0; s < max_symbols; ++s) {
            const std::vector<double> gx = affine(w.lstm_wx[0], w.lstm_bias[0], x);
            const std::vector<double> gh = affine(w.lstm_wh[0], zero4, h);
            std::vector<double> h2(p), c2(p);
            for (size_t j = 0; j < p; ++j) {
                // With p = 12, rows 0 to 11 are the input gate, 12 to 23 the forget gate, 24 to 35
                // the candidate and 36 to 47 the output gate.
                const double i = sigmoid(gx[j] + gh[j]), f = sigmoid(gx[p + j] + gh[p + j]);
                const double u = std::tanh(gx[2 * p + j] + gh[2 * p + j]), o = sigmoid(gx[3 * p + j] + gh[3 * p + j]);
                c2[j] = f * c[j] + i * u;
                h2[j] = o * std::tanh(c2[j]);
            }
            // Uses the tentative state h2. It becomes the real state only if a symbol is emitted.
            std::vector<double> hidden = affine(w.joint_pred_w, w.joint_pred_b, h2);
            for (size_t j = 0; j < hidden.size(); ++j) hidden[j] = std::max(0.0, hidden[j] + e[j]);
            const std::vector<double> logits = affine(w.joint_out_w, w.joint_out_b, hidden);
            // The strict comparison keeps the lower class on a tie.
            int best = 0;
            for (int k = 1; k < kK; ++k)
                if (logits[static_cast<size_t>(k)] > logits[static_cast<size_t>(best)]) best = k;
            // Blank drops h2 and c2, so the next frame starts from the state left by the last
            // symbol.
            if (best == kK - 1) break;
            ids.push_back(best);
            frames.push_back(static_cast<int>(t));
            // Only an emitted symbol advances the predictor, and its embedding is the next input.
            h = h2;
            c = c2;
            for (size_t j = 0; j < p; ++j) x[j] = w.pred_embed[static_cast<size_t>(best) * p + j];
        }
    }
}

TEST(GigaamRnnt, MatchesNaiveGreedyLoop) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        Rnnt m(seed);
        m.w.joint_out_b[kK - 1] += 2.0f;  // mostly blank, as speech is
        std::mt19937 rng(seed + 100);
        const std::vector<float> enc = uniform(210 * kD, rng, 1.5f);
        for (int max_symbols : {1, 3, 10}) {
            std::vector<int> ids, frames, want_ids, want_frames;
            m.decode(enc, max_symbols, ids, frames);
            naive_rnnt(m, enc, max_symbols, want_ids, want_frames);
            EXPECT_EQ(ids, want_ids) << "seed " << seed << " S " << max_symbols;
            // Has to stand before the std::unique below, which overwrites want_frames. Frames
            // never decrease, so removing neighbouring duplicates leaves the distinct ones.
            EXPECT_EQ(frames, want_frames) << "seed " << seed << " S " << max_symbols;
            // Blank stretches, single and repeated emissions all occur.
            const auto emitting = static_cast<size_t>(std::unique(want_frames.begin(), want_frames.end()) - want_frames.begin());
            // These bounds check the test data and not the decoder: of 210 frames more than 20
            // must emit and more than 20 must not.
            EXPECT_GT(emitting, 20u);
            EXPECT_LT(emitting, 190u);
            // With a cap of 1 each emitting frame has one symbol, so the counts are equal there.
            if (max_symbols > 1) {
                EXPECT_GT(want_ids.size(), emitting);
            }
        }
    }
}

TEST(GigaamRnnt, AllBlankIsScoredInGrowingBlocks) {
    Rnnt m(4);
    m.w.joint_out_b[kK - 1] = 100.0f;
    std::mt19937 rng(5);
    const std::vector<float> enc = uniform(100 * kD, rng, 1.0f);
    std::vector<int> ids, frames, blocks;
    m.decode(enc, 10, ids, frames, &blocks);
    EXPECT_TRUE(ids.empty());
    // The block doubles from 8 up to 32, and the last takes what is left: 8 + 16 + 32 + 32 + 12 =
    // 100.
    EXPECT_EQ(blocks, (std::vector<int>{8, 16, 32, 32, 12}));
}

TEST(GigaamRnnt, NonBlankFrameEmitsExactlyTheCap) {
    Rnnt m(6);
    m.w.joint_out_b[2] = 100.0f;
    std::mt19937 rng(7);
    const std::vector<float> enc = uniform(3 * kD, rng, 1.0f);
    for (int cap : {1, 10}) {
        std::vector<int> ids, frames, blocks;
        // The blocks don't depend on the cap. Each frame emits, so the search restarts with 3, 2
        // and then 1 frames left, all fewer than a full block.
        m.decode(enc, cap, ids, frames, &blocks);
        std::vector<int> want_frames;
        for (int t = 0; t < 3; ++t) want_frames.insert(want_frames.end(), static_cast<size_t>(cap), t);
        EXPECT_EQ(frames, want_frames) << cap;
        EXPECT_EQ(ids, std::vector<int>(want_frames.size(), 2)) << cap;
        // After each emitting frame the search starts again with a block of 8.
        EXPECT_EQ(blocks, (std::vector<int>{3, 2, 1})) << cap;
    }
}

TEST(GigaamRnnt, TiesGoToTheLowerClass) {
    Rnnt m(8);
    // Row 4 of the output layer becomes a copy of row 3 and the biases are set equal, so both
    // classes get the same logit at every step.
    for (int j = 0; j < kJ; ++j) m.w.joint_out_w[4 * kJ + j] = m.w.joint_out_w[3 * kJ + j];
    m.w.joint_out_b[3] = m.w.joint_out_b[4] = 100.0f;
    std::mt19937 rng(9);
    const std::vector<float> enc = uniform(2 * kD, rng, 1.0f);
    std::vector<int> ids, frames;
    m.decode(enc, 2, ids, frames);
    // Two frames at a cap of 2 give four symbols.
    EXPECT_EQ(ids, (std::vector<int>{3, 3, 3, 3}));
}

TEST(GigaamRnnt, EmptyInputAndMismatchedWeights) {
    Rnnt m(10);
    // Filled beforehand, to show that a call without frames still clears both outputs.
    std::vector<int> ids{1}, frames{1};
    EXPECT_EQ(transcribe::gigaam::decode_rnnt_greedy(m.w, m.hp, nullptr, 0, 10, ids, frames), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(frames.empty());

    m.w.joint_out_w.clear();  // what a tensor without a float conversion leaves
    // The frames themselves are valid, so only the emptied weight can cause the refusal.
    const std::vector<float> enc(4 * kD, 0.5f);
    orvel::test::LogLines log;
    EXPECT_EQ(transcribe::gigaam::decode_rnnt_greedy(m.w, m.hp, enc.data(), 4, 10, ids, frames),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("gigaam decoder (rnnt): host weights do not match the model's sizes")) << log.all();
}

struct Ctc {
    GigaamHParams hp;
    HostDecoderWeights w;

    // The identity head: frame values are the logits.
    explicit Ctc(int classes) {
        hp.d_model = classes;
        hp.ctc_classes = classes;
        w.ctc_w.assign(static_cast<size_t>(classes * classes), 0.0f);
        for (int i = 0; i < classes; ++i) w.ctc_w[static_cast<size_t>(i * classes + i)] = 1.0f;
        w.ctc_b.assign(static_cast<size_t>(classes), 0.0f);
    }

    // Each label becomes a frame with 1 at its class and 0 elsewhere. Labels must be below the
    // class count, or the write lands in another frame or past the end.
    transcribe_status decode(const std::vector<int> & labels, std::vector<int> & ids, std::vector<int> & frames) const {
        const size_t c = static_cast<size_t>(hp.ctc_classes);
        std::vector<float> enc(labels.size() * c, 0.0f);
        for (size_t t = 0; t < labels.size(); ++t) enc[t * c + static_cast<size_t>(labels[t])] = 1.0f;
        return transcribe::gigaam::decode_ctc_greedy(w, hp, enc.data(), static_cast<int>(labels.size()), ids, frames);
    }
};

TEST(GigaamCtc, CollapsesRepeatsAndDropsBlanks) {
    const Ctc m(3);  // a = 0, b = 1, blank = 2
    std::vector<int> ids, frames;
    // The second 0 repeats the first and is dropped. The blank at frame 2 separates it from the 0
    // at frame 3, which counts as new. The 1 is reported at frame 4, the first of its run.
    ASSERT_EQ(m.decode({0, 0, 2, 0, 1, 1}, ids, frames), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(frames, (std::vector<int>{0, 3, 4}));

    // Blank is the last class, so with a single class it is class 0 and no label can come out. The
    // ids of the call before must be gone as well.
    const Ctc single(1);
    ASSERT_EQ(single.decode({0, 0, 0}, ids, frames), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
}

TEST(GigaamCtc, RefusesBadInput) {
    Ctc m(3);
    std::vector<int> ids, frames;
    EXPECT_EQ(transcribe::gigaam::decode_ctc_greedy(m.w, m.hp, nullptr, 3, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // No frames is an error here, while the RNN-T decoder accepts it and returns empty lists.
    EXPECT_EQ(m.decode({}, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Leaves two biases for three classes, while the 3 x 3 matrix still has its nine values. The
    // message has to give both counts.
    m.w.ctc_b.pop_back();
    orvel::test::LogLines log;
    EXPECT_EQ(m.decode({0, 1}, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("gigaam decoder (ctc): host head shape mismatch (ctc_w=9 expected=9, ctc_b=2 expected=3)"))
        << log.all();
}

}  // namespace
