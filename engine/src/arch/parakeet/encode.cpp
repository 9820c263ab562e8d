/*
 * Runs a single encoder pass from the session's packed mel features to a host copy of the output.
 * encode_features rebuilds the graph in the session's context, has the scheduler allocate it, and
 * only then lets the fill helpers upload inputs, because an input tensor has no memory before
 * allocation. Each helper is keyed on the input tensors the graph builder left non-null, so one
 * path serves plain, batched, prompted and speaker-conditioned passes. The session owns the
 * context, the scheduler and the scratch buffers, so a later pass overwrites what an earlier one
 * left there.
 */
#include "arch/parakeet/encode.h"

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/prompt.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer.h"

#include <ggml-backend.h>

#include <algorithm>

namespace transcribe::parakeet {
namespace {

// Room for tensor and graph descriptors only: the context is opened with no_alloc, so tensor data
// lives in scheduler buffers.
constexpr size_t kGraphMeta = size_t{4} << 20;
// Equals the node capacity the encoder graphs are created with; the scheduler must be able to hold
// a whole graph.
constexpr int kSchedNodes = 8192;

// Gives the quote mark only for a real language, so the message reads language "xx" or language
// <null>.
const char * language_text(const char * language, const char * quote) { return language != nullptr ? quote : ""; }

// Does nothing for a graph without a prompt input. Otherwise the language is resolved to one id,
// which every utterance of the batch shares.
transcribe_status fill_prompt(const EncoderBuild & b, const EncodeJob & job) {
    if (b.prompt_in == nullptr) return TRANSCRIBE_OK;
    const int32_t id = resolve_prompt_id(*job.hp, job.language);
    if (id < 0)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "%s: language %s%s%s not in prompt dictionary", job.who,
                         language_text(job.language, "\""), job.language != nullptr ? job.language : "<null>",
                         language_text(job.language, "\""));
    // The input is laid out as [prompts, frames, utterances], so the id is repeated for each
    // encoder frame.
    const int prompts = static_cast<int>(b.prompt_in->ne[0]);
    std::vector<float> one_hot;
    if (!fill_prompt_one_hot(one_hot, prompts, static_cast<int>(b.prompt_in->ne[1]), job.utterances, {id}))
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: prompt_id %d out of range [0, %d)", job.who, id, prompts);
    ggml_backend_tensor_set(b.prompt_in, one_hot.data(), 0, one_hot.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// One activity track per speaker input, aligned to the end of the
// pre-encoded frames, then gathered at the kept frames.
void fill_speaker_inputs(const EncoderBuild & b, const EncodeJob & job) {
    // Counted before frames are gathered: the kept indices refer to this longer axis, not to the
    // input's own length.
    const int64_t frames = b.pre_encode_out->ne[1];
    const auto upload = [&](ggml_tensor * input, const std::vector<float> & track, float fill) {
        std::vector<float> aligned(static_cast<size_t>(frames), fill);
        const int64_t n = static_cast<int64_t>(track.size());
        // Copies backwards from both ends. With 5 frames and a track of 3, slots 4, 3 and 2 take
        // track values 2, 1 and 0 while slots 0 and 1 keep the fill; with a track of 7, only its
        // last 5 values are used.
        for (int64_t i = 0; i < std::min(n, frames); ++i)
            aligned[static_cast<size_t>(frames - 1 - i)] = track[static_cast<size_t>(n - 1 - i)];
        if (b.keep_in == nullptr) {
            ggml_backend_tensor_set(input, aligned.data(), 0, ggml_nbytes(input));
            return;
        }
        // Sized by the gathered axis. An index outside the pre-encoded frames leaves the fill
        // value in place instead of reading past the track.
        std::vector<float> gathered(static_cast<size_t>(input->ne[1]), fill);
        for (size_t i = 0; i < std::min(job.kept.size(), gathered.size()); ++i)
            if (job.kept[i] >= 0 && job.kept[i] < frames) gathered[i] = aligned[static_cast<size_t>(job.kept[i])];
        ggml_backend_tensor_set(input, gathered.data(), 0, ggml_nbytes(input));
    };
    // The fills make a frame without activity data count as the speaker talking with no
    // background, the same assumption the graph makes when it has no mask inputs.
    upload(b.spk_mask, job.pass->activity, 1.0f);
    upload(b.bg_mask, job.pass->background, 0.0f);
    if (b.keep_in != nullptr) ggml_backend_tensor_set(b.keep_in, job.kept.data(), 0, ggml_nbytes(b.keep_in));
}

// The input is absent when the model has no encoder blocks. The table is computed into a session
// buffer, which is reused between passes.
void fill_positions(ParakeetSession & s, const EncoderBuild & b, int d) {
    if (b.pos_emb_in == nullptr) return;
    relative_positions(s.positions, d, b.pos_emb_in->ne[1], b.attention.centre);
    ggml_backend_tensor_set(b.pos_emb_in, s.positions.data(), 0, s.positions.size() * sizeof(float));
    debug::dump_tensor("enc.pos_emb", b.pos_emb_in, "encoder.pos_emb");
}

// Block-windowed masks are laid out utterance after utterance; queries and
// keys past an utterance's valid frames count as padding.
void fill_attention_mask(ParakeetSession & s, const EncoderBuild & b, const EncodeJob & job, int frames,
                         const std::vector<int32_t> & valid) {
    if (b.attn_mask_in == nullptr) return;
    const AttentionPlan & plan = b.attention;
    const ParakeetHParams & hp = *job.hp;
    s.mask.resize(static_cast<size_t>(ggml_nelements(b.attn_mask_in)));
    if (plan.windowed()) {
        // One utterance's share of the buffer; block u starts at u times this, matching the batch
        // factor in the input's last dimension.
        const int64_t per_utterance = plan.mask_values(frames);
        for (int u = 0; u < job.utterances; ++u) {
            float * block = s.mask.data() + u * per_utterance;
            // Clamped to 1 so that an utterance with no valid frames still gets a window with one
            // real frame. Without padding masks, all frames count as valid.
            const int64_t n = job.masks ? std::max(valid[static_cast<size_t>(u)], 1) : frames;
            if (plan.form == AttentionForm::windowed_chunked) {
                // The plan holds its left context in frames, while this mask wants whole chunks:
                // 28 frames with chunks of 14 give 2.
                compute_chunked_limited_window_mask(block, n, frames, plan.chunk, plan.chunk_left / plan.chunk);
            } else {
                compute_local_window_mask(block, n, frames, plan.chunk, hp.att_context_left, hp.att_context_right);
            }
        }
    } else {
        // A chunk is the current frame plus its right context, so a context of 3 gives chunks of 4
        // and a negative one gives chunks of 1. This single square mask serves all utterances;
        // their padding goes through the separate attention padding mask.
        compute_chunked_limited_mask(s.mask.data(), frames, std::max(hp.att_context_right, 0) + 1,
                                     chunked_left_chunks(hp.att_context_left, hp.att_context_right));
    }
    ggml_backend_tensor_set(b.attn_mask_in, s.mask.data(), 0, s.mask.size() * sizeof(float));
    debug::dump_tensor("enc.attn.chunked_mask", b.attn_mask_in, "encoder.attn.chunked_mask");
}

// Stages the graph did not produce are null and skipped. The names in the two tables pair up by
// index, so they must be kept in the same order.
void dump_stages(const EncoderBuild & b, bool masked) {
    if (!debug::enabled()) return;
    const std::pair<const char *, ggml_tensor *> fixed[] = {
        {"enc.pre_encode.out", b.pre_encode_out}, {"enc.block.0.ff1", b.block0_ff1}, {"enc.block.0.attn", b.block0_attn},
        {"enc.block.0.conv", b.block0_conv},     {"enc.block.0.ff2", b.block0_ff2}, {"enc.block.0.out", b.block0_out},
    };
    static const char * const kStages[] = {"encoder.pre_encode", "encoder.block0.ff1", "encoder.block0.attn",
                                           "encoder.block0.conv", "encoder.block0.ff2", "encoder.block0.out"};
    for (size_t i = 0; i < std::size(fixed); ++i)
        if (fixed[i].second != nullptr) debug::dump_tensor(fixed[i].first, fixed[i].second, kStages[i]);
    char name[48];
    if (b.mid_block_out != nullptr && b.mid_block >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.mid_block);
        debug::dump_tensor(name, b.mid_block_out, "encoder.block.mid.out");
    }
    if (b.last_block_out != nullptr && b.last_block >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.last_block);
        debug::dump_tensor(name, b.last_block_out, "encoder.block.last.out");
    }
    for (const auto & [sub, tensor] : b.sub_blocks) debug::dump_tensor(sub.c_str(), tensor, "encoder.block.subblock");
    if (!masked && b.final_out != nullptr) debug::dump_tensor("enc.final", b.final_out, "encoder.final");
    if (b.prompted != nullptr) debug::dump_tensor("enc.prompted", b.prompted, "encoder.prompted");
}

}  // namespace

// Any precision other than F32 or F16 leaves the choice to the conformer blocks.
uint32_t compute_type(const ParakeetSession & s) {
    if (s.precision == TRANSCRIBE_PRECISION_F32) return GGML_TYPE_F32;
    if (s.precision == TRANSCRIBE_PRECISION_F16) return GGML_TYPE_F16;
    return conformer::kKvCastAuto;
}

// Creates the scheduler once and keeps it for later passes. The back ends are copied because the
// ggml call takes a mutable array and the model is const.
transcribe_status ensure_scheduler(ParakeetSession & s, const ParakeetModel & m, const char * who) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    std::vector<ggml_backend_t> backends = m.plan.backends;
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes, false, true);
    if (s.sched == nullptr) return log_error(TRANSCRIBE_ERR_BACKEND, "%s: ggml_backend_sched_new failed", who);
    return TRANSCRIBE_OK;
}

transcribe_status encode_features(ParakeetSession & s, const ParakeetModel & m, const EncodeJob & job, Encoded & out) {
    const bool batch = job.batch;
    s.stream_graph.invalidate();  // its graph lives in the context freed here
    s.graph_ctx.reset();          // first, so two contexts never live at once
    s.graph_ctx.reset(ggml_init(ggml_init_params{kGraphMeta, nullptr, true}));
    if (!s.graph_ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: ggml_init for compute_ctx failed", job.who);
    const bool supervised = job.pass != nullptr;
    const EncoderBuild b =
        build_encoder_graph(s.graph_ctx.get(), m.weights, *job.hp, job.frames, compute_type(s), m.backend_name.c_str(),
                            nullptr, job.utterances, job.masks, supervised, static_cast<int>(job.kept.size()));
    // The builder reports failure through null members, not a status, so these pointers must be
    // tested before use.
    if (b.graph == nullptr || b.mel_in == nullptr || b.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    // The masks exist only if the model has speaker kernels and the pass holds one utterance.
    if (supervised && (b.spk_mask == nullptr || b.bg_mask == nullptr))
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "%s: speaker supervision requested but model has no spk kernel", job.who);
    if (const transcribe_status st = ensure_scheduler(s, m, job.who); st != TRANSCRIBE_OK) return st;
    // Drops the previous graph's allocation, which must happen before another graph is allocated
    // on the same scheduler.
    ggml_backend_sched_reset(s.sched);
    // Encoder frames after subsampling and any gathering; masks and positions below are sized from
    // it.
    const int64_t frames = b.output->ne[1];
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", batch ? 2099 : 1395, batch ? -1 : frames))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: ggml_backend_sched_alloc_graph failed", job.who);

    // The byte count comes from the tensor, so the session's features must hold at least frames x
    // mels x utterances floats.
    ggml_backend_tensor_set(b.mel_in, s.features.data(), 0, ggml_nbytes(b.mel_in));
    // Starts with every frame valid; fill_length_masks replaces the counts when padding masks are
    // on.
    out.valid.assign(static_cast<size_t>(job.utterances), static_cast<int32_t>(frames));
    if (job.masks) {
        std::vector<StageLengths> lengths;
        for (int u = 0; u < job.utterances; ++u)
            lengths.push_back(pre_encode_stage_lengths(*job.hp, job.samples[static_cast<size_t>(u)],
                                                       job.mel_frames[static_cast<size_t>(u)]));
        fill_length_masks(b, lengths, job.mel_frames, frames, out.valid);
    }
    if (supervised) fill_speaker_inputs(b, job);
    // Can still fail here on an unknown language, before any compute time is spent.
    if (const transcribe_status st = fill_prompt(b, job); st != TRANSCRIBE_OK) return st;
    fill_positions(s, b, job.hp->d_model);
    fill_attention_mask(s, b, job, static_cast<int>(frames), out.valid);

    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, b.graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, batch ? "%s: graph_compute failed (%d)"
                                                       : "%s: ggml_backend_sched_graph_compute failed (%d)",
                         job.who, static_cast<int>(st));
    // Covers the graph computation alone, without building or uploading. The decode time is
    // cleared so that it cannot carry over from an earlier run.
    s.encode_us = ggml_time_us() - t0;
    s.decode_us = 0;
    if (!batch) dump_stages(b, job.masks);

    out.width = static_cast<int>(b.output->ne[0]);
    out.frames = static_cast<int>(frames);
    out.prompted = b.prompted != nullptr;
    out.final_out = b.final_out;
    if (out.width < 1 || out.frames < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder output has degenerate shape [%d, %d]", job.who, out.width,
                         out.frames);
    // Copied to the host because the tensor's memory is reused once the scheduler is reset for
    // another graph.
    s.encoder_output.resize(static_cast<size_t>(ggml_nelements(b.output)));
    ggml_backend_tensor_get(b.output, s.encoder_output.data(), 0, s.encoder_output.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
