/*
 * Builds an Aho-Corasick style automaton over token ids in three passes: a trie with scores,
 * failure links in breadth-first order, then a complete sorted edge table per state. Each pass
 * reads what the one before has finished. Decoding uses the result through next and apply, which
 * read the edge tables and the two node scores and change neither.
 */
#include "blocks/phrase_boost.h"

#include <algorithm>
#include <deque>
#include <map>

namespace transcribe {

namespace {

using Children = std::vector<std::pair<int32_t, int32_t>>;

Children::const_iterator lower_bound_token(const Children & children, int32_t token) {
    return std::lower_bound(children.begin(), children.end(), token,
                            [](const std::pair<int32_t, int32_t> & c, int32_t t) { return c.first < t; });
}

// The child of a node for a token, or -1.
int32_t child(const PhraseBoost::Node & node, int32_t token) {
    auto it = lower_bound_token(node.children, token);
    return it != node.children.end() && it->first == token ? it->second : -1;
}

}  // namespace

void PhraseBoost::build(const std::vector<std::vector<int32_t>> & phrases, float w) {
    nodes.assign(1, Node{});
    edges.clear();
    weight = w;
    // Runs parallel to nodes and must grow with it; it is needed just while building, as end_score
    // carries the result on.
    std::vector<bool> is_end(1, false);

    for (const auto & phrase : phrases) {
        if (phrase.empty()) {
            continue;
        }
        int32_t s = 0;
        for (int32_t token : phrase) {
            const int32_t existing = child(nodes[s], token);
            if (existing >= 0) {
                s = existing;
                continue;
            }
            const auto index = static_cast<int32_t>(nodes.size());
            Node node;
            // A first token earns nothing, so depth k scores (k - 1) * w: with w = 2 the nodes of
            // a four-token phrase hold 0, 2, 4 and 6.
            node.prefix_score = nodes[s].prefix_score + (s != 0 ? w : 0.0f);
            auto & children = nodes[s].children;
            children.insert(children.begin() + (lower_bound_token(children, token) - children.begin()), {token, index});
            // This may move all nodes, so `children` above must not be used from here on.
            nodes.push_back(std::move(node));
            is_end.push_back(false);
            s = index;
        }
        is_end[s] = true;
    }

    // Breadth-first order matters: the links followed below belong to shallower nodes and must be
    // set already.
    std::deque<int32_t> queue;
    for (const auto & [token, c] : nodes[0].children) {
        nodes[c].fail = 0;
        nodes[c].end_score = is_end[c] ? nodes[c].prefix_score : 0.0f;
        queue.push_back(c);
    }
    while (!queue.empty()) {
        const int32_t u = queue.front();
        queue.pop_front();
        for (const auto & [token, v] : nodes[u].children) {
            int32_t f = nodes[u].fail;
            while (f != 0 && child(nodes[f], token) < 0) {
                f = nodes[f].fail;
            }
            const int32_t target = child(nodes[f], token);
            nodes[v].fail = target >= 0 && target != v ? target : 0;
            // end_score is the bonus confirmed by the longest whole phrase on the path. For
            // phrases {5,7} and {5,7,9,4} with w = 2 the path holds 0, 2, 2, 6.
            nodes[v].end_score = is_end[v] ? nodes[v].prefix_score : nodes[u].end_score;
            queue.push_back(v);
        }
    }

    // Complete transitions: own children first, then those met along the
    // failure chain (nearer states win), which keep the confirmed bonus.
    edges.resize(nodes.size());
    for (size_t s = 0; s < nodes.size(); ++s) {
        const Node & node = nodes[s];
        // emplace keeps the first edge entered for a token, and the map's order gives the sorting
        // that the binary search in next needs.
        std::map<int32_t, Edge> table;
        for (const auto & [token, c] : node.children) {
            table.emplace(token, Edge{token, c, nodes[c].prefix_score - node.prefix_score});
        }
        for (int32_t f = s == 0 ? -1 : node.fail; f >= 0; f = f == 0 ? -1 : nodes[f].fail) {
            for (const auto & [token, c] : nodes[f].children) {
                // The edge gives back the unconfirmed bonus and grants the new state's. With w =
                // 2, leaving the unfinished {5,7} for {7,8} costs 2 and earns 2, so the boost is
                // 0.
                table.emplace(token, Edge{token, c, nodes[c].prefix_score - node.prefix_score + node.end_score});
            }
        }
        edges[s].reserve(table.size());
        for (const auto & [token, edge] : table) {
            edges[s].push_back(edge);
        }
    }
}

int32_t PhraseBoost::next(int32_t state, int32_t token) const {
    // The state must be 0 or a result of next since the last build, as the index is not checked.
    const auto & table = edges[state];
    auto it = std::lower_bound(table.begin(), table.end(), token,
                               [](const Edge & e, int32_t t) { return e.token < t; });
    return it != table.end() && it->token == token ? it->next : 0;
}

void PhraseBoost::apply(int32_t state, float * logits, int32_t n, int32_t blank) const {
    // Zero or negative: what a token without an edge pays for abandoning the match. After {5,7,9}
    // in the example of build it is 2 - 4 = -2.
    const float delta = nodes[state].end_score - nodes[state].prefix_score;
    if (delta != 0.0f && n > 0) {
        for (int32_t i = 0; i < n; ++i) {
            if (i != blank) {
                logits[i] += delta;
            }
        }
    }
    for (const Edge & edge : edges[state]) {
        if (edge.token != blank && edge.token >= 0 && edge.token < n) {
            // The loop above has already added delta to this logit, so it is taken out again and
            // the net change is edge.boost.
            logits[edge.token] += edge.boost - delta;
        }
    }
}

}  // namespace transcribe
