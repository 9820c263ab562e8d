/*
 * Turns audio clips into timed CTC tokens: log-mel rows go into the session, one encoder graph is
 * built and computed over them, the raw scores are copied back to the host, and a greedy pass over
 * them fills the texts and the token list. The single and the batch entry points hand the same
 * three steps (features, encode, decode) as callbacks to shared CTC drivers. The steps pass state
 * through the session's feature and score buffers and through locals captured by reference, so
 * they must run in that order. A batch shares one padded graph, and the true encoder lengths limit
 * what is decoded from it.
 */
#include "arch/medasr/run.h"

#include "arch/medasr/encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/batch_masks.h"
#include "blocks/ctc_greedy.h"
#include "blocks/ctc_run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <functional>
#include <string>

namespace transcribe::medasr {
namespace {

// A floor of 4 x 2^20 = 4194304 bytes for the context that holds tensor and graph descriptions;
// encode asks for more when the node count needs it.
constexpr size_t kMinGraphMeta = 4u << 20;
constexpr const char * kOutOfMemory = "Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).";

// One clip's log-mel features as frame-major rows: the front end's status.
transcribe_status mel_rows(const MedAsrModel & m, const float * pcm, int n, int threads, std::vector<float> & rows,
                           int & frames) {
    std::vector<float> mel;
    int mels = 0;
    if (const transcribe_status st = m.mel->compute(pcm, static_cast<size_t>(n), mel, mels, frames, threads, 0);
        st != TRANSCRIBE_OK)
        return st;
    // The front end stores one mel band after another, while the encoder input wants one frame
    // after another. With 2 bands and 3 frames, band 1 of frame 0 moves from index 1 x 3 + 0 = 3
    // to index 0 x 2 + 1 = 1.
    rows.resize(mel.size());
    for (int t = 0; t < frames; ++t)
        for (int k = 0; k < mels; ++k)
            rows[static_cast<size_t>(t) * mels + k] = mel[static_cast<size_t>(k) * frames + t];
    return TRANSCRIBE_OK;
}

// Only logs, so the run goes on with a clip that is too long. A negative index means a single clip
// and leaves the utterance prefix out of the message.
void warn_beyond_rope(const MedAsrHParams & hp, int32_t t_enc, int index) {
    if (t_enc <= hp.max_pos_emb) return;
    const double seconds = static_cast<double>(t_enc) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
    const std::string who = index < 0 ? "" : "utterance " + std::to_string(index) + ": ";
    log_msg(TRANSCRIBE_LOG_WARN,
            "medasr run: %saudio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
            "on; transcription may be degraded past this point. See transcribe_capabilities.max_audio_ms.",
            who.c_str(), seconds, t_enc, hp.max_pos_emb);
}

// Builds the graph over the session's feature rows, uploads what every pass
// needs, then `more` for the caller's own inputs, and computes it.
transcribe_status encode(MedAsrSession & s, const MedAsrModel & m, int32_t t_mel, int32_t batch, bool masks, int site,
                         const char * compute_failure, const std::function<void(const EncoderBuild &)> & more,
                         EncoderBuild & b) {
    const MedAsrHParams & hp = m.hparams;
    // Cleared before anything can fail, so a failed pass leaves null here and not a pointer into
    // an earlier graph.
    s.scores_tensor = nullptr;
    const int nodes = graph_nodes(hp);
    // Room for two tensor descriptions per graph node plus the graph's own tables, or the floor if
    // that is larger.
    const size_t meta = std::max(kMinGraphMeta, static_cast<size_t>(nodes) * ggml_tensor_overhead() * 2 +
                                                    ggml_graph_overhead_custom(static_cast<size_t>(nodes), false));
    const auto build = [&](ggml_context * ctx, transcribe_status & status) -> ggml_cgraph * {
        // The tensor handles land in the caller's b, because the dumps, the score copy and the
        // decode step read them after this function has returned.
        b = build_encoder_graph(ctx, m.weights, hp, t_mel, m.backend_name.c_str(), batch, masks);
        status = TRANSCRIBE_ERR_GGUF;
        return b.input != nullptr && b.output != nullptr ? b.graph : nullptr;
    };
    const auto upload = [&]() -> transcribe_status {
        // The byte count comes from the tensor and not from the vector, so s.features must already
        // hold at least as many floats as an input built for t_mel and batch takes.
        ggml_backend_tensor_set(b.input, s.features.data(), 0, ggml_nbytes(b.input));
        std::vector<int32_t> positions(static_cast<size_t>(b.positions->ne[0]));
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
        ggml_backend_tensor_set(b.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        // One index walks the graph's scale and shift tensors and the host copies in the weights,
        // so the four lists must keep the same order.
        for (size_t i = 0; i < b.bn_scale.size(); ++i) {
            ggml_backend_tensor_set(b.bn_scale[i], m.weights.bn_scale[i].data(), 0, ggml_nbytes(b.bn_scale[i]));
            ggml_backend_tensor_set(b.bn_shift[i], m.weights.bn_shift[i].data(), 0, ggml_nbytes(b.bn_shift[i]));
        }
        // Runs last in the upload, when the shared inputs are already written; the single run uses
        // it to dump the input, the batch to fill its masks.
        more(b);
        return TRANSCRIBE_OK;
    };
    const ctc::PassTexts texts{"medasr run", kOutOfMemory, compute_failure};
    if (const transcribe_status st =
            ctc::encoder_pass(s, m.plan.backends, {meta, nodes, "medasr", site}, texts, build, upload);
        st != TRANSCRIBE_OK)
        return st;
    s.scores_tensor = b.scores;
    return TRANSCRIBE_OK;
}

// The output norm's rows of each utterance, dumped from the host.
void dump_encoder_output(MedAsrSession & s, const EncoderBuild & b, bool batched) {
    // With dumping off nothing is read back from the backend and s.encoder_output keeps its old
    // content.
    if (!debug::enabled()) return;
    const ggml_tensor * o = b.out_norm;
    const int64_t d = o->ne[0], t = o->ne[1], n = o->ne[2];
    ctc::copy_out(o, s.encoder_output);
    // ggml lists the fastest-moving dimension first, the dump shape lists it last, hence t before
    // d. With d = 4 and t = 3, utterance 2 starts at float 2 x 3 x 4 = 24; in a batch t is the
    // padded length.
    const int64_t shape[2] = {t, d};
    for (int64_t i = 0; i < n; ++i) {
        const std::string name = batched ? "dec.enc_out.b" + std::to_string(i) : "dec.enc_out";
        debug::dump_host_f32(name.c_str(), s.encoder_output.data() + i * t * d, t * d, shape, 2, "decoder.enc_out");
    }
}

void dump_stages(const EncoderBuild & b) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsampling.out", b.subsampling, "encoder.subsampling");
    for (const ggml_tensor * t : {b.post_ff1, b.post_attn, b.post_conv, b.post_ff2})
        debug::dump_tensor(t->name, t, "encoder.block.0");
    for (const ggml_tensor * t : b.layer_out) debug::dump_tensor(t->name, t, "encoder.block");
    debug::dump_tensor("enc.out_norm.out", b.out_norm, "encoder.out_norm");
    debug::dump_tensor("enc.ctc_logits", b.scores_time, "encoder.ctc_logits");
}

// Copies the raw scores [V, T, B] to the session, frame-major per utterance.
bool copy_scores(MedAsrSession & s, const MedAsrModel & m, const EncoderBuild & b) {
    // Decoding steps through the buffer hp.vocab_size floats at a time, so a different row width
    // would misread the frames after the first. Nothing is copied in that case.
    if (b.scores->ne[0] != m.hparams.vocab_size || b.scores->ne[1] < 1) return false;
    ctc::copy_out(b.scores, s.scores);
    return true;
}

}  // namespace

void decode_ctc_greedy(const float * scores, int V, int T, int32_t blank, std::vector<int32_t> & ids,
                       std::vector<int32_t> & frames) {
    ids.clear();
    frames.clear();
    // ctc::greedy takes the frame count before the class count, the reverse of this function's own
    // order. Both are plain ints, so a swap would still compile.
    for (const ctc::Emission & e : ctc::greedy(scores, T, V, blank, {1, 2, 3})) {
        ids.push_back(e.id);
        frames.push_back(e.frame);
    }
}

// T may be smaller than the number of rows behind scores: the batch passes an utterance's own
// encoder length, which keeps padding frames out of the text.
void build_result(MedAsrSession & s, const MedAsrModel & m, const float * scores, int T) {
    const MedAsrHParams & hp = m.hparams;
    std::vector<int32_t> ids, frames;
    decode_ctc_greedy(scores, hp.vocab_size, T, hp.blank_id, ids, frames);
    const Tokenizer & tok = m.tokenizer_;
    s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    // At most one space goes: two leading spaces leave one in full_text, and raw_text keeps both.
    s.full_text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    const int64_t frame_ms = medasr_ms_per_encoder_frame(hp);
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = tok.token(ids[i]);
        // Times count from the start of the clip. If a frame lasts 40 ms, a token starting at
        // frame 25 gets 1000 to 1040 ms, however many frames its run covers.
        e.t0_ms = frame_ms * frames[i];
        e.t1_ms = e.t0_ms + frame_ms;
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
    }
}

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params *) {
    // Shared by the three callbacks below: features sets frames, encode reads it and fills b, and
    // decode takes the number of score rows from b.
    int frames = 0;
    EncoderBuild b;
    return ctc::run<MedAsrSession, MedAsrModel>(session, samples, n, {
        .features = [&](MedAsrSession & s, const MedAsrModel & m) -> transcribe_status {
            const MedAsrHParams & hp = m.hparams;
            if (const transcribe_status st = mel_rows(m, samples, n, s.n_threads, s.features, frames);
                st != TRANSCRIBE_OK)
                return st;
            if (frames == 0) return TRANSCRIBE_ERR_GGUF;
            const int32_t t_enc = encoder_frames(hp, frames);
            // Mel frames exist but are too few for the encoder's subsampling, so the message gives
            // the number that would be enough.
            if (t_enc < 1)
                return log_error(TRANSCRIBE_ERR_AUDIO_TOO_SHORT,
                                 "medasr run: %d samples give %d mel frames; one encoder frame needs %d", n, frames,
                                 fewest_mel_frames(hp));
            warn_beyond_rope(hp, t_enc, -1);
            return TRANSCRIBE_OK;
        },
        .encode = [&](MedAsrSession & s, const MedAsrModel & m) -> transcribe_status {
            // Called from the upload step, so the dump shows the input as written, before the
            // graph is computed.
            const auto dump_input = [](const EncoderBuild & built) {
                debug::dump_tensor("mel.in", built.input, "encoder.mel");
            };
            if (const transcribe_status st =
                    encode(s, m, frames, 1, false, 482, "medasr: graph_compute failed", dump_input, b);
                st != TRANSCRIBE_OK)
                return st;
            dump_stages(b);
            dump_encoder_output(s, b, false);
            if (!copy_scores(s, m, b))
                return log_error(TRANSCRIBE_ERR_GGUF, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                                 static_cast<int>(b.scores->ne[0]), static_cast<int>(b.scores->ne[1]));
            return TRANSCRIBE_OK;
        },
        .decode = [&](MedAsrSession & s, const MedAsrModel & m) {
            build_result(s, m, s.scores.data(), static_cast<int>(b.scores->ne[1]));
        },
    });
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    EncoderBuild b;
    // Filled by encode and read by decode under the same utterance index. It is only appended to,
    // so the indices hold as long as encode runs once per call.
    std::vector<int32_t> t_enc;
    return ctc::run_batch<MedAsrSession, MedAsrModel>(session, samples, n, count, params, run, {
        // An utterance too short for an encoder frame of its own goes the single way, which says so.
        .features = [](const MedAsrModel & m, const float * pcm, int len, int threads, std::vector<float> & rows,
                       int32_t & frames) {
            return mel_rows(m, pcm, len, threads, rows, frames) == TRANSCRIBE_OK &&
                   encoder_frames(m.hparams, frames) >= 1;
        },
        .encode = [&](MedAsrSession & s, const MedAsrModel & m, const ctc::Inputs & inputs,
                      ctc::Slices & out) -> transcribe_status {
            const MedAsrHParams & hp = m.hparams;
            inputs.pack(static_cast<size_t>(hp.num_mels), s.features);
            for (size_t i = 0; i < inputs.frames.size(); ++i) {
                t_enc.push_back(encoder_frames(hp, inputs.frames[i]));
                warn_beyond_rope(hp, t_enc.back(), static_cast<int>(i));
            }
            // The encoder length of the longest clip, to which the masks are laid out: lengths 50,
            // 80 and 65 give 80, and the first clip then has 30 padding frames. The list must not
            // be empty, since the iterator is dereferenced unchecked.
            const int32_t width = *std::max_element(t_enc.begin(), t_enc.end());
            const auto fill_masks = [&](const EncoderBuild & built) {
                fill_keypad_mask(built.attn_pad_mask, t_enc, width, count);
                fill_valid_frame_mask(built.conv_pad_mask, t_enc, width, count);
            };
            if (const transcribe_status st = encode(s, m, inputs.longest(), count, inputs.padded(), 752,
                                                    "medasr run_batch: graph_compute failed", fill_masks, b);
                st != TRANSCRIBE_OK)
                return st;
            dump_encoder_output(s, b, true);
            if (!copy_scores(s, m, b)) return TRANSCRIBE_ERR_GGUF;
            // The second value is the stride between utterances, in floats. With 10 classes and 80
            // padded frames it is 800, so utterance 2 starts at float 1600.
            out = {s.scores.data(), static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(b.scores->ne[1])};
            return TRANSCRIBE_OK;
        },
        .decode = [&](MedAsrSession & s, const MedAsrModel & m, int i, const float * slice) {
            // The slice spans the padded length, but only this utterance's own frames are decoded.
            build_result(s, m, slice, t_enc[static_cast<size_t>(i)]);
        },
    });
}

}  // namespace transcribe::medasr
