/*
 * Advances one or several audio streams through a neural network, turning raw samples into a turn
 * probability and a speech probability per frame. The step function computes features on the CPU,
 * uploads them with positions and masks, runs a ggml graph and reads the logits back. The graph
 * refers directly to the state tensors owned by the streams and writes the new state itself, so a
 * built graph is reused only for the same streams, in the same order, with the same frame count.
 * Stream state must be allocated before the first step, and a stream's position moves on only
 * after its outputs are read.
 */
#include "arch/sava/step.h"

#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace transcribe::sava {
namespace {

constexpr const char * kName = "sava";
// Smaller steps are padded up to this many columns, so one frame of one stream still runs as 4
// columns.
constexpr int kMinColumns = 4;
// With a window of 100 the ring has 164 rows. A 64-frame step at position 1000 needs keys 901 to
// 1063, which is 163 distinct rows, so new keys never overwrite one that a query of the same step
// still reads.
constexpr int32_t kCacheSlack = 64;  // the most frames one step writes

// Ids are handed out once and not reused, so a cached graph cannot be mistaken for that of a new
// stream that happens to sit at an old stream's address.
std::atomic<uint64_t> g_next_stream_id{1};

// The attention settings and weights in state order: trunk layers, VAD, turn.
struct AttnSite {
    const AttnHParams * hp;
    const AttnWeights * w;
};

// This order is a contract: allocate_state fills Stream::attn with it, and Builder::build counts
// its site index through the layers and heads the same way. Changing one side alone would pair a
// layer with another layer's cache. The entries point into the model, so they must not outlive it.
std::vector<AttnSite> attention_sites(const Model & m) {
    std::vector<AttnSite> sites;
    for (const Block & b : m.weights.layers) {
        if (!b.mamba) sites.push_back({&m.hparams.attn, &b.attn});
    }
    sites.push_back({&m.hparams.vad_attn, &m.weights.vad_attn});
    sites.push_back({&m.hparams.turn_attn, &m.weights.turn_attn});
    return sites;
}

// Builds one step's network over f columns: S streams of F columns each
// (F = f for one stream; 1 for many), e of them real per stream.
class Builder {
public:
    // Needs 1 <= e <= F and S * F <= f. With several streams F is 1, so e must be 1 too.
    Builder(ggml_context * ctx, const Model & m, Stream * const * streams, int S, int e, int f, int F, bool dump)
        : ctx_(ctx), m_(m), hp_(m.hparams), streams_(streams), S_(S), e_(e), f_(f), F_(F), dump_(dump) {}

    void build(GraphTensors & t);
    std::vector<ggml_tensor *> updates;  // state-update copies, expanded last

private:
    ggml_tensor * input(ggml_type type, const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
        ggml_tensor * x = ggml_new_tensor_3d(ctx_, type, ne0, ne1, ne2);
        ggml_set_name(x, name);
        ggml_set_input(x);
        return x;
    }
    // A [width, columns] tensor kept for the dump.
    ggml_tensor * tap(ggml_tensor * x, const std::string & name, const char * stage) {
        // The copy gives the dump a contiguous tensor of its own. The caller gets x back rather
        // than the copy, so the network itself is wired the same with or without dumping.
        if (dump_) taps_->push_back({name, stage, debug::mark_tensor_for_dump(ggml_cont(ctx_, x))});
        return x;
    }
    ggml_tensor * norm(ggml_tensor * x, ggml_tensor * w) { return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, hp_.rms_eps), w); }
    ggml_tensor * matmul(ggml_tensor * w, ggml_tensor * x) {
        ggml_tensor * y = ggml_mul_mat(ctx_, w, x);
        // Asks the backend to compute in 32-bit floats, since with half-precision weights it may
        // otherwise work in half precision.
        if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return y;
    }
    // Columns [from, from + n) of a matrix.
    ggml_tensor * cols(ggml_tensor * x, int64_t from, int64_t n) {
        return ggml_view_2d(ctx_, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]);
    }
    // Each stream's block along dimension `dim`, then copies of the first up to f.
    ggml_tensor * join(const std::vector<ggml_tensor *> & blocks, int dim) {
        ggml_tensor * out = blocks[0];
        // The result must have f columns to line up with tensors that cover the padding. With 3
        // streams of 1 column and f = 4, block 0 is appended once more as column 3; a single
        // stream already has F = f and gets no copies.
        for (size_t s = 1; s < blocks.size(); ++s) out = ggml_concat(ctx_, out, blocks[s], dim);
        while (out->ne[dim] < f_) out = ggml_concat(ctx_, out, blocks[0], dim);
        return out;
    }
    ggml_tensor * carry(ggml_tensor * x, ggml_tensor * const * states);
    ggml_tensor * mlp(ggml_tensor * h, const MlpWeights & w);
    ggml_tensor * mamba(ggml_tensor * h, const Block & b, size_t layer, const SsmState * const * states);
    ggml_tensor * attention(ggml_tensor * h, const AttnHParams & a, const AttnWeights & w, size_t site);
    ggml_tensor * rope(ggml_tensor * x);

    ggml_context * ctx_;
    const Model & m_;
    const HParams & hp_;
    Stream * const * streams_;
    const int S_, e_, f_, F_;
    const bool dump_;
    GraphTensors * t_ = nullptr;
    std::vector<Tap> * taps_ = nullptr;
};

// Shifts each stream's block right by one column, so every frame sees its predecessor, and the
// first sees what the previous step saved. With e = 2 and F = 4 the result is [state, x0, x1, x2].
ggml_tensor * Builder::carry(ggml_tensor * x, ggml_tensor * const * states) {
    std::vector<ggml_tensor *> blocks;
    for (int s = 0; s < S_; ++s) {
        ggml_tensor * own = cols(x, int64_t{s} * F_, F_);
        ggml_tensor * prev = ggml_reshape_2d(ctx_, states[s], x->ne[0], 1);
        if (F_ > 1) prev = ggml_concat(ctx_, prev, cols(own, 0, F_ - 1), 1);
        // Saves the last real column, not the last column: with e = 2 and F = 4 that is x1, while
        // x2 and x3 are padding.
        updates.push_back(ggml_cpy(ctx_, cols(own, e_ - 1, 1), ggml_reshape_2d(ctx_, states[s], x->ne[0], 1)));
        blocks.push_back(prev);
    }
    return join(blocks, 1);
}

// The residual is already added here, unlike in mamba and attention, whose callers add it
// themselves.
ggml_tensor * Builder::mlp(ggml_tensor * h, const MlpWeights & w) {
    ggml_tensor * n = norm(h, w.norm);
    ggml_tensor * gated = ggml_mul(ctx_, ggml_silu(ctx_, matmul(w.gate, n)), matmul(w.up, n));
    return ggml_add(ctx_, h, matmul(w.down, gated));
}

ggml_tensor * Builder::mamba(ggml_tensor * h, const Block & b, size_t layer, const SsmState * const * states) {
    const int64_t I = hp_.mamba_inner, C = hp_.conv_width, Hm = hp_.mamba_heads, P = hp_.mamba_head_dim;
    const int64_t N = hp_.mamba_state_size, G = hp_.mamba_groups, K = hp_.mamba_conv_kernel;
    const size_t fl = sizeof(float);
    ggml_tensor * zxd = matmul(b.ssm_in, norm(h, b.norm_mix));
    ggml_tensor * z = ggml_view_2d(ctx_, zxd, I, f_, zxd->nb[1], 0);
    ggml_tensor * xbc_all = ggml_view_2d(ctx_, zxd, C, f_, zxd->nb[1], I * fl);
    // Only the bias is added, because ggml_ssm_scan applies the softplus to the time steps itself.
    ggml_tensor * dt_all = ggml_add(ctx_, ggml_view_2d(ctx_, zxd, Hm, f_, zxd->nb[1], (I + C) * fl), b.dt_bias);
    std::vector<ggml_tensor *> ys;
    for (int s = 0; s < S_; ++s) {
        const SsmState & st = *states[s];
        ggml_tensor * xbc_t = ggml_cont(ctx_, ggml_transpose(ctx_, cols(xbc_all, int64_t{s} * F_, F_)));
        // The K - 1 saved samples in front make the convolution causal and give exactly F outputs.
        // ggml wants time as the first dimension here, hence the transpose above.
        ggml_tensor * conv_in = ggml_concat(ctx_, st.conv, xbc_t, 0);  // [K - 1 + F, C]
        ggml_tensor * xbc = ggml_ssm_conv(ctx_, ggml_reshape_3d(ctx_, conv_in, K - 1 + F_, C, 1), b.conv_w);
        xbc = ggml_silu(ctx_, ggml_add(ctx_, xbc, b.conv_b));  // [C, F, 1]
        // Row K - 1 + j holds frame j, so the K - 1 rows starting at e end with the last real
        // frame. With K = 4 and e = 2 these are rows 2, 3 and 4: the newest saved sample, then
        // frames 0 and 1.
        updates.push_back(ggml_cpy(ctx_, ggml_view_2d(ctx_, conv_in, K - 1, C, conv_in->nb[1], e_ * fl), st.conv));
        ggml_tensor * dt = ggml_cont(ctx_, cols(dt_all, int64_t{s} * F_, F_));  // [H, F]
        // The scan runs over the real frames first, so that the state after
        // the last of them is at hand, then on over the padding.
        ggml_tensor * state = st.scan;
        ggml_tensor * y = nullptr;
        // Takes at most two passes: e real frames, then F - e padded ones if there are any. With e
        // = 2 and F = 4 it scans frames 0-1 and 2-3. An e of 0 would never advance the loop.
        for (int64_t from = 0; from < F_;) {
            const int64_t n = from == 0 ? e_ : F_ - e_;
            // Cuts a [ne0, ne1, n] view out of the convolved channels. The stride between frames
            // stays that of a whole C-wide column, so each view skips the other parts.
            auto part = [&](int64_t rows_before, int64_t ne0, int64_t ne1) {
                return ggml_view_4d(ctx_, xbc, ne0, ne1, n, 1, ne0 * fl, xbc->nb[1], xbc->nb[1] * n,
                                    from * xbc->nb[1] + rows_before * fl);
            };
            // The C channels are laid out as I = P * Hm inputs, then G groups of N values for the
            // scan's B, then as many for its C.
            ggml_tensor * xs = part(0, P, Hm);
            ggml_tensor * bs = part(I, N, G);
            ggml_tensor * cs = part(I + G * N, N, G);
            ggml_tensor * dts = ggml_view_3d(ctx_, dt, Hm, n, 1, dt->nb[1], dt->nb[1] * n, from * dt->nb[1]);
            ggml_tensor * scan = ggml_ssm_scan(ctx_, state, xs, dts, b.a, bs, cs, t_->selector);
            // The scan returns one flat tensor: the outputs of all n frames first, then the final
            // state, which is why the state view below starts after P * Hm * n floats.
            ggml_tensor * ys_part = ggml_view_3d(ctx_, scan, P * Hm, n, 1, P * Hm * fl, P * Hm * n * fl, 0);
            y = y == nullptr ? ys_part : ggml_concat(ctx_, y, ys_part, 1);
            state = ggml_view_4d(ctx_, scan, N, P, Hm, 1, N * fl, N * P * fl, N * P * Hm * fl, P * Hm * n * fl);
            // Only the state after the real frames is kept. The second pass continues from it but
            // its own final state is dropped, so padding leaves no trace in the stream.
            if (from == 0) updates.push_back(ggml_cpy(ctx_, state, st.scan));
            from += n;
        }
        ggml_tensor * x = ggml_view_3d(ctx_, xbc, P, Hm, F_, P * fl, xbc->nb[1], 0);
        // One skip weight per head, reshaped to [1, Hm] so that it broadcasts over the P values of
        // that head.
        ggml_tensor * skip = ggml_mul(ctx_, x, ggml_reshape_2d(ctx_, b.d, 1, Hm));
        y = ggml_add(ctx_, ggml_reshape_2d(ctx_, y, I, F_), ggml_reshape_2d(ctx_, skip, I, F_));
        if (s == 0) tap(y, "trunk." + std::to_string(layer) + ".ssm_y", "trunk");
        ys.push_back(y);
    }
    ggml_tensor * gated = ggml_mul(ctx_, join(ys, 1), ggml_silu(ctx_, z));
    // Normalises each of the G groups of I / G values on its own, before the learned scale is
    // applied to the full width.
    gated = ggml_rms_norm(ctx_, ggml_reshape_3d(ctx_, gated, I / G, G, f_), hp_.rms_eps);
    gated = ggml_mul(ctx_, ggml_reshape_2d(ctx_, gated, I, f_), b.norm_gated);
    return matmul(b.ssm_out, gated);
}

// Rotates element i together with element i + half, not with its neighbour. The tables are [half,
// 1, f], so all heads of a column share one angle. The first dimension must be even and the data
// 32-bit floats.
ggml_tensor * Builder::rope(ggml_tensor * x) {
    const int64_t half = x->ne[0] / 2;
    ggml_tensor * a = ggml_view_3d(ctx_, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor * b = ggml_view_3d(ctx_, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], half * sizeof(float));
    ggml_tensor * first = ggml_sub(ctx_, ggml_mul(ctx_, a, t_->rope_cos), ggml_mul(ctx_, b, t_->rope_sin));
    ggml_tensor * second = ggml_add(ctx_, ggml_mul(ctx_, b, t_->rope_cos), ggml_mul(ctx_, a, t_->rope_sin));
    return ggml_concat(ctx_, first, second, 0);
}

// Writes the new keys and values into each stream's ring cache, then lets that stream's queries
// attend to its own cache only. The result does not include the residual.
ggml_tensor * Builder::attention(ggml_tensor * h, const AttnHParams & a, const AttnWeights & w, size_t site) {
    // R is the number of query rows. In a batch F is 1, so the single query is repeated to 4 rows
    // and only the first F results are kept below.
    const int64_t d = a.head_dim, Hq = a.num_heads, Hkv = a.num_kv_heads, R = std::max(F_, kMinColumns);
    const size_t fl = sizeof(float);
    ggml_tensor * qkv = matmul(w.qkv, norm(h, w.norm));
    ggml_tensor * q = ggml_view_3d(ctx_, qkv, d, Hq, f_, d * fl, qkv->nb[1], 0);
    ggml_tensor * k = ggml_view_3d(ctx_, qkv, d, Hkv, f_, d * fl, qkv->nb[1], Hq * d * fl);
    ggml_tensor * v = ggml_view_2d(ctx_, qkv, Hkv * d, f_, qkv->nb[1], (Hq + Hkv) * d * fl);
    q = rope(norm(q, w.q_norm));
    // Keys are rotated by their absolute position before they are cached, so stored rows stay
    // valid as the stream moves on.
    k = ggml_reshape_2d(ctx_, rope(norm(k, w.k_norm)), Hkv * d, f_);
    std::vector<ggml_tensor *> outs;
    for (int s = 0; s < S_; ++s) {
        const AttnState & st = streams_[s]->attn[site];
        ggml_tensor * rows = t_->rows[site * static_cast<size_t>(S_) + s];
        // ggml_set_rows writes into the cache in place and returns a view of it. The reads below
        // go through that view, which orders them after the write; reading st.k directly would
        // lose that dependency. Padding frames write rows too, but the mask hides them from real
        // queries and later frames overwrite them.
        ggml_tensor * keys = ggml_set_rows(ctx_, st.k, cols(k, int64_t{s} * F_, F_), rows);
        ggml_tensor * values = ggml_set_rows(ctx_, st.v, ggml_cont(ctx_, cols(v, int64_t{s} * F_, F_)), rows);
        const int64_t Q = st.capacity;
        ggml_tensor * kh = ggml_permute(ctx_, ggml_view_3d(ctx_, keys, d, Hkv, Q, d * fl, keys->nb[1], 0), 0, 2, 1, 3);
        ggml_tensor * vt = ggml_cont(
            ctx_, ggml_permute(ctx_, ggml_view_3d(ctx_, values, d, Hkv, Q, d * fl, values->nb[1], 0), 1, 2, 0, 3));
        ggml_tensor * qs = ggml_view_3d(ctx_, q, d, Hq, F_, q->nb[1], q->nb[2], static_cast<size_t>(s) * F_ * q->nb[2]);
        if (F_ < R) qs = ggml_repeat(ctx_, qs, ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, d, Hq, R));
        qs = ggml_cont(ctx_, ggml_permute(ctx_, qs, 0, 2, 1, 3));  // [d, R, Hq]
        // The mask holds 0 or minus infinity and is added after scaling. ggml broadcasts the key
        // heads over consecutive query heads, so Hq must be a multiple of Hkv: with 8 and 2, query
        // heads 0 to 3 use key head 0.
        ggml_tensor * probs = ggml_soft_max_ext(ctx_, ggml_mul_mat(ctx_, kh, qs), t_->masks[site * S_ + s],
                                                1.0f / std::sqrt(static_cast<float>(d)), 0.0f);
        ggml_tensor * o = ggml_cont(ctx_, ggml_permute(ctx_, ggml_mul_mat(ctx_, vt, probs), 0, 2, 1, 3));  // [d, Hq, R]
        outs.push_back(ggml_view_3d(ctx_, o, d, Hq, F_, o->nb[1], o->nb[2], 0));
    }
    ggml_tensor * o = join(outs, 2);  // [d, Hq, f]
    if (a.xsa) {
        // Each query head against the value of its own key/value head.
        ggml_tensor * own = ggml_reshape_4d(ctx_, ggml_cont(ctx_, v), d, 1, Hkv, f_);
        // Repeating along the inner dimension gives consecutive query heads the same value,
        // matching the way the multiplication above shares the key heads.
        own = ggml_reshape_3d(ctx_, ggml_repeat(ctx_, own, ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, d, Hq / Hkv, Hkv, f_)),
                              d, Hq, f_);
        // Removes from each output its component along the frame's own value. With alpha 1, output
        // (3, 4) and value (2, 0), the products are 6 and 4, the coefficient is 1.5 and the result
        // is (0, 4).
        ggml_tensor * along = ggml_sum_rows(ctx_, ggml_mul(ctx_, o, own));
        // The lower bound avoids dividing by zero: an all-zero value gives a coefficient of 0 and
        // leaves the output as it is.
        ggml_tensor * length = ggml_clamp(ctx_, ggml_sum_rows(ctx_, ggml_mul(ctx_, own, own)), 1e-12f,
                                          std::numeric_limits<float>::max());
        ggml_tensor * coef = ggml_div(ctx_, along, length);
        if (a.xsa_alpha != 1.0f) coef = ggml_scale(ctx_, coef, a.xsa_alpha);
        o = ggml_sub(ctx_, o, ggml_mul(ctx_, own, coef));
    }
    return matmul(w.out, ggml_reshape_2d(ctx_, o, Hq * d, f_));
}

void Builder::build(GraphTensors & t) {
    t_ = &t;
    taps_ = &t.taps;
    const Weights & w = m_.weights;
    const int64_t half = hp_.attn.head_dim / 2, R = std::max(F_, kMinColumns);
    t.mel = input(GGML_TYPE_F32, "sava.mel", hp_.mel_width, f_);
    t.energy = input(GGML_TYPE_F32, "sava.energy", 1, f_);
    t.selector = input(GGML_TYPE_I32, "sava.selector", 1);
    t.rope_cos = input(GGML_TYPE_F32, "sava.rope_cos", half, 1, f_);
    t.rope_sin = input(GGML_TYPE_F32, "sava.rope_sin", half, 1, f_);
    const std::vector<AttnSite> sites = attention_sites(m_);
    // Inputs are stored as site * S + stream, the index that attention and upload_positions both
    // use.
    for (size_t a = 0; a < sites.size(); ++a) {
        for (int s = 0; s < S_; ++s) {
            t.rows.push_back(input(GGML_TYPE_I64, "sava.rows", F_));
            t.masks.push_back(input(GGML_TYPE_F32, "sava.mask", streams_[s]->attn[a].capacity, R));
        }
    }

    std::vector<ggml_tensor *> prev_features, prev_speech;
    for (int s = 0; s < S_; ++s) {
        prev_features.push_back(streams_[s]->prev_features);
        prev_speech.push_back(streams_[s]->prev_speech);
    }
    // Mel values come first and the energy last. The joined width must equal hp.feature_width, the
    // size of the saved previous frame.
    ggml_tensor * x = ggml_concat(ctx_, t.mel, t.energy, 0);
    ggml_tensor * mixed = ggml_concat(ctx_, carry(x, prev_features.data()), x, 0);
    ggml_tensor * h = tap(norm(matmul(w.mixer_proj, mixed), w.mixer_norm), "mixer.out", "frontend");
    size_t mamba_index = 0, site = 0;
    for (size_t i = 0; i < w.layers.size(); ++i) {
        const Block & b = w.layers[i];
        ggml_tensor * mix = nullptr;
        if (b.mamba) {
            std::vector<const SsmState *> states;
            for (int s = 0; s < S_; ++s) states.push_back(&streams_[s]->ssm[mamba_index]);
            mix = mamba(h, b, i, states.data());
            ++mamba_index;
        } else {
            mix = attention(h, hp_.attn, b.attn, site++);
        }
        h = ggml_add(ctx_, h, mix);
        tap(mix, "trunk." + std::to_string(i) + ".mix", "trunk");
        h = tap(mlp(h, b.mlp), "trunk." + std::to_string(i) + ".out", "trunk");
    }
    ggml_tensor * trunk = tap(norm(h, w.trunk_norm), "trunk.norm", "trunk");

    ggml_tensor * v = matmul(w.vad_down, norm(trunk, w.vad_norm_in));
    v = ggml_add(ctx_, v, attention(v, hp_.vad_attn, w.vad_attn, site++));
    v = mlp(v, w.vad_mlp);
    ggml_tensor * hv = tap(norm(v, w.vad_norm_out), "head.vad.hidden", "heads");
    t.vad_logits = ggml_add(ctx_, matmul(w.vad_readout_w, hv), w.vad_readout_b);
    t.la_logits = ggml_add(ctx_, matmul(w.vad_readout_la_w, hv), w.vad_readout_la_b);

    // The turn head sees the speech probability of the frame before, not the current one. For the
    // first frame after a reset that is the zero in the cleared state.
    ggml_tensor * speech_in = tap(carry(ggml_sigmoid(ctx_, t.vad_logits), prev_speech.data()), "head.turn.speech_in", "heads");
    // Viewed as a [1, size] matrix, the weight turns each single probability into a whole
    // embedding column.
    ggml_tensor * embed_w = ggml_reshape_2d(ctx_, w.speech_embed_w, 1, hp_.vad_embed_size);
    ggml_tensor * embed = tap(ggml_add(ctx_, ggml_mul_mat(ctx_, embed_w, speech_in), w.speech_embed_b), "head.turn.embed",
                              "heads");
    ggml_tensor * turn_in = tap(ggml_concat(ctx_, norm(trunk, w.turn_norm_in), embed, 0), "head.turn.input", "heads");
    ggml_tensor * g = matmul(w.turn_down, turn_in);
    g = ggml_add(ctx_, g, attention(g, hp_.turn_attn, w.turn_attn, site++));
    g = mlp(g, w.turn_mlp);
    ggml_tensor * hg = tap(norm(g, w.turn_norm_out), "head.turn.hidden", "heads");
    t.turn_logits = ggml_add(ctx_, matmul(w.turn_readout_w, hg), w.turn_readout_b);
    // Marking them as outputs keeps the allocator from reusing their memory before they are read
    // back, which matters for the VAD logits as later nodes also consume them.
    for (ggml_tensor * out : {t.vad_logits, t.la_logits, t.turn_logits}) ggml_set_output(out);
}

// Zeroes the state in place without freeing it, so graphs built on these tensors can still be
// used.
void clear_state(Stream & s, const Model & m) {
    ggml_backend_buffer_clear(s.state_buffer.get(), 0);
    s.audio_context.assign(static_cast<size_t>(m.hparams.context_samples), 0.0f);
    s.position = 0;
}

// Creates the tensor headers first, then one backend buffer for all of them. The old headers and
// the lists that point at them are dropped together. On failure state_buffer stays null, so the
// next reset tries again.
transcribe_status allocate_state(Stream & s, const Model & m) {
    const HParams & hp = m.hparams;
    const std::vector<AttnSite> sites = attention_sites(m);
    size_t n_mamba = 0;
    for (bool mamba : hp.layer_is_mamba) n_mamba += mamba ? 1 : 0;
    s.state_ctx.reset();
    s.ssm.clear();
    s.attn.clear();
    // An upper bound, as trunk attention layers are counted both as layers and as sites. With 6
    // layers, 2 of them attention, it gives (6 + 4) * 2 + 3 = 23 headers for 18 tensors.
    const size_t headers = (hp.layer_is_mamba.size() + sites.size()) * 2 + 3;
    s.state_ctx.reset(ggml_init(ggml_init_params{headers * ggml_tensor_overhead(), nullptr, true}));
    if (!s.state_ctx) return TRANSCRIBE_ERR_BACKEND;
    ggml_context * ctx = s.state_ctx.get();
    s.prev_features = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.feature_width);
    s.prev_speech = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    for (size_t i = 0; i < n_mamba; ++i) {
        s.ssm.push_back({ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.mamba_conv_kernel - 1, hp.conv_width),
                         ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.mamba_state_size, hp.mamba_head_dim,
                                            hp.mamba_heads, 1)});
    }
    for (const AttnSite & site : sites) {
        const int64_t width = int64_t{site.hp->num_kv_heads} * site.hp->head_dim;
        const int32_t capacity = site.hp->sliding_window + kCacheSlack;
        s.attn.push_back({ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, capacity),
                          ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, capacity), capacity,
                          site.hp->sliding_window});
    }
    s.state_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary));
    if (!s.state_buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: stream state allocation failed", kName);
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

// Order counts as well as membership, because each stream's state is wired to fixed columns of the
// graph.
bool same_streams(const StepGraph & g, Stream * const * streams, int S, int e) {
    if (g.t.graph == nullptr || g.frames != e || g.stream_ids.size() != static_cast<size_t>(S)) return false;
    for (int s = 0; s < S; ++s) {
        if (g.stream_ids[static_cast<size_t>(s)] != streams[s]->id) return false;
    }
    return true;
}

transcribe_status build_graph(StepGraph & g, const Model & m, Stream * const * streams, int S, int e) {
    // One stream with 1 frame gives F = f = 4, and with 10 frames F = f = 10. Three streams with 1
    // frame each give F = 1 and f = 4, the fourth column being padding.
    const int F = S == 1 ? std::max(e, kMinColumns) : 1;
    const int f = S == 1 ? F : std::max(S, kMinColumns);
    const int L = static_cast<int>(m.hparams.layer_is_mamba.size());
    // A generous node budget that grows with layers and streams: 6 layers and 1 stream give 8 *
    // 104 + 512 = 1344.
    const int n_nodes = (L + 2) * (40 * S + 64) + 512;
    g.ctx.reset();
    // These tensors lived in the context just freed, so the pointers must go with it.
    g.t = GraphTensors{};
    g.stream_ids.clear();
    // A scheduler is sized for a maximum node count. A large enough one is kept across rebuilds; a
    // smaller one is replaced further down.
    if (g.sched && g.sched_nodes < n_nodes) {
        g.sched.reset();
    }
    const size_t bytes = 2 * static_cast<size_t>(n_nodes) * ggml_tensor_overhead() +
                         ggml_graph_overhead_custom(static_cast<size_t>(n_nodes), false);
    g.ctx.reset(ggml_init(ggml_init_params{bytes, nullptr, true}));
    if (!g.ctx) return TRANSCRIBE_ERR_BACKEND;
    const bool dump = debug::enabled();
    Builder b(g.ctx.get(), m, streams, S, e, f, F, dump);
    b.build(g.t);
    g.t.graph = ggml_new_graph_custom(g.ctx.get(), n_nodes, false);
    ggml_build_forward_expand(g.t.graph, g.t.turn_logits);
    ggml_build_forward_expand(g.t.graph, g.t.la_logits);
    for (const Tap & tap : g.t.taps) ggml_build_forward_expand(g.t.graph, tap.tensor);
    // Nodes run in the order they are expanded. The copies come last so that everything reading
    // the old state has run before it is overwritten; earlier, a step could read its own new
    // state.
    for (ggml_tensor * update : b.updates) ggml_build_forward_expand(g.t.graph, update);
    if (!g.sched) {
        std::vector<ggml_backend_t> backends = m.plan.backends;
        g.sched.reset(ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), n_nodes,
                                             false, true));
        if (!g.sched) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: scheduler allocation failed", kName);
            return TRANSCRIBE_ERR_BACKEND;
        }
        g.sched_nodes = n_nodes;
    }
    // The scheduler may still hold the allocation of the previous graph, which has to be cleared
    // before another one is allocated.
    ggml_backend_sched_reset(g.sched.get());
    if (!alloc_sched_graph(g.sched.get(), g.t.graph, kName, 0, f)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph allocation failed (%d columns)", kName, f);
        return TRANSCRIBE_ERR_BACKEND;
    }
    g.columns = f;
    g.frames_per_stream = F;
    g.frames = e;
    for (int s = 0; s < S; ++s) g.stream_ids.push_back(streams[s]->id);
    return TRANSCRIBE_OK;
}

// Rotary tables, row indices and masks for the columns of this step.
void upload_positions(StepGraph & g, const Model & m, Stream * const * streams, int S) {
    const int F = g.frames_per_stream, f = g.columns, R = std::max(F, kMinColumns);
    const std::vector<float> & freqs = m.rope_freqs;
    const size_t half = freqs.size();
    g.rope_cos.resize(half * static_cast<size_t>(f));
    g.rope_sin.resize(half * static_cast<size_t>(f));
    for (int c = 0; c < f; ++c) {
        // Padding of a single stream simply continues its positions. In a batch, with 3 streams
        // and f = 4, column 3 takes stream 0's position, and no stream reads its rotated query or
        // key.
        const int64_t pos = c < S * F ? streams[c / F]->position + c % F : streams[0]->position;
        for (size_t k = 0; k < half; ++k) {
            // The angle is formed in double precision, so large positions in long streams keep
            // their fractional part.
            const double angle = static_cast<double>(pos) * freqs[k];
            g.rope_cos[static_cast<size_t>(c) * half + k] = static_cast<float>(std::cos(angle));
            g.rope_sin[static_cast<size_t>(c) * half + k] = static_cast<float>(std::sin(angle));
        }
    }
    ggml_backend_tensor_set(g.t.rope_cos, g.rope_cos.data(), 0, ggml_nbytes(g.t.rope_cos));
    ggml_backend_tensor_set(g.t.rope_sin, g.rope_sin.data(), 0, ggml_nbytes(g.t.rope_sin));
    const size_t n_sites = streams[0]->attn.size();
    for (size_t a = 0; a < n_sites; ++a) {
        for (int s = 0; s < S; ++s) {
            const AttnState & st = streams[s]->attn[a];
            const int64_t Q = st.capacity, p = streams[s]->position;
            g.rows.resize(static_cast<size_t>(F));
            // The cache is a ring: with 164 rows and position 163, four columns go to rows 163, 0,
            // 1 and 2.
            for (int j = 0; j < F; ++j) g.rows[static_cast<size_t>(j)] = (p + j) % Q;
            g.mask.assign(static_cast<size_t>(Q * R), -std::numeric_limits<float>::infinity());
            for (int r = 0; r < R; ++r) {
                // Query rows beyond F are repeats, so they get the mask of the last column; in a
                // batch all 4 rows use position p.
                const int64_t q = p + std::min(r, F - 1);
                // Opens the window - 1 keys before q and q itself, stopping at position 0. With a
                // window of 100, q = 30 sees keys 0 to 30 and q = 250 sees 151 to 250. Later keys,
                // padding included, stay hidden, as do rows not yet written.
                for (int64_t key = q - std::min<int64_t>(q, st.window - 1); key <= q; ++key)
                    g.mask[static_cast<size_t>(r * Q + key % Q)] = 0.0f;
            }
            ggml_tensor * rows = g.t.rows[a * static_cast<size_t>(S) + s];
            ggml_tensor * mask = g.t.masks[a * static_cast<size_t>(S) + s];
            ggml_backend_tensor_set(rows, g.rows.data(), 0, ggml_nbytes(rows));
            ggml_backend_tensor_set(mask, g.mask.data(), 0, ggml_nbytes(mask));
        }
    }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

void DumpTrace::add(const std::string & name, const char * stage, int64_t width, const float * values, int64_t n) {
    // The first call for a name fixes its stage and width; later calls only append, so they must
    // pass the same width.
    Series & s = series.try_emplace(name, Series{stage, width, {}}).first->second;
    s.values.insert(s.values.end(), values, values + width * n);
}

void DumpTrace::clear() {
    series.clear();
    frames = 0;
}

Stream::Stream() : id(g_next_stream_id.fetch_add(1)) {}

// Clears the graph pointer along with the memory, so same_streams fails and the next step rebuilds
// everything.
void StepGraph::release() {
    sched.reset();
    ctx.reset();
    sched_nodes = 0;
    stream_ids.clear();
    columns = frames_per_stream = frames = 0;
    t = GraphTensors{};
}

// Allocates only on first use. Later resets reuse the same tensors and only clear them.
transcribe_status stream_reset(Stream & s, const Model & m) {
    if (!s.state_buffer) {
        if (const transcribe_status st = allocate_state(s, m); st != TRANSCRIBE_OK) return st;
    }
    clear_state(s, m);
    return TRANSCRIBE_OK;
}

// Leaves a running stream untouched, whereas stream_reset would wipe it.
transcribe_status ensure_state(Stream & s, const Model & m) {
    return !s.state_buffer ? stream_reset(s, m) : TRANSCRIBE_OK;
}

// Recursive FFT of n real samples taken every stride values: even sizes are split in half, odd
// ones are summed directly. The tables cover one turn of n_fft entries, so n must divide n_fft.
// Each even level uses 2n doubles of scratch and passes on the rest, for a total below 4n: 400
// points need 800 + 400 + 200 + 100 = 1500 before reaching the odd size 25.
void fft(const Model & m, const double * x, int n, int stride, double * re, double * im, double * scratch) {
    const int N = m.hparams.n_fft, step = N / n;
    const double * cs = m.cos_table.data();
    const double * sn = m.neg_sin_table.data();
    if (n % 2 == 1) {
        for (int i = 0; i < n; ++i) {
            double r = 0, j = 0;
            for (int k = 0; k < n; ++k) {
                const int at = step * ((i * k) % n);
                r += x[k * stride] * cs[at];
                j += x[k * stride] * sn[at];
            }
            re[i] = r;
            im[i] = j;
        }
        return;
    }
    const int h = n / 2;
    double * er = scratch;
    double * ei = scratch + h;
    double * od = scratch + 2 * h;
    double * oi = scratch + 3 * h;
    fft(m, x, h, 2 * stride, er, ei, scratch + 2 * n);
    // Both halves can share the deeper scratch, since the first half's result already sits in er
    // and ei.
    fft(m, x + stride, h, 2 * stride, od, oi, scratch + 2 * n);
    for (int i = 0; i < h; ++i) {
        const double wr = cs[i * step], wi = sn[i * step];
        const double tr = wr * od[i] - wi * oi[i], ti = wr * oi[i] + wi * od[i];
        re[i] = er[i] + tr;
        im[i] = ei[i] + ti;
        // The twiddle factor half a turn further is the negative of this one, so the upper half
        // needs only a subtraction.
        re[i + h] = er[i] - tr;
        im[i + h] = ei[i] - ti;
    }
}

// Must be called once per frame and in order, because it replaces the saved audio context. The
// analysis windows slide over that context followed by the new samples, and the mel rows of all
// hops are written one after another into a single column.
void frame_features(Stream & s, const Model & m, const float * pcm, float * mel, float * energy) {
    const HParams & hp = m.hparams;
    const size_t ctx = static_cast<size_t>(hp.context_samples), n_fft = static_cast<size_t>(hp.n_fft);
    const size_t bins = static_cast<size_t>(hp.n_bins), M = static_cast<size_t>(hp.num_mels);
    s.work.resize(ctx + static_cast<size_t>(hp.frame_samples));
    std::copy(s.audio_context.begin(), s.audio_context.end(), s.work.begin());
    std::copy_n(pcm, hp.frame_samples, s.work.begin() + static_cast<long>(ctx));
    s.frame.resize(n_fft);
    s.re.resize(n_fft);
    s.im.resize(n_fft);
    s.fft_scratch.resize(4 * n_fft);
    s.power.resize(bins);
    for (int t = 0; t < hp.frames_per_step; ++t) {
        for (size_t n = 0; n < n_fft; ++n) s.frame[n] = m.window[n] * s.work[static_cast<size_t>(t) * hp.hop_length + n];
        fft(m, s.frame.data(), hp.n_fft, 1, s.re.data(), s.im.data(), s.fft_scratch.data());
        for (size_t k = 0; k < bins; ++k) s.power[k] = s.re[k] * s.re[k] + s.im[k] * s.im[k];
        for (size_t b = 0; b < M; ++b) {
            double value = 0;
            for (size_t k = 0; k < bins; ++k) value += m.mel_filterbank[b * bins + k] * s.power[k];
            // Maps power to a compact range: 1e-4 becomes 0, 1 becomes 1 and 100 becomes 1.5. The
            // floor keeps the logarithm finite for silence.
            mel[static_cast<size_t>(t) * M + b] =
                static_cast<float>((std::log10(std::max(value, double{hp.mel_floor})) + 4.0) * 0.25);
        }
    }
    // The energy is the logarithm of the RMS over the new samples only, without the context. The
    // floor applies to the RMS, so silence gives the logarithm of the floor.
    double sum = 0;
    for (int i = 0; i < hp.frame_samples; ++i) sum += double{pcm[i]} * pcm[i];
    *energy = static_cast<float>(std::log(std::max(double{hp.log_energy_floor}, std::sqrt(sum / hp.frame_samples))));
    std::copy(s.work.end() - static_cast<long>(ctx), s.work.end(), s.audio_context.begin());
}

// Each pcm[s] must hold e frames of samples. Results are written stream by stream, S * e values in
// all, and either output pointer may be null. With more than one stream, e must be 1.
transcribe_status step(StepGraph & g, const Model & m, Stream * const * streams, SessionCore * const * sessions, int S,
                       int e, int n_threads, const float * const * pcm, float * turn_out, float * speech_out) {
    const int64_t start = ggml_time_us();
    const HParams & hp = m.hparams;
    if (!same_streams(g, streams, S, e)) {
        if (const transcribe_status st = build_graph(g, m, streams, S, e); st != TRANSCRIBE_OK) {
            // Drops a half-built graph, so that it is never taken for a usable one.
            g.release();
            return st;
        }
    }
    // Set on each step, since a reused graph may be run with another thread count.
    configure_sched_n_threads(g.sched.get(), n_threads);
    const int F = g.frames_per_stream, f = g.columns;
    const size_t mel_width = static_cast<size_t>(hp.mel_width);
    // Padding columns keep zero features. The network looks only backwards in time, so they cannot
    // affect the real columns before them.
    g.mel.assign(mel_width * static_cast<size_t>(f), 0.0f);
    g.energy.assign(static_cast<size_t>(f), 0.0f);
    for (int s = 0; s < S; ++s) {
        for (int j = 0; j < e; ++j) {
            const size_t c = static_cast<size_t>(s) * F + j;
            frame_features(*streams[s], m, pcm[s] + static_cast<size_t>(j) * hp.frame_samples,
                           g.mel.data() + c * mel_width, g.energy.data() + c);
        }
    }
    ggml_backend_tensor_set(g.t.mel, g.mel.data(), 0, ggml_nbytes(g.t.mel));
    ggml_backend_tensor_set(g.t.energy, g.energy.data(), 0, ggml_nbytes(g.t.energy));
    // Each scan state holds a single sequence, so the scan always picks sequence 0.
    const int32_t selector = 0;
    ggml_backend_tensor_set(g.t.selector, &selector, 0, sizeof selector);
    upload_positions(g, m, streams, S);
    if (const ggml_status st = ggml_backend_sched_graph_compute(g.sched.get(), g.t.graph); st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: graph compute failed (%d)", kName, static_cast<int>(st));
        return TRANSCRIBE_ERR_BACKEND;
    }
    g.vad.resize(static_cast<size_t>(f));
    g.la.resize(static_cast<size_t>(f));
    g.turn.resize(static_cast<size_t>(f) * hp.n_horizons);
    ggml_backend_tensor_get(g.t.vad_logits, g.vad.data(), 0, ggml_nbytes(g.t.vad_logits));
    ggml_backend_tensor_get(g.t.la_logits, g.la.data(), 0, ggml_nbytes(g.t.la_logits));
    ggml_backend_tensor_get(g.t.turn_logits, g.turn.data(), 0, ggml_nbytes(g.t.turn_logits));
    for (int s = 0; s < S; ++s) {
        Stream & st = *streams[s];
        for (int j = 0; j < e; ++j) {
            const size_t c = static_cast<size_t>(s) * F + j, out = static_cast<size_t>(s) * e + j;
            // The first lookahead_frames frames of a stream get a fixed logit in place of the
            // network's. With a lookahead of 3, position 2 and e = 2, frame 2 is replaced and
            // frame 3 is kept.
            if (st.position + j < hp.lookahead_frames) g.la[c] = hp.no_speech_logit;
            if (speech_out != nullptr) speech_out[out] = sigmoid(g.la[c]);
            // The network gives n_horizons turn logits per column, of which only the first is
            // returned.
            if (turn_out != nullptr) turn_out[out] = sigmoid(g.turn[c * hp.n_horizons]);
        }
        st.position += e;
        // Every session in a batch is charged the elapsed time of the whole step, not a share of
        // it.
        sessions[s]->encode_us += ggml_time_us() - start;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::sava
