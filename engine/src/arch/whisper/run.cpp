/*
 * Turns a clip of PCM samples into tokens, text and timed segments by running encoder and decoder
 * graphs over successive windows of mel frames. whisper_run checks its arguments, computes the
 * features and prepares the prompts, then hands over to windows, which encodes each window and
 * calls decode_window to decode it at rising fallback temperatures. The graphs share one metadata
 * context and one scheduler in the session, so building or allocating a graph invalidates the
 * previous one. What must outlive a graph, the encoder output and the key/value cache, sits in its
 * own buffers. Run carries the options, prompts and collected tokens across windows.
 */
#include "arch/whisper/run.h"

#include "arch/whisper/graphs.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_state.h"
#include "arch/whisper/sampling.h"
#include "base/dump.h"
#include "base/env.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/clip_length.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// These three sizes go to ensure_compute_ctx, which creates contexts without tensor data, so they
// bound graph and tensor descriptors and not the weights, activations or cache.
constexpr size_t kPromptCtx = 16 * kMiB;
constexpr size_t kEncoderCtx = 8 * kMiB;
constexpr size_t kStepCtx = 4 * kMiB;
constexpr int kSchedNodes = 16384;
// Fallbacks for models whose hyperparameters give no window size. Together they mean 480000 / 3000
// = 160 samples per frame, the ratio clip_frames relies on.
constexpr int kWindowFrames = 3000;
constexpr int kWindowSamples = 480000;
constexpr int kStepRows = 256;
// Blocks an attention position in the float masks. The half-precision step mask uses kNegInf
// instead, because this magnitude is outside the fp16 range.
constexpr float kHidden = -1e9f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Adds the time since construction (or the last lap) to a counter.
class Lap {
public:
    // Reads the clock at once, so a Lap declared at the top of a block charges everything from
    // there to the first to() call to that counter.
    Lap() : t_(ggml_time_us()) {}
    void to(WhisperPerf::Counter & c) {
        const int64_t t = ggml_time_us();
        c.add(t - t_);
        // Restarting from the same reading that ended the last lap leaves no gap between
        // consecutive counters.
        t_ = t;
    }

private:
    int64_t t_;
};

// Builds a row-major mask in which the first valid entries of each row are open (0) and the rest
// are hidden. With width 1504 and valid 1500, the last 4 entries of every row are hidden. The min
// keeps a valid count larger than width from running into the next row.
std::vector<float> cross_mask(int64_t width, int64_t rows, int valid) {
    std::vector<float> m(static_cast<size_t>(width * rows), kHidden);
    for (int64_t r = 0; r < rows; ++r) std::fill_n(m.begin() + r * width, std::min<int64_t>(valid, width), 0.0f);
    return m;
}

// Sets the listed logits to minus infinity in place, which rules them out for sampling. Ids that
// are negative or beyond the vocabulary are ignored, so model lists may hold such entries.
void hide_ids(std::vector<float> & logits, const std::vector<int32_t> & ids) {
    for (int32_t id : ids)
        if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
}

// One attempt's tokens and scores.
struct Attempt {
    // text is the subset of tokens that text_token accepts. The end token is stored in neither
    // list; ended records it.
    std::vector<int32_t> tokens, text;
    double logprob_sum = 0.0;
    // Counts the tokens whose score went into logprob_sum, the end token included: three tokens
    // followed by the end token give tokens.size() 3 and count 4. judge divides by this count, not
    // by the list size.
    int32_t count = 0;
    bool ended = false;
};

}  // namespace

// Creates the scheduler on first use and keeps it in the session for later runs. status is written
// only on failure, so the caller must initialise it.
bool ensure_sched(WhisperSession & s, const WhisperModel & m, transcribe_status & status) {
    if (s.sched != nullptr) return true;
    // A local copy, because ggml_backend_sched_new takes a pointer to non-const backend handles
    // while the model is const here.
    auto backends = m.plan.backends;
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedNodes, false, true);
    if (s.sched == nullptr) {
        status = log_error(TRANSCRIBE_ERR_BACKEND, "whisper run: ggml_backend_sched_new failed");
        return false;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return true;
}

// Reset, then allocation of the graph on the session's scheduler.
transcribe_status allocate(WhisperSession & s, ggml_cgraph * graph, int site, const char * message) {
    // The scheduler holds the assignments and memory of one graph at a time. Resetting drops those
    // of the previous graph, so results still needed from it must have been read or copied out
    // before this call.
    ggml_backend_sched_reset(s.sched);
    if (alloc_sched_graph(s.sched, graph, "whisper", site, -1)) return TRANSCRIBE_OK;
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", message);
}

// Passes the raw ggml status back as well, so that callers can put its number in their messages.
bool compute(WhisperSession & s, ggml_cgraph * graph, ggml_status & status) {
    status = ggml_backend_sched_graph_compute(s.sched, graph);
    return status == GGML_STATUS_SUCCESS;
}

// An explicit session precision wins. Otherwise the cache follows q_w of the first decoder block:
// F32 weights give an F32 cache, while F16, quantised or absent weights give F16.
ggml_type cache_type(const WhisperSession & s, const WhisperModel & m) {
    if (s.precision == TRANSCRIBE_PRECISION_F32) return GGML_TYPE_F32;
    if (s.precision == TRANSCRIBE_PRECISION_F16) return GGML_TYPE_F16;
    const ggml_tensor * first = m.weights.dec_blocks.empty() ? nullptr : m.weights.dec_blocks[0].self.q_w;
    return first != nullptr && first->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

int window_frames_of(const WhisperHParams & hp) { return hp.nb_max_frames >= 1 ? hp.nb_max_frames : kWindowFrames; }
int window_samples_of(const WhisperHParams & hp) { return hp.n_samples >= 1 ? hp.n_samples : kWindowSamples; }

// Number of feature frames that cover the clip's real samples, rounded up. With the default
// window, 16100 samples give 100.6 and so 101 frames. The result lies in 1..frames, which requires
// frames >= 1; utterance_features guarantees that.
int clip_frames(const WhisperHParams & hp, int64_t n, int frames) {
    // 64-bit operands keep n * window_frames from overflowing: with 3000 frames a 32-bit product
    // would overflow from about 716000 samples on.
    const int64_t window_frames = window_frames_of(hp), window_samples = window_samples_of(hp);
    const int64_t own = (n * window_frames + window_samples - 1) / window_samples;
    return static_cast<int>(std::clamp<int64_t>(own, 1, frames));
}

// Computes the log-mel features of the whole clip and returns them frame by frame. A clip of at
// most one window is first padded with zero samples to exactly one window; a longer clip is passed
// on unpadded, and windows pads its last piece in the feature domain.
transcribe_status utterance_features(const WhisperModel & m, const float * samples, int n, int n_workers,
                                     std::vector<float> & out, int & frames) {
    const int window_samples = window_samples_of(m.hparams);
    const int window_frames = window_frames_of(m.hparams);
    std::vector<float> padded;
    const float * pcm = samples;
    size_t count = static_cast<size_t>(n);
    const bool short_form = n <= window_samples;
    if (short_form) {
        padded.assign(static_cast<size_t>(window_samples), 0.0f);
        std::copy_n(samples, n, padded.begin());
        pcm = padded.data();
        count = padded.size();
    }
    std::vector<float> mel;
    int bins = 0;
    if (const transcribe_status st = m.mel->compute(pcm, count, mel, bins, frames, n_workers, 0); st != TRANSCRIBE_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        return st;
    }
    if (bins != m.hparams.num_mel_bins)
        return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: mel n_mels %d != expected %d", bins, m.hparams.num_mel_bins);
    // A padded clip has exactly one window of samples, so any other frame count means the front
    // end and the hyperparameters disagree about the hop.
    if (short_form && frames != window_frames)
        return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: short-form mel has %d frames, expected %d", frames,
                         window_frames);
    // Later code clamps to the range 1..frames and indexes frames from 0, so an empty result has
    // to stop here.
    if (frames < 1) return TRANSCRIBE_ERR_GGUF;
    out.resize(mel.size());
    // Transposes from one row per bin to one row per frame, so that a window is one contiguous
    // block that windows can copy. With 80 bins, bin 5 of frame 2 ends up at index 2 * 80 + 5 =
    // 165.
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < bins; ++b) out[static_cast<size_t>(f) * bins + b] = mel[static_cast<size_t>(b) * frames + f];
    return TRANSCRIBE_OK;
}

// The task and language tokens, and whether timestamps are decoded.
transcribe_status task_and_language(Run & r) {
    // The params pointer may be null throughout; a null pointer means automatic timestamps,
    // transcription and no given language.
    const transcribe_run_params * p = r.params;
    const int32_t request = p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
    if (request == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    const bool has_prefix = p != nullptr && p->prefix != nullptr && p->prefix[0] != '\0';
    // Automatic mode decodes timestamps unless the caller supplied a prefix; an explicit segment
    // request keeps them even with a prefix.
    r.want_ts = request == TRANSCRIBE_TIMESTAMPS_SEGMENT || (request == TRANSCRIBE_TIMESTAMPS_AUTO && !has_prefix);
    const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
    const char * language = p != nullptr && p->language != nullptr && p->language[0] != '\0' ? p->language : nullptr;
    // A model that is not capable gets no language or task token in its prompt, so requests are
    // only checked here and both ids are left alone. Naming \"en\" is accepted because it changes
    // nothing.
    if (!r.capable) {
        if (translate)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "whisper run: this model does not support translate (non-multilingual variant)");
        if (language != nullptr && std::strcmp(language, "en") != 0)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                             language);
        return TRANSCRIBE_OK;
    }
    r.task_id = translate ? r.hp.translate_token_id : r.hp.transcribe_token_id;
    if (r.task_id < 0) return TRANSCRIBE_ERR_GGUF;
    // With no language given, language_id is left as it is; windows calls detect_language after
    // the first encoding if it is still negative.
    if (language == nullptr) return TRANSCRIBE_OK;
    const auto & codes = r.m.language_codes;
    // The two tables are parallel, and the bound on both sizes keeps the lookup inside the shorter
    // one. If a code occurs twice, the last entry wins.
    for (size_t i = 0; i < codes.size() && i < r.m.language_token_ids.size(); ++i)
        if (codes[i] == language) r.language_id = r.m.language_token_ids[i];
    if (r.language_id < 0)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                         language);
    return TRANSCRIBE_OK;
}

// The extension's options, the generator and the prompt material.
transcribe_status options_and_prompts(Run & r) {
    const transcribe_run_params * p = r.params;
    // The kind and size of the extension are checked before run_ext_of reads it.
    if (const transcribe_status st =
            transcribe_ext_check(p != nullptr ? p->extension : nullptr, kRunExtKind, kRunExtSize);
        st != TRANSCRIBE_OK)
        return st;
    r.ext = run_ext_of(p);
    const transcribe_whisper_run_ext & e = r.ext;
    // A nonzero seed makes sampling repeatable for the same input; zero asks the system for a
    // fresh one. The generator is seeded once per run, so its state moves on across windows and
    // fallback attempts.
    r.rng.seed(e.seed != 0 ? e.seed : std::random_device("/dev/urandom")());
    if (e.prompt_condition == 1 && !e.condition_on_prev_tokens)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    // A prompt made only of whitespace counts as absent, so it does not demand the
    // previous-context token from the model.
    const bool blank_prompt = e.initial_prompt == nullptr || std::strspn(e.initial_prompt, " \t\n\r") == std::strlen(e.initial_prompt);
    const bool own = !blank_prompt || (e.prompt_tokens != nullptr && e.n_prompt_tokens != 0) || e.condition_on_prev_tokens;
    if (own && r.prev < 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                         "unavailable");
    const bool generic = has_generic_prompting(p);
    if (generic && r.prev < 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: model has no <|startofprev|> token; prompting unavailable");
    // The budget for previous context defaults to just under half the decoder context, leaving the
    // rest for the fixed tokens and the output. With n_ctx 448 it is 448 / 2 - 1 = 223 tokens.
    r.max_ctx = e.max_context_tokens < 1 ? r.n_ctx / 2 - 1 : e.max_context_tokens;
    std::vector<int32_t> initial;
    if (const transcribe_status st = whisper_initial_prompt_ids(r.m, e, initial); st != TRANSCRIBE_OK) return st;
    if (const transcribe_status st = whisper_prefix_ids(r.m, p != nullptr ? p->prefix : nullptr, r.prefix);
        st != TRANSCRIBE_OK)
        return st;
    // The raw transcript starts with the prefix because all_tokens does. text_tokens starts
    // without it, so the plain text holds only what was generated.
    r.all_tokens = r.prefix;
    r.all_tokens.reserve(kMaxPasses);
    r.text_tokens.reserve(kMaxPasses);
    // Produces the prompt ids for a given budget, either from the generic run parameters or from
    // the extension's initial prompt. The latter keeps the newest tokens: 10 ids with a budget of
    // 4 leave the last 4, and a negative budget leaves none.
    const auto prompt_ids = [&](int32_t budget, std::vector<int32_t> & out) -> transcribe_status {
        if (generic) return whisper_generic_prompt_ids(r.m, p, budget, r.eot, out);
        const size_t keep = std::min(initial.size(), static_cast<size_t>(std::max(budget, 0)));
        out.assign(initial.end() - static_cast<ptrdiff_t>(keep), initial.end());
        return TRANSCRIBE_OK;
    };
    // Later windows carry no prefix, so their prompt may use the whole budget. The first window's
    // prompt gives up as many tokens as the prefix takes: with 223 and a prefix of 20, it gets
    // 203.
    if (const transcribe_status st = prompt_ids(r.max_ctx, r.later_prompt); st != TRANSCRIBE_OK) return st;
    if (r.prefix.empty()) {
        r.first_prompt = r.later_prompt;
    } else if (const transcribe_status st = prompt_ids(r.max_ctx - static_cast<int32_t>(r.prefix.size()), r.first_prompt);
               st != TRANSCRIBE_OK) {
        return st;
    }
    if (!temperature_schedule(e.temperature, e.temperature_increment, r.schedule))
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: the temperature schedule is not usable");
    r.max_initial = max_initial_index(e.max_initial_timestamp);
    // Here the initial prompt is treated as the oldest piece of history, so when conditioning is
    // on it slides out of the budget as decoded text piles up. With prompt_condition 1,
    // window_prompt inserts it again for each window instead.
    if (e.prompt_condition == 0 && !r.first_prompt.empty()) r.carried.push_back(r.first_prompt);
    // Starting value only; decode_window sets it again after each window, depending on the
    // temperature it ended with.
    r.condition = e.condition_on_prev_tokens;
    return TRANSCRIBE_OK;
}

transcribe_status detect_language(Run & r, int n_audio) {
    // Runs the decoder on the start token alone and picks the language token with the highest
    // logit. It needs the encoder output of the first window, and must run before window_prompt,
    // which puts language_id into the prompt.
    WhisperSession & s = r.s;
    // The prefill graph takes the encoder output as an ordinary input, so the values go through
    // host memory and are uploaded again once that graph has been allocated.
    s.enc_host.resize(static_cast<size_t>(ggml_nelements(s.enc_out.tensor)));
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    if (!ensure_compute_ctx(s, kPromptCtx))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (language) failed");
    const WhisperDecoderGraph g = build_decoder_prefill_graph(s.graph_ctx.get(), r.m.weights, r.hp, 1, n_audio, s.use_flash_dec);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = allocate(s, g.graph, 1, "whisper run: alloc_graph failed (language)"); st != TRANSCRIBE_OK)
        return st;
    // Inputs can be written only after allocate, since the context is created without tensor data
    // and they have no memory before that.
    upload(g.token_ids, std::vector<int32_t>{r.hp.decoder_start_token_id});
    upload(g.encoder_out, s.enc_host);
    ggml_status status;
    if (!compute(s, g.graph, status)) return TRANSCRIBE_ERR_BACKEND;
    s.logits.resize(static_cast<size_t>(r.vocab));
    ggml_backend_tensor_get(g.out, s.logits.data(), 0, s.logits.size() * sizeof(float));
    float best = kNegInf;
    for (size_t i = 0; i < r.m.language_token_ids.size(); ++i) {
        const int32_t id = r.m.language_token_ids[i];
        if (id < 0 || id >= r.vocab) continue;
        // The first valid candidate is taken whatever its logit, even minus infinity, so
        // language_id is set as soon as the table holds one usable id. After that only a strictly
        // higher logit replaces it, so ties keep the earlier language.
        if (r.language_id < 0 || s.logits[static_cast<size_t>(id)] > best) {
            best = s.logits[static_cast<size_t>(id)];
            r.language_id = id;
            s.detected_language = r.m.language_codes[i];
        }
    }
    return TRANSCRIBE_OK;
}

// The previous-context part, then the fixed tokens; first_window adds the prefix.
std::vector<int32_t> window_prompt(const Run & r, bool first_window, size_t & context_length) {
    // Layout of the result: optional previous-context token and history, decoder start, language
    // and task if the model has them, the no-timestamps token if timestamps are off, then the
    // prefix in the first window.
    std::vector<int32_t> out;
    const std::vector<int32_t> & own = first_window ? r.first_prompt : r.later_prompt;
    const bool all_segments = r.ext.prompt_condition == 1;
    // The history is used only while conditioning is on and something has been carried. Otherwise
    // the initial prompt stands in for it, in the first window or, with prompt_condition 1, in
    // each window.
    if (r.condition && !r.carried.empty() && r.prev >= 0) {
        out.push_back(r.prev);
        if (all_segments) out.insert(out.end(), own.begin(), own.end());
        std::vector<int32_t> joined;
        for (const std::vector<int32_t> & list : r.carried) {
            // When the second-to-last token of a carried list is a timestamp, the last token is
            // left out, so a closing pair of timestamps is reduced to one. With ts_begin 50364,
            // the list 50364, 400, 50464, 50464 contributes its first three tokens.
            const bool drop_last = list.size() >= 3 && list[list.size() - 2] >= r.ts_begin && list[list.size() - 2] < r.vocab;
            joined.insert(joined.end(), list.begin(), list.end() - (drop_last ? 1 : 0));
        }
        // Keeps the newest max_ctx tokens across all lists: 300 joined tokens with a limit of 223
        // lose the oldest 77. The cut may fall in the middle of a segment.
        const size_t keep = std::min(joined.size(), static_cast<size_t>(std::max(r.max_ctx, 0)));
        out.insert(out.end(), joined.end() - static_cast<ptrdiff_t>(keep), joined.end());
    } else if (!own.empty() && r.prev >= 0 && (first_window || all_segments)) {
        out.push_back(r.prev);
        out.insert(out.end(), own.begin(), own.end());
    }
    // This is also the index of the decoder start token, pushed next; prompt_pass uses it to find
    // the row for the no-speech probability.
    context_length = out.size();
    out.push_back(r.hp.decoder_start_token_id);
    if (r.capable) {
        out.push_back(r.language_id);
        out.push_back(r.task_id);
    }
    if (!r.want_ts) out.push_back(r.hp.no_timestamps_token_id);
    if (first_window) out.insert(out.end(), r.prefix.begin(), r.prefix.end());
    return out;
}

int32_t choose(Run & r, std::vector<float> & logits, std::mt19937 & rng, const std::vector<int32_t> & window, float t,
               bool first, double & logprob_sum, bool prompt) {
    // Picks the next token from raw logits and adds its log probability to logprob_sum. The logits
    // are changed in place, so they have to be fetched anew for each token. Suppression and
    // timestamp rules must come before the pick, because both the choice and its score are meant
    // to see only the permitted tokens.
    WhisperSession & s = r.s;
    WhisperPerf & p = s.perf;
    Lap lap;
    hide_ids(logits, r.hp.suppress_tokens);
    // The second suppression list applies only to the first generated token of an attempt.
    if (first) hide_ids(logits, r.hp.begin_suppress_tokens);
    lap.to(prompt ? p.prompt_suppress : p.step_suppress);
    apply_whisper_timestamp_rules(logits, window, r.want_ts, r.hp.no_timestamps_token_id, r.ts_begin, r.vocab, r.eot,
                                  r.max_initial);
    lap.to(prompt ? p.prompt_ts : p.step_ts);
    int32_t token = 0;
    float score = 0.0f;
    // Above zero the token is drawn with the run's generator and scored in a separate step. At
    // zero the argmax is taken, which uses no random numbers and yields the score in the same
    // scan.
    if (t > 0.0f) {
        token = sample_from_logits(logits, t, rng, &s.sample_scratch);
        lap.to(prompt ? p.prompt_sample : p.step_sample);
        score = logprob_of_token_hf(logits, token, t);
        lap.to(prompt ? p.prompt_logprob : p.step_logprob);
    } else {
        token = sample_argmax_and_logprob(logits, score);
        lap.to(prompt ? p.prompt_sample : p.step_sample);
    }
    logprob_sum += score;
    return token;
}

// Softmax probability of a single token, leaving out non-finite logits. The caller must pass an id
// inside the row. Returns 0 when the row has no finite entry or the token's own logit is not
// finite.
float no_speech_probability(const std::vector<float> & row, int32_t no_speech) {
    double top = -INFINITY;
    for (float l : row)
        if (std::isfinite(l)) top = std::max(top, static_cast<double>(l));
    if (!std::isfinite(top)) return 0.0f;
    double sum = 0.0;
    for (float l : row)
        if (std::isfinite(l)) sum += std::exp(l - top);
    const float at = row[static_cast<size_t>(no_speech)];
    return std::isfinite(at) ? static_cast<float>(std::exp(at - top) / sum) : 0.0f;
}

Judgement judge(const Run & r, const std::vector<int32_t> & tokens, bool ended, double logprob_sum, int32_t count,
                float no_speech) {
    std::vector<int32_t> judged = tokens;
    // The end token was scored but is not stored in tokens, so it is put back before the
    // compression ratio is computed.
    if (ended) judged.push_back(r.eot);
    Judgement j;
    j.ratio = compute_compression_ratio_hf(judged, r.vocab);
    j.mean = count > 0 ? static_cast<float>(logprob_sum / count) : kNegInf;
    // A window counts as silent only if the text is unlikely and the no-speech probability is
    // high. With thresholds -1.0 and 0.6, a mean of -1.4 and no-speech 0.8 is skipped; the same
    // mean with 0.2 is neither skipped nor accepted, so the next temperature is tried.
    j.skipped = j.mean < r.ext.logprob_threshold && no_speech > r.ext.no_speech_threshold;
    // A silent window is accepted too, which ends the fallback loop. Otherwise the mean has to be
    // high enough and the ratio low enough, since a high ratio indicates repetitive text.
    j.accepted = j.skipped || (j.mean >= r.ext.logprob_threshold && j.ratio <= r.ext.compression_ratio_threshold);
    return j;
}

// Writes the final texts into the session from the tokens of all finished windows. It appends to
// the segment list, so it has to run once per run, after the last window.
void store_texts(const Run & r, const std::vector<int32_t> & text_tokens, const std::vector<int32_t> & all_tokens) {
    WhisperSession & s = r.s;
    std::string text = r.m.tokenizer_.decode(text_tokens.data(), static_cast<int32_t>(text_tokens.size()));
    const size_t first = text.find_first_not_of(" \t\n\r");
    // Trims whitespace at both ends; text that is empty or all whitespace becomes the empty
    // string.
    s.full_text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
    // Without timestamps the whole text is stored as a single segment whose other fields keep
    // their defaults.
    if (!r.want_ts) {
        transcribe_session::SegmentEntry seg;
        seg.text = s.full_text;
        s.segments.push_back(std::move(seg));
    }
    s.raw_text = whisper_decode_raw(r.m.tokenizer_, all_tokens, r.ts_begin);
    s.timestamp_kind = r.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
}

namespace {

transcribe_status prepare_cache(Run & r, int n_audio) {
    // Makes the key/value cache ready for one window: the buffer is allocated only if its shape
    // changed, and the cross-attention part is computed from the current encoder output.
    // decode_window calls it once per window, so all temperature attempts share that part.
    WhisperSession & s = r.s;
    WhisperKvCache & kv = s.kv;
    // Usually the buffer from the previous window or run fits and is kept. A different audio
    // length or context size forces a new one.
    if (kv.buffer == nullptr || kv.n_ctx != r.n_ctx || kv.n_batch != 1 || kv.n_cross != n_audio) {
        kv.free();
        if (!kv_cache_init(kv, r.m.primary_backend, r.n_ctx, n_audio, r.hp.dec_d_model, r.hp.dec_n_layers,
                           cache_type(s, r.m)))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: KV cache init failed");
    }
    Lap lap;
    if (!ensure_compute_ctx(s, kEncoderCtx))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ggml_init for cross_kv failed");
    const WhisperDecoderGraph g = build_cross_kv_graph(s.graph_ctx.get(), r.m.weights, r.hp, kv, s.enc_out.tensor, n_audio);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    lap.to(s.perf.cross_build);
    if (const transcribe_status st = allocate(s, g.graph, 2, "whisper run: alloc_graph failed (cross_kv)"); st != TRANSCRIBE_OK)
        return st;
    lap.to(s.perf.cross_alloc);
    ggml_status status;
    if (!compute(s, g.graph, status))
        return log_error(TRANSCRIBE_ERR_BACKEND, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
    lap.to(s.perf.cross_compute);
    kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// The single-token passes of one attempt: one reusable step graph, or a
// one-token graph built for every pass.
class TokenPasses {
public:
    // Chooses how many cache rows the reusable graph covers: a doubling of 256 with room for the
    // prompt and at least 256 more tokens, capped at the context size. A prompt of 4 needs 260 and
    // so gets 512, which n_ctx 448 cuts to 448.
    TokenPasses(Run & r, int n_audio, int prompt_length) : r_(r), n_audio_(n_audio) {
        int window = kStepRows;
        while (window < prompt_length + kStepRows) window *= 2;
        rows_ = std::min(window, r.n_ctx);
    }

    int rows() const { return rows_; }

    // Builds and allocates the reusable graph for an attempt; without that mode it does nothing.
    // It must follow prompt_pass, because both use the session's context and scheduler. Until the
    // attempt ends, nothing else may build or allocate a graph there, or step_ would point at
    // released tensors.
    transcribe_status begin(int prompt_length) {
        if (!r_.step_graph) return TRANSCRIBE_OK;
        WhisperSession & s = r_.s;
        Lap lap;
        if (!ensure_compute_ctx(s, kEncoderCtx))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (step) failed");
        step_ = build_step_graph(s.graph_ctx.get(), r_.m.weights, r_.hp, s.kv, rows_, n_audio_, s.use_flash_dec);
        if (step_.graph == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: build_step_graph failed");
        lap.to(s.perf.step_build);
        if (const transcribe_status st = allocate(s, step_.graph, 3, "whisper run: sched_alloc_graph failed (step)");
            st != TRANSCRIBE_OK)
            return st;
        lap.to(s.perf.step_alloc);
        // Starts with all cache rows hidden and then opens those the prompt filled. Rows not yet
        // written must stay hidden, since attention would otherwise read stale entries of an
        // earlier attempt or window.
        mask_.assign(static_cast<size_t>(rows_), ggml_fp32_to_fp16(kNegInf));
        std::fill_n(mask_.begin(), prompt_length, ggml_fp32_to_fp16(0.0f));
        if (step_.cross_mask != nullptr) cross_ = cross_mask(step_.cross_mask->ne[0], 1, n_audio_);
        return TRANSCRIBE_OK;
    }

    // The raw logits after `token` at position `pos`, into s.logits.
    transcribe_status pass(int32_t token, int32_t pos) {
        // Runs the decoder on one token, writing its keys and values to cache row pos. Positions
        // must rise by one from the prompt length, without gaps, and with the reusable graph pos
        // must be below rows().
        WhisperSession & s = r_.s;
        Lap lap;
        ggml_tensor * logits = nullptr;
        ggml_cgraph * graph = nullptr;
        if (r_.step_graph) {
            // Opens the current row, and the change stays for later passes. After a prompt of 4,
            // the pass at position 4 sees rows 0 to 4 and the next one rows 0 to 5.
            mask_[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
            upload(step_.token_ids, std::vector<int32_t>{token});
            upload(step_.pos_ids, std::vector<int32_t>{pos});
            upload(step_.kv_idx, std::vector<int64_t>{pos});
            upload(step_.self_mask, mask_);
            // Every input again: the allocator may reuse an input's memory once its last reader ran.
            if (step_.cross_mask != nullptr) upload(step_.cross_mask, cross_);
            logits = step_.logits;
            graph = step_.graph;
        } else {
            // Here the graph is new for every token, so the context is recycled and the previous
            // token's graph is gone after this call.
            if (!ensure_compute_ctx(s, kStepCtx))
                return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (step) failed");
            const WhisperDecoderGraph g = build_decoder_graph_kv(s.graph_ctx.get(), r_.m.weights, r_.hp, s.kv, 1, pos,
                                                                 n_audio_, 1, true, s.use_flash_dec);
            if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
            lap.to(s.perf.step_build);
            if (const transcribe_status st = allocate(s, g.graph, 4, "whisper run: sched_alloc_graph failed (step)");
                st != TRANSCRIBE_OK)
                return st;
            lap.to(s.perf.step_alloc);
            upload(g.token_ids, std::vector<int32_t>{token});
            upload(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), std::vector<int32_t>{pos});
            if (g.causal_mask != nullptr) {
                std::vector<float> m(static_cast<size_t>(g.causal_mask->ne[0]), kHidden);
                // Position pos itself is visible along with all before it, hence pos + 1 open
                // entries; any padding in the mask beyond that stays hidden.
                std::fill_n(m.begin(), pos + 1, 0.0f);
                upload(g.causal_mask, m);
            }
            if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(g.cross_mask->ne[0], 1, n_audio_));
            logits = g.out;
            graph = g.graph;
        }
        ggml_status status;
        if (!compute(s, graph, status)) return TRANSCRIBE_ERR_BACKEND;
        lap.to(s.perf.step_compute);
        s.logits.resize(static_cast<size_t>(r_.vocab));
        ggml_backend_tensor_get(logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
        lap.to(s.perf.step_get);
        return TRANSCRIBE_OK;
    }

private:
    Run & r_;
    int n_audio_;
    int rows_ = 0;
    // Its tensors live in the session's graph context, not in this object.
    WhisperStepGraph step_;
    // Kept between passes as the host copy of the self-attention mask; pass opens one more row
    // each time.
    std::vector<ggml_fp16_t> mask_;
    std::vector<float> cross_;
};

// The prompt pass: the cache filled, the logits after the last prompt token in
// s.logits; the no-speech probability from the row at the decoder-start token.
transcribe_status prompt_pass(Run & r, const std::vector<int32_t> & prompt, size_t start_index, int n_audio, bool dump,
                              float * no_speech) {
    WhisperSession & s = r.s;
    // All prompt tokens go through in one batch, filling cache rows 0 to n - 1; the graph returns
    // one row of logits per token.
    const int n = static_cast<int>(prompt.size());
    Lap lap;
    if (!ensure_compute_ctx(s, kPromptCtx))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (prompt) failed");
    const int kv_pad = r.m.plan.primary_kind == BACKEND_METAL && s.use_flash_dec ? 32 : 1;
    const WhisperDecoderGraph g =
        build_decoder_graph_kv(s.graph_ctx.get(), r.m.weights, r.hp, s.kv, n, 0, n_audio, kv_pad, true, s.use_flash_dec);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    lap.to(s.perf.prompt_build);
    if (const transcribe_status st = allocate(s, g.graph, 5, "whisper run: alloc_graph failed (prompt)"); st != TRANSCRIBE_OK)
        return st;
    lap.to(s.perf.prompt_alloc);
    upload(g.token_ids, prompt);
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
    upload(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions);
    if (g.causal_mask != nullptr) {
        // The width comes from the tensor because padding may make it larger than n; the extra
        // columns stay hidden. Row r opens r + 1 entries, so each token attends to itself and to
        // earlier ones only.
        const int64_t width = g.causal_mask->ne[0];
        std::vector<float> m(static_cast<size_t>(width * n), kHidden);
        for (int row = 0; row < n; ++row) std::fill_n(m.begin() + row * width, row + 1, 0.0f);
        upload(g.causal_mask, m);
    }
    if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(g.cross_mask->ne[0], n, n_audio));
    ggml_status status;
    if (!compute(s, g.graph, status)) return TRANSCRIBE_ERR_BACKEND;
    lap.to(s.perf.prompt_compute);
    s.kv.n_used = n;
    const size_t v = static_cast<size_t>(r.vocab);
    if (no_speech != nullptr) {
        *no_speech = 0.0f;
        const int32_t nt = r.hp.no_timestamps_token_id;
        // The no-speech token is taken to be the id just before the no-timestamps token, for
        // example 50362 for 50363. The check keeps that id inside the vocabulary; if it fails, the
        // probability stays 0.
        if (nt >= 1 && r.vocab >= nt) {
            std::vector<float> row(v);
            // Reads the row at the decoder start token, not the last one. With 11 context tokens
            // ahead of it, that is row 11, at byte offset 11 * v * 4.
            ggml_backend_tensor_get(g.out, row.data(), start_index * v * sizeof(float), v * sizeof(float));
            *no_speech = no_speech_probability(row, nt - 1);
        }
    }
    s.logits.resize(v);
    ggml_backend_tensor_get(g.out, s.logits.data(), static_cast<size_t>(n - 1) * v * sizeof(float), v * sizeof(float));
    lap.to(s.perf.prompt_get);
    // The dump has to happen now, while this graph's tensors are still allocated; the next
    // allocate releases them.
    if (dump) dump_decoder_stages(g);
    return TRANSCRIBE_OK;
}

// One attempt at temperature t: the prompt pass, then token by token.
transcribe_status attempt(Run & r, const std::vector<int32_t> & prompt, size_t start_index, int n_audio, float t,
                          bool dump, float * no_speech, Attempt & a) {
    WhisperSession & s = r.s;
    a = Attempt{};
    // Restarts the self-attention cache for this attempt. The cross-attention part depends only on
    // the audio and is left in place.
    s.kv.n_used = 0;
    if (const transcribe_status st = prompt_pass(r, prompt, start_index, n_audio, dump, no_speech); st != TRANSCRIBE_OK)
        return st;
    Lap cpu;
    // The prompt pass already yields the logits for the first generated token, so that token is
    // chosen before any single-token pass.
    int32_t token = choose(r, s.logits, r.rng, a.tokens, t, true, a.logprob_sum, true);
    cpu.to(s.perf.prompt_cpu);
    a.count = 1;
    TokenPasses passes(r, n_audio, static_cast<int>(prompt.size()));
    if (const transcribe_status st = passes.begin(static_cast<int>(prompt.size())); st != TRANSCRIBE_OK) return st;
    int32_t pos = static_cast<int32_t>(prompt.size());
    for (int done = 0;;) {
        // Each round stores the token chosen last, runs it through the decoder and chooses the
        // next. The end token leaves the loop before it is stored.
        if (token == r.eot) {
            a.ended = true;
            break;
        }
        // Checked before each pass, so an abort takes effect within one token. The tokens of this
        // window are then dropped, while earlier windows keep their results.
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        a.tokens.push_back(token);
        if (text_token(r, token)) a.text.push_back(token);
        // The context has no row left for this token. It is kept in the output, but nothing can be
        // predicted after it.
        if (pos >= r.n_ctx) break;
        if (r.step_graph && pos >= passes.rows()) {
            log_msg(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", passes.rows(), pos);
            break;
        }
        if (const transcribe_status st = passes.pass(token, pos); st != TRANSCRIBE_OK) return st;
        ++pos;
        ++done;
        if (dump && done == 20) {
            const int64_t shape[1] = {r.vocab};
            debug::dump_host_f32("dec.logits_raw.gen20", s.logits.data(), r.vocab, shape, 1, "decoder.logits_raw.gen20");
        }
        Lap step;
        token = choose(r, s.logits, r.rng, a.tokens, t, false, a.logprob_sum, false);
        step.to(s.perf.step_cpu);
        ++a.count;
        // Bounds the passes of one attempt. The token chosen after the last pass is counted in the
        // score but not stored.
        if (done == kMaxPasses) break;
    }
    s.kv.n_used = pos;
    return TRANSCRIBE_OK;
}

// Every temperature until one is accepted or judged silent; the window's
// result and its trace.
transcribe_status decode_window(Run & r, int seek, int n_w, int n_audio, bool first_window, int & advance) {
    WhisperSession & s = r.s;
    size_t start_index = 0;
    const std::vector<int32_t> prompt = window_prompt(r, first_window, start_index);
    // At least one context position must remain for a generated token, so a prompt that exactly
    // fills the context is refused as well.
    if (static_cast<int64_t>(prompt.size()) >= r.n_ctx)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld",
                         static_cast<int>(prompt.size()), static_cast<long long>(r.n_ctx));
    if (const transcribe_status st = prepare_cache(r, n_audio); st != TRANSCRIBE_OK) return st;
    Attempt a;
    float no_speech = 0.0f, ratio = 0.0f, mean = 0.0f;
    bool skipped = false;
    size_t kept = 0;
    for (size_t i = 0; i < r.schedule.size(); ++i) {
        const float t = r.schedule[i];
        const bool dump = first_window && i == 0 && debug::enabled();
        // The no-speech probability depends on the prompt and the audio, not on the temperature,
        // so the first attempt measures it and later ones reuse it. Dumps are likewise limited to
        // the first attempt of the first window.
        if (const transcribe_status st = attempt(r, prompt, start_index, n_audio, t, dump, i == 0 ? &no_speech : nullptr, a);
            st != TRANSCRIBE_OK)
            return st;
        const Judgement j = judge(r, a.tokens, a.ended, a.logprob_sum, a.count, no_speech);
        ratio = j.ratio;
        mean = j.mean;
        // If no temperature is accepted, the loop runs out and the last attempt stands. a, ratio,
        // mean and kept then all describe that same attempt.
        kept = i;
        skipped = j.skipped;
        if (j.accepted) break;
    }
    // For a silent window the tokens are dropped, so it adds nothing to the text or the history,
    // but it still gets a trace entry.
    if (skipped) {
        a.tokens.clear();
        a.text.clear();
    }
    const float t = r.schedule[kept];
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    // One frame is 10 ms, so a window at seek 3000 with 500 real frames runs from 30000 to 35000
    // ms.
    trace.t0_ms = 10LL * seek;
    trace.t1_ms = 10LL * (seek + n_w);
    trace.temperature = t;
    trace.compression_ratio = ratio;
    trace.avg_logprob = mean;
    trace.no_speech_prob = no_speech;
    trace.skipped = skipped;
    // The index in the schedule equals the number of attempts given up before this one: success at
    // the first temperature gives 0.
    trace.n_fallbacks = static_cast<int32_t>(kept);
    s.traces.push_back(trace);
    // Text decoded at 0.5 or above is likely to be unreliable, so the next window does not get the
    // history as context. The history itself is kept and may be used again after a later window
    // that ended below 0.5.
    r.condition = r.ext.condition_on_prev_tokens && t < 0.5f;
    WhisperSegmentResult cut =
        whisper_retrieve_segment(a.tokens, r.m.tokenizer_, 10LL * seek, n_w, r.want_ts, r.ts_begin, r.vocab);
    keep_within(cut.segments, r.end_ms);
    s.segments.insert(s.segments.end(), cut.segments.begin(), cut.segments.end());
    if (!skipped) r.carried.insert(r.carried.end(), cut.segment_tokens.begin(), cut.segment_tokens.end());
    r.all_tokens.insert(r.all_tokens.end(), a.tokens.begin(), a.tokens.end());
    r.text_tokens.insert(r.text_tokens.end(), a.text.begin(), a.text.end());
    // Zero tells windows to move on by the whole window; otherwise the next window starts where
    // the segment cut ended.
    advance = skipped ? 0 : cut.seek_advance;
    return TRANSCRIBE_OK;
}

void log_perf(const WhisperPerf & p) {
    const char * value = env::str("TRANSCRIBE_PERF_DEBUG");
    // Nothing is logged unless the variable is set as a flag. Its text is also searched for
    // \"cpu\" or \"all\" below, which add the breakdown of the token selection time.
    if (!env::flag("TRANSCRIBE_PERF_DEBUG")) return;
    const auto ms = [](const WhisperPerf::Counter & c) { return static_cast<double>(c.us) / 1e3; };
    // Average in microseconds, while ms gives totals in milliseconds: 1500 us over 3 calls is 1.5
    // ms in total and 500 us on average. A counter that was never used gives 0 instead of dividing
    // by zero.
    const auto avg = [](const WhisperPerf::Counter & c) { return c.n > 0 ? static_cast<double>(c.us) / c.n : 0.0; };
    const auto sum = [&](std::initializer_list<const WhisperPerf::Counter *> cs) {
        double t = 0.0;
        for (const auto * c : cs) t += ms(*c);
        return t;
    };
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks,
            static_cast<int>(p.enc_compute.n), static_cast<int>(p.cross_compute.n), static_cast<int>(p.prompt_compute.n),
            static_cast<int>(p.step_compute.n));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            sum({&p.enc_build, &p.enc_alloc, &p.enc_compute, &p.enc_get}), ms(p.enc_build), ms(p.enc_alloc),
            ms(p.enc_compute), ms(p.enc_get));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            sum({&p.cross_build, &p.cross_alloc, &p.cross_compute}), ms(p.cross_build), ms(p.cross_alloc),
            ms(p.cross_compute));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            sum({&p.prompt_build, &p.prompt_alloc, &p.prompt_compute, &p.prompt_get, &p.prompt_cpu}),
            ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_get), ms(p.prompt_cpu));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            sum({&p.step_build, &p.step_alloc, &p.step_compute, &p.step_get, &p.step_cpu}), ms(p.step_build),
            ms(p.step_alloc), ms(p.step_compute), ms(p.step_get), ms(p.step_cpu));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            avg(p.step_build), avg(p.step_alloc), avg(p.step_compute), avg(p.step_get), avg(p.step_cpu));
    if (value == nullptr || (std::strstr(value, "cpu") == nullptr && std::strstr(value, "all") == nullptr)) return;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            avg(p.step_suppress), avg(p.step_ts), avg(p.step_sample), avg(p.step_logprob));
}

// The result of the windows decoded so far (also after an abort).
void finish(Run & r) {
    WhisperSession & s = r.s;
    // decode_start is set after the first encoding. If it is still negative, as after an abort
    // before the first window, the decoding time is 0.
    s.decode_us = r.decode_start >= 0 ? ggml_time_us() - r.decode_start : 0;
    store_texts(r, r.text_tokens, r.all_tokens);
    log_perf(s.perf);
}

// Windows over the clip's own frames; each encodes a whole window of the
// features, the padding after a short clip included.
transcribe_status windows(Run & r, int total, int own) {
    WhisperSession & s = r.s;
    const int bins = r.hp.num_mel_bins;
    const int window_frames = window_frames_of(r.hp);
    // own counts the frames of real audio and total those in the feature buffer. A 5-second clip
    // has 500 own frames but 3000 in total, so the loop ends after the speech and does not decode
    // the padding as windows of its own.
    for (int seek = 0; seek < own;) {
        if (s.abort_requested()) {
            finish(r);
            return TRANSCRIBE_ERR_ABORTED;
        }
        ++s.perf.chunks;
        const bool first = seek == 0;
        const int n_w = std::min(window_frames, own - seek);
        // Clearing the buffer first pads a last, partial window with zeros: with 3500 frames in
        // total and seek 3000, 500 frames are copied and 2500 stay zero.
        s.window_mel.assign(static_cast<size_t>(window_frames) * bins, 0.0f);
        std::copy_n(s.mel.begin() + static_cast<ptrdiff_t>(seek) * bins,
                    static_cast<ptrdiff_t>(std::min(window_frames, total - seek)) * bins, s.window_mel.begin());
        int n_audio = 0;
        const int64_t t0 = ggml_time_us();
        if (const transcribe_status st =
                run_whisper_encoder_on_window(s, r.m, s.window_mel.data(), bins, window_frames, first, n_audio);
            st != TRANSCRIBE_OK)
            return st;
        if (first) {
            // Covers the encoding of the first window only; from here on the clock for decode_us
            // runs, which therefore includes the encoding of later windows.
            s.encode_us = ggml_time_us() - t0;
            r.decode_start = ggml_time_us();
            // Detection waits until here because it needs encoder output, and runs for the first
            // window only; all later windows use the same language.
            if (r.capable && r.language_id < 0 && !r.m.language_codes.empty()) {
                if (const transcribe_status st = detect_language(r, n_audio); st != TRANSCRIBE_OK) return st;
            }
            if (r.capable && r.language_id < 0)
                return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: could not resolve a decoder language token");
        }
        int advance = 0;
        if (const transcribe_status st = decode_window(r, seek, n_w, n_audio, first, advance); st != TRANSCRIBE_OK) {
            if (st == TRANSCRIBE_ERR_ABORTED) finish(r);
            return st;
        }
        // An advance below 1 would leave seek in place and loop forever, so the window is stepped
        // over in full. n_w is at least 1 because seek < own.
        seek += advance < 1 ? n_w : advance;
    }
    finish(r);
    return TRANSCRIBE_OK;
}

}  // namespace

// Provides an empty graph context of at least the given size. Every call invalidates all tensors
// and graphs made in it before, whether the memory is reused or not. A larger context is kept for
// smaller requests, so after the 16 MiB prompt context a 4 MiB step needs no new one.
bool ensure_compute_ctx(WhisperSession & s, size_t bytes) {
    if (s.graph_ctx && s.compute_ctx_size >= bytes) {
        ggml_reset(s.graph_ctx.get());
        return true;
    }
    // The old context is released before the new one is created, and the size is zeroed so that a
    // failed ggml_init leaves no size without a context.
    s.graph_ctx.reset();
    s.compute_ctx_size = 0;
    // The last field is no_alloc: the context holds only descriptors, and the scheduler supplies
    // the tensor memory.
    s.graph_ctx.reset(ggml_init(ggml_init_params{bytes, nullptr, true}));
    if (!s.graph_ctx) return false;
    s.compute_ctx_size = bytes;
    return true;
}

transcribe_status run_whisper_encoder_on_window(WhisperSession & s, const WhisperModel & m, const float * features,
                                                int bins, int frames, bool dump, int & n_audio) {
    Lap lap;
    if (!ensure_compute_ctx(s, kEncoderCtx))
        return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (encoder) failed");
    const WhisperEncoderGraph g = build_encoder_graph(s.graph_ctx.get(), m.weights, m.hparams, frames, s.use_flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int d = static_cast<int>(g.out->ne[0]), t = static_cast<int>(g.out->ne[1]);
    // The tensor that keeps the encoder output is reused between windows and made anew only when
    // the width or the number of output frames changes.
    if (s.enc_out.tensor == nullptr || s.enc_out.d_model != d || s.enc_out.n_frames != t) {
        if (!enc_out_init(s.enc_out, m.primary_backend, d, t))
            return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "whisper run: enc_out_init failed");
    }
    // Adds a copy into the session's own tensor as the last step of the graph. g.out lies in
    // scheduler memory, which the next allocate hands to another graph, while the decoder still
    // needs the result.
    ggml_build_forward_expand(g.graph, ggml_cpy(s.graph_ctx.get(), g.out, s.enc_out.tensor));
    lap.to(s.perf.enc_build);
    transcribe_status status = TRANSCRIBE_OK;
    // The decoder functions use the scheduler without creating it, so the encoder has to run first
    // in a session.
    if (!ensure_sched(s, m, status)) return status;
    if (const transcribe_status st =
            allocate(s, g.graph, 0, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
        st != TRANSCRIBE_OK)
        return st;
    lap.to(s.perf.enc_alloc);
    ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(frames) * bins * sizeof(float));
    ggml_status result;
    if (!compute(s, g.graph, result))
        return log_error(TRANSCRIBE_ERR_BACKEND, "whisper run: encoder graph compute failed (%d)", static_cast<int>(result));
    lap.to(s.perf.enc_compute);
    // Set only on success, in encoder output frames, which need not equal the number of mel
    // frames; the decoder sizes its cross-attention cache and masks by it.
    n_audio = t;
    if (dump) dump_encoder_stages(g, true);
    lap.to(s.perf.enc_get);
    return TRANSCRIBE_OK;
}

transcribe_status whisper_run(transcribe_session * base, const float * samples, int n,
                              const transcribe_run_params * params) {
    auto * s = dynamic_cast<WhisperSession *>(base);
    // Rejects a session of another model family, which the cast turns into null, as well as null
    // samples and an empty clip.
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const WhisperModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    s->perf = WhisperPerf{};
    if (!m->mel) return log_error(TRANSCRIBE_ERR_GGUF, "whisper run: model has no MelFrontend (load skipped?)");

    Run r{*m, *s, params};
    // The reusable step graph depends on the kind of backend and is switched off while debugging
    // is enabled; each token then gets its own graph.
    r.step_graph = uses_step_graph(m->plan.primary_kind) && !debug::enabled();
    const int64_t t0 = ggml_time_us();
    int frames = 0;
    if (const transcribe_status st = utterance_features(*m, samples, n, 0, s->mel, frames); st != TRANSCRIBE_OK)
        return st;
    s->mel_us = ggml_time_us() - t0;
    if (const transcribe_status st = task_and_language(r); st != TRANSCRIBE_OK) return st;
    // Cleared only after the features and the task have been accepted, so a failure before this
    // point leaves the texts and segments of the previous run in the session. Later failures leave
    // it empty or partly filled.
    s->clear_result();
    s->traces.clear();
    if (const transcribe_status st = options_and_prompts(r); st != TRANSCRIBE_OK) return st;
    // Uses the real sample count rather than the padded length, so the limit passed to keep_within
    // is the end of the actual audio.
    r.end_ms = clip_ms(n, m->caps.sample_rate);
    return windows(r, frames, clip_frames(r.hp, n, frames));
}

}  // namespace transcribe::whisper
