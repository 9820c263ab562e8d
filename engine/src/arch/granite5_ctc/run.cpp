/*
 * Takes one clip or a batch through features, encoder and greedy decoding by handing a callback
 * for each stage to ctc::run or ctc::run_batch. The stages communicate through the session's
 * input_rows and scores and through an EncoderBuild that the callbacks capture by reference, so
 * they work only in that order. Both paths end in decode_and_populate, which collapses the scores
 * and replaces the session's result. The batch path also passes the single-clip run along, for
 * clips that have to go alone.
 */
#include "arch/granite5_ctc/run.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/clip_length.h"
#include "blocks/ctc_greedy.h"
#include "blocks/ctc_run.h"

#include <algorithm>
#include <string>

namespace transcribe::granite5_ctc {
namespace {

// Compares plain bytes, so the locale has no influence and a negative char is no problem, as it
// would be for std::isspace. Bytes of multi-byte UTF-8 characters never match and pass through
// whole.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of spaces, tabs and line ends become one space, none at either end.
std::string normalise_whitespace(const std::string & raw) {
    std::string out;
    bool gap = false;
    for (const char c : raw) {
        if (is_space(c)) {
            // A space is only noted here and written when the next visible character arrives,
            // which drops trailing ones; an empty output drops leading ones. So " a \t b " becomes
            // "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

// Decodes T frames of V scores into the session's result; `index` names a
// batch member's dump (-1 for a single run).
void decode_and_populate(Granite5CtcSession & s, const Granite5CtcModel & m, const float * scores, int T, int V,
                         int64_t duration, int index) {
    // The dump covers the T frames that are decoded, so a batch member's dump leaves out its
    // padding. Member 2 is written as dec.ctc_logits.b2.
    if (debug::enabled()) {
        const std::string name = index >= 0 ? "dec.ctc_logits.b" + std::to_string(index) : "dec.ctc_logits";
        const int64_t shape[2] = {T, V};
        debug::dump_host_f32(name.c_str(), scores, int64_t{T} * V, shape, 2, "decoder.ctc_logits");
    }
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(scores, T, V, m.hparams.blank_id, tokens);
    build_result(s, m.tokenizer_, tokens, duration);
}

}  // namespace

// Replaces whatever `out` held. Repeats merge unless a blank parts them: with blank 0, best
// classes 0 5 5 0 5 give the tokens 5 and 5.
void ctc_greedy_collapse(const float * scores, int T, int V, int32_t blank, std::vector<CtcToken> & out) {
    out.clear();
    for (const ctc::Emission & e : ctc::greedy(scores, T, V, blank, {}, true)) out.push_back({e.id, e.p});
}

void build_result(transcribe_session & s, const Tokenizer & tokenizer, const std::vector<CtcToken> & tokens,
                  int64_t duration) {
    // Everything from an earlier run is cleared first, since the early return below would
    // otherwise leave old text or segments in a reused session.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    std::vector<int32_t> ids;
    for (const CtcToken & t : tokens) {
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tokenizer.decode(&t.id, 1);
        e.p = t.p;
        // No words are built for this family and s.words stays empty, so a token has no word to
        // point at.
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // Set before the empty check: a clip without tokens still counts as a finished run, with empty
    // texts and no segment.
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    if (ids.empty()) return;
    // Decodes the whole id list in one call instead of joining the entry texts, as a token decoded
    // alone need not read the same as it does among its neighbours.
    s.raw_text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = normalise_whitespace(s.raw_text);
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    // A negative duration is raised to 0 so that the segment cannot end before it starts.
    segment.t1_ms = std::max<int64_t>(duration, 0);
    segment.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(segment));
}

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params *) {
    // These two outlive the single callbacks: features sets rows, encode reads it and fills build,
    // and decode takes the frame count from build.
    int rows = 0;
    EncoderBuild build;
    return ctc::run<Granite5CtcSession, Granite5CtcModel>(session, samples, n, {
        .features = [&](Granite5CtcSession & s, const Granite5CtcModel & m) -> transcribe_status {
            const Granite5CtcHParams & hp = m.hparams;
            if (const transcribe_status st =
                    compute_encoder_input(*m.mel, hp, samples, n, s.n_threads, s.input_rows, rows);
                st != TRANSCRIBE_OK) {
                // The rate guard keeps a sample rate of 0 from dividing by zero in the message;
                // 8000 samples at 16000 Hz print as 0.50 s.
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to "
                        "produce an encoder frame.",
                        n, static_cast<double>(n) / (hp.sample_rate < 2 ? 1 : hp.sample_rate));
                return st;
            }
            // Frames the front end gives can still collapse in the encoder's subsampling.
            if (n < m.caps.min_samples)
                return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                                 "granite5_ctc run: audio too short — %d samples, the encoder needs at least %d", n,
                                 m.caps.min_samples);
            return TRANSCRIBE_OK;
        },
        .encode = [&](Granite5CtcSession & s, const Granite5CtcModel & m) -> transcribe_status {
            // The empty list stands for the per-clip frame counts, which a single unpadded clip
            // does not need. Scores are copied to the session only after a successful pass.
            const transcribe_status st = run_encoder(s, m, rows, {}, build);
            if (st == TRANSCRIBE_OK) ctc::copy_out(build.scores, s.scores);
            return st;
        },
        .decode = [&](Granite5CtcSession & s, const Granite5CtcModel & m) {
            const Granite5CtcHParams & hp = m.hparams;
            decode_and_populate(s, m, s.scores.data(), build.T_out, hp.output_dim, clip_ms(n, hp.sample_rate), -1);
        },
    });
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    return run_batch_with(session, samples, n, count, params, run_encoder);
}

transcribe_status run_batch_with(transcribe_session * session, const float * const * samples, const int * n, int count,
                                 const transcribe_run_params * params, const BatchEncoder & encode) {
    // Filled by the encode callback and read by decode for each member, so it has to live for the
    // whole ctc::run_batch call.
    EncoderBuild build;
    return ctc::run_batch<Granite5CtcSession, Granite5CtcModel>(session, samples, n, count, params, run, {
        .split_threads = true,
        .features = [](const Granite5CtcModel & m, const float * pcm, int len, int threads, std::vector<float> & rows,
                       int32_t & frames) {
            // A front end that succeeds but yields no frame counts as failed, because such a
            // member has nothing to put in the padded batch.
            return compute_encoder_input(*m.mel, m.hparams, pcm, len, threads, rows, frames) == TRANSCRIBE_OK &&
                   frames > 0;
        },
        .encode = [&](Granite5CtcSession & s, const Granite5CtcModel & m, const ctc::Inputs & inputs,
                      ctc::Slices & out) -> transcribe_status {
            // Lays the members' rows out in the session buffer the encoder reads; longest() sets
            // the common frame count and inputs.frames tells how many belong to each member.
            inputs.pack(static_cast<size_t>(m.hparams.input_dim), s.input_rows);
            if (const transcribe_status st = encode(s, m, inputs.longest(), inputs.frames, build); st != TRANSCRIBE_OK)
                return st;
            ctc::copy_out(build.scores, s.scores);
            // Each member's slice spans the padded length: with 1000 classes and T_out = 100,
            // member 2 starts at float 200000. The slices point into s.scores, which must not be
            // resized before decoding ends.
            out = {s.scores.data(), static_cast<size_t>(m.hparams.output_dim) * static_cast<size_t>(build.T_out)};
            return TRANSCRIBE_OK;
        },
        .decode = [&](Granite5CtcSession & s, const Granite5CtcModel & m, int i, const float * slice) {
            // Cuts the slice to the member's own frames: if T_out is 100 and its length 60, frames
            // 60 to 99 are padding and could otherwise emit tokens.
            const int T = std::min(build.T_out, build.out_lengths[static_cast<size_t>(i)]);
            decode_and_populate(s, m, slice, T, m.hparams.output_dim, clip_ms(n[i], m.hparams.sample_rate), i);
        },
        .alone_after_failed_pass = true,
    });
}

}  // namespace transcribe::granite5_ctc
