// Biases a greedy decoder towards given phrases (token id sequences): a trie
// of the phrases with failure links, completed into one transition table per
// state. A decoder keeps one state per stream, adds the state's boosts to a
// step's logits before choosing, then moves on with the chosen token. A partly
// matched phrase earns `weight` for every further matching token; leaving it
// takes the unconfirmed bonus back.
//
// Read-only after build: next and apply may run on several threads at once.
#pragma once

#include "base/internal.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace transcribe {

class PhraseBoost {
public:
    struct Node {
        std::vector<std::pair<int32_t, int32_t>> children;  // (token, child), sorted by token
        int32_t fail = 0;
        float prefix_score = 0.0f;
        float end_score = 0.0f;
    };

    struct Edge {
        int32_t token;
        int32_t next;
        float boost;
    };

    std::vector<Node> nodes;  // state 0 is the root
    std::vector<std::vector<Edge>> edges;  // per state, sorted by token
    float weight = 0.0f;

    // Replaces any previous content; empty phrases are skipped.
    void build(const std::vector<std::vector<int32_t>> & phrases, float weight);
    // The state after token, or the root when the state has no edge for it.
    int32_t next(int32_t state, int32_t token) const;
    // Adds the state's boosts to a row of n logits; the blank's logit is never changed.
    void apply(int32_t state, float * logits, int32_t n, int32_t blank) const;
};

}  // namespace transcribe
