/*
 * Hands a weights binder, for one encoder or decoder layer, each tensor slot together with its
 * accepted types, its shape and its name. Both functions fix the side and the layer index in a
 * small helper, so a call states just the slot, the widths and the part name. Shapes are in ggml
 * order, input width first.
 */
#include "blocks/moonshine/weights.h"

namespace transcribe::moonshine {
namespace {

// Binds the tensors of layer i of one side ("enc" or "dec") by their part names.
struct LayerBinder {
    weights::Binder & bind;
    const char * side;
    int i;
    void vec(ggml_tensor *& slot, int64_t n, const char * part) const {
        bind(slot, weights::f32_only, {n}, "%s.blocks.%d.%s", side, i, part);
    }
    void mat(ggml_tensor *& slot, int64_t in, int64_t out, const char * part) const {
        // For side "enc", i = 3 and part "attn.q.weight" the name is "enc.blocks.3.attn.q.weight".
        bind(slot, weights::matrix_types, {in, out}, "%s.blocks.%d.%s", side, i, part);
    }
};

}  // namespace

void bind_encoder_block(weights::Binder & bind, int i, int64_t d, int64_t width, int64_t ffn, MoonshineEncBlock & b) {
    const LayerBinder l{bind, "enc", i};
    l.vec(b.norm_attn_w, d, "norm_attn.weight");
    l.mat(b.attn_q_w, d, width, "attn.q.weight");
    l.mat(b.attn_k_w, d, width, "attn.k.weight");
    l.mat(b.attn_v_w, d, width, "attn.v.weight");
    // The output projection goes back from `width` to d, so its shape is the reverse of the three
    // above.
    l.mat(b.attn_out_w, width, d, "attn.out.weight");
    l.vec(b.norm_ffn_w, d, "norm_ffn.weight");
    l.mat(b.fc1_w, d, ffn, "ffn.fc1.weight");
    l.vec(b.fc1_b, ffn, "ffn.fc1.bias");
    l.mat(b.fc2_w, ffn, d, "ffn.fc2.weight");
    l.vec(b.fc2_b, d, "ffn.fc2.bias");
}

void bind_decoder_block(weights::Binder & bind, int i, int64_t d, int64_t ffn, MoonshineDecBlock & b) {
    const LayerBinder l{bind, "dec", i};
    l.vec(b.norm_self_w, d, "norm_self.weight");
    l.mat(b.self_q_w, d, d, "self_attn.q.weight");
    l.mat(b.self_k_w, d, d, "self_attn.k.weight");
    l.mat(b.self_v_w, d, d, "self_attn.v.weight");
    l.mat(b.self_out_w, d, d, "self_attn.out.weight");
    l.vec(b.norm_cross_w, d, "norm_cross.weight");
    l.mat(b.cross_q_w, d, d, "cross_attn.q.weight");
    l.mat(b.cross_k_w, d, d, "cross_attn.k.weight");
    l.mat(b.cross_v_w, d, d, "cross_attn.v.weight");
    l.mat(b.cross_out_w, d, d, "cross_attn.out.weight");
    l.vec(b.norm_ffn_w, d, "norm_ffn.weight");
    // fc1 yields value and gate rows together, while fc2 takes a single set: ffn = 1000 gives {d,
    // 2000} here and {1000, d} for fc2.
    l.mat(b.fc1_w, d, 2 * ffn, "ffn.fc1.weight");
    l.vec(b.fc1_b, 2 * ffn, "ffn.fc1.bias");
    l.mat(b.fc2_w, ffn, d, "ffn.fc2.weight");
    l.vec(b.fc2_b, d, "ffn.fc2.bias");
}

}  // namespace transcribe::moonshine
