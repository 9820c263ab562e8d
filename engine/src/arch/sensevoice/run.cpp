/*
 * Turns audio into text for one utterance or a batch. Both entry points hand three callbacks to a
 * shared CTC driver: features computes the feature rows, encode builds the graph, uploads its
 * inputs and copies the log-probabilities back, and decode turns them into tokens, text and one
 * segment. The callbacks of one call pass frame counts through local variables captured by
 * reference, so they have to run in that order. Single runs and batches share the inner encode and
 * decode_and_populate; they differ in padding, masks and dumps.
 */
#include "arch/sensevoice/run.h"

#include "arch/sensevoice/encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/batch_masks.h"
#include "blocks/ctc_greedy.h"
#include "blocks/ctc_run.h"
#include "blocks/sanm.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace transcribe::sensevoice {
namespace {

constexpr size_t kGraphCtxBytes = size_t{8} << 20;
// The same number as the graph's node limit in the encoder; raise the two together.
constexpr int kSchedNodes = 8192;
// Only goes into the warning text; whether to warn is decided by k_max_audio_ms.
constexpr int kWindowSeconds = 30;
constexpr int32_t kEventQuery = 1, kEmotionQuery = 2;
constexpr int32_t kBlank = 0;

const char * run_language(const transcribe_run_params * params) {
    return params != nullptr ? params->language : nullptr;
}

// Null, empty and "auto" all leave the language to the model. resolve_lid_idx and
// decode_and_populate have to agree on this, so both ask here.
bool auto_language(const char * language) {
    return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
}

void warn_long(int64_t ms, int index) {
    const char * advice =
        "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
        "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
        "transcribe_capabilities.max_audio_ms.";
    char tail[256];
    std::snprintf(tail, sizeof tail, advice, kWindowSeconds, kWindowSeconds);
    if (index < 0) {
        log_msg(TRANSCRIBE_LOG_WARN, "sensevoice run: audio is %.1f s, %s", static_cast<double>(ms) / 1000.0, tail);
    } else {
        log_msg(TRANSCRIBE_LOG_WARN, "sensevoice run: utterance %d: audio is %.1f s, %s", index,
                static_cast<double>(ms) / 1000.0, tail);
    }
}

// The language, event, emotion and text-normalisation queries of the run.
void upload_queries(const SenseVoiceEncoderGraph & g, const SenseVoiceHParams & hp,
                    const transcribe_run_params * params) {
    const int32_t lid = resolve_lid_idx(hp, run_language(params));
    const int32_t event_emo[2] = {kEventQuery, kEmotionQuery};
    // Only an explicit OFF selects woitn; null params and every other toggle value give withitn.
    const int32_t textnorm = params != nullptr && params->itn == TRANSCRIBE_TOGGLE_OFF ? hp.woitn : hp.withitn;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
}

// The encoder over the session's features, `frames` of each of `batch`
// utterances, with the run's queries and positions, then `more` for the rest
// of the pass's inputs. A graph without its position input gives
// TRANSCRIBE_ERR_GGUF, logged as `no_positions` unless that is null.
transcribe_status encode(SenseVoiceSession & s, const SenseVoiceModel & m, const transcribe_run_params * params,
                         int frames, int batch, bool padded, const char * no_positions, const char * compute_failure,
                         const std::function<void(const SenseVoiceEncoderGraph &)> & more, SenseVoiceEncoderGraph & g) {
    const SenseVoiceHParams & hp = m.hparams;
    // Writes the record through g, so upload and the caller use the tensors of the graph just
    // built. The status is set before the test to accompany a null return; build_encoder_graph
    // leaves output or graph null when it fails.
    const auto build = [&](ggml_context * ctx, transcribe_status & status) -> ggml_cgraph * {
        g = build_encoder_graph(ctx, m.weights, hp, frames, batch, padded);
        status = TRANSCRIBE_ERR_GGUF;
        return g.output != nullptr && g.features != nullptr ? g.graph : nullptr;
    };
    const auto upload = [&]() -> transcribe_status {
        ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
        upload_queries(g, hp, params);
        if (g.pe == nullptr)
            return no_positions != nullptr ? log_error(TRANSCRIBE_ERR_GGUF, "%s", no_positions) : TRANSCRIBE_ERR_GGUF;
        // One row per position, so the table covers the four queries too: 500 frames need 504 rows
        // of d_input floats.
        sanm::build_sinusoidal_pe(s.positions, hp.d_input, frames + k_prefix);
        ggml_backend_tensor_set(g.pe, s.positions.data(), 0, s.positions.size() * sizeof(float));
        more(g);
        return TRANSCRIBE_OK;
    };
    const ctc::PassTexts texts{"sensevoice run",
                               "Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).",
                               compute_failure, true};
    return ctc::encoder_pass(s, m.plan.backends, {kGraphCtxBytes, kSchedNodes, "sensevoice", 0}, texts, build, upload);
}

// Every utterance at once, padded to the longest and masked; `lengths` gets
// each one's valid positions.
transcribe_status run_batch_encode(SenseVoiceSession & s, const SenseVoiceModel & m, const ctc::Inputs & inputs,
                                   const int * n_samples, const transcribe_run_params * params,
                                   std::vector<int32_t> & lengths, ctc::Slices & out) {
    const SenseVoiceHParams & hp = m.hparams;
    const int n = static_cast<int>(inputs.frames.size());
    for (int i = 0; i < n; ++i) {
        // Widened before the multiplication: at 16 kHz a 32-bit product would overflow after about
        // 134 s.
        const int64_t ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
        if (ms > k_max_audio_ms) warn_long(ms, i);
    }
    inputs.pack(static_cast<size_t>(hp.d_input), s.features);
    const int longest = inputs.longest();
    const int positions = longest + k_prefix;
    const bool padded = inputs.padded();
    lengths = inputs.frames;
    // From here on lengths count positions, not frames. Utterances of 100 and 60 frames become 104
    // and 64, both padded to 104 positions; decoding later takes just the first 64 rows of the
    // second.
    for (int32_t & l : lengths) l += k_prefix;
    const auto fill_masks = [&](const SenseVoiceEncoderGraph & g) {
        if (!padded) return;
        fill_keypad_mask(g.attn_pad_mask, lengths, positions, n);
        fill_valid_frame_mask(g.conv_pad_mask, lengths, positions, n);
    };
    SenseVoiceEncoderGraph g;
    if (const transcribe_status st = encode(s, m, params, longest, n, padded, nullptr,
                                            "sensevoice run_batch: graph compute failed", fill_masks, g);
        st != TRANSCRIBE_OK)
        return st;
    ctc::copy_out(g.output, s.log_probs);
    // Each utterance takes a slice of the padded size, whatever its own length: 104 positions
    // times the vocabulary in that example. The slices point into s.log_probs, which must stay
    // untouched until decoding is over.
    out = {s.log_probs.data(), static_cast<size_t>(positions) * static_cast<size_t>(hp.vocab_size)};
    return TRANSCRIBE_OK;
}

// The kept ids' text; only the non-control ones unless specials are kept.
std::string decode_text(const Tokenizer & tok, const std::vector<int32_t> & ids, bool with_controls) {
    std::vector<int32_t> shown;
    for (int32_t id : ids)
        if (with_controls || !tok.is_control(id)) shown.push_back(id);
    return tok.decode(shown.data(), static_cast<int32_t>(shown.size()));
}

std::string drop_leading_space(std::string text) {
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

// The language a leading tag <|xx|> names, when it is one the model has a query for.
std::string tagged_language(const Tokenizer & tok, int32_t id) {
    if (!tok.is_control(id)) return {};
    const std::string piece = drop_leading_space(tok.decode(&id, 1));
    // Four characters are delimiters, so 5 is the shortest tag with a code inside. The tag for yue
    // has 7 and yields the 3 characters from offset 2.
    if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) return {};
    const std::string code = piece.substr(2, piece.size() - 4);
    // nospeech has a query but is not in this list, so its tag gives an empty string, as an
    // unknown one does.
    for (const char * known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return {};
}

}  // namespace

// Codes are compared exactly, in lower case. An unlisted one, such as "fr", is not an error but
// falls back to the automatic query.
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language) {
    if (auto_language(language)) return hp.lang_auto;
    const std::pair<const char *, int32_t> codes[] = {
        {"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
        {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech},
    };
    for (const auto & [code, id] : codes)
        if (std::strcmp(language, code) == 0) return id;
    return hp.lang_auto;
}

// Appends to the session and takes the segment's token count from the whole token list, so the
// earlier results have to be gone on entry: run clears them itself, run_batch asks the driver for
// fresh results. n_positions leaves out padding but includes the four queries.
void decode_and_populate(SenseVoiceSession & s, const SenseVoiceModel & m, const transcribe_run_params * params,
                         const float * lp, int n_positions, int vocab_size, const char * language, int n_samples) {
    s.kept.clear();
    for (const ctc::Emission & e : ctc::greedy(lp, n_positions, vocab_size, kBlank)) s.kept.push_back(e.id);
    // With nothing but blanks the function adds no tokens and no segment, and does not set
    // has_result.
    if (s.kept.empty()) return;
    const Tokenizer & tok = m.tokenizer_;
    // The language query is the first position, so its tag is looked for in the first kept id.
    // When the caller named a language, the tag is not consulted.
    if (auto_language(language)) s.detected_language = tagged_language(tok, s.kept.front());
    for (int32_t id : s.kept) {
        transcribe_session::TokenEntry token;
        token.id = id;
        token.text = tok.decode(&id, 1);
        token.word_index = -1;
        s.tokens.push_back(std::move(token));
    }
    const bool keep_specials = params != nullptr && params->keep_special_tokens;
    // full_text follows the caller's choice about control tokens and loses one leading space;
    // raw_text keeps both whatever the choice.
    s.full_text = drop_leading_space(decode_text(tok, s.kept, keep_specials));
    s.raw_text = decode_text(tok, s.kept, true);
    transcribe_session::SegmentEntry segment;
    segment.text = s.full_text;
    // The single segment ends with the input, not with the last token: 24000 samples at 16 kHz
    // give 1500 ms.
    segment.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate);
    segment.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.push_back(std::move(segment));
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
}

transcribe_status run(transcribe_session * session, const float * pcm, int n_samples,
                      const transcribe_run_params * params) {
    // Set by features, read by encode and decode. It counts stacked frames, without the four
    // queries.
    int frames = 0;
    return ctc::run<SenseVoiceSession, SenseVoiceModel>(session, pcm, n_samples, {
        .features = [&](SenseVoiceSession & s, const SenseVoiceModel & m) -> transcribe_status {
            s.clear_result();
            s.mel_us = s.encode_us = s.decode_us = 0;
            const int64_t ms = int64_t{n_samples} * 1000 / m.hparams.sample_rate;
            if (ms > k_max_audio_ms) warn_long(ms, -1);
            frames = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.features);
            if (frames <= 0)
                return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                                 "sensevoice run: input too short for kaldi fbank (n_samples=%d \u2192 T_lfr=0)",
                                 n_samples);
            return TRANSCRIBE_OK;
        },
        .encode = [&](SenseVoiceSession & s, const SenseVoiceModel & m) -> transcribe_status {
            const auto dump_input = [&](const SenseVoiceEncoderGraph &) {
                if (!debug::enabled()) return;
                const int64_t shape[2] = {frames, m.hparams.d_input};
                debug::dump_host_f32("frontend.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape,
                                     2, "frontend.in");
            };
            SenseVoiceEncoderGraph g;
            if (const transcribe_status st =
                    encode(s, m, params, frames, 1, false, "sensevoice run: pe.in not found in graph",
                           "sensevoice run: graph compute failed", dump_input, g);
                st != TRANSCRIBE_OK)
                return st;
            if (debug::enabled()) dump_encoder_taps(g);
            ctc::copy_out(g.output, s.log_probs);
            return TRANSCRIBE_OK;
        },
        .decode = [&](SenseVoiceSession & s, const SenseVoiceModel & m) {
            // The output has a row for each query as well as each frame, hence the added prefix.
            decode_and_populate(s, m, params, s.log_probs.data(), frames + k_prefix, m.hparams.vocab_size,
                                run_language(params), n_samples);
        },
    });
}

transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int * n_samples, int n,
                            const transcribe_run_params * params) {
    // Filled by encode with each utterance's valid positions and read by decode, which would index
    // an empty vector if it came first.
    std::vector<int32_t> lengths;
    return ctc::run_batch<SenseVoiceSession, SenseVoiceModel>(session, pcm, n_samples, n, params, run, {
        .features = [](const SenseVoiceModel & m, const float * samples, int count, int, std::vector<float> & rows,
                       int32_t & frames) {
            frames = m.frontend->compute(samples, static_cast<size_t>(count), rows);
            return frames > 0;
        },
        .encode = [&](SenseVoiceSession & s, const SenseVoiceModel & m, const ctc::Inputs & inputs, ctc::Slices & out) {
            return run_batch_encode(s, m, inputs, n_samples, params, lengths, out);
        },
        .decode = [&](SenseVoiceSession & s, const SenseVoiceModel & m, int i, const float * lp) {
            const int32_t length = lengths[static_cast<size_t>(i)];
            const int vocab = m.hparams.vocab_size;
            // The dump covers the valid rows only; the index in the name keeps the utterances
            // apart.
            if (debug::enabled()) {
                const std::string name = "ctc.log_probs.b" + std::to_string(i);
                const int64_t shape[2] = {length, vocab};
                debug::dump_host_f32(name.c_str(), lp, int64_t{length} * vocab, shape, 2, "ctc.log_probs");
            }
            decode_and_populate(s, m, params, lp, length, vocab, run_language(params), n_samples[i]);
        },
        .fresh_results = true,
    });
}

}  // namespace transcribe::sensevoice
