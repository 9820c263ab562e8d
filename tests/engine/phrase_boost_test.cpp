// The phrase-boost automaton against worked cases and a brute-force reference.
#include "blocks/phrase_boost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using transcribe::PhraseBoost;
using Seq = std::vector<int32_t>;

// The row starts at zero, so what comes back is only the change that apply makes for each token in
// the given state.
std::vector<float> boosted(const PhraseBoost & pb, int32_t state, int32_t n, int32_t blank) {
    std::vector<float> row(n, 0.0f);
    pb.apply(state, row.data(), n, blank);
    return row;
}

TEST(PhraseBoost, SinglePhrase) {
    const float w = 1.5f;
    PhraseBoost pb;
    pb.build({{1, 2, 3}}, w);
    const int32_t n = 6;
    const int32_t blank = 0;
    // At the root no token is boosted, not even 1, which starts the phrase: a match of one token
    // scores w * (1 - 1) = 0.
    EXPECT_EQ(boosted(pb, 0, n, blank), std::vector<float>(n, 0.0f));
    const int32_t a = pb.next(0, 1);
    EXPECT_EQ(boosted(pb, a, n, blank), (std::vector<float>{0, 0, w, 0, 0, 0}));
    const int32_t ab = pb.next(a, 2);
    // Two matched tokens hold a score of w. Token 3 earns a second w, while any other token takes
    // the first one back, even token 1, which starts a new match at score 0. The blank at index 0
    // stays untouched.
    EXPECT_EQ(boosted(pb, ab, n, blank), (std::vector<float>{0, -w, -w, w, -w, -w}));
    const int32_t abc = pb.next(ab, 3);
    // A complete phrase has its whole score confirmed, so leaving it costs nothing.
    EXPECT_EQ(pb.nodes[abc].end_score - pb.nodes[abc].prefix_score, 0.0f);
    EXPECT_EQ(pb.next(ab, 5), 0);
    // A blank outside the row excludes nothing.
    EXPECT_EQ(boosted(pb, ab, 3, 7), (std::vector<float>{-w, -w, -w}));
}

TEST(PhraseBoost, OverlappingPhrases) {
    const float w = 2.0f;
    PhraseBoost pb;
    pb.build({{1, 2}, {2, 3}, {}, {1, 2}}, w);
    const int32_t ab = pb.next(pb.next(0, 1), 2);
    const int32_t b = pb.next(0, 2);
    EXPECT_EQ(pb.nodes[ab].end_score, w);
    // When 1 2 cannot be extended, the match falls back to its longest suffix that starts a
    // phrase, here the 2 of {2, 3}.
    EXPECT_EQ(pb.nodes[ab].fail, b);
    EXPECT_EQ(pb.nodes[ab].end_score - pb.nodes[ab].prefix_score, 0.0f);
    const int32_t bc = pb.next(b, 3);
    EXPECT_EQ(pb.next(ab, 3), bc);
    const auto & edges = pb.edges[ab];
    // No phrase continues 1 2 with 3, so this edge comes from the fail state. Its boost is the new
    // score w, minus the score left w, plus the confirmed w of {1, 2}, which makes w.
    auto it = std::find_if(edges.begin(), edges.end(), [](const PhraseBoost::Edge & e) { return e.token == 3; });
    ASSERT_NE(it, edges.end());
    EXPECT_EQ(it->boost, w);
    EXPECT_EQ(pb.nodes.size(), 5u);  // the repeated and the empty phrase add nothing
}

TEST(PhraseBoost, EmptyAndBlank) {
    PhraseBoost pb;
    pb.build({}, 3.0f);
    EXPECT_EQ(pb.nodes.size(), 1u);
    std::vector<float> row = {1, 2, 3};
    pb.apply(0, row.data(), 3, 0);
    EXPECT_EQ(row, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(pb.next(0, 1), 0);

    // A phrase through the blank id: its edge is there but never boosted.
    pb.build({{2, 1, 1}}, 1.0f);
    const int32_t s = pb.next(pb.next(0, 2), 1);
    EXPECT_EQ(boosted(pb, s, 4, 1), (std::vector<float>{-1, 0, -1, -1}));
}

// The reference: a history's state is its longest suffix that starts a phrase;
// a token's change is the score it moves to minus the score left, plus the
// confirmed bonus when it does not extend the current match.
struct Reference {
    std::vector<Seq> phrases;
    float w;

    // The size check comes before std::equal, which would otherwise read past the end of a phrase
    // shorter than s.
    bool starts_phrase(const Seq & s) const {
        return std::any_of(phrases.begin(), phrases.end(), [&](const Seq & p) {
            return !p.empty() && p.size() >= s.size() && std::equal(s.begin(), s.end(), p.begin());
        });
    }
    bool is_phrase(const Seq & s) const { return std::find(phrases.begin(), phrases.end(), s) != phrases.end(); }
    Seq state(const Seq & history) const {
        // Lengths are tried from the longest down, so the first hit is the longest match; with
        // none the state is the root, an empty sequence.
        for (size_t len = history.size(); len > 0; --len) {
            Seq tail(history.end() - static_cast<std::ptrdiff_t>(len), history.end());
            if (starts_phrase(tail)) return tail;
        }
        return {};
    }
    float prefix(const Seq & s) const {
        return s.empty() ? 0.0f : w * static_cast<float>(s.size() - 1);
    }
    // The confirmed bonus is the score of the longest complete phrase that begins the match. With
    // phrases {1, 2} and {1, 2, 3, 0}, the match 1 2 3 scores 2w, of which w is confirmed and
    // survives a break.
    float end(const Seq & s) const {
        for (size_t len = s.size(); len > 0; --len) {
            if (is_phrase(Seq(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len)))) {
                return prefix(Seq(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len)));
            }
        }
        return 0.0f;
    }
    float change(const Seq & history, int32_t token) const {
        const Seq from = state(history);
        Seq longer = history;
        longer.push_back(token);
        const Seq to = state(longer);
        // Comparing whole sequences, not lengths, tells an extended match from a fallback: after 1
        // 2, token 3 may lead to {2, 3}, which is as long as the old match but does not extend it.
        Seq extended = from;
        extended.push_back(token);
        return prefix(to) - prefix(from) + (to == extended ? 0.0f : end(from));
    }
};

TEST(PhraseBoost, MatchesBruteForceOnRandomPhrases) {
    // The seed is fixed, so a failing trial and step come up again on the next run.
    std::mt19937 rng(7);
    const int32_t n = 6;
    for (int trial = 0; trial < 60; ++trial) {
        const int32_t blank = trial % 2 ? 5 : 3;  // outside the phrases, or inside them
        Reference ref;
        ref.w = 0.5f + static_cast<float>(trial % 4);
        const int n_phrases = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n_phrases; ++k) {
            Seq p(1 + rng() % 4);
            // Only ids 0 to 3 occur in phrases. So small an alphabet makes shared prefixes,
            // overlaps and duplicates frequent, while ids 4 and 5 never match.
            for (auto & t : p) t = static_cast<int32_t>(rng() % 4);
            ref.phrases.push_back(p);
        }
        PhraseBoost pb;
        pb.build(ref.phrases, ref.w);

        Seq history;
        int32_t state = 0;
        for (int step = 0; step < 40; ++step) {
            const std::vector<float> row = boosted(pb, state, n, blank);
            for (int32_t t = 0; t < n; ++t) {
                const float want = t == blank ? 0.0f : ref.change(history, t);
                ASSERT_NEAR(row[t], want, 1e-4f) << "trial " << trial << " step " << step << " token " << t;
            }
            // Tokens are drawn from the whole row, blank included, so next must follow the history
            // through ids that apply leaves alone.
            const auto token = static_cast<int32_t>(rng() % n);
            history.push_back(token);
            state = pb.next(state, token);
            // The state's depth is the length of the reference's match.
            ASSERT_NEAR(pb.nodes[state].prefix_score, ref.prefix(ref.state(history)), 1e-4f);
            ASSERT_NEAR(pb.nodes[state].end_score, ref.end(ref.state(history)), 1e-4f);
        }
    }
}

}  // namespace
