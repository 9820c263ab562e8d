/*
 * Binds the tensors of a ggml context to the slots of a Weights object, checking each against a
 * list of storage types and dimensions worked out from the hyperparameters. build_weights drives
 * one Binder through the encoder front, the encoder blocks, the decoder and the ts.* heads. The
 * Binder's flag stays false after the first failure and turns later bindings into no-ops, so
 * success is read once at the end. all_slots walks the same structure afterwards and hands out
 * slot addresses, so a tensor added to the binding may need a place there too.
 */
#include "arch/cohere_v2/weights.h"

#include "base/weights.h"

#include <cstdio>

namespace transcribe::cohere_v2 {
namespace {

constexpr const char * kName = "cohere_v2";

// The storage types a tensor may have: f32 takes F32 alone, conv also F16, and matrix also BF16
// and the quantized types listed in types().
enum class Kind { f32, conv, matrix };

// The lists are function-local statics, built on first use, so the returned reference stays valid
// across calls. A new matrix quantization has to be added here before files that use it can bind.
const std::vector<ggml_type> & types(Kind kind) {
    static const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    static const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
    static const std::vector<ggml_type> matrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return kind == Kind::f32 ? f32 : kind == Kind::conv ? conv : matrix;
}

// Binds in order and stops at the first tensor that is missing or misfit.
class Binder {
public:
    // The context is borrowed, not owned. The slots end up pointing at its tensors, so it has to
    // outlive the bound Weights as well as the Binder.
    explicit Binder(ggml_context * ctx) : ctx_(ctx) {}

    template <class... Index>
    void operator()(ggml_tensor *& slot, Kind kind, std::vector<int64_t> ne, const char * format, Index... index) {
        // Once a binding has failed, later slots keep the value they had, which is null in a
        // freshly constructed Weights.
        if (!ok_) return;
        char name[128];
        if constexpr (sizeof...(Index) == 0) {
            // A name without an index is copied as plain text, so a percent sign in it would not
            // be read as a conversion.
            std::snprintf(name, sizeof(name), "%s", format);
        } else {
            // With index 3, "enc.blocks.%d.norm_ff1.weight" becomes
            // "enc.blocks.3.norm_ff1.weight". Callers pass int to match %d, and a name has to fit
            // in 127 characters or it is cut.
            std::snprintf(name, sizeof(name), format, index...);
        }
        slot = weights::find_tensor(ctx_, name, types(kind), ne, kName);
        ok_ = slot != nullptr;
    }
    bool ok() const { return ok_; }

private:
    ggml_context * ctx_;
    bool ok_ = true;
};

// Dimensions are in ggml order, input width first: {E, Fe} maps E features to Fe. A bias whose
// flag is off is not looked up and its slot stays null, so graph code has to accept null for
// these.
void bind_encoder_block(Binder & b, const HParams & hp, int l, EncBlock & e) {
    const int64_t E = hp.enc_d_model, Fe = hp.enc_d_ff, He = hp.enc_head_dim, Kc = hp.enc_conv_kernel;
    b(e.norm_ff1, Kind::f32, {E}, "enc.blocks.%d.norm_ff1.weight", l);
    b(e.ff1_gate_w, Kind::matrix, {E, Fe}, "enc.blocks.%d.ff1.gate_proj.weight", l);
    b(e.ff1_up_w, Kind::matrix, {E, Fe}, "enc.blocks.%d.ff1.up_proj.weight", l);
    b(e.ff1_down_w, Kind::matrix, {Fe, E}, "enc.blocks.%d.ff1.down_proj.weight", l);
    b(e.norm_ff2, Kind::f32, {E}, "enc.blocks.%d.norm_ff2.weight", l);
    b(e.ff2_gate_w, Kind::matrix, {E, Fe}, "enc.blocks.%d.ff2.gate_proj.weight", l);
    b(e.ff2_up_w, Kind::matrix, {E, Fe}, "enc.blocks.%d.ff2.up_proj.weight", l);
    b(e.ff2_down_w, Kind::matrix, {Fe, E}, "enc.blocks.%d.ff2.down_proj.weight", l);
    if (hp.enc_mlp_bias) {
        b(e.ff1_gate_b, Kind::f32, {Fe}, "enc.blocks.%d.ff1.gate_proj.bias", l);
        b(e.ff1_up_b, Kind::f32, {Fe}, "enc.blocks.%d.ff1.up_proj.bias", l);
        b(e.ff1_down_b, Kind::f32, {E}, "enc.blocks.%d.ff1.down_proj.bias", l);
        b(e.ff2_gate_b, Kind::f32, {Fe}, "enc.blocks.%d.ff2.gate_proj.bias", l);
        b(e.ff2_up_b, Kind::f32, {Fe}, "enc.blocks.%d.ff2.up_proj.bias", l);
        b(e.ff2_down_b, Kind::f32, {E}, "enc.blocks.%d.ff2.down_proj.bias", l);
    }
    b(e.norm_attn, Kind::f32, {E}, "enc.blocks.%d.norm_attn.weight", l);
    b(e.attn_q_w, Kind::matrix, {E, E}, "enc.blocks.%d.attn.linear_q.weight", l);
    b(e.attn_k_w, Kind::matrix, {E, E}, "enc.blocks.%d.attn.linear_k.weight", l);
    b(e.attn_v_w, Kind::matrix, {E, E}, "enc.blocks.%d.attn.linear_v.weight", l);
    b(e.attn_out_w, Kind::matrix, {E, E}, "enc.blocks.%d.attn.linear_out.weight", l);
    if (hp.enc_attention_output_bias) b(e.attn_out_b, Kind::f32, {E}, "enc.blocks.%d.attn.linear_out.bias", l);
    // The query and key norms work within one head, hence the width He and not E.
    b(e.attn_q_norm, Kind::f32, {He}, "enc.blocks.%d.attn.q_norm.weight", l);
    b(e.attn_k_norm, Kind::f32, {He}, "enc.blocks.%d.attn.k_norm.weight", l);
    b(e.norm_conv, Kind::f32, {E}, "enc.blocks.%d.norm_conv.weight", l);
    // The first pointwise layer puts out 2 * E channels while the depthwise one takes E, so the
    // graph has to halve the width in between.
    b(e.conv_pw1_w, Kind::matrix, {E, 2 * E}, "enc.blocks.%d.conv.pointwise1.weight", l);
    // The middle dimension is 1 because a depthwise filter sees a single input channel; there are
    // E filters of Kc taps.
    b(e.conv_dw_w, Kind::conv, {Kc, 1, E}, "enc.blocks.%d.conv.depthwise.weight", l);
    b(e.conv_pw2_w, Kind::matrix, {E, E}, "enc.blocks.%d.conv.pointwise2.weight", l);
    if (hp.enc_conv_bias) {
        b(e.conv_pw1_b, Kind::f32, {2 * E}, "enc.blocks.%d.conv.pointwise1.bias", l);
        b(e.conv_dw_b, Kind::f32, {E}, "enc.blocks.%d.conv.depthwise.bias", l);
        b(e.conv_pw2_b, Kind::f32, {E}, "enc.blocks.%d.conv.pointwise2.bias", l);
    }
    // Batch norm needs its scale, its bias and both running statistics, whatever the bias flags
    // say. All four are bound here but left out of all_slots.
    b(e.bn_w, Kind::f32, {E}, "enc.blocks.%d.conv.bn.weight", l);
    b(e.bn_b, Kind::f32, {E}, "enc.blocks.%d.conv.bn.bias", l);
    b(e.bn_mean, Kind::f32, {E}, "enc.blocks.%d.conv.bn.running_mean", l);
    b(e.bn_var, Kind::f32, {E}, "enc.blocks.%d.conv.bn.running_var", l);
}

void bind_decoder_block(Binder & b, const HParams & hp, int l, DecBlock & d) {
    const int64_t D = hp.dec_d_model, Fd = hp.dec_d_ff, Hd = hp.dec_head_dim;
    // Widths over all heads, widened to 64 bits before multiplying. With 8 heads, 2 key/value
    // heads and a head size of 128, Q is 1024 and KV is 256.
    const int64_t Q = int64_t{hp.dec_n_heads} * Hd, KV = int64_t{hp.dec_n_kv_heads} * Hd;
    b(d.norm_self, Kind::f32, {D}, "dec.blocks.%d.norm_self.weight", l);
    b(d.self_q_w, Kind::matrix, {D, Q}, "dec.blocks.%d.self_attn.q.weight", l);
    b(d.self_k_w, Kind::matrix, {D, KV}, "dec.blocks.%d.self_attn.k.weight", l);
    b(d.self_v_w, Kind::matrix, {D, KV}, "dec.blocks.%d.self_attn.v.weight", l);
    b(d.self_out_w, Kind::matrix, {Q, D}, "dec.blocks.%d.self_attn.out.weight", l);
    b(d.self_q_norm, Kind::f32, {Hd}, "dec.blocks.%d.self_attn.q_norm.weight", l);
    b(d.self_k_norm, Kind::f32, {Hd}, "dec.blocks.%d.self_attn.k_norm.weight", l);
    b(d.norm_cross, Kind::f32, {D}, "dec.blocks.%d.norm_cross.weight", l);
    b(d.cross_q_w, Kind::matrix, {D, Q}, "dec.blocks.%d.cross_attn.q.weight", l);
    // Cross-attention keys and values use the full width Q; the smaller KV applies to
    // self-attention alone.
    b(d.cross_k_w, Kind::matrix, {D, Q}, "dec.blocks.%d.cross_attn.k.weight", l);
    b(d.cross_v_w, Kind::matrix, {D, Q}, "dec.blocks.%d.cross_attn.v.weight", l);
    b(d.cross_out_w, Kind::matrix, {Q, D}, "dec.blocks.%d.cross_attn.out.weight", l);
    b(d.cross_q_norm, Kind::f32, {Hd}, "dec.blocks.%d.cross_attn.q_norm.weight", l);
    b(d.cross_k_norm, Kind::f32, {Hd}, "dec.blocks.%d.cross_attn.k_norm.weight", l);
    b(d.norm_ff, Kind::f32, {D}, "dec.blocks.%d.norm_ff.weight", l);
    b(d.ffn_gate_w, Kind::matrix, {D, Fd}, "dec.blocks.%d.ffn.gate_proj.weight", l);
    b(d.ffn_up_w, Kind::matrix, {D, Fd}, "dec.blocks.%d.ffn.up_proj.weight", l);
    b(d.ffn_down_w, Kind::matrix, {Fd, D}, "dec.blocks.%d.ffn.down_proj.weight", l);
}

}  // namespace

transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    Binder b(ctx);
    const int64_t K = hp.subsampling_kernel, C = hp.subsampling_channels, E = hp.enc_d_model, M = hp.num_mel_bins;
    const int64_t D = hp.dec_d_model, B = hp.ts_boundary_hidden_size;
    int64_t Fr = M;
    // Follows the mel axis through the strided convolutions, each padded by (K - 1) / 2 on both
    // sides. With 128 bins, a kernel of 3 and a stride of 2, one stage gives (128 + 2 - 3) / 2 + 1
    // = 64, and three stages give 64, 32, 16.
    for (int s = 0; s < hp.n_subsampling_stages; ++s) Fr = (Fr + 2 * ((K - 1) / 2) - K) / hp.subsampling_stride + 1;
    b(w.pre_encode_conv0_w, Kind::conv, {K, K, 1, C}, "enc.pre_encode.conv.0.weight");
    b(w.pre_encode_conv0_b, Kind::f32, {C}, "enc.pre_encode.conv.0.bias");
    // The first stage is the plain conv.0 above, so the count has to be at least 1; the remaining
    // stages are depthwise and pointwise pairs.
    const size_t later = static_cast<size_t>(hp.n_subsampling_stages - 1);
    for (auto * list : {&w.pre_encode_dw_w, &w.pre_encode_dw_b, &w.pre_encode_pw_w, &w.pre_encode_pw_b})
        list->assign(later, nullptr);
    for (size_t i = 0; i < later; ++i) {
        // Names step by three per stage: i = 0 binds conv.2 and conv.3, i = 1 binds conv.5 and
        // conv.6.
        const int n = 2 + 3 * static_cast<int>(i);
        b(w.pre_encode_dw_w[i], Kind::conv, {K, K, 1, C}, "enc.pre_encode.conv.%d.weight", n);
        b(w.pre_encode_dw_b[i], Kind::f32, {C}, "enc.pre_encode.conv.%d.bias", n);
        b(w.pre_encode_pw_w[i], Kind::conv, {1, 1, C, C}, "enc.pre_encode.conv.%d.weight", n + 1);
        b(w.pre_encode_pw_b[i], Kind::f32, {C}, "enc.pre_encode.conv.%d.bias", n + 1);
    }
    // The projection reads channels and remaining mel bins flattened together: 256 channels with
    // 16 bins left make an input of 4096.
    b(w.pre_encode_out_w, Kind::matrix, {C * Fr, E}, "enc.pre_encode.out.weight");
    b(w.pre_encode_out_b, Kind::f32, {E}, "enc.pre_encode.out.bias");
    // The list gets its full size before any slot is bound. Fresh blocks also clear the derived
    // and packed slots that this function does not fill.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncBlock{});
    for (int l = 0; l < hp.enc_n_layers && b.ok(); ++l) bind_encoder_block(b, hp, l, w.enc_blocks[static_cast<size_t>(l)]);
    b(w.enc_final_norm, Kind::f32, {E}, "enc.final_norm.weight");
    b(w.enc_dec_proj, Kind::matrix, {E, D}, "enc_dec_proj.weight");
    b(w.dec_embed, Kind::matrix, {D, hp.vocab_size}, "dec.embed.token.weight");
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecBlock{});
    for (int l = 0; l < hp.dec_n_layers && b.ok(); ++l) bind_decoder_block(b, hp, l, w.dec_blocks[static_cast<size_t>(l)]);
    b(w.dec_final_norm, Kind::f32, {D}, "dec.final_norm.weight");
    b(w.ctc_w, Kind::f32, {E, hp.ts_ctc_n_classes}, "ts.ctc.weight");
    b(w.ctc_b, Kind::f32, {hp.ts_ctc_n_classes}, "ts.ctc.bias");
    b(w.boundary_enc_proj_w, Kind::f32, {E, B}, "ts.boundary.enc_proj.weight");
    b(w.boundary_enc_proj_b, Kind::f32, {B}, "ts.boundary.enc_proj.bias");
    b(w.boundary_subframe_emb, Kind::f32, {B, hp.subsampling_factor}, "ts.boundary.subframe_emb");
    b(w.boundary_mel_proj_w, Kind::f32, {hp.ts_boundary_mel_proj_kernel, M, B}, "ts.boundary.mel_proj.weight");
    b(w.boundary_mel_proj_b, Kind::f32, {B}, "ts.boundary.mel_proj.bias");
    // There is one block per dilation. The dilation values do not affect tensor shapes, so a wrong
    // value would not be noticed here.
    w.boundary_blocks.assign(hp.ts_boundary_dilations.size(), BoundaryBlock{});
    for (size_t j = 0; j < w.boundary_blocks.size() && b.ok(); ++j) {
        BoundaryBlock & bb = w.boundary_blocks[j];
        const int i = static_cast<int>(j);
        b(bb.norm_w, Kind::f32, {B}, "ts.boundary.blocks.%d.norm.weight", i);
        b(bb.norm_b, Kind::f32, {B}, "ts.boundary.blocks.%d.norm.bias", i);
        b(bb.conv_w, Kind::f32, {hp.ts_boundary_kernel_size, B, B}, "ts.boundary.blocks.%d.conv.weight", i);
        b(bb.conv_b, Kind::f32, {B}, "ts.boundary.blocks.%d.conv.bias", i);
        b(bb.pw_w, Kind::f32, {B, B}, "ts.boundary.blocks.%d.pw.weight", i);
        b(bb.pw_b, Kind::f32, {B}, "ts.boundary.blocks.%d.pw.bias", i);
    }
    b(w.boundary_classifier_w, Kind::f32, {B, 2}, "ts.boundary.classifier.weight");
    b(w.boundary_classifier_b, Kind::f32, {2}, "ts.boundary.classifier.bias");
    // A failure leaves w partly bound, so the caller should not use it.
    return b.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Returns the addresses of the slots, not the tensors, so a caller can replace what a slot points
// to. The addresses hold only while this object stays in place and its vectors are not reassigned.
std::vector<ggml_tensor **> Weights::all_slots() {
    std::vector<ggml_tensor **> slots;
    auto add = [&](std::initializer_list<ggml_tensor **> list) {
        for (ggml_tensor ** s : list) {
            // Optional biases that were not bound are skipped, so the length of the result varies
            // with the bias flags.
            if (*s != nullptr) slots.push_back(s);
        }
    };
    add({&pre_encode_conv0_w, &pre_encode_conv0_b});
    // One size serves for all four lists because build_weights gives them equal lengths.
    for (size_t i = 0; i < pre_encode_dw_w.size(); ++i)
        add({&pre_encode_dw_w[i], &pre_encode_dw_b[i], &pre_encode_pw_w[i], &pre_encode_pw_b[i]});
    add({&pre_encode_out_w, &pre_encode_out_b});
    for (EncBlock & e : enc_blocks) {
        add({&e.norm_ff1, &e.ff1_gate_w, &e.ff1_gate_b, &e.ff1_up_w, &e.ff1_up_b, &e.ff1_down_w, &e.ff1_down_b,
             &e.norm_attn, &e.attn_q_w, &e.attn_k_w, &e.attn_v_w, &e.attn_out_w, &e.attn_out_b, &e.attn_q_norm,
             &e.attn_k_norm, &e.norm_conv, &e.conv_pw1_w, &e.conv_pw1_b, &e.conv_dw_w, &e.conv_dw_b, &e.conv_pw2_w,
             &e.conv_pw2_b, &e.norm_ff2, &e.ff2_gate_w, &e.ff2_gate_b, &e.ff2_up_w, &e.ff2_up_b, &e.ff2_down_w,
             &e.ff2_down_b});
    }
    add({&enc_final_norm, &enc_dec_proj, &dec_embed});
    for (DecBlock & d : dec_blocks) {
        add({&d.norm_self, &d.self_q_w, &d.self_k_w, &d.self_v_w, &d.self_out_w, &d.self_q_norm, &d.self_k_norm,
             &d.norm_cross, &d.cross_q_w, &d.cross_k_w, &d.cross_v_w, &d.cross_out_w, &d.cross_q_norm,
             &d.cross_k_norm, &d.norm_ff, &d.ffn_gate_w, &d.ffn_up_w, &d.ffn_down_w});
    }
    add({&dec_final_norm, &ctc_w, &ctc_b, &boundary_enc_proj_w, &boundary_enc_proj_b, &boundary_subframe_emb,
         &boundary_mel_proj_w, &boundary_mel_proj_b});
    for (BoundaryBlock & bb : boundary_blocks) add({&bb.norm_w, &bb.norm_b, &bb.conv_w, &bb.conv_b, &bb.pw_w, &bb.pw_b});
    add({&boundary_classifier_w, &boundary_classifier_b});
    return slots;
}

}  // namespace transcribe::cohere_v2
