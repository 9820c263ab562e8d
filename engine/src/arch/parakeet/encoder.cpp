/*
 * Builds the ggml graphs for the whole-utterance encoder, its cache-carrying streaming form and a
 * small voice activity head, and fills the length masks. Nothing is computed here: the builders
 * declare named inputs and return them in a build struct, and the caller uploads data after
 * allocating the graph. Both encoder builders share the convolution policy, block settings,
 * speaker injection and finish, which adds the optional prompt layer and publishes the output and
 * graph. A failed build is recognised by its null graph, so that member is set last. Input shapes
 * depend on the frame count after subsampling, dropping or gathering, so those steps precede the
 * attention inputs.
 */
#include "arch/parakeet/encoder.h"

#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "blocks/batch_masks.h"
#include "blocks/conformer.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::parakeet {
namespace {

// Upper limit on nodes in an encoder graph; the scheduler is created with the same capacity.
constexpr int kGraphNodes = 8192;
constexpr int kVadGraphNodes = 1024;

// Matches two spellings only, by substring, so a name with a device suffix still counts. Null
// gives false.
bool names_metal(const char * backend_name) {
    return backend_name != nullptr && (std::strstr(backend_name, "Metal") || std::strstr(backend_name, "metal"));
}

// Collects the choices shared by the subsampling front end and the blocks, so both builders and
// the voice activity graph treat convolutions alike.
conformer::ConvPolicy conv_policy(const ParakeetHParams & hp, const char * backend_name, bool causal, bool masks) {
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.conv0_direct = true;
    p.direct_dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
    // Reads the same two environment variables as the blocks' depthwise setting, but its last
    // argument turns false on a Metal back end.
    p.front_dw_direct = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                       !names_metal(backend_name));
    // Follows the causal flag, which the streaming builder always sets and the whole-utterance
    // builder derives from the chunked-limited attention style.
    p.pad2_trim = causal;
    // Needs padding masks as well as a model with length masking, and is left off for the
    // transformers variant of that masking.
    p.extent_masks = masks && hp.length_masking && !hp.length_masking_transformers;
    // The pointwise stages keep their im2col in single precision for F16 kernels.
    p.pw_im2col_f32 = true;
    return p;
}

conformer::BlockParams block_params(const ParakeetHParams & hp, uint32_t compute_type,
                                    const conformer::ConvPolicy & policy) {
    // Holds what is the same for every block; the builders add the attention layout, masks and
    // caches themselves.
    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_heads = hp.n_heads;
    p.kernel_size = hp.conv_kernel;
    p.kv_cast_type = compute_type;
    // The override call reports two switches, of which only the first concerns these blocks.
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);
    p.flash_attn = flash;
    p.direct_pw = policy.direct_pw;
    p.direct_dw = policy.direct_dw;
    p.conv_pad_left = hp.conv_context_left;
    p.conv_pad_right = hp.conv_context_right;
    p.conv_norm_kind = hp.conv_norm_type == CONV_LAYER_NORM ? conformer::kConvLayerNorm : 0;
    return p;
}

// Names and keeps the stage outputs of block 0.
void block0_observer(void * user, const char * stage, ggml_tensor * t) {
    // The user pointer is the build struct of the running builder, so the observer may only be
    // called while that builder is on the stack.
    auto * b = static_cast<EncoderBuild *>(user);
    const std::pair<const char *, ggml_tensor * EncoderBuild::*> stages[] = {
        {"after_ff1", &EncoderBuild::block0_ff1}, {"after_attn", &EncoderBuild::block0_attn},
        {"after_conv", &EncoderBuild::block0_conv}, {"after_ff2", &EncoderBuild::block0_ff2},
        {"out", &EncoderBuild::block0_out},
    };
    // The stage name selects the member to store into; a stage not in the table is ignored.
    for (const auto & [name, member] : stages) {
        if (std::strcmp(stage, name) != 0) continue;
        ggml_format_name(t, "enc.block.0.%s", stage);
        b->*member = debug::mark_tensor_for_dump(t);
    }
}

// The prompt layer over "enc.final"; null when its input cannot be made.
ggml_tensor * prompt_layer(const Graph & g, const ParakeetWeights & w, const ParakeetHParams & hp, EncoderBuild & b,
                           ggml_tensor * x, int64_t batch, const char * failure) {
    ggml_context * ctx = g.ctx;
    // Marked as an output so that its memory is not reused by the prompt layer's operations and it
    // can still be read after the computation.
    ggml_set_output(x);
    // One vector of n_prompts values per encoder frame and utterance, filled by the caller once
    // the graph is allocated.
    b.prompt_in = g.input(GGML_TYPE_F32, "prompt.one_hot.in", hp.n_prompts, x->ne[1], batch, 1);
    if (b.prompt_in == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", failure);
        return nullptr;
    }
    ggml_tensor * one_hot = ggml_reshape_3d(ctx, b.prompt_in, hp.n_prompts, x->ne[1], batch);
    // Joins along the feature axis, so each frame grows from d to d + n_prompts values, which is
    // the input width the first prompt weight must have.
    ggml_tensor * y = ggml_concat(ctx, x, one_hot, 0);
    y = g.linear(w.prompt_w2, ggml_relu(ctx, g.linear(w.prompt_w0, y, w.prompt_b0)), w.prompt_b2);
    ggml_set_name(y, "enc.prompted");
    b.prompted = y;
    return y;
}

// Steps 14 to 16 of both builders: the final name, the prompt layer and the graph.
void finish(const Graph & g, const ParakeetWeights & w, const ParakeetHParams & hp, EncoderBuild & b, ggml_tensor * x,
            int64_t batch, ggml_cgraph * graph, const char * prompt_failure, const char * graph_failure) {
    // Named before the prompt layer is added, so this name means the unprompted output whether or
    // not the model has prompts.
    ggml_set_name(x, "enc.final");
    b.final_out = debug::mark_tensor_for_dump(x);
    ggml_tensor * out = x;
    if (hp.prompts) {
        out = prompt_layer(g, w, hp, b, x, batch, prompt_failure);
        // Leaves both the output and the graph null, which the caller takes as failure.
        if (out == nullptr) return;
    }
    ggml_set_output(out);
    // The streaming builder brings its own graph, since its blocks need it earlier; the
    // whole-utterance builder passes null and gets a new one.
    if (graph == nullptr) graph = ggml_new_graph_custom(g.ctx, kGraphNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", graph_failure);
        return;
    }
    b.output = out;
    ggml_build_forward_expand(graph, out);
    if (hp.prompts) ggml_build_forward_expand(graph, x);
    // Assigned last, so a non-null graph implies that the output is set and expanded into it.
    b.graph = graph;
}

}  // namespace

// Adds a small two-layer network's result to the features, once for the target speaker and once
// for the background. Returns x unchanged when switched off or when there are no kernels.
ggml_tensor * apply_spk_kernel_injection(const Graph & g, ggml_tensor * x, const std::vector<ParakeetSpkKernel> & kernels,
                                         bool on, ggml_tensor * spk_mask, ggml_tensor * bg_mask) {
    if (!on || kernels.empty()) return x;
    ggml_context * ctx = g.ctx;
    const auto kernel = [&](ggml_tensor * input, ggml_tensor * w0, ggml_tensor * b0, ggml_tensor * w3, ggml_tensor * b3) {
        // A null input stands for all zeros: w0 times 0 plus b0 is just b0, so the first product
        // is skipped. The result is then one vector, which the addition spreads over all frames.
        ggml_tensor * hidden = input ? g.linear(w0, input, b0) : b0;
        return g.linear(w3, ggml_relu(ctx, hidden), b3);
    };
    for (const ParakeetSpkKernel & k : kernels) {
        // Injection happens ahead of the encoder blocks, so only kernels tied to layer 0 apply
        // here.
        if (k.layer != 0) continue;
        if (spk_mask == nullptr) {
            // A speaker mask of ones and a background mask of zeros.
            x = ggml_add(ctx, x, kernel(x, k.w0, k.b0, k.w3, k.b3));
            // Runs after the speaker kernel has been added. The order matters in the masked path
            // below, where the background kernel reads the already updated x.
            if (k.background) x = ggml_add(ctx, x, kernel(nullptr, k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
            continue;
        }
        // The mask has one value per frame and is broadcast over the d features, so a 0 silences
        // that frame's input to the kernel but not the kernel's biases.
        x = ggml_add(ctx, x, kernel(ggml_mul(ctx, x, spk_mask), k.w0, k.b0, k.w3, k.b3));
        if (k.background && bg_mask != nullptr)
            x = ggml_add(ctx, x, kernel(ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
    }
    return x;
}

// Returns early with a null graph on bad arguments or a failed step. Optional inputs stay null
// when the model or the call does not need them, and the caller must test them before uploading.
EncoderBuild build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int n_mel_frames, uint32_t compute_type, const char * backend_name,
                                 const BufferedStreamMaskOverride * mask_override, int n_batch, bool length_masks,
                                 bool speaker_supervision, int n_kept_frames) {
    EncoderBuild b;
    // A batch count of 0 or less is treated as one utterance.
    const int64_t batch = std::max(n_batch, 1);
    // A single utterance has no padding from neighbours, so masks are built for it only if the
    // model itself was set up for length masking.
    const bool masks = length_masks && (batch > 1 || hp.length_masking);
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return b;
    }
    // The front end halves time in three stages, and the mask extents in fill_length_masks rely on
    // the same factors of 4 and 8.
    if (hp.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    const int32_t mels = hp.frontend.num_mels;
    // The frequency axis shrinks by 8 as well: 80 mels give 10 bands, while 84 would not divide
    // evenly.
    if (mels < 1 || mels % 8 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", mels, 8);
        return b;
    }
    Graph g(ctx, 1e-5f);
    // Time is the fastest axis, then mel bin, one channel and the utterance, so each mel bin's
    // frames lie next to one another in the uploaded features.
    b.mel_in = g.input(GGML_TYPE_F32, "mel.in", n_mel_frames, mels, 1, batch);
    if (b.mel_in == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return b;
    }
    debug::mark_tensor_for_dump(b.mel_in);

    const conformer::ConvPolicy policy = conv_policy(hp, backend_name, hp.att_context_style == ATT_CHUNKED_LIMITED, masks);
    // The stage masks are requested only when padding masks are on; otherwise their pointers stay
    // null and the fill step skips them.
    ggml_tensor * x = conformer::build_pre_encode(g, w.pre_encode(), b.mel_in, policy, "enc.pre_encode", "parakeet",
                                                  masks ? &b.pre_masks : nullptr);
    if (x == nullptr) return b;
    // Saved before scaling and gathering, so its frame count stays that of the full input, which
    // the speaker tracks are aligned to.
    b.pre_encode_out = debug::mark_tensor_for_dump(x);
    if (hp.xscaling) {
        // With a d_model of 1024 the features are multiplied by 32.
        x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
        ggml_set_name(x, "enc.pre_encode.xscaled");
    }
    // Selects the listed frames and drops the rest, for a single utterance only. From here on the
    // encoder sees a shorter sequence: with 100 frames and 40 kept, positions, masks and output
    // all have 40.
    if (speaker_supervision && batch == 1 && n_kept_frames >= 1) {
        b.keep_in = g.input(GGML_TYPE_I32, "mt_keep.in", n_kept_frames);
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), b.keep_in);
        ggml_set_name(x, "enc.pre_encode.mt_gathered");
    }
    if (hp.spk_kernels) {
        // Without supervision, or for a batch, the masks stay null and the injection assumes an
        // active speaker and a silent background.
        if (speaker_supervision && batch == 1) {
            b.spk_mask = g.input(GGML_TYPE_F32, "spk_mask.in", 1, x->ne[1]);
            b.bg_mask = g.input(GGML_TYPE_F32, "bg_mask.in", 1, x->ne[1]);
        }
        x = apply_spk_kernel_injection(g, x, w.spk_kernels, true, b.spk_mask, b.bg_mask);
        ggml_set_name(x, "enc.pre_encode.spk_injected");
    }

    // Read after the gather, because every attention input below must match the sequence the
    // blocks receive.
    const int64_t frames = x->ne[1];
    if (!w.blocks.empty()) {
        const AttentionPlan plan =
            plan_attention(hp.att_context_style, hp.att_context_left, hp.att_context_right, frames, mask_override);
        // Kept in the build because the caller fills the positions and the attention mask from
        // this same plan.
        b.attention = plan;
        b.pos_emb_in = g.input(GGML_TYPE_F32, "pos_emb.in", hp.d_model, plan.positions);
        if (plan.windowed()) {
            // Windowed attention splits each utterance into chunks, rounding up: 100 frames in
            // chunks of 16 need (100 + 15) / 16 = 7 windows, and 4 utterances need 28.
            b.attn_mask_in = g.input(GGML_TYPE_F32, "attn.chunked_mask.in", plan.width, plan.chunk, 1,
                                     (frames + plan.chunk - 1) / plan.chunk * batch);
        } else if (plan.chunked_mask) {
            // One square mask without a batch dimension, so it is broadcast over the utterances.
            b.attn_mask_in = g.input(GGML_TYPE_F32, "attn.chunked_mask.in", frames, frames, 1, 1);
        }
        // A streaming buffer may end in frames that are not valid yet; this mask lets the
        // convolutions leave them out. An override covering all frames needs none.
        if (mask_override != nullptr && mask_override->valid >= 0 && mask_override->valid < frames)
            b.conv_pad_mask = g.input(GGML_TYPE_F32, "conv.pad_mask.in", frames, 1, 1, 1);
        if (masks) {
            // Windowed plans carry the padding inside their window mask, so they get no separate
            // key mask.
            if (!plan.windowed()) b.attn_pad_mask = g.input(GGML_TYPE_F32, "attn.pad_mask.in", frames, 1, 1, batch);
            b.conv_pad_mask = g.input(GGML_TYPE_F32, "conv.pad_mask.batch.in", frames, 1, batch, 1);
        }

        conformer::BlockParams params = block_params(hp, compute_type, policy);
        // The plan's values are used here, not the hyperparameters, since a mask override can
        // change the attention layout.
        params.att_context_left = plan.block_left;
        params.att_context_right = plan.block_right;
        params.att_mode = plan.chunked_mask ? 1 : 0;
        params.chunk_len = plan.chunk;
        params.chunk_left_pad = plan.chunk_left;
        params.window_len = plan.width;
        params.att_mask = b.attn_mask_in;
        params.att_bias = b.attn_pad_mask;
        params.conv_frame_mask = b.conv_pad_mask;

        const int32_t layers = static_cast<int32_t>(w.blocks.size());
        // Picks the blocks to dump: 24 layers give blocks 12 and 23. With a single layer both are
        // block 0, which the observer handles, so the two outputs stay null.
        b.mid_block = layers / 2;
        b.last_block = layers - 1;
        const conformer::BlockObserver observer{block0_observer, &b};
        for (int32_t i = 0; i < layers; ++i) {
            x = conformer::build_conformer_block(g, x, b.pos_emb_in, w.blocks[static_cast<size_t>(i)].view(), params,
                                                 i == 0 ? &observer : nullptr);
            if (x == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "parakeet encoder: block %d could not be built", i);
                // Returns an empty build, so no tensor of a half-made graph reaches the caller.
                return EncoderBuild{};
            }
            b.block_outs.push_back(x);
            // The observer has already named and kept the outputs of block 0.
            if (i == 0) continue;
            ggml_format_name(x, "enc.block.%d.out", i);
            if (i == b.mid_block) b.mid_block_out = debug::mark_tensor_for_dump(x);
            if (i == b.last_block) b.last_block_out = debug::mark_tensor_for_dump(x);
        }
    }
    finish(g, w, hp, b, x, batch, nullptr, "parakeet encoder: failed to allocate prompt.one_hot.in tensor",
           "parakeet encoder: ggml_new_graph_custom failed");
    return b;
}

// Encodes one chunk, with the left context taken from caches. The caller supplies the cache inputs
// for every layer and receives the output tensors in the same struct; it must read them after the
// computation to feed the next chunk.
EncoderBuild build_encoder_graph_streaming(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                           int n_mel_frames, int drop, StreamingEncoderCacheIO & cache,
                                           uint32_t compute_type, const char * backend_name, bool speaker_masks) {
    EncoderBuild b;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void *>(ctx), n_mel_frames);
        return b;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return b;
    }
    if (hp.att_context_style != ATT_CHUNKED_LIMITED) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return b;
    }
    const size_t layers = w.blocks.size();
    // Both lists are indexed per layer below without further checks, so their sizes must match the
    // block count.
    if (cache.channel_in.size() != layers || cache.time_in.size() != layers) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
                static_cast<int>(layers), cache.channel_in.size(), cache.time_in.size());
        return b;
    }
    Graph g(ctx, 1e-5f);
    b.mel_in = g.input(GGML_TYPE_F32, "stream.mel.in", n_mel_frames, hp.frontend.num_mels);
    const conformer::ConvPolicy policy = conv_policy(hp, backend_name, true, false);
    ggml_tensor * x = conformer::build_pre_encode(g, w.pre_encode(), b.mel_in, policy, "stream.enc.pre_encode",
                                                  "parakeet stream", nullptr);
    if (x == nullptr) return b;
    b.pre_encode_out = x;
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    // Removes leading frames made from mel context that only warms up the convolutions. With 6
    // frames and a drop of 2, the view starts at frame 2 and keeps 4; at least one must remain.
    if (drop >= 1) {
        if (drop >= x->ne[1]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                    static_cast<long long>(x->ne[1]));
            return b;
        }
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], x->ne[1] - drop, x->nb[1], static_cast<size_t>(drop) * x->nb[1]));
    }
    if (hp.spk_kernels) {
        if (speaker_masks) {
            b.spk_mask = g.input(GGML_TYPE_F32, "stream.spk_mask.in", 1, x->ne[1]);
            b.bg_mask = g.input(GGML_TYPE_F32, "stream.bg_mask.in", 1, x->ne[1]);
        }
        x = apply_spk_kernel_injection(g, x, w.spk_kernels, true, b.spk_mask, b.bg_mask);
    }

    const int64_t frames = x->ne[1];
    // Both lengths come from the first layer's cache, so all layers must share one shape. The
    // first counts attention frames, the second convolution history.
    const int64_t cached = layers > 0 ? cache.channel_in[0]->ne[1] : 0;
    const int64_t kept = layers > 0 ? cache.time_in[0]->ne[0] : 0;
    // Cached keys and values replace cached block inputs when every layer has both. Dumping turns
    // this off and falls back to the channel caches.
    const bool kv = !debug::enabled() && cache.key_in.size() == layers && cache.value_in.size() == layers;
    // Queries cover the new frames and keys the cache plus the new frames, so 70 cached and 7 new
    // frames need 70 + 14 - 1 = 83 relative positions.
    const int64_t rows = cached + 2 * frames - 1;
    // A precomputed projection fits only if its row count is the same. Otherwise, as when a chunk
    // has another length, the position table becomes an input that the caller must fill.
    const bool projected = rows == cache.proj_len && cache.pos_proj.size() == layers;
    if (!projected) b.pos_emb_in = g.input(GGML_TYPE_F32, "stream.pos_emb.in", hp.d_model, rows);
    b.attn_mask_in = g.input(GGML_TYPE_F32, "stream.attn.chunked_mask.in", cached + frames, frames, 1, 1);
    // Made before the blocks because they receive it through their parameters; finish then
    // completes this same graph.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (graph == nullptr) return b;

    conformer::BlockParams params = block_params(hp, compute_type, policy);
    params.att_mode = 1;
    params.att_mask = b.attn_mask_in;
    params.graph = graph;
    // Clears pointers left from an earlier graph, whose context may be gone.
    cache.channel_out.assign(layers, nullptr);
    cache.time_out.assign(layers, nullptr);
    if (kv) {
        cache.key_out.assign(layers, nullptr);
        cache.value_out.assign(layers, nullptr);
    }
    // Declares a tensor for a cache to be written into. Marking it as an output keeps its memory
    // from being reused before the caller has read it.
    const auto output = [&](const char * format, size_t i, int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        if (t == nullptr) return t;
        ggml_format_name(t, format, static_cast<int>(i));
        ggml_set_output(t);
        return t;
    };
    for (size_t i = 0; i < layers; ++i) {
        // The convolution cache has time as its fast axis, while the attention caches below have
        // the feature axis first.
        cache.time_out[i] = output("stream.cache_tm_out.%d", i, kept, hp.d_model);
        if (kv) {
            cache.key_out[i] = output("stream.cache_k_out.%d", i, hp.d_model, cached);
            cache.value_out[i] = output("stream.cache_v_out.%d", i, hp.d_model, cached);
            // Returning here leaves the build's graph null, so a partly filled cache struct must
            // not be read.
            if (cache.key_out[i] == nullptr || cache.value_out[i] == nullptr) return b;
        } else {
            cache.channel_out[i] = output("stream.cache_ch_out.%d", i, hp.d_model, cached);
            if (cache.channel_out[i] == nullptr) return b;
        }
        if (cache.time_out[i] == nullptr) return b;
        params.attn_cache_in = cache.channel_in[i];
        params.attn_cache_out = cache.channel_out[i];
        params.conv_cache_in = cache.time_in[i];
        params.conv_cache_out = cache.time_out[i];
        // Null pointers in these fields select the other cache form, so exactly one of the two
        // output kinds is set per pass.
        params.k_cache_in = kv ? cache.key_in[i] : nullptr;
        params.v_cache_in = kv ? cache.value_in[i] : nullptr;
        params.k_cache_out = kv ? cache.key_out[i] : nullptr;
        params.v_cache_out = kv ? cache.value_out[i] : nullptr;
        params.pos_proj = projected ? cache.pos_proj[i] : nullptr;
        x = conformer::build_conformer_block(g, x, b.pos_emb_in, w.blocks[i].view(), params);
        if (x == nullptr) return b;
        b.block_outs.push_back(x);
    }
    finish(g, w, hp, b, x, 1, graph, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor",
           "parakeet streaming encoder: ggml_new_graph_custom failed");
    return b;
}

// Reuses the encoder's subsampling front end, then turns each frame into one speech probability
// through a projection, a convolution over neighbouring frames and an output layer. It handles a
// single utterance and has no attention.
VadBuild build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp, int n_mel_frames,
                         const char * backend_name) {
    VadBuild b;
    // The head is optional, so both the flag and the projection weight are checked before anything
    // is built.
    if (ctx == nullptr || n_mel_frames <= 0 || !hp.has_vad || w.vad_proj_w == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return b;
    }
    Graph g(ctx, 1e-5f);
    b.mel_in = g.input(GGML_TYPE_F32, "vad.mel.in", n_mel_frames, hp.frontend.num_mels, 1, 1);
    const conformer::ConvPolicy policy = conv_policy(hp, backend_name, false, hp.length_masking);
    ggml_tensor * x = conformer::build_pre_encode(g, w.pre_encode(), b.mel_in, policy, "vad.pre_encode", "parakeet vad",
                                                  hp.length_masking ? &b.pre_masks : nullptr);
    if (x == nullptr) return b;
    const int64_t d = hp.d_model, hv = hp.vad_hidden, frames = x->ne[1];
    // Drops the unit batch dimensions, leaving d features by T frames for the matrix products.
    x = ggml_reshape_2d(ctx, x, d, frames);
    b.pre_encode_out = debug::mark_tensor_for_dump(x);

    // The weight is viewed as a d by hv matrix, which lets an ordinary matrix product apply it
    // frame by frame.
    ggml_tensor * p = ggml_silu(ctx, g.linear(ggml_reshape_2d(ctx, w.vad_proj_w, d, hv), x, w.vad_proj_b));
    ggml_set_name(p, "vad.proj");
    b.proj = debug::mark_tensor_for_dump(p);

    // The convolution slides along the first axis, so time has to come first; the copy makes the
    // transposed view contiguous.
    ggml_tensor * pt = ggml_cont(ctx, ggml_transpose(ctx, p));  // [T, Hv]
    // Stride 1 with half a kernel of padding keeps the length for odd kernels: a kernel of 5 pads
    // 2 on each side, and T frames stay T.
    ggml_tensor * c = conformer::conv_1d_f32(g, w.vad_ctx_w, pt, 1, hp.vad_context_kernel / 2, 1);
    // The bias is shaped [1, hv] so that it is added per channel and broadcast over time.
    c = ggml_silu(ctx, ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, hv)));
    c = ggml_cont(ctx, ggml_transpose(ctx, c));  // [Hv, T]
    ggml_set_name(c, "vad.ctx");
    b.ctx = debug::mark_tensor_for_dump(c);

    // A one-row weight reduces each frame to a single value, which the sigmoid maps between 0 and
    // 1.
    ggml_tensor * prob = ggml_sigmoid(ctx, g.linear(ggml_reshape_2d(ctx, w.vad_out_w, hv, 1), c, w.vad_out_b));
    ggml_set_name(prob, "vad.prob");
    ggml_set_output(prob);
    b.graph = ggml_new_graph_custom(ctx, kVadGraphNodes, false);
    if (b.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return b;
    }
    ggml_build_forward_expand(b.graph, prob);
    // Set only once the graph exists, so a failed build has no probability tensor.
    b.prob = prob;
    return b;
}

// Writes one row per utterance, ones for its valid frames and zeros after them. A mask the graph
// did not create is null and skipped.
void fill_mask_rows(ggml_tensor * mask, const std::vector<int32_t> & counts) {
    if (mask == nullptr) return;
    const int64_t n = static_cast<int64_t>(counts.size());
    // Derived from the tensor, so one function serves stages of different lengths: 100 values for
    // 2 utterances give rows of 50.
    const int64_t width = ggml_nelements(mask) / std::max<int64_t>(n, 1);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(mask)), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        // With rows of 50, a count of 60 fills 50 and a negative one fills none, so no row spills
        // into the next.
        const int64_t ones = std::clamp<int64_t>(counts[static_cast<size_t>(i)], 0, width);
        std::fill_n(values.begin() + i * width, ones, 1.0f);
    }
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
}

// Expects lengths and mel_frames to have one entry per utterance in the same order. Besides
// filling the masks it returns the valid encoder frames, which the caller needs for its attention
// windows.
void fill_length_masks(const EncoderBuild & build, const std::vector<StageLengths> & lengths,
                       const std::vector<int32_t> & mel_frames, int64_t frames, std::vector<int32_t> & valid) {
    const int n = static_cast<int>(lengths.size());
    valid.resize(lengths.size());
    std::vector<int32_t> s1(lengths.size()), s2(lengths.size()), s3(lengths.size()), e2(lengths.size()), e3(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Capped at the frames the graph really has, since the predicted stage length can exceed
        // them.
        valid[i] = static_cast<int32_t>(std::min<int64_t>(frames, lengths[i].s3));
        s1[i] = lengths[i].s1;
        s2[i] = lengths[i].s2;
        s3[i] = lengths[i].s3;
        // Truncating: a count of 0 still gives 1.
        e2[i] = (mel_frames[i] - 1) / 4 + 1;
        // Rounds up to whole strides: 100 mel frames give 99 / 8 + 1 = 13 here and 99 / 4 + 1 = 25
        // for the second stage.
        e3[i] = (mel_frames[i] - 1) / 8 + 1;
    }
    const int width = static_cast<int>(frames);
    // The attention and convolution masks use the capped counts, while the front end's stage masks
    // take the uncapped ones and are clamped row by row.
    fill_keypad_mask(build.attn_pad_mask, valid, width, n);
    fill_valid_frame_mask(build.conv_pad_mask, valid, width, n);
    fill_mask_rows(build.pre_masks.valid_s1, s1);
    fill_mask_rows(build.pre_masks.valid_s2, s2);
    fill_mask_rows(build.pre_masks.valid_s3, s3);
    fill_mask_rows(build.pre_masks.extent_s2, e2);
    fill_mask_rows(build.pre_masks.extent_s3, e3);
}

}  // namespace transcribe::parakeet
