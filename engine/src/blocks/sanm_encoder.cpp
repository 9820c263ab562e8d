/*
 * Binding fills an EncoderWeights with tensor pointers looked up by name and shape; encoder_stack
 * then chains the blocks over those pointers and records selected outputs in an EncoderTaps, which
 * dump_encoder_taps reads after the graph has run. The number of residual blocks in the graph
 * comes from the vectors that binding sized, not from the geometry. A failed lookup ends binding
 * with TRANSCRIBE_ERR_GGUF, and a block that returns null ends graph building with null.
 */
#include "blocks/sanm_encoder.h"

#include "base/dump.h"
#include "base/weights.h"

#include <cstdio>
#include <string>

namespace transcribe::sanm {
namespace {

// ggml_set_name copies the text into the tensor, so a name built in a caller's local buffer may go
// out of scope afterwards.
ggml_tensor * marked(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

transcribe_status bind_blocks(ggml_context * ctx, const char * family, const char * pattern, int count,
                              const EncoderGeometry & geo, std::vector<SanmBlockView> & out) {
    // Sized before any lookup, so after a failure the vector still has count entries, with null
    // pointers in the blocks not reached. A count of 0 is valid and leaves it empty.
    out.assign(static_cast<size_t>(count), SanmBlockView{});
    for (int i = 0; i < count; ++i) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, pattern, i);
        if (const transcribe_status s = bind_block(ctx, family, prefix, geo.d_model, geo.d_model, geo.d_ff,
                                                   geo.kernel_size, out[static_cast<size_t>(i)]);
            s != TRANSCRIBE_OK)
            return s;
    }
    return TRANSCRIBE_OK;
}

bool bind_norm(ggml_context * ctx, const char * family, const char * name, int64_t d, ggml_tensor *& w,
               ggml_tensor *& b) {
    const std::string n = name;
    // Both pointers are required here, although sv_layer_norm itself accepts a null bias. A
    // missing weight returns before b is touched.
    w = weights::find_tensor(ctx, (n + ".weight").c_str(), weights::f32_only, {d}, family);
    if (w == nullptr) return false;
    b = weights::find_tensor(ctx, (n + ".bias").c_str(), weights::f32_only, {d}, family);
    return b != nullptr;
}

// Residual blocks with their taps: block 0, the middle block and, when it is
// another one, the last.
ggml_tensor * residual_stack(const Graph & g, ggml_tensor * x, const std::vector<SanmBlockView> & blocks,
                             const SanmBlockParams & params, const char * pattern, ggml_tensor *& first_tap,
                             ggml_tensor *& middle_tap, ggml_tensor *& last_tap) {
    // Four blocks tap 0, 2 and 3; two blocks tap 0 and 1, the middle being also the last; a single
    // block taps only 0, because the first test wins. With no blocks, x is returned unchanged and
    // no tap is written.
    const int n = static_cast<int>(blocks.size()), middle = n / 2;
    for (int i = 0; i < n; ++i) {
        x = sanm_block_residual(g, x, blocks[static_cast<size_t>(i)], params);
        if (x == nullptr) return nullptr;
        ggml_tensor ** tap = i == 0                      ? &first_tap
                             : i == middle               ? &middle_tap
                             : i == n - 1 && i != middle ? &last_tap
                                                         : nullptr;
        if (tap == nullptr) continue;
        char name[64];
        // The name carries the real block index, which is how the dumps can tell which block the
        // middle or last tap came from.
        std::snprintf(name, sizeof name, pattern, i);
        *tap = marked(x, name);
    }
    return x;
}

}  // namespace

transcribe_status bind_block(ggml_context * ctx, const char * family, const char * prefix, int64_t d_in,
                             int64_t d_model, int64_t d_ff, int64_t kernel_size, SanmBlockView & b) {
    const std::string p = prefix;
    const auto bind = [&](ggml_tensor *& ref, const char * suffix, const std::vector<ggml_type> & types,
                          std::vector<int64_t> ne) {
        // The result is stored even when null, so the refused field reads as null.
        ref = weights::find_tensor(ctx, (p + suffix).c_str(), types, ne, family);
        return ref != nullptr;
    };
    // The && chain stops at the first refusal and leaves later fields of b as they were. Only the
    // first norm and the columns of the qkv weight use d_in; everything after the projection has
    // width d_model. The 1 in the FSMN shape is its single input channel per filter, which
    // fsmn_branch checks again.
    const bool ok = bind(b.norm1_w, ".norm_attn.weight", weights::f32_only, {d_in}) &&
                    bind(b.norm1_b, ".norm_attn.bias", weights::f32_only, {d_in}) &&
                    bind(b.qkv_w, ".attn.qkv.weight", weights::matrix_types, {d_in, 3 * d_model}) &&
                    bind(b.qkv_b, ".attn.qkv.bias", weights::f32_only, {3 * d_model}) &&
                    bind(b.out_w, ".attn.out.weight", weights::matrix_types, {d_model, d_model}) &&
                    bind(b.out_b, ".attn.out.bias", weights::f32_only, {d_model}) &&
                    bind(b.fsmn_w, ".attn.fsmn.weight", weights::f32_or_f16, {kernel_size, 1, d_model}) &&
                    bind(b.norm2_w, ".norm_ffn.weight", weights::f32_only, {d_model}) &&
                    bind(b.norm2_b, ".norm_ffn.bias", weights::f32_only, {d_model}) &&
                    bind(b.ff1_w, ".ffn.fc1.weight", weights::matrix_types, {d_model, d_ff}) &&
                    bind(b.ff1_b, ".ffn.fc1.bias", weights::f32_only, {d_ff}) &&
                    bind(b.ff2_w, ".ffn.fc2.weight", weights::matrix_types, {d_ff, d_model}) &&
                    bind(b.ff2_b, ".ffn.fc2.bias", weights::f32_only, {d_model});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status bind_encoder(ggml_context * ctx, const char * family, const EncoderGeometry & geo,
                               EncoderWeights & w) {
    if (const transcribe_status s = bind_block(ctx, family, "enc.encoders0.0", geo.d_input, geo.d_model, geo.d_ff,
                                               geo.kernel_size, w.first);
        s != TRANSCRIBE_OK)
        return s;
    // n_blocks counts the block bound above: 50 asks for enc.encoders.0 to enc.encoders.48. It
    // must be at least 1, since a count of -1 would become a huge size in the vector's assign.
    if (const transcribe_status s = bind_blocks(ctx, family, "enc.encoders.%d", geo.n_blocks - 1, geo, w.blocks);
        s != TRANSCRIBE_OK)
        return s;
    if (!bind_norm(ctx, family, "enc.after_norm", geo.d_model, w.after_norm_w, w.after_norm_b))
        return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status s = bind_blocks(ctx, family, "enc.tp_encoders.%d", geo.tp_blocks, geo, w.tp_blocks);
        s != TRANSCRIBE_OK)
        return s;
    return bind_norm(ctx, family, "enc.tp_norm", geo.d_model, w.tp_norm_w, w.tp_norm_b) ? TRANSCRIBE_OK
                                                                                         : TRANSCRIBE_ERR_GGUF;
}

ggml_tensor * encoder_stack(const Graph & g, ggml_tensor * x, const EncoderWeights & w, const SanmBlockParams & params,
                            EncoderTaps & taps) {
    // The projection block must come first: it brings d_input to d_model, the only width the
    // residual blocks accept.
    x = sanm_block_projection(g, x, w.first, params);
    if (x == nullptr) return nullptr;
    taps.first_out = marked(x, "enc.encoders0.0.out");
    // Only taps that are reached get written, so the caller should pass a fresh EncoderTaps for
    // each graph; otherwise a short stack leaves pointers from an earlier one in place.
    x = residual_stack(g, x, w.blocks, params, "enc.encoders.%d.out", taps.block0_out, taps.block_mid_out,
                       taps.block_last_out);
    if (x == nullptr) return nullptr;
    taps.after_norm_out = marked(sv_layer_norm(g, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    // The second stack continues from the normalised output. Without tp blocks, the final norm is
    // applied straight to it.
    x = residual_stack(g, taps.after_norm_out, w.tp_blocks, params, "enc.tp_encoders.%d.out", taps.tp0_out,
                       taps.tp_mid_out, taps.tp_last_out);
    if (x == nullptr) return nullptr;
    taps.tp_norm_out = marked(sv_layer_norm(g, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
    return taps.tp_norm_out;
}

void dump_encoder_taps(const EncoderTaps & t) {
    // The middle and last taps have no fixed name because their index depends on the stack's
    // length; the name set while building, such as enc.encoders.24.out, is used instead.
    const struct {
        const ggml_tensor * tap;
        const char * name;  // null: the tensor's own
        const char * stage;
    } taps[] = {
        {t.first_out, "enc.encoders0.0.out", "encoder.encoders0.0"},
        {t.block0_out, "enc.encoders.0.out", "encoder.encoders.0"},
        {t.block_mid_out, nullptr, "encoder.encoders.mid"},
        {t.block_last_out, nullptr, "encoder.encoders.last"},
        {t.after_norm_out, "enc.after_norm.out", "encoder.after_norm"},
        {t.tp0_out, "enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
        {t.tp_mid_out, nullptr, "encoder.tp_encoders.mid"},
        {t.tp_last_out, nullptr, "encoder.tp_encoders.last"},
        {t.tp_norm_out, "enc.tp_norm.out", "encoder.tp_norm"},
    };
    for (const auto & tap : taps) {
        // Null taps belong to blocks a short stack does not have, and are skipped.
        if (tap.tap != nullptr) debug::dump_tensor(tap.name != nullptr ? tap.name : tap.tap->name, tap.tap, tap.stage);
    }
}

}  // namespace transcribe::sanm
