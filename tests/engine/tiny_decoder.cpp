/*
 * Keeps a small random decoder in two forms, ggml tensors and the double values they hold, so that
 * a graph's output can be checked against plain loops over the same numbers. The constructor
 * creates the weights, allocates them together and then uploads them; the reference pass reads
 * only the double copies. A graph object queues input bytes while the graph is being described,
 * then expands, allocates, writes and runs it. Graph objects borrow the model's scheduler, so the
 * model must outlive them, and allocating one graph discards the allocation of the one before.
 */
#include "tiny_decoder.h"

#include "graph_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace orvel::test {

namespace {

// Sizes the scheduler, the graph and the graph's tensor context alike, so the three limits stay in
// step.
constexpr size_t kGraphNodes = 4096;

// Rows of n values scaled by their root mean square, then by w.
Vec rms_norm(const Vec & x, int n, const Vec & w, double eps) {
    Vec y(x.size());
    // Each run of n values is normalised alone; passing head_dim as n therefore normalises each
    // head separately. For the row {3, 4} the mean square is 12.5 and the scale about 0.283,
    // giving about 0.85 and 1.13 before w.
    for (size_t r = 0; r < x.size() / static_cast<size_t>(n); ++r) {
        double ss = 0;
        for (int c = 0; c < n; ++c) ss += x[r * n + c] * x[r * n + c];
        // eps sits inside the root, so a row of zeros stays zero instead of dividing by zero.
        const double scale = 1.0 / std::sqrt(ss / n + eps);
        for (int c = 0; c < n; ++c) y[r * n + c] = x[r * n + c] * scale * w[static_cast<size_t>(c)];
    }
    return y;
}

// NeoX rotation of every head_dim row of token t by position t.
void rotate(Vec & x, int tokens, int heads, int head_dim, double base) {
    // Entry i is paired with entry i + half, not with its neighbour, so head_dim must be even.
    const int half = head_dim / 2;
    for (int t = 0; t < tokens; ++t)
        for (int h = 0; h < heads; ++h) {
            double * row = &x[(static_cast<size_t>(t) * heads + h) * head_dim];
            for (int i = 0; i < half; ++i) {
                // Pair 0 turns by t radians and later pairs more slowly; with head_dim 8, pair 1
                // turns by t * base^-0.25. Token 0 is left unchanged.
                const double theta = t * std::pow(base, -2.0 * i / head_dim);
                // Both values are read first because the second assignment still needs the old
                // row[i].
                const double a = row[i], b = row[i + half];
                row[i] = a * std::cos(theta) - b * std::sin(theta);
                row[i + half] = a * std::sin(theta) + b * std::cos(theta);
            }
        }
}

}  // namespace

TinyDecoder::TinyDecoder(const DecoderConfig & c, uint64_t seed) : config(c), seed_(seed) {
    backend = ggml_backend_cpu_init();
    sched = ggml_backend_sched_new(&backend, nullptr, 1, kGraphNodes, false, false);
    // Records only, no data. A layer makes at most 11 tensors and the vocabulary adds 3, so 16 per
    // layer plus 8 leaves room; a new weight counts against this.
    ctx_ = ggml_init({ggml_tensor_overhead() * (16 * static_cast<size_t>(c.layers) + 8), nullptr, true});
    const int q_out = c.heads * c.head_dim, kv_out = c.kv_heads * c.head_dim;
    for (int l = 0; l < c.layers; ++l) {
        Layer layer;
        // Norm weights are drawn around 1, here from 0.8 to 1.2, so they scale without wiping out
        // a channel.
        layer.attn_norm = make({c.d}, 0.2, 1.0, GGML_TYPE_F32);
        layer.ffn_norm = make({c.d}, 0.2, 1.0, GGML_TYPE_F32);
        // ggml puts the input width first, so the values lie as one row of d inputs per output.
        layer.q = make({c.d, q_out}, 0.3, 0.0, c.wtype);
        layer.k = make({c.d, kv_out}, 0.3, 0.0, c.wtype);
        layer.v = make({c.d, kv_out}, 0.3, 0.0, c.wtype);
        layer.o = make({q_out, c.d}, 0.3, 0.0, c.wtype);
        if (c.qk_norm) {
            layer.q_norm = make({c.head_dim}, 0.2, 1.0, GGML_TYPE_F32);
            layer.k_norm = make({c.head_dim}, 0.2, 1.0, GGML_TYPE_F32);
        }
        // One matrix yields both halves of the gated unit: the first ff outputs are the gate, the
        // next ff the values it multiplies.
        layer.gate_up = make({c.d, 2 * c.ff}, 0.3, 0.0, c.wtype);
        layer.down = make({c.ff, c.d}, 0.3, 0.0, c.wtype);
        if (c.ffn_scale) layer.scale = make({c.d}, 0.2, 1.0, GGML_TYPE_F32);
        layers.push_back(std::move(layer));
    }
    // Drawn after the layers, so the same seed gives the same layer weights with or without a
    // vocabulary.
    if (c.vocab > 0) {
        embed = make({c.d, c.vocab}, 1.0, 0.0, GGML_TYPE_F32);
        out_norm = make({c.d}, 0.2, 1.0, GGML_TYPE_F32);
        head = make({c.d, c.vocab}, 0.5, 0.0, c.wtype);
    }
    // Gives memory to the tensors the context holds now, so all weights must be made before this
    // and written after it.
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
    // Pointers into the layers are fine from here on, since the vector no longer grows.
    std::vector<const Weight *> all = {&embed, &out_norm, &head};
    for (const Layer & l : layers)
        for (const Weight * w : {&l.attn_norm, &l.ffn_norm, &l.q, &l.k, &l.v, &l.o, &l.q_norm, &l.k_norm, &l.gate_up,
                                 &l.down, &l.scale})
            all.push_back(w);
    for (const Weight * w : all) {
        // Optional parts that the configuration leaves out have no tensor.
        if (!w->t) continue;
        // The values were already rounded to the tensor's type when drawn, so converting them
        // again changes nothing. Other types are written as floats, so wtype has to be F32 or F16.
        if (w->t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(w->v.size());
            for (size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(static_cast<float>(w->v[i]));
            ggml_backend_tensor_set(w->t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else {
            const std::vector<float> f(w->v.begin(), w->v.end());
            ggml_backend_tensor_set(w->t, f.data(), 0, f.size() * sizeof(float));
        }
    }
}

TinyDecoder::~TinyDecoder() {
    // The scheduler and the buffer go before the back end they were made from.
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buffer_);
    ggml_free(ctx_);
    ggml_backend_free(backend);
}

// The generator state carries over from call to call, so reordering or adding calls changes the
// weights drawn afterwards.
Weight TinyDecoder::make(std::vector<int64_t> shape, double scale, double offset, ggml_type type) {
    Weight w;
    w.t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), shape.data());
    w.v.resize(static_cast<size_t>(ggml_nelements(w.t)));
    for (double & x : w.v) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits over 2^53 give a number in [0, 1), stretched to [-1, 1); scale 0.3 and
        // offset 0 thus give values from -0.3 up to 0.3.
        x = offset + scale * (static_cast<double>(seed_ >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        // Keeps the value as the tensor will store it, so that rounding of the weights does not
        // count as a difference between graph and reference.
        x = type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))) : static_cast<float>(x);
    }
    return w;
}

transcribe::causal_lm::BlockView TinyDecoder::view(int layer) const {
    const Layer & l = layers[static_cast<size_t>(layer)];
    // Passed by position, so the order matters; weights that were not made go in as null.
    return {l.attn_norm.t, l.ffn_norm.t, l.q.t, l.k.t, l.v.t, l.o.t, l.q_norm.t, l.k_norm.t, l.gate_up.t, l.down.t,
            l.scale.t};
}

transcribe::causal_lm::BlockParams TinyDecoder::params() const {
    // Fields not set here keep their defaults. The reference pass takes its epsilon and rotation
    // base from this same result, so both sides agree on them.
    transcribe::causal_lm::BlockParams p;
    p.n_heads = config.heads;
    p.n_kv_heads = config.kv_heads;
    p.head_dim = config.head_dim;
    p.rope_n_ctx_orig = 4096;
    return p;
}

Vec TinyDecoder::reference(const Vec & x, int tokens) const {
    const DecoderConfig & c = config;
    const transcribe::causal_lm::BlockParams p = params();
    // Each key/value head serves group query heads: with 4 heads and 2 key/value heads, query
    // heads 0 and 1 use head 0, and 2 and 3 use head 1. heads must be a multiple of kv_heads.
    const int q_out = c.heads * c.head_dim, kv_out = c.kv_heads * c.head_dim, group = c.heads / c.kv_heads;
    Vec h = x;
    for (const Layer & l : layers) {
        const Vec a = rms_norm(h, c.d, l.attn_norm.v, p.rms_eps);
        Vec q = ref_linear(a, c.d, q_out, l.q.v, nullptr), k = ref_linear(a, c.d, kv_out, l.k.v, nullptr);
        const Vec v = ref_linear(a, c.d, kv_out, l.v.v, nullptr);
        if (c.qk_norm) {
            // Normalised per head and before the rotation, queries and keys only.
            q = rms_norm(q, c.head_dim, l.q_norm.v, p.rms_eps);
            k = rms_norm(k, c.head_dim, l.k_norm.v, p.rms_eps);
        }
        rotate(q, tokens, c.heads, c.head_dim, p.rope_freq_base);
        rotate(k, tokens, c.kv_heads, c.head_dim, p.rope_freq_base);
        Vec attn(static_cast<size_t>(tokens) * q_out, 0.0);
        for (int t = 0; t < tokens; ++t)
            for (int hh = 0; hh < c.heads; ++hh) {
                const int kvh = hh / group;
                const double * qi = &q[static_cast<size_t>(t) * q_out + hh * c.head_dim];
                // Only t + 1 scores exist for token t, so later tokens are excluded by the loop
                // bound and no mask is needed.
                Vec s(static_cast<size_t>(t) + 1);
                double top = -INFINITY;
                for (int j = 0; j <= t; ++j) {
                    const double * kj = &k[static_cast<size_t>(j) * kv_out + kvh * c.head_dim];
                    double dot = 0;
                    for (int e = 0; e < c.head_dim; ++e) dot += qi[e] * kj[e];
                    s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(c.head_dim));
                    top = std::max(top, s[static_cast<size_t>(j)]);
                }
                double sum = 0;
                // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows
                // and the sum is at least 1.
                for (double & e : s) sum += (e = std::exp(e - top));
                for (int j = 0; j <= t; ++j)
                    for (int e = 0; e < c.head_dim; ++e)
                        attn[static_cast<size_t>(t) * q_out + hh * c.head_dim + e] +=
                            s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j) * kv_out + kvh * c.head_dim + e];
            }
        const Vec o = ref_linear(attn, q_out, c.d, l.o.v, nullptr);
        // Added before the second norm, so the feed-forward part sees the attention result.
        for (size_t i = 0; i < h.size(); ++i) h[i] += o[i];
        Vec f = rms_norm(h, c.d, l.ffn_norm.v, p.rms_eps);
        if (c.ffn_scale)
            for (size_t i = 0; i < f.size(); ++i) f[i] *= l.scale.v[i % static_cast<size_t>(c.d)];
        // The optional scale above touched only f, so the residual h stays unscaled.
        const Vec z = ref_linear(f, c.d, 2 * c.ff, l.gate_up.v, nullptr);
        Vec act(static_cast<size_t>(tokens) * c.ff);
        for (int t = 0; t < tokens; ++t)
            for (int i = 0; i < c.ff; ++i) {
                const double g = z[static_cast<size_t>(t) * 2 * c.ff + i];
                // SiLU of the gate, g * sigmoid(g), times the matching entry of the second half;
                // with ff 24, entry 0 is paired with entry 24.
                act[static_cast<size_t>(t) * c.ff + i] = g / (1.0 + std::exp(-g)) * z[static_cast<size_t>(t) * 2 * c.ff + c.ff + i];
            }
        const Vec down = ref_linear(act, c.ff, c.d, l.down.v, nullptr);
        for (size_t i = 0; i < h.size(); ++i) h[i] += down[i];
    }
    // The output norm and head are not applied, even when the model has a vocabulary.
    return h;
}

DecoderGraph::DecoderGraph(TinyDecoder & model)
    : model_(model),
      ctx_(ggml_init({ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr,
                      true})),
      graph_(ggml_new_graph_custom(ctx_, kGraphNodes, false)) {}

DecoderGraph::~DecoderGraph() { ggml_free(ctx_); }

// The tensor has no memory until the scheduler allocates the graph, so its bytes wait in pending_.
// They must fill the tensor exactly or be empty.
ggml_tensor * DecoderGraph::make_input(ggml_type type, std::vector<int64_t> shape, std::vector<uint8_t> bytes) {
    ggml_tensor * t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), shape.data());
    ggml_set_input(t);
    EXPECT_TRUE(bytes.empty() || bytes.size() == ggml_nbytes(t));
    if (!bytes.empty()) pending_.emplace_back(t, std::move(bytes));
    return t;
}

template <typename T>
static std::vector<uint8_t> bytes_of(const std::vector<T> & values) {
    std::vector<uint8_t> b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
}

ggml_tensor * DecoderGraph::f32(std::vector<int64_t> shape, const Vec & values) {
    return make_input(GGML_TYPE_F32, std::move(shape), bytes_of(std::vector<float>(values.begin(), values.end())));
}

ggml_tensor * DecoderGraph::i32(const std::vector<int32_t> & values) {
    return make_input(GGML_TYPE_I32, {static_cast<int64_t>(values.size())}, bytes_of(values));
}

ggml_tensor * DecoderGraph::i64(const std::vector<int64_t> & values) {
    return make_input(GGML_TYPE_I64, {static_cast<int64_t>(values.size())}, bytes_of(values));
}

ggml_tensor * DecoderGraph::mask(std::vector<int64_t> shape, const std::vector<bool> & visible) {
    std::vector<ggml_fp16_t> m(visible.size());
    // Added to the scores, 0 leaves a key as it is and -inf gives it zero weight in the softmax.
    for (size_t i = 0; i < m.size(); ++i) m[i] = ggml_fp32_to_fp16(visible[i] ? 0.0f : -INFINITY);
    return f16(std::move(shape), m);
}

ggml_tensor * DecoderGraph::f16(std::vector<int64_t> shape, const std::vector<ggml_fp16_t> & values) {
    return make_input(GGML_TYPE_F16, std::move(shape), bytes_of(values));
}

ggml_tensor * DecoderGraph::input(ggml_type type, std::vector<int64_t> shape) {
    // Nothing is queued, so the caller has to write the values after allocating.
    return make_input(type, std::move(shape), {});
}

void DecoderGraph::allocate(ggml_tensor * out) {
    // Marking the output keeps its memory from being reused by other nodes, so it can be read
    // after the run.
    ggml_set_output(out);
    ggml_build_forward_expand(graph_, out);
    // The scheduler is shared by the model's graphs and may still hold the allocation of an
    // earlier one.
    ggml_backend_sched_reset(model_.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(model_.sched, graph_));
    for (const auto & [t, bytes] : pending_) ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

std::vector<float> DecoderGraph::compute(ggml_tensor * out) {
    allocate(out);
    EXPECT_EQ(ggml_backend_sched_graph_compute(model_.sched, graph_), GGML_STATUS_SUCCESS);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(out)));
    if (out->type == GGML_TYPE_I32) {
        std::vector<int32_t> ints(values.size());
        ggml_backend_tensor_get(out, ints.data(), 0, ints.size() * sizeof(int32_t));
        // Integer results such as token ids come back as floats, exact up to 2^24.
        values.assign(ints.begin(), ints.end());
    } else {
        EXPECT_EQ(out->type, GGML_TYPE_F32);
        ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
    }
    return values;
}

std::vector<bool> causal(int tokens) {
    std::vector<bool> visible(static_cast<size_t>(tokens) * tokens);
    // Keys vary fastest: for 3 tokens the rows are 1 0 0, 1 1 0 and 1 1 1.
    for (int q = 0; q < tokens; ++q)
        for (int k = 0; k <= q; ++k) visible[static_cast<size_t>(q) * tokens + k] = true;
    return visible;
}

}  // namespace orvel::test
