/*
 * Binds the tensors described in a model file to the slots of WhisperWeights and brings their data
 * to a back end. The builders chain calls on a Lookup, which shares one status with them, so the
 * first failure ends the binding and becomes the result. place_file_weights runs the caller's bind
 * on the descriptions before it chooses back ends and loads data. use_cpu_kernels reads the bound
 * slots, so it comes after binding.
 */
#include "blocks/whisper/weights.h"

#include "base/cpu.h"
#include "base/int8_product.h"
#include "base/log.h"
#include "base/weights.h"

#include <ggml-cpu.h>
#include <gguf.h>

#include <cstdio>
#include <string>

namespace transcribe::whisper {
namespace {

using Types = std::vector<ggml_type>;

const Types kF32 = {GGML_TYPE_F32};
const Types kKernel = {GGML_TYPE_F32, GGML_TYPE_F16};
// Refers to a function-local static, built on the first call, so it is valid here although the
// function is defined further down.
const Types & kMatrix = matrix_types();

// Looks tensors up under one name prefix; once one fails the rest are skipped.
class Lookup {
public:
    // Keeps a reference to the caller's status, which must outlive the lookup; get writes failures
    // straight into it.
    Lookup(ggml_context * ctx, transcribe_status & status) : ctx_(ctx), status_(status) {}

    // The prefix of the names that follow: a layer's, or none.
    Lookup & under(const char * layer_format, int layer) {
        // The format takes exactly one int: "enc.blocks.%d." with layer 3 gives "enc.blocks.3.".
        // The prefix stays until the next call, so names outside the blocks are looked up before
        // the first one.
        char prefix[128];
        std::snprintf(prefix, sizeof prefix, layer_format, layer);
        prefix_ = prefix;
        return *this;
    }

    Lookup & get(const char * part, ggml_tensor *& slot, const Types & types, std::vector<int64_t> ne) {
        // After a failure the remaining slots keep what they held, so a record is usable only when
        // the builder returned TRANSCRIBE_OK.
        if (status_ != TRANSCRIBE_OK) return *this;
        char name[128];
        std::snprintf(name, sizeof name, "%s%s", prefix_.c_str(), part);
        slot = weights::find_tensor(ctx_, name, types, ne, "whisper");
        if (slot == nullptr) status_ = TRANSCRIBE_ERR_GGUF;
        return *this;
    }

    // A norm's weight and bias, [d] each.
    Lookup & norm(const char * part, ggml_tensor *& w, ggml_tensor *& b, int64_t d) {
        const std::string name = part;
        // The temporary strings live until the end of the full expression, so the c_str() pointers
        // hold through both lookups.
        return get((name + ".weight").c_str(), w, kF32, {d}).get((name + ".bias").c_str(), b, kF32, {d});
    }

    // A matrix [in, out] and, unless the bias slot is null, its bias [out].
    Lookup & linear(const char * part, ggml_tensor *& w, ggml_tensor ** b, int64_t in, int64_t out) {
        const std::string name = part;
        get((name + ".weight").c_str(), w, kMatrix, {in, out});
        // The bias is passed by address so that a projection without one can be told apart from a
        // slot that is still null.
        return b != nullptr ? get((name + ".bias").c_str(), *b, kF32, {out}) : *this;
    }

    Lookup & attention(const char * part, WhisperAttention & a, int64_t d) {
        const std::string name = part;
        return linear((name + ".q").c_str(), a.q_w, &a.q_b, d, d)
            .linear((name + ".k").c_str(), a.k_w, nullptr, d, d)
            .linear((name + ".v").c_str(), a.v_w, &a.v_b, d, d)
            .linear((name + ".out").c_str(), a.out_w, &a.out_b, d, d);
    }

    bool ok() const { return status_ == TRANSCRIBE_OK; }

private:
    ggml_context * ctx_;
    transcribe_status & status_;
    std::string prefix_;
};

}  // namespace

const std::vector<ggml_type> & matrix_types() {
    // The one list behind each linear() lookup and the token embedding; a type added here is
    // accepted for all of them.
    static const Types types = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return types;
}

transcribe_status build_whisper_encoder_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const int64_t d = hp.enc_d_model, m = hp.num_mel_bins, f = hp.enc_ffn_dim;
    transcribe_status status = TRANSCRIBE_OK;
    Lookup look(ctx, status);
    // Shapes are in ggml order, fastest dimension first: an n_fft of 400 asks for a filterbank of
    // [201, m], and a convolution kernel is [width, in, out].
    look.get("frontend.mel_filterbank", w.mel_filterbank, kF32, {hp.frontend.n_fft / 2 + 1, m})
        .get("frontend.window", w.window, kF32, {hp.frontend.n_fft})
        .get("enc.conv.0.weight", w.conv0_w, kKernel, {3, m, d})
        .get("enc.conv.0.bias", w.conv0_b, kF32, {d})
        .get("enc.conv.1.weight", w.conv1_w, kKernel, {3, d, d})
        .get("enc.conv.1.bias", w.conv1_b, kF32, {d})
        .get("enc.pos_emb.weight", w.enc_pos_emb, kF32, {d, hp.max_source_positions})
        .norm("enc.final_norm", w.enc_final_norm_w, w.enc_final_norm_b, d);
    // Grown as layers bind, so a layer count no file backs allocates nothing.
    w.enc_blocks.clear();
    // The block is appended before its tensors are looked up, so a failure leaves a partly bound
    // one at the end. The reference b lasts for one pass only, as the next emplace_back may move
    // the blocks.
    for (int i = 0; i < hp.enc_n_layers && look.ok(); ++i) {
        WhisperEncBlock & b = w.enc_blocks.emplace_back();
        look.under("enc.blocks.%d.", i)
            .norm("norm_attn", b.norm_attn_w, b.norm_attn_b, d)
            .linear("attn.q", b.attn_q_w, &b.attn_q_b, d, d)
            .linear("attn.k", b.attn_k_w, nullptr, d, d)
            .linear("attn.v", b.attn_v_w, &b.attn_v_b, d, d)
            .linear("attn.out", b.attn_out_w, &b.attn_out_b, d, d)
            .norm("norm_ffn", b.norm_ffn_w, b.norm_ffn_b, d)
            .linear("ffn.fc1", b.fc1_w, &b.fc1_b, d, f)
            .linear("ffn.fc2", b.fc2_w, &b.fc2_b, f, d);
    }
    return status;
}

transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    // An encoder failure returns before any decoder slot is touched.
    if (const transcribe_status s = build_whisper_encoder_weights(ctx, hp, w); s != TRANSCRIBE_OK) return s;
    const int64_t d = hp.dec_d_model, f = hp.dec_ffn_dim;
    transcribe_status status = TRANSCRIBE_OK;
    Lookup look(ctx, status);
    look.get("dec.token_embd.weight", w.dec_token_embd, kMatrix, {d, hp.vocab_size})
        .get("dec.pos_emb.weight", w.dec_pos_emb, kF32, {d, hp.max_target_positions})
        .norm("dec.final_norm", w.dec_final_norm_w, w.dec_final_norm_b, d);
    // Cleared so that binding into a used record does not append to the old layers.
    w.dec_blocks.clear();
    for (int i = 0; i < hp.dec_n_layers && look.ok(); ++i) {
        WhisperDecBlock & b = w.dec_blocks.emplace_back();
        look.under("dec.blocks.%d.", i)
            .norm("norm_self", b.norm_self_w, b.norm_self_b, d)
            .attention("self_attn", b.self, d)
            .norm("norm_cross", b.norm_cross_w, b.norm_cross_b, d)
            .attention("cross_attn", b.cross, d)
            .norm("norm_ffn", b.norm_ffn_w, b.norm_ffn_b, d)
            .linear("ffn.fc1", b.fc1_w, &b.fc1_b, d, f)
            .linear("ffn.fc2", b.fc2_w, &b.fc2_b, f, d);
    }
    return status;
}

void use_cpu_kernels(WhisperWeights & w, Int8Packs & packs, ggml_backend_t backend) {
    // On any other back end int8 and tiled_attention keep their values, null and false in a fresh
    // record.
    if (backend == nullptr || !ggml_backend_is_cpu(backend)) return;
    // Six matrices per encoder block, ten per decoder block and the embedding: 4 + 4 layers give
    // 24 + 40 + 1 = 65 entries. Convolutions, norms and positions are left out.
    std::vector<ggml_tensor *> linear;
    for (const WhisperEncBlock & b : w.enc_blocks)
        linear.insert(linear.end(), {b.attn_q_w, b.attn_k_w, b.attn_v_w, b.attn_out_w, b.fc1_w, b.fc2_w});
    for (const WhisperDecBlock & b : w.dec_blocks) {
        for (const WhisperAttention * a : {&b.self, &b.cross})
            linear.insert(linear.end(), {a->q_w, a->k_w, a->v_w, a->out_w});
        linear.insert(linear.end(), {b.fc1_w, b.fc2_w});
    }
    linear.push_back(w.dec_token_embd);  // null for the encoder alone
    for (ggml_tensor * t : linear) packs.add(t);
    // A plain pointer to the caller's object: packs must outlive w and stay at the same address.
    w.int8 = packs.empty() ? nullptr : &packs;
    // Depends on the processor alone, so it can be on with no int8 packs.
    w.tiled_attention = avx2_supported();
}

transcribe_status place_file_weights(const Loader & loader, const transcribe_model_load_params * params,
                                     int32_t request, const char * log_name,
                                     const std::function<transcribe_status(ggml_context *)> & bind, PlacedWeights out,
                                     transcribe_model & model) {
    ggml_context * described = nullptr;
    // The first field is no_alloc: the context gets names, types and shapes but no data, so bind
    // must not read tensor contents.
    gguf_context_ptr gguf(gguf_init_from_file(loader.path.c_str(), gguf_init_params{true, &described}));
    // Handed to the caller's owner before the check, so no early return leaks it. The gguf handle,
    // in contrast, is freed on return.
    out.ctx.reset(described);
    if (!gguf || described == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", log_name, loader.path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    // Binding comes first so that a file with wrong tensors is refused before a back end is
    // started or data is loaded.
    if (const transcribe_status s = bind(described); s != TRANSCRIBE_OK) return s;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, log_name, out.plan); s != TRANSCRIBE_OK)
        return s;
    // Set before the data is loaded, so both fields stay set when load_weights fails.
    model.primary_backend = out.plan.primary;
    model.backend_name = ggml_backend_name(out.plan.primary);
    return load_common::load_weights(loader.path.c_str(), gguf.get(), described, out.plan, params, log_name,
                                     out.storage);
}

}  // namespace transcribe::whisper
