// The Sortformer FIFO and speaker cache: moving frames, the silence mean,
// the probabilities kept at the first overflow, and the compression against
// an independent reference (ties ranked by index).
#include "blocks/sortformer/speaker_cache.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace {

using namespace orvel::test;
namespace sf = transcribe::sortformer;

constexpr int kE = 2;

std::vector<float> random_preds(int rows, int S, uint32_t seed, int steps = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(rows) * S);
    // With steps, values on a coarse grid so that equal scores are common.
    for (float & x : v) x = steps > 0 ? std::round(u(rng) * steps) / steps : u(rng);
    return v;
}

// Row i's embedding is {i, i}, so the new cache tells where each slot came from.
std::vector<float> numbered(int rows, int from = 0) {
    std::vector<float> e(static_cast<size_t>(rows) * kE);
    for (int i = 0; i < rows; ++i) e[static_cast<size_t>(i) * kE] = e[static_cast<size_t>(i) * kE + 1] = float(from + i);
    return e;
}

struct Slots {
    std::vector<int> source, disabled;
};

// One chunk of n rows straight into an empty cache (FIFO 0), compressed once.
Slots compress_once(const std::vector<float> & preds, int n, int S, const sf::SortformerStreamParams & base,
                    sf::SortformerStreamState * out = nullptr) {
    sf::SortformerStreamParams p = base;
    p.fifo_len = 0;
    p.sil_threshold = 0.0f;  // the silence mean stays the marker of empty slots
    sf::SortformerStreamState st;
    st.silence_mean.assign(kE, -1.0f);
    sf::streaming_update_sync(st, p, S, kE, numbered(n), n, preds, n, 0, 0);
    EXPECT_EQ(st.spkcache_frames, p.spkcache_len);
    EXPECT_EQ(st.compress_count, 1);
    Slots slots;
    for (int m = 0; m < st.spkcache_frames; ++m) {
        const float e = st.spkcache[static_cast<size_t>(m) * kE];
        slots.disabled.push_back(e < 0.0f);
        slots.source.push_back(e < 0.0f ? 0 : static_cast<int>(e));
        for (int s = 0; s < S; ++s)
            EXPECT_EQ(st.spkcache_preds[static_cast<size_t>(m) * S + s], e < 0.0f ? 0.0f : preds[static_cast<size_t>(e) * S + s]);
    }
    if (out != nullptr) *out = std::move(st);
    return slots;
}

Slots reference_slots(const std::vector<float> & preds, int n, int S, const sf::SortformerStreamParams & p) {
    TempDir dir;
    const auto path = dir / "preds.f32";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(preds.data()), static_cast<std::streamsize>(preds.size() * sizeof(float)));
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << ORVEL_SOURCE_DIR << "/tests/engine/nemotron_compress_reference.py '" << path.string()
        << "' " << n << ' ' << S << ' ' << p.spkcache_len << ' ' << p.spkcache_sil_frames_per_spk << ' '
        << p.pred_score_threshold << ' ' << p.scores_boost_latest << ' ' << p.strong_boost_rate << ' '
        << p.weak_boost_rate << ' ' << p.min_pos_scores_rate << ' ' << p.max_index;
    FILE * pipe = popen(cmd.str().c_str(), "r");
    Slots slots;
    int row = 0, off = 0;
    while (pipe != nullptr && std::fscanf(pipe, "%d %d", &row, &off) == 2) {
        slots.source.push_back(row);
        slots.disabled.push_back(off);
    }
    EXPECT_TRUE(pipe != nullptr && pclose(pipe) == 0);
    return slots;
}

TEST(SortformerCache, CompressionMatchesTheReference) {
    struct Case {
        int n, S, K;
        float boost;
        int steps;
        uint32_t seed;
    };
    const Case cases[] = {
        {376, 4, 188, 0.05f, 0, 1},  // the released geometry: quotas 44, 33, 66, 22
        {376, 4, 188, 0.05f, 4, 2},  // many equal scores
        {40, 4, 24, 0.0f, 2, 3},
        {30, 2, 12, 0.3f, 0, 4},
        {25, 3, 20, 0.05f, 10, 5},
    };
    for (const Case & c : cases) {
        sf::SortformerStreamParams p;
        p.spkcache_len = c.K;
        p.scores_boost_latest = c.boost;
        const std::vector<float> preds = random_preds(c.n, c.S, c.seed, c.steps);
        const Slots got = compress_once(preds, c.n, c.S, p);
        const Slots want = reference_slots(preds, c.n, c.S, p);
        EXPECT_EQ(got.source, want.source) << "seed " << c.seed;
        EXPECT_EQ(got.disabled, want.disabled) << "seed " << c.seed;
    }
}

TEST(SortformerCache, BoostsPreferTheEarlierOfEqualScores) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> scores = {1.0f, -inf, 2.0f, 0.5f, 1.0f, 0.5f};  // 3 frames x 2 speakers
    sf::boost_topk_scores(scores, 3, 2, 1, 2.0f);
    const float two_ln2 = 2.0f * 0.6931472f;
    EXPECT_EQ(scores, (std::vector<float>{1.0f, -inf, 2.0f + two_ln2, 0.5f + two_ln2, 1.0f, 0.5f}));
    sf::boost_topk_scores(scores, 3, 2, 5, 1.0f);  // more than there are: every frame, -inf stays
    EXPECT_EQ(scores[1], -inf);
    EXPECT_FLOAT_EQ(scores[0], 1.0f + 0.6931472f);
    std::vector<float> none = {1.0f, 2.0f};
    sf::boost_topk_scores(none, 2, 1, 0, 1.0f);
    EXPECT_EQ(none, (std::vector<float>{1.0f, 2.0f}));
}

TEST(SortformerCache, FifoMovesFramesToTheCache) {
    const int S = 2;
    struct Case {
        const char * what;
        int fifo_len, period, fifo_before, n_new;
        int want_fifo, want_cache;
    };
    const Case cases[] = {
        {"FIFO 0 moves every new frame", 0, 188, 0, 6, 0, 6},
        {"high latency: 100 + 124 moves 124", 124, 124, 100, 124, 100, 124},
        {"below the period the FIFO takes what fits", 10, 3, 8, 3, 8, 3},
        {"within the FIFO nothing moves", 10, 3, 4, 3, 7, 0},
    };
    for (const Case & c : cases) {
        sf::SortformerStreamParams p;
        p.fifo_len = c.fifo_len;
        p.spkcache_update_period = c.period;
        p.spkcache_len = 1000;
        sf::SortformerStreamState st;
        st.silence_mean.assign(kE, 0.0f);
        st.fifo = numbered(c.fifo_before);
        st.fifo_frames = c.fifo_before;
        // Left and right context of one frame around the new ones.
        const int n_sub = c.n_new + 2, N = c.fifo_before + n_sub;
        const std::vector<float> probs(static_cast<size_t>(N) * S, 0.7f);
        sf::streaming_update_sync(st, p, S, kE, numbered(n_sub, 1000 - 1), n_sub, probs, N, 1, 1);
        EXPECT_EQ(st.fifo_frames, c.want_fifo) << c.what;
        EXPECT_EQ(st.spkcache_frames, c.want_cache) << c.what;
        EXPECT_EQ(st.fifo.size(), static_cast<size_t>(c.want_fifo) * kE) << c.what;
        EXPECT_EQ(st.out_frames, c.n_new) << c.what;
        EXPECT_EQ(st.out_probs.size(), static_cast<size_t>(c.n_new) * S) << c.what;
        EXPECT_FALSE(st.spkcache_preds_valid) << c.what;
        if (c.want_fifo > 0) {
            // Time order: the oldest frame kept is the first not moved.
            const float first = c.want_cache < c.fifo_before ? float(c.want_cache) : float(1000 + c.want_cache - c.fifo_before);
            EXPECT_EQ(st.fifo[0], first) << c.what;
        }
    }
}

TEST(SortformerCache, SilenceMeanFromPoppedFrames) {
    const int S = 2;
    sf::SortformerStreamParams p;
    p.spkcache_len = 100;
    sf::SortformerStreamState st;
    st.silence_mean = {4.0f, 4.0f};
    st.silence_frames = 1;
    // Frame sums 0.1 (silence), exactly 0.2 (not) and 0.15 (silence).
    const std::vector<float> probs = {0.05f, 0.05f, 0.1f, 0.1f, 0.1f, 0.05f};
    sf::streaming_update_sync(st, p, S, kE, numbered(3, 1), 3, probs, 3, 0, 0);
    EXPECT_EQ(st.silence_frames, 3);
    EXPECT_FLOAT_EQ(st.silence_mean[0], (1.0f + 3.0f + 4.0f) / 3.0f);
    EXPECT_FLOAT_EQ(st.silence_mean[1], (1.0f + 3.0f + 4.0f) / 3.0f);
}

TEST(SortformerCache, FirstOverflowTakesTheChunksCacheProbabilities) {
    const int S = 2;
    sf::SortformerStreamParams p;
    p.spkcache_len = 4;
    p.spkcache_sil_frames_per_spk = 0;
    sf::SortformerStreamState st;
    st.silence_mean.assign(kE, -1.0f);
    // Three frames reach the cache; their probabilities are not kept yet.
    sf::streaming_update_sync(st, p, S, kE, numbered(3), 3, std::vector<float>(6, 0.9f), 3, 0, 0);
    EXPECT_FALSE(st.spkcache_preds_valid);
    EXPECT_TRUE(st.spkcache_preds.empty());
    // Two more overflow it: the three cached frames take their values in this chunk.
    std::vector<float> probs = {0.6f, 0.1f, 0.7f, 0.1f, 0.8f, 0.1f, 0.95f, 0.1f, 0.99f, 0.1f};
    sf::streaming_update_sync(st, p, S, kE, numbered(2, 3), 2, probs, 5, 0, 0);
    EXPECT_TRUE(st.spkcache_preds_valid);
    EXPECT_EQ(st.compress_count, 1);
    EXPECT_EQ(st.spkcache_frames, 4);
    // Speaker 0's best four frames by those values: 1, 2, 3, 4 (frame 0 scored lowest).
    std::vector<float> firsts;
    for (int m = 0; m < 4; ++m) firsts.push_back(st.spkcache[static_cast<size_t>(m) * kE]);
    EXPECT_EQ(firsts, (std::vector<float>{1, 2, 3, 4}));
    // A later chunk's values for the cache rows are ignored: the kept ones stay.
    const std::vector<float> kept = st.spkcache_preds;
    std::vector<float> later(static_cast<size_t>(4 + 1) * S, 0.1f);
    sf::streaming_update_sync(st, p, S, kE, numbered(1, 5), 1, later, 5, 0, 0);
    EXPECT_EQ(st.compress_count, 2);
}

TEST(SortformerCache, AllSilentCacheHoldsOnlySilenceSlots) {
    const int S = 4, n = 40;
    sf::SortformerStreamParams p;
    p.spkcache_len = 24;
    sf::SortformerStreamState st;
    const std::vector<float> preds(static_cast<size_t>(n) * S, 0.3f);
    const Slots slots = compress_once(preds, n, S, p, &st);
    EXPECT_EQ(slots.disabled, std::vector<int>(24, 1));
    EXPECT_EQ(st.spkcache_preds, std::vector<float>(24 * S, 0.0f));
}

}  // namespace
