/*
 * Rewrites encoder and decoder weights after loading and points the existing slots at the results.
 * Batch norm statistics become one scale and one shift tensor per encoder block. The two promotion
 * passes only gather slot addresses and hand them to a shared widening step, which makes F32
 * copies in a fresh buffer and redirects the slots. The new context and buffer then move into the
 * model, which must hold them for as long as its weights point into them.
 */
#include "arch/canary_qwen/transforms.h"

#include "base/log.h"
#include "blocks/folded_batch_norm.h"

#include <ggml-backend.h>

#include <vector>

namespace transcribe::canary_qwen {
namespace {

// One promotion pass: the type to replace and its log texts. The first two texts are printed
// through "%s", but `done` is itself the format string and must take exactly one size_t.
struct Widening {
    ggml_type from;
    const char * alloc_failed;  // error
    const char * no_trait;      // warning
    const char * done;          // info: (count)
};

const Widening kConv = {
    GGML_TYPE_F16,
    "canary_qwen: conv F16->F32 promotion buffer alloc failed",
    "canary_qwen: no f16 to_float trait \u2014 skipping conv promotion",
    "canary_qwen: promoted %zu F16 conv weights to F32",
};
const Widening kLinear = {
    GGML_TYPE_BF16,
    "canary_qwen: BF16\u2192F32 linear promotion buffer alloc failed",
    "canary_qwen: no bf16 to_float trait \u2014 skipping linear promotion",
    "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend",
};

// F32 copies of the slots' tensors of the widening's type, the slots pointed
// at them; nothing when none has that type.
transcribe_status widen(const std::vector<ggml_tensor **> & candidates, ggml_backend_t backend, const Widening & how,
                        DerivedTensors & out) {
    // A slot is the address of a pointer inside the weights, so the block vectors must not grow
    // until the last slot has been redirected. Null slots are skipped, and two slots naming one
    // tensor get a copy each.
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor ** slot : candidates)
        if (*slot != nullptr && (*slot)->type == how.from) slots.push_back(slot);
    if (slots.empty()) return TRANSCRIBE_OK;
    // Room for tensor descriptors only: no_alloc is set, so the values go to the backend buffer
    // allocated below.
    ggml_context_ptr ctx(ggml_init(ggml_init_params{slots.size() * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> copies;
    for (ggml_tensor ** slot : slots) {
        ggml_tensor * copy = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, ggml_n_dims(*slot), (*slot)->ne);
        if (copy == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_set_name(copy, (*slot)->name);
        copies.push_back(copy);
    }
    SafeBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", how.alloc_failed);
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits * traits = ggml_get_type_traits(how.from);
    // Without a converter the pass gives up but the load goes on: the slots still point at their
    // original tensors, and the unused copies are freed on return.
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s", how.no_trait);
        return TRANSCRIBE_OK;
    }
    std::vector<uint8_t> raw;
    std::vector<float> values;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor * source = *slots[i];
        raw.resize(ggml_nbytes(source));
        values.resize(static_cast<size_t>(ggml_nelements(source)));
        // The values travel through host memory, so source and copy may sit on different back
        // ends. For 1000 F16 values, 2000 bytes are read and 4000 written.
        ggml_backend_tensor_get(source, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), values.data(), ggml_nelements(source));
        ggml_backend_tensor_set(copies[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i] = copies[i];
    }
    log_msg(TRANSCRIBE_LOG_INFO, how.done, slots.size());
    // Moving the owners leaves the tensors at their addresses, so the redirected slots stay valid.
    out.ctx = std::move(ctx);
    out.buffer = std::move(buffer);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status fuse_batch_norm(CanaryQwenModel & m) {
    std::vector<fast_conformer::Block> & blocks = m.weights.encoder.blocks;
    if (blocks.empty()) return TRANSCRIBE_OK;
    const int64_t d = m.hparams.enc_d_model;
    ggml_context_ptr ctx(ggml_init(ggml_init_params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Every descriptor must exist before the buffer is allocated, since the allocation covers
        // just the tensors the context holds at that moment.
        blocks[i].bn_scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, d);
        blocks[i].bn_shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, d);
        ggml_format_name(blocks[i].bn_scale, "enc.blocks.%zu.conv.bn.scale", i);
        ggml_format_name(blocks[i].bn_shift, "enc.blocks.%zu.conv.bn.shift", i);
    }
    SafeBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), m.plan.backends.back()));
    if (!buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<float> scale, shift;
    for (fast_conformer::Block & b : blocks) {
        // Each folded vector must hold enc_d_model values, the length of the tensor it is written
        // to.
        fold_batch_norm(b.conv_bn_w, b.conv_bn_b, b.conv_bn_mean, b.conv_bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    m.batch_norm.ctx = std::move(ctx);
    m.batch_norm.buffer = std::move(buffer);
    return TRANSCRIBE_OK;
}

transcribe_status promote_conv_to_f32(CanaryQwenModel & m) {
    if (m.plan.primary == nullptr) return TRANSCRIBE_OK;
    std::vector<ggml_tensor **> slots;
    for (fast_conformer::Block & b : m.weights.encoder.blocks)
        slots.insert(slots.end(), {&b.conv_pw1_w, &b.conv_dw_w, &b.conv_pw2_w});
    return widen(slots, m.plan.primary, kConv, m.conv_f32);
}

transcribe_status promote_linears_bf16_to_f32(CanaryQwenModel & m, BackendKind kind) {
    if (m.plan.primary == nullptr || kind != BACKEND_CPU) return TRANSCRIBE_OK;
    fast_conformer::Encoder & e = m.weights.encoder;
    std::vector<ggml_tensor **> slots = {&e.pre_out_w};
    for (fast_conformer::Block & b : e.blocks)
        slots.insert(slots.end(), {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.attn_q_w, &b.attn_k_w, &b.attn_v_w,
                                   &b.attn_out_w, &b.attn_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w});
    slots.insert(slots.end(), {&m.weights.proj_w, &m.weights.decoder.token_embd});
    for (causal_lm::DecoderBlock & b : m.weights.decoder.blocks)
        slots.insert(slots.end(), {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down});
    return widen(slots, m.plan.primary, kLinear, m.linear_f32);
}

}  // namespace transcribe::canary_qwen
