// A plain double-precision pre-norm transformer decoder over encoder rows,
// for the families that share the Cohere decoder graphs: the log-probabilities
// of every position of a token list, read from the model's own weights.
#pragma once

#include "arch/cohere/cohere.h"
#include "graph_kit.h"
#include "reference_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvel::test {

struct DecoderShape {
    int h, heads, t_enc;
};

// Attention of nq query rows over nk rows; query i sees keys j <= i + offset.
inline Vec ref_attend(const Vec & q, const Vec & k, const Vec & v, int nq, int nk, int offset, const DecoderShape & s) {
    const int hd = s.h / s.heads;
    Vec out(static_cast<size_t>(nq) * s.h, 0.0);
    for (int i = 0; i < nq; ++i)
        for (int h = 0; h < s.heads; ++h) {
            Vec scores;
            for (int j = 0; j < nk && j <= i + offset; ++j) {
                double dot = 0;
                for (int c = 0; c < hd; ++c) dot += q[i * s.h + h * hd + c] * k[j * s.h + h * hd + c];
                scores.push_back(dot / std::sqrt(static_cast<double>(hd)));
            }
            const Vec p = ref_softmax(scores);
            for (size_t j = 0; j < p.size(); ++j)
                for (int c = 0; c < hd; ++c) out[i * s.h + h * hd + c] += p[j] * v[j * s.h + h * hd + c];
        }
    return out;
}

// Log-probabilities [n][V] of the tokens at positions 0.. over the encoder rows [t_enc][h];
// the head is the separate one when the model has it, else the token table.
inline Vec ref_attention_decoder(const transcribe::cohere::CohereWeights & w, const DecoderShape & s, const Vec & enc,
                                 const std::vector<int32_t> & tokens) {
    const int n = static_cast<int>(tokens.size()), H = s.h;
    const ggml_tensor * head = w.head_w != nullptr ? w.head_w : w.token_embd;
    const int V = static_cast<int>(head->ne[1]);
    const Vec table = tensor_values(w.token_embd), pos = tensor_values(w.pos_enc);
    const auto ln = [&](const Vec & x, const ggml_tensor * weight, const ggml_tensor * bias) {
        const Vec wv = tensor_values(weight), bv = tensor_values(bias);
        return ref_norm(x, H, &wv, &bv);
    };
    Vec x(static_cast<size_t>(n) * H);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < H; ++c) x[i * H + c] = table[tokens[i] * H + c] + pos[i * H + c];
    x = ln(x, w.embed_norm_w, w.embed_norm_b);
    for (const transcribe::cohere::CohereDecBlock & b : w.dec_blocks) {
        Vec h = ln(x, b.norm_self_w, b.norm_self_b);
        Vec a = ref_attend(ref_linear(h, H, H, b.self.q_w, b.self.q_b), ref_linear(h, H, H, b.self.k_w, b.self.k_b),
                           ref_linear(h, H, H, b.self.v_w, b.self.v_b), n, n, 0, s);
        x = ref_add(x, ref_linear(a, H, H, b.self.out_w, b.self.out_b));
        h = ln(x, b.norm_cross_w, b.norm_cross_b);
        a = ref_attend(ref_linear(h, H, H, b.cross.q_w, b.cross.q_b), ref_linear(enc, H, H, b.cross.k_w, b.cross.k_b),
                       ref_linear(enc, H, H, b.cross.v_w, b.cross.v_b), n, s.t_enc, s.t_enc, s);
        x = ref_add(x, ref_linear(a, H, H, b.cross.out_w, b.cross.out_b));
        h = ln(x, b.norm_ff_w, b.norm_ff_b);
        const int inner = static_cast<int>(b.ff_in_w->ne[1]);
        Vec f = ref_linear(h, H, inner, b.ff_in_w, b.ff_in_b);
        for (double & v : f) v = std::max(v, 0.0);
        x = ref_add(x, ref_linear(f, inner, H, b.ff_out_w, b.ff_out_b));
    }
    Vec logits = ref_linear(ln(x, w.final_norm_w, w.final_norm_b), H, V, head, w.head_b);
    for (int i = 0; i < n; ++i) {
        const Vec row(logits.begin() + i * V, logits.begin() + (i + 1) * V);
        const Vec p = ref_softmax(row);
        for (int v = 0; v < V; ++v) logits[i * V + v] = std::log(p[static_cast<size_t>(v)]);
    }
    return logits;
}

}  // namespace orvel::test
