/*
 * Runs one transcription in three graph stages: the encoder proposes token ids, the projector
 * turns the encoder output into audio embeddings, and the decoder predicts the final ids from both
 * in a single pass. Each stage follows the same order: fresh context, build, allocate, set inputs,
 * compute, read back. Between stages data travels through host vectors in the session (features,
 * encoder_out, audio_embeddings) and the local hypothesis, so the order encode, project, decode is
 * fixed. An empty hypothesis ends the run early with an empty text. Buffer sizes are not compared
 * with tensor sizes here; they agree because of the checks made when the hyper-parameters were
 * read.
 */
#include "arch/granite_speech_nar/run.h"

#include "blocks/granite_audio.h"
#include "arch/granite_speech_nar/collapse.h"
#include "arch/granite_speech_nar/graphs.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/scratch.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

namespace transcribe::granite_nar {
namespace {

// Sizes in MiB of the context each stage builds its graph in; stage_context shifts them by 20 bits
// to bytes, so 32 becomes 33554432.
constexpr size_t kEncoderMib = 32;
constexpr size_t kProjectorMib = 16;
constexpr size_t kDecoderMib = 128;
constexpr int kSchedNodes = 32768;
constexpr int kEncoderSite = 465;
constexpr int kProjectorSite = 586;
constexpr int kDecoderSite = 690;

// The byte count comes from the tensor, so `values` must hold at least as many elements as it
// does. A null tensor is an input the graph was built without, and is skipped.
void set_floats(ggml_tensor * t, const std::vector<float> & values) {
    if (t != nullptr) ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

void set_ids(ggml_tensor * t, const std::vector<int32_t> & values) {
    if (t != nullptr) ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

// Serves the encoder's zero_pad, which exists only when the context size does not divide the frame
// count.
void set_zeros(ggml_tensor * t) {
    if (t != nullptr) set_floats(t, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), 0.0f));
}

// T must have the size of the tensor's element type: the vector is sized by elements but filled by
// bytes.
template <class T>
std::vector<T> read(const ggml_tensor * t) {
    std::vector<T> values(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
    return values;
}

// Joins the chunks in graph order, so that id i belongs to window or text position i. With chunks
// of 256 columns, 600 windows arrive as 256, 256 and 88 ids.
std::vector<int32_t> read_chunks(const std::vector<ggml_tensor *> & chunks) {
    std::vector<int32_t> ids;
    for (const ggml_tensor * t : chunks) {
        const std::vector<int32_t> part = read<int32_t>(t);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
}

// A fresh context of `mib` MiB for one stage's graph: 0 or 7.
transcribe_status stage_context(GraniteNarSession & s, size_t mib, const char * what) {
    // A stage must have copied its results to host memory before the next stage calls this, since
    // each graph is built in the session's one graph_ctx. `what` carries its own trailing space
    // and is empty for the encoder, which keeps the message well spaced.
    if (fresh_graph_context(s, mib << 20)) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "granite_nar run: %scompute context allocation failed \u2014 out of memory.",
                     what);
}

// The graph on the session's scheduler: 0, 7 or 8.
transcribe_status allocate(GraniteNarSession & s, const GraniteNarModel & m, ggml_cgraph * graph, int site,
                           const char * what) {
    // The scheduler must exist before the graph can be placed on it. Inputs can be set only after
    // this function succeeds, because until then the graph's tensors have no memory.
    if (!ready_scheduler(s, m.plan.backends, kSchedNodes))
        return log_error(TRANSCRIBE_ERR_BACKEND, "granite_nar run: sched_new failed");
    if (!alloc_sched_graph(s.sched, graph, "granite_nar", site, -1))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "granite_nar run: %s graph allocation failed \u2014 out of memory.",
                         what);
    return TRANSCRIBE_OK;
}

// `us` is written only on success and covers the compute alone, not the copying of inputs and
// outputs.
transcribe_status compute(GraniteNarSession & s, ggml_cgraph * graph, const char * what, int64_t & us) {
    const int64_t t0 = ggml_time_us();
    configure_sched_n_threads(s.sched, s.n_threads);
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph); st != GGML_STATUS_SUCCESS)
        return log_error(TRANSCRIBE_ERR_BACKEND, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(st));
    us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

// The encoder over the session's stacked rows: its captured layers into the
// session and the collapsed BPE hypothesis.
transcribe_status encode(GraniteNarSession & s, const GraniteNarModel & m, std::vector<int32_t> & hypothesis) {
    const GraniteNarHParams & hp = m.hparams;
    if (const transcribe_status st = stage_context(s, kEncoderMib, ""); st != TRANSCRIBE_OK) return st;
    const EncoderGraph enc = build_encoder_graph(s.graph_ctx.get(), m.weights, hp, s.frames);
    // The builder gives no graph when a captured layer index names no block or a block does not
    // fit, so this is reported as a fault of the model file.
    if (enc.graph == nullptr || enc.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(s, m, enc.graph, kEncoderSite, "encoder"); st != TRANSCRIBE_OK) return st;
    set_floats(enc.mel_in, s.features);
    set_ids(enc.pos_rows, precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb));
    // The masks are made from the block count and last block length that the builder worked out
    // for this clip, so they match the shape of the mask tensor.
    set_floats(enc.mask, granite_block::block_masks(hp.enc_context_size, enc.n_blocks, enc.last_block));
    set_zeros(enc.zero_pad);
    if (const transcribe_status st = compute(s, enc.graph, "encoder", s.encode_us); st != TRANSCRIBE_OK) return st;
    dump_stages(enc.dumps);
    // Copied out in full, E n values for each of the T frames, because the projector runs as a
    // graph of its own.
    s.encoder_out = read<float>(enc.cat_out);
    hypothesis.clear();
    // Without a BPE head or a full set of windows there is nothing to propose. The cleared
    // hypothesis stays empty and the run then finishes with an empty text.
    if (enc.window_mass == nullptr || enc.n_windows < 1) return TRANSCRIBE_OK;
    const std::vector<float> masses = read<float>(enc.window_mass);
    const std::vector<int32_t> ids = read_chunks(enc.bpe_ids);
    // Ids and masses are paired by index, so differing counts cannot be matched up and fail the
    // run.
    if (!collapse_bpe_window_ids(ids, masses, hp.bpe_blank_id, hypothesis))
        return log_error(TRANSCRIBE_ERR_BACKEND, "granite_nar run: BPE head emitted %zu window ids but %zu window masses",
                         ids.size(), masses.size());
    return TRANSCRIBE_OK;
}

// The projector over the encoder output into the session's Na audio embeddings.
transcribe_status project(GraniteNarSession & s, const GraniteNarModel & m) {
    const GraniteNarHParams & hp = m.hparams;
    if (const transcribe_status st = stage_context(s, kProjectorMib, "projector "); st != TRANSCRIBE_OK) return st;
    const ProjectorGraph prj = build_projector_graph(s.graph_ctx.get(), m.weights, hp, s.frames);
    if (prj.graph == nullptr || prj.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(s, m, prj.graph, kProjectorSite, "projector"); st != TRANSCRIBE_OK)
        return st;
    // Needs encode to have run for the same frame count; encoder_out then holds exactly the Ep Ne
    // by T values of this tensor.
    set_floats(prj.enc_in, s.encoder_out);
    int64_t us = 0;
    if (const transcribe_status st = compute(s, prj.graph, "projector", us); st != TRANSCRIBE_OK) return st;
    dump_stages(prj.dumps);
    // The projector gives q rows for each whole window, while only one row per Dr real frames
    // counts. If 100 frames at Dr = 5 come back as 21 rows, 100 / 5 = 20 are kept. Fewer than Dr
    // frames give 0, which the caller reports as audio that is too short.
    s.n_audio = std::min(prj.n_tokens, s.frames / hp.prj_downsample_rate);
    s.audio_embeddings = read<float>(prj.output);
    // Rows lie one after another, H values each, so shortening the vector drops the surplus rows
    // from the end.
    s.audio_embeddings.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.dec_hidden));
    return TRANSCRIBE_OK;
}

// One decoder pass over the audio embeddings and the slotted text: the
// predicted id of every text position.
transcribe_status decode(GraniteNarSession & s, const GraniteNarModel & m, const std::vector<int32_t> & text,
                         std::vector<int32_t> & tokens) {
    const GraniteNarHParams & hp = m.hparams;
    if (const transcribe_status st = stage_context(s, kDecoderMib, "decoder "); st != TRANSCRIBE_OK) return st;
    const auto n_text = static_cast<int32_t>(text.size());
    // Dumping makes the graph return full logits, V values per text position. Otherwise the argmax
    // runs inside the graph and only one id per position is read back.
    const bool dumping = debug::enabled();
    const DecoderGraph dec =
        build_forward_graph(s.graph_ctx.get(), m.weights, hp, s.n_audio, n_text, s.flash_decoder, dumping);
    if (dec.graph == nullptr || (dec.logits == nullptr && dec.ids.empty())) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(s, m, dec.graph, kDecoderSite, "decoder"); st != TRANSCRIBE_OK) return st;
    // The rows arrive already divided by embedding_multiplier, which cancels the scaling the
    // decoder applies to all its embeddings. With a multiplier of 12, a value of 6 is stored as
    // 0.5 and becomes 6 again.
    set_floats(dec.audio_in, s.audio_embeddings);
    set_ids(dec.text_ids, text);
    // Audio and text share one numbering, 0 to Na + Nt - 1. The int32 sum cannot overflow because
    // run has already held it to the context limit.
    std::vector<int32_t> positions(static_cast<size_t>(s.n_audio + n_text));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    set_ids(dec.positions, positions);
    if (const transcribe_status st = compute(s, dec.graph, "decoder", s.decode_us); st != TRANSCRIBE_OK) return st;
    dump_stages(dec.dumps);
    // Exactly one of the two outputs is used, and both paths end in collapsed ids without the end
    // token.
    if (dec.logits != nullptr) {
        const std::vector<float> logits = read<float>(dec.logits);
        argmax_collapse_drop_eos(logits.data(), hp.dec_vocab_size, n_text, hp.eos_id, tokens);
    } else {
        collapse_drop_eos(read_chunks(dec.ids), hp.eos_id, tokens);
    }
    return TRANSCRIBE_OK;
}

// Also called with an empty text, so a clip in which no token was found still counts as a result.
void finish(GraniteNarSession & s, const std::string & text, int n, int32_t rate) {
    s.full_text = text;
    s.raw_text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    audio_lm::add_whole_segment(s, text, n, rate);
}

}  // namespace

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params * params) {
    auto * s = dynamic_cast<GraniteNarSession *>(session);
    // A null session gives a null cast as well, so this one test covers both a missing session and
    // one of another family.
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    debug::init();
    const auto * m = dynamic_cast<const GraniteNarModel *>(s->model);
    if (m == nullptr || !m->runnable())
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");
    // The family only transcribes, whatever the file's translate key says.
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_TASK, "granite_nar run: translation is not supported");
    const GraniteNarHParams & hp = m->hparams;
    const int32_t rate = hp.frontend.mel.sample_rate;

    const int64_t t0 = ggml_time_us();
    // Fills features and frames together; frames counts the stacked rows, and every later stage
    // takes its length from it.
    if (const transcribe_status st =
            granite::compute_mel_encoder_input(*m->frontend, samples, n, s->n_threads, s->features, s->frames);
        st != TRANSCRIBE_OK)
        return log_error(st, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
    s->mel_us = ggml_time_us() - t0;
    if (debug::enabled()) {
        // The dump lists the frame count first, whereas the graph's tensor notes give the row
        // width first; the data is the same.
        const int64_t shape[2] = {s->frames, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                             "encoder");
    }

    // An abort request is looked at before each of the three stages, so work already finished is
    // not followed by another stage.
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    std::vector<int32_t> hypothesis;
    if (const transcribe_status st = encode(*s, *m, hypothesis); st != TRANSCRIBE_OK) return st;
    // Success with an empty text: with no proposed tokens there is nothing for the decoder to
    // edit, so the projector and decoder are skipped.
    if (hypothesis.empty()) {
        finish(*s, "", n, rate);
        return TRANSCRIBE_OK;
    }

    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    if (const transcribe_status st = project(*s, *m); st != TRANSCRIBE_OK) return st;
    // Fewer frames than one run of Dr leave the decoder no audio: the clip is
    // too short for this model, not a fault of the file.
    if (s->n_audio < 1)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "granite_nar run: audio too short \u2014 %d encoder frames give no audio embedding (%d needed)",
                         s->frames, hp.prj_downsample_rate);
    std::vector<int32_t> text;
    add_insertion_slots(hypothesis, hp.eos_id, text);
    // The limit is compared with the text after the slots were added, since that is the length the
    // decoder sees. With a limit of 4096, 3840 audio rows leave 256 positions for text.
    const int32_t limit = causal_lm::context_limit(*s, hp.dec_max_positions);
    const auto n_text = static_cast<int32_t>(text.size());
    s->n_text = n_text;
    // Added in 64 bits so that the sum cannot overflow before it is compared.
    if (int64_t{s->n_audio} + n_text > limit)
        return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                         "granite_nar run: input too long \u2014 %d audio + %d text tokens exceed the %d-token "
                         "context. Shorten audio or see transcribe_capabilities.max_audio_ms.",
                         s->n_audio, n_text, limit);
    // The decoder scales every embedding; only the text rows should be.
    if (hp.embedding_multiplier > 0.0f)
        for (float & v : s->audio_embeddings) v *= 1.0f / hp.embedding_multiplier;

    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    std::vector<int32_t> tokens;
    if (const transcribe_status st = decode(*s, *m, text, tokens); st != TRANSCRIBE_OK) return st;
    finish(*s, m->tokenizer_.decode(tokens.data(), static_cast<int32_t>(tokens.size())), n, rate);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
