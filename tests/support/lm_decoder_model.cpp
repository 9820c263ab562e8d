/*
 * Builds the decoder tensors from a DecoderSection, either random or scripted. script() sets the
 * widths, chain() and cycle() fill the successor map, and write_decoder() turns that map into
 * one-hot matrices. Each tensor passes through one helper that applies the per-tensor changes,
 * counts parameters and chooses between given and random values.
 */
#include "support/lm_decoder_model.h"

#include <cstdio>

namespace orvel::test {

DecoderSection & DecoderSection::script(int32_t vocab) {
    scripted = true;
    // One-hot states need one dimension for each token, hence both widths.
    hidden = intermediate = vocab;
    return *this;
}

// A token has one successor, so a repeat overwrites the earlier link: chain(5, {7, 8, 7}, 9)
// leaves 7 -> 9, and the run is 5, 7, 9 without 8. Links from earlier calls stay unless replaced.
DecoderSection & DecoderSection::chain(int32_t from, const std::vector<int32_t> & tokens, int32_t last) {
    int32_t at = from;
    for (int32_t t : tokens) {
        successor[at] = t;
        at = t;
    }
    successor[at] = last;
    return *this;
}

// `tokens` must not be empty, as front() is taken.
DecoderSection & DecoderSection::cycle(int32_t from, const std::vector<int32_t> & tokens) {
    return chain(from, tokens, tokens.front());
}

int64_t write_decoder(GgufWriter & w, const DecoderSection & d, int32_t vocab) {
    const int64_t h = d.hidden, f = d.intermediate, q = int64_t{d.heads} * d.head_dim, kv = int64_t{d.kv_heads} * d.head_dim;
    const int64_t v = vocab;
    int64_t params = 0;
    const auto add = [&](const std::string & name, std::vector<int64_t> ne, ggml_type type, float scale,
                         const std::vector<float> * values) {
        if (d.omit.contains(name)) return;
        if (const auto s = d.shapes.find(name); s != d.shapes.end()) ne = s->second;
        if (const auto t = d.types.find(name); t != d.types.end()) type = t->second;
        int64_t n = 1;
        for (int64_t e : ne) n *= e;
        params += n;
        // Given values serve only if their count fits the final shape; an empty vector, or a shape
        // changed to another size, falls back to random values of `scale`.
        if (values != nullptr && static_cast<int64_t>(values->size()) == n) w.tensor(name, ne, *values, type);
        else w.tensor(name, ne, type, scale);
    };
    // Values for a [in, out] matrix with 1 where pick(in) == out.
    const auto one_hot = [](int64_t in, int64_t out, auto pick) {
        std::vector<float> m(static_cast<size_t>(in * out), 0.0f);
        for (int64_t i = 0; i < in; ++i) {
            const int64_t o = pick(i);
            // The input index runs fastest, as ggml stores it: with in = 4, input 2 and output 1
            // land at 1 * 4 + 2 = 6. A pick outside the range leaves that input's column zero.
            if (o >= 0 && o < out) m[static_cast<size_t>(o * in + i)] = 1.0f;
        }
        return m;
    };
    const std::vector<float> none;
    const auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
    const auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
    // Layer-norm gains near 1.
    const auto gains = [](int64_t n) {
        std::vector<float> g(static_cast<size_t>(n));
        for (size_t i = 0; i < g.size(); ++i) g[i] = 0.8f + 0.4f * static_cast<float>((i * 5) % 9) / 8.0f;
        return g;
    };
    const auto norm = [&](int64_t n) { return d.scripted ? ones(n) : gains(n); };
    const auto identity = [](int64_t i) { return i; };

    std::vector<float> embed;
    if (d.scripted) embed = one_hot(h, v, identity);  // row t holds 1 at t
    if (!d.scripted && d.never >= 0 && d.never < v) {
        embed.resize(static_cast<size_t>(h * v));
        uint32_t state = 99;
        for (float & x : embed) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits over 2^23, less one, give a value in [-1, 1); 24 bits fit a float
            // exactly.
            x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
        std::fill_n(embed.begin() + d.never * h, h, 0.0f);
    }
    add("dec.token_embd.weight", {h, v}, d.matrix_type, 1.0f, &embed);
    for (int32_t i = 0; i < d.layers; ++i) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, d.blocks.c_str(), i);
        const std::string p = prefix;
        const std::vector<float> zq = d.scripted ? zeros(h * q) : none, zkv = d.scripted ? zeros(h * kv) : none;
        const std::vector<float> n_h = norm(h), n_e = norm(d.head_dim);
        add(p + "norm_attn.weight", {h}, GGML_TYPE_F32, 0.0f, &n_h);
        add(p + "norm_ffn.weight", {h}, GGML_TYPE_F32, 0.0f, &n_h);
        add(p + "attn.q.weight", {h, q}, d.matrix_type, 0.3f, &zq);
        add(p + "attn.k.weight", {h, kv}, d.matrix_type, 0.3f, &zkv);
        add(p + "attn.v.weight", {h, kv}, d.matrix_type, 0.3f, &zkv);
        // A zero output projection keeps earlier positions out of the result, so the choice
        // depends on the current token alone.
        const std::vector<float> zo = d.scripted ? zeros(q * h) : none;
        add(p + "attn.o.weight", {q, h}, d.matrix_type, 0.3f, &zo);
        if (d.qk_norm) {
            add(p + "attn.q_norm.weight", {d.head_dim}, GGML_TYPE_F32, 0.0f, &n_e);
            add(p + "attn.k_norm.weight", {d.head_dim}, GGML_TYPE_F32, 0.0f, &n_e);
        }
        // Scripted: gate and up pass the token's one-hot on, the first block's
        // down writes it at the successor's index, later blocks add nothing.
        const std::vector<float> pass = d.scripted ? one_hot(h, f, identity) : none;
        add(p + "ffn.gate.weight", {h, f}, d.matrix_type, 0.3f, &pass);
        add(p + "ffn.up.weight", {h, f}, d.matrix_type, 0.3f, &pass);
        std::vector<float> down;
        if (d.scripted) {
            down = zeros(f * h);
            if (i == 0)
                down = one_hot(f, h, [&](int64_t t) -> int64_t {
                    if (t >= v) return -1;
                    const auto s = d.successor.find(static_cast<int32_t>(t));
                    // Token 3 with successor 7 sets the 1 at 7 * f + 3; a token without an entry
                    // goes to `otherwise`.
                    return s != d.successor.end() ? s->second : d.otherwise;
                });
        }
        add(p + "ffn.down.weight", {f, h}, d.matrix_type, 0.3f, &down);
    }
    const std::vector<float> n_out = norm(h);
    add("dec.output_norm.weight", {h}, GGML_TYPE_F32, 0.0f, &n_out);
    // Untied, the output gets the same values as the embedding when those are given, so the script
    // and the zero row of `never` carry over to it.
    if (!d.tied) add("dec.output.weight", {h, v}, d.matrix_type, 0.5f, &embed);
    return params;
}

}  // namespace orvel::test
