/*
 * Extends a loaded model with derived tensors in three stages, each with its own ggml context, and
 * publishes them through the slots of m.weights that graph builders read. Promotion redirects
 * existing slots to F32 copies; batch norm folding fills a scale and a shift per encoder block.
 * Packing comes last because its tensors are aliases over the bytes the slots point at by then. A
 * failed allocation ends the run with an error, whereas a projection that cannot be packed just
 * leaves its packed slot null.
 */
#include "arch/cohere_v2/derived.h"

#include "base/log.h"

#include <ggml-backend.h>

#include <cmath>

namespace transcribe::cohere_v2 {
namespace {

constexpr const char * kName = "cohere_v2";

// The last parameter is no_alloc: the context holds tensor descriptions and no data, so a tensor
// made here is unusable until a backend buffer is bound to it.
ggml_context_ptr descriptions(size_t tensors, size_t extra) {
    const ggml_init_params params = {tensors * ggml_tensor_overhead() + extra, nullptr, true};
    return ggml_context_ptr(ggml_init(params));
}

// BACKEND_UNKNOWN is treated like a CPU; other kinds keep their half-precision tensors and return
// OK. The addresses of the slots are collected, not the tensors, so that the final loop can
// redirect them.
transcribe_status promote_weights_to_f32(CohereV2Model & m) {
    const BackendKind kind = m.plan.primary_kind;
    if (kind != BACKEND_UNKNOWN && kind != BACKEND_CPU && kind != BACKEND_ACCEL) return TRANSCRIBE_OK;
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor ** slot : m.weights.all_slots()) {
        if ((*slot)->type == GGML_TYPE_F16 || (*slot)->type == GGML_TYPE_BF16) slots.push_back(slot);
    }
    if (slots.empty()) return TRANSCRIBE_OK;
    m.f32_ctx = descriptions(slots.size() + 1, 256);
    if (!m.f32_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> copies;
    for (ggml_tensor ** slot : slots) {
        ggml_tensor * t = ggml_new_tensor(m.f32_ctx.get(), GGML_TYPE_F32, ggml_n_dims(*slot), (*slot)->ne);
        ggml_set_name(t, ggml_get_name(*slot));
        copies.push_back(t);
    }
    m.f32_buffer.reset(ggml_backend_alloc_ctx_tensors(m.f32_ctx.get(), m.plan.primary));
    if (!m.f32_buffer)
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: F32 weight buffer allocation failed", kName);
    ggml_backend_buffer_set_usage(m.f32_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> raw;
    std::vector<float> values;
    int64_t elements = 0;
    // The data travels through host memory one tensor at a time. A 1024 x 4096 F16 matrix reads 8
    // MiB into raw and writes 16 MiB from values; both vectors are reused between tensors.
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor * half = *slots[i];
        const int64_t n = ggml_nelements(half);
        raw.resize(ggml_nbytes(half));
        values.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(half, raw.data(), 0, raw.size());
        if (half->type == GGML_TYPE_BF16) {
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t *>(raw.data()), values.data(), n);
        } else {
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(raw.data()), values.data(), n);
        }
        // The copy is filled before its slot is redirected, so the slot never names an empty
        // tensor. The half-precision tensor itself is not freed here.
        ggml_backend_tensor_set(copies[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i] = copies[i];
        elements += n;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu BF16/F16 weights (%.1f M params) to F32", kName, slots.size(),
            static_cast<double>(elements) / 1e6);
    return TRANSCRIBE_OK;
}

// Folds (x - mean) / sqrt(var + eps) * w + b into x * scale + shift. With w = 2, b = 1, mean = 3,
// var = 4 and negligible eps, scale is 1 and shift is -2; x = 5 gives 3 either way.
transcribe_status prepare_batch_norm(CohereV2Model & m) {
    const HParams & hp = m.hparams;
    // Room for two tensors per layer and one spare. The count comes from enc_n_layers while the
    // loop walks enc_blocks, so the two must agree.
    m.bn_ctx = descriptions(2 * static_cast<size_t>(hp.enc_n_layers) + 1, 256);
    if (!m.bn_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (EncBlock & b : m.weights.enc_blocks) {
        b.bn_scale = ggml_new_tensor_1d(m.bn_ctx.get(), GGML_TYPE_F32, hp.enc_d_model);
        b.bn_shift = ggml_new_tensor_1d(m.bn_ctx.get(), GGML_TYPE_F32, hp.enc_d_model);
    }
    m.bn_buffer.reset(ggml_backend_alloc_ctx_tensors(m.bn_ctx.get(), m.plan.primary));
    if (!m.bn_buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.bn_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t E = static_cast<size_t>(hp.enc_d_model);
    std::vector<float> w(E), b(E), mean(E), var(E), scale(E), shift(E);
    const float eps = hp.enc_conv_bn_eps;
    for (EncBlock & block : m.weights.enc_blocks) {
        // Each read takes E floats, so the four stored tensors must be F32 with enc_d_model
        // elements by now.
        ggml_backend_tensor_get(block.bn_w, w.data(), 0, E * sizeof(float));
        ggml_backend_tensor_get(block.bn_b, b.data(), 0, E * sizeof(float));
        ggml_backend_tensor_get(block.bn_mean, mean.data(), 0, E * sizeof(float));
        ggml_backend_tensor_get(block.bn_var, var.data(), 0, E * sizeof(float));
        for (size_t c = 0; c < E; ++c) {
            scale[c] = w[c] * (1.0f / std::sqrt(eps + var[c]));
            shift[c] = std::fma(-mean[c], scale[c], b[c]);
        }
        ggml_backend_tensor_set(block.bn_scale, scale.data(), 0, E * sizeof(float));
        ggml_backend_tensor_set(block.bn_shift, shift.data(), 0, E * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status pack_weights(CohereV2Model & m) {
    const HParams & hp = m.hparams;
    const size_t enc = static_cast<size_t>(hp.enc_n_layers), dec = static_cast<size_t>(hp.dec_n_layers);
    // Per encoder layer one qkv plus a weight and a bias for both feed-forwards, per decoder layer
    // one qkv and one gate+up: 24 and 8 layers need 1 + 120 + 16 descriptions.
    m.pack_ctx = descriptions(1 + 5 * enc + 2 * dec, 0);
    if (!m.pack_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_context * ctx = m.pack_ctx.get();
    int enc_qkv = 0, enc_gate_up = 0, dec_qkv = 0, dec_gate_up = 0;
    // Weight and bias are packed together or not at all. The encoder picks the packed path by the
    // weight alone and treats a null bias as no bias, so a lone packed weight would silently drop
    // the bias.
    auto pair = [&](ggml_tensor *& w, ggml_tensor *& b, ggml_tensor * gw, ggml_tensor * uw, ggml_tensor * gb,
                    ggml_tensor * ub) {
        ggml_tensor * packed_w = alias_concat(ctx, {gw, uw});
        ggml_tensor * packed_b = packed_w != nullptr ? alias_concat(ctx, {gb, ub}) : nullptr;
        if (packed_w == nullptr || packed_b == nullptr) return;
        w = packed_w;
        b = packed_b;
        ++enc_gate_up;
    };
    for (EncBlock & e : m.weights.enc_blocks) {
        // The member order is a contract: the encoder cuts the product into q, k and v at offsets
        // 0, E and 2E.
        e.attn_qkv_w = alias_concat(ctx, {e.attn_q_w, e.attn_k_w, e.attn_v_w});
        enc_qkv += e.attn_qkv_w != nullptr;
        pair(e.ff1_gate_up_w, e.ff1_gate_up_b, e.ff1_gate_w, e.ff1_up_w, e.ff1_gate_b, e.ff1_up_b);
        pair(e.ff2_gate_up_w, e.ff2_gate_up_b, e.ff2_gate_w, e.ff2_up_w, e.ff2_gate_b, e.ff2_up_b);
    }
    for (DecBlock & d : m.weights.dec_blocks) {
        d.self_qkv_w = alias_concat(ctx, {d.self_q_w, d.self_k_w, d.self_v_w});
        d.ffn_gate_up_w = alias_concat(ctx, {d.ffn_gate_w, d.ffn_up_w});
        dec_qkv += d.self_qkv_w != nullptr;
        dec_gate_up += d.ffn_gate_up_w != nullptr;
    }
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "%s: packed (aliased, no copy): encoder qkv %d/%zu, gate+up %d/%zu; decoder qkv %d/%zu, gate+up %d/%zu",
            kName, enc_qkv, enc, enc_gate_up, 2 * enc, dec_qkv, dec, dec_gate_up, dec);
    return TRANSCRIBE_OK;
}

}  // namespace

// Half-precision types do not count as quantized. Null matrices are skipped, and the first hit
// ends the scan.
bool weights_are_quantized(const Weights & w) {
    for (const EncBlock & b : w.enc_blocks) {
        for (const ggml_tensor * t : {b.ff1_gate_w, b.ff1_up_w, b.ff1_down_w, b.attn_q_w, b.attn_k_w, b.attn_v_w,
                                      b.attn_out_w, b.conv_pw1_w, b.conv_pw2_w, b.ff2_gate_w, b.ff2_up_w,
                                      b.ff2_down_w}) {
            if (t != nullptr && ggml_is_quantized(t->type)) return true;
        }
    }
    return false;
}

// Copies nothing: the result borrows the members' memory and must not outlive their buffer. Three
// adjacent 1024 x 1024 matrices become one of 1024 x 3072, whose product with x stacks the three
// separate products.
ggml_tensor * alias_concat(ggml_context * ctx, const std::vector<ggml_tensor *> & members) {
    if (members.empty() || members[0] == nullptr || members[0]->buffer == nullptr) return nullptr;
    const ggml_tensor * first = members[0];
    const bool vector = ggml_n_dims(first) == 1;
    auto * expected = static_cast<const char *>(first->data);
    int64_t length = 0;
    size_t bytes = 0;
    for (const ggml_tensor * t : members) {
        // The null test must stay first, as the later terms dereference t. Alignment padding also
        // ends the attempt: a 20-byte vector followed by a tensor at offset 32 leaves a gap, so
        // data differs from expected.
        if (t == nullptr || t->type != first->type || t->buffer != first->buffer || !ggml_is_contiguous(t) ||
            t->ne[2] != 1 || t->ne[3] != 1 || static_cast<const char *>(t->data) != expected)
            return nullptr;
        if (vector ? ggml_n_dims(t) != 1 : t->ne[0] != first->ne[0]) return nullptr;
        length += vector ? t->ne[0] : t->ne[1];
        bytes += ggml_nbytes(t);
        expected += ggml_nbytes(t);
    }
    ggml_tensor * out = vector ? ggml_new_tensor_1d(ctx, first->type, length)
                               : ggml_new_tensor_2d(ctx, first->type, first->ne[0], length);
    if (out == nullptr || ggml_nbytes(out) != bytes) return nullptr;
    if (ggml_backend_tensor_alloc(first->buffer, out, first->data) != GGML_STATUS_SUCCESS) return nullptr;
    return out;
}

transcribe_status derive_weights(CohereV2Model & m) {
    // Promotion has to precede packing, or the aliases would keep pointing at the half-precision
    // bytes after the slots had moved on.
    for (auto step : {promote_weights_to_f32, prepare_batch_norm, pack_weights}) {
        if (const transcribe_status s = step(m); s != TRANSCRIBE_OK) return s;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere_v2
