/*
 * Adds the weights of one Conformer block to a synthetic model: two feed-forward parts around
 * attention and convolution, each with a norm before it, and a closing norm. The caller runs it
 * once per layer index with the same sizes.
 */
#include "support/granite_block_tensors.h"

namespace orvel::test {

void add_granite_block(ModelTensors & t, int i, const GraniteBlockSizes & s) {
    const int64_t e = s.hidden, f = s.ff_width, hd = s.heads * s.head_dim, c = s.channels;
    const ggml_type m = s.matrix;
    const auto n = [&](const std::string & part) { return layer_name(i, part.c_str()); };
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        t.random(n(name + ".weight"), {in, out}, m);
        t.random(n(name + ".bias"), {out});
    };
    const auto norm = [&](const std::string & name, int64_t size) {
        t.near_one(n(name + ".weight"), size);
        t.random(n(name + ".bias"), {size});
    };
    // "." gives "attn.q.weight" and "_" gives "attn_q.weight"; the norm names do not depend on it.
    const std::string ff1 = "ff1" + s.sub, ff2 = "ff2" + s.sub, attn = "attn" + s.sub, conv = "conv" + s.sub;
    norm("norm_ff1", e);
    linear(ff1 + "up", e, f);
    linear(ff1 + "down", f, e);
    norm("norm_attn", e);
    t.random(n(attn + "q.weight"), {e, hd}, m);
    t.random(n(attn + "kv.weight"), {e, 2 * hd}, m);
    linear(attn + "out", hd, e);
    t.random(n(attn + "rel_pos_emb.weight"), {s.head_dim, 2 * s.max_pos_emb + 1}, m);
    norm("norm_conv", e);
    // Pointwise layers are stored as convolution kernels of width 1, whose rows of one value
    // cannot hold quantisation blocks, so s.matrix is not passed.
    t.kernel(n(conv + "pointwise1.weight"), {1, e, 2 * c}, e);
    t.random(n(conv + "pointwise1.bias"), {2 * c});
    t.random(n(conv + "depthwise.weight"), {s.kernel, 1, c});
    t.near_one(n(conv + "bn.weight"), c);
    t.random(n(conv + "bn.bias"), {c});
    t.random(n(conv + "bn.running_mean"), {c});
    // Near 1 because batch norm needs a positive variance.
    t.near_one(n(conv + "bn.running_var"), c);
    t.kernel(n(conv + "pointwise2.weight"), {1, c, e}, c);
    t.random(n(conv + "pointwise2.bias"), {e});
    norm("norm_ff2", e);
    linear(ff2 + "up", e, f);
    linear(ff2 + "down", f, e);
    norm("norm_post", e);
}

}  // namespace orvel::test
