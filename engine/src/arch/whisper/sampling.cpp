/*
 * Picks tokens from rows of logits and turns a window's finished tokens into scores, text and
 * timed segments. A forbidden token is set to minus infinity, and the samplers and sums skip
 * values that are not finite, so the timestamp rules have to edit a row before a token is chosen
 * from it. Sums over exponentials run in double with the largest term taken out first. Timestamp
 * tokens start at ts_begin and step by 20 ms, which equals two feature frames; segment cutting
 * relies on that ratio for both its times and the seek advance.
 */
#include "arch/whisper/sampling.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Counts the starting temperature too.
constexpr size_t kScheduleLimit = 100;

// logits[begin, end) = -inf, the range clipped to the row.
void hide(std::vector<float> & logits, int64_t begin, int64_t end) {
    // Works in 64 bits and clips both ends, so callers may pass ids beyond the row or sums that
    // would not fit 32 bits.
    const int64_t n = static_cast<int64_t>(logits.size());
    begin = std::clamp<int64_t>(begin, 0, n);
    end = std::clamp<int64_t>(end, 0, n);
    if (begin < end) std::fill(logits.begin() + begin, logits.begin() + end, kNegInf);
}

// The first index of the largest finite value; 0 when there is none.
int32_t first_argmax(const std::vector<float> & x) {
    int32_t best = 0;
    float top = kNegInf;
    bool found = false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) continue;
        // The strict comparison keeps the lowest index on a tie.
        if (!found || x[i] > top) {
            top = x[i];
            best = static_cast<int32_t>(i);
            found = true;
        }
    }
    return best;
}

// log sum exp of the finite values of x[begin, end) times scale, in double; -inf when none.
double log_sum_exp(const std::vector<float> & x, size_t begin, size_t end, double scale, double & top) {
    top = -INFINITY;
    for (size_t i = begin; i < end; ++i)
        if (std::isfinite(x[i])) top = std::max(top, scale * x[i]);
    if (!std::isfinite(top)) return -INFINITY;
    // With the largest term factored out, its exponential is 1 and none can overflow: two logits
    // of 1000 give 1000 + log(2), although exp(1000) is out of range for a double.
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        if (std::isfinite(x[i])) sum += std::exp(scale * x[i] - top);
    return sum > 0.0 ? top + std::log(sum) : -INFINITY;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string & s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace

// Hides what the tokens so far forbid, then weighs the remaining timestamps against the remaining
// text. The order matters: the weighing must see just the candidates that are still allowed.
// window_tokens holds the tokens chosen in this window, so an empty one means the first choice.
void apply_whisper_timestamp_rules(std::vector<float> & logits, const std::vector<int32_t> & window_tokens,
                                   bool want_timestamps, int32_t no_timestamps_id, int32_t ts_begin, int32_t vocab,
                                   int32_t eot, int32_t max_initial_index) {
    if (!want_timestamps) return;
    const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < vocab; };
    if (no_timestamps_id >= 0 && no_timestamps_id < vocab) hide(logits, no_timestamps_id, no_timestamps_id + 1);
    const size_t n = window_tokens.size();
    const bool last_was_ts = n >= 1 && is_ts(window_tokens[n - 1]);
    // A missing predecessor counts as a timestamp, so a window that has just opened with <|0.00|>
    // is treated like a closed pair and must go on without another timestamp.
    const bool penultimate_was_ts = n < 2 || is_ts(window_tokens[n - 2]);
    if (last_was_ts) {
        if (penultimate_was_ts) {
            hide(logits, ts_begin, vocab);
        } else {
            hide(logits, 0, std::min(eot, vocab));  // a lone timestamp: another timestamp or the end
        }
    }
    for (size_t i = n; i-- > 0;) {
        if (!is_ts(window_tokens[i])) continue;
        // Timestamps never decrease, and a closed pair is not repeated.
        const int64_t t = window_tokens[i];
        // After a lone timestamp the same value stays allowed, so a segment may start where the
        // last one ended. Otherwise the next one must be later: with ts_begin 50364 and a latest
        // timestamp of 50414 (1.00 s), the lowest left is 50415 (1.02 s).
        hide(logits, ts_begin, std::min<int64_t>(last_was_ts && !penultimate_was_ts ? t : t + 1, vocab));
        break;
    }
    // The first token must be a timestamp. A max_initial_index of 50 allows ids up to ts_begin +
    // 50, which is 1.00 s; a negative index sets no cap.
    if (n == 0) {
        hide(logits, 0, ts_begin);
        if (max_initial_index >= 0) hide(logits, static_cast<int64_t>(ts_begin) + max_initial_index + 1, vocab);
    }
    const size_t v = logits.size();
    const size_t split = static_cast<size_t>(std::clamp<int64_t>(ts_begin, 0, static_cast<int64_t>(v)));
    double top = 0.0;
    const double timestamps = split < v ? log_sum_exp(logits, split, v, 1.0, top) : -INFINITY;
    double text = -INFINITY;
    for (size_t i = 0; i < split; ++i)
        if (std::isfinite(logits[i])) text = std::max(text, static_cast<double>(logits[i]));
    // The timestamps' combined probability is set against the best single token below ts_begin,
    // end of text included. Raw logits suffice because both sides share the same normalizer. Two
    // timestamps at 1.0 sum to about 1.69 and beat a text token at 1.5, though neither does alone.
    if (timestamps > text) hide(logits, 0, ts_begin);
}

int32_t sample_argmax_and_logprob(const std::vector<float> & logits, float & logprob) {
    const int32_t token = first_argmax(logits);
    double top = 0.0;
    const double norm = log_sum_exp(logits, 0, logits.size(), 1.0, top);
    // The score is a log softmax at temperature 1. A row without finite values gives token 0 with
    // a score of minus infinity.
    logprob = logits.empty() || !std::isfinite(norm) ? kNegInf : static_cast<float>(logits[static_cast<size_t>(token)] - norm);
    return token;
}

// Draws from the softmax at the given temperature. Zero or below takes the largest logit and
// leaves the generator untouched, so greedy steps do not shift later random draws. A scratch
// vector spares an allocation per token; its old contents are overwritten.
int32_t sample_from_logits(const std::vector<float> & logits, float temperature, std::mt19937 & rng,
                           std::vector<double> * scratch) {
    if (temperature <= 0.0f) return logits.size() < 2 ? 0 : first_argmax(logits);
    double top = -INFINITY;
    for (float l : logits)
        if (std::isfinite(l)) top = std::max(top, static_cast<double>(l));
    if (!std::isfinite(top)) return 0;
    std::vector<double> local;
    std::vector<double> & w = scratch != nullptr ? *scratch : local;
    w.resize(logits.size());
    double total = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the maximum keeps exponents at or below zero. At temperature 0.5, logits 2
        // and 1 weigh 1 and 0.135, so the first is drawn about 88% of the time.
        w[i] = std::isfinite(logits[i]) ? std::exp((logits[i] - top) / temperature) : 0.0;
        total += w[i];
    }
    // Written as a negation so that a NaN total, as from a NaN temperature, also falls back to the
    // largest logit.
    if (!(total > 0.0)) return first_argmax(logits);
    // Drawing up to the total saves normalizing the weights.
    const double u = std::uniform_real_distribution<double>(0.0, total)(rng);
    double running = 0.0;
    for (size_t i = 0; i < w.size(); ++i) {
        running += w[i];
        // Strictly greater, so a hidden token with weight 0 is not chosen even when u is 0.
        if (running > u) return static_cast<int32_t>(i);
    }
    return static_cast<int32_t>(logits.size()) - 1;
}

float logprob_of_token_hf(const std::vector<float> & logits, int32_t token, float temperature) {
    if (token < 0 || static_cast<size_t>(token) >= logits.size()) return kNegInf;
    // The logits are multiplied by the temperature, with 1 standing in for zero or below. At 0.5,
    // logits 2 and 0 become 1 and 0, and the first scores 1 - log(e + 1), about -0.31.
    const double scale = temperature > 0.0f ? temperature : 1.0;
    double top = 0.0;
    const double norm = log_sum_exp(logits, 0, logits.size(), scale, top);
    if (!std::isfinite(norm)) return kNegInf;
    return static_cast<float>(scale * logits[static_cast<size_t>(token)] - norm);
}

// Packs each token into a fixed number of low-first bytes and divides that size by its zlib size,
// so looping output gives a high ratio. No tokens, or a failed compression, gives 0.
float compute_compression_ratio_hf(const std::vector<int32_t> & tokens, int32_t vocab) {
    if (tokens.empty()) return 0.0f;
    // The byte width follows the vocabulary: 51865 has a log2 of about 15.7, giving 2 bytes, while
    // 65536 gives 3. Changing the width changes the ratio for the same tokens.
    const size_t width = vocab < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(static_cast<double>(vocab)) / 8.0)) + 1;
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * width);
    for (int32_t t : tokens) {
        const auto value = static_cast<uint32_t>(t);
        // Shifting a 32-bit value by 32 or more is undefined, hence the bound on b.
        for (size_t b = 0; b < width; ++b) bytes.push_back(static_cast<unsigned char>(b < 4 ? value >> (8 * b) : 0));
    }
    // packed goes in as the buffer's capacity and comes back as the compressed length.
    uLongf packed = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<unsigned char> out(packed);
    if (compress2(out.data(), &packed, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        packed == 0)
        return 0.0f;
    return static_cast<float>(static_cast<double>(bytes.size()) / static_cast<double>(packed));
}

std::string whisper_decode_raw(const Tokenizer & tokenizer, const std::vector<int32_t> & tokens, int32_t ts_begin) {
    std::string out;
    std::vector<int32_t> run;
    // Text tokens are decoded as a run rather than singly, because one UTF-8 character can be
    // spread over several tokens.
    const auto flush = [&] {
        out += tokenizer.decode(run.data(), static_cast<int32_t>(run.size()));
        run.clear();
    };
    for (int32_t t : tokens) {
        if (t < ts_begin) {
            run.push_back(t);
            continue;
        }
        flush();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "<|%.2f|>", (t - ts_begin) * 0.02);
        out += stamp;
    }
    flush();
    return out;
}

// Cuts the tokens where two timestamps stand side by side: the first closes a slice, the second
// opens the next. seek_advance is in feature frames and starts as the whole window; it shrinks
// when the tokens end on a pair or on unclosed text, so that the next window resumes at the last
// closed time.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> & tokens, const Tokenizer & tokenizer,
                                              int64_t time_offset_ms, int32_t window_frames, bool want_timestamps,
                                              int32_t ts_begin, int32_t ts_end) {
    WhisperSegmentResult r;
    r.seek_advance = window_frames;
    const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < ts_end; };
    const auto text_of = [&](size_t a, size_t e) {
        std::vector<int32_t> ids;
        for (size_t i = a; i < e; ++i)
            if (tokens[i] <= kLastTextToken && !is_ts(tokens[i])) ids.push_back(tokens[i]);
        return trimmed(tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size())));
    };
    const auto emit = [&](size_t a, size_t e, int64_t t0, int64_t t1) {
        transcribe_session::SegmentEntry seg;
        seg.text = text_of(a, e);
        seg.t0_ms = t0;
        seg.t1_ms = std::max(t0, t1);
        // Recorded even when the segment is dropped later for empty text or unwanted timestamps,
        // so segment_tokens can be longer than segments and must not be indexed in step with it.
        r.segment_tokens.emplace_back(tokens.begin() + static_cast<ptrdiff_t>(a), tokens.begin() + static_cast<ptrdiff_t>(e));
        return seg;
    };
    const size_t n = tokens.size();
    const bool single_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
    std::vector<size_t> ends;
    for (size_t i = 0; i + 1 < n; ++i)
        if (is_ts(tokens[i]) && is_ts(tokens[i + 1])) ends.push_back(i + 1);

    if (!ends.empty()) {
        if (single_ending) {
            ends.push_back(n);
        } else {
            // For <0.00> A <2.00> <2.00> B, the pair gives an end of 3, raised here to 4. The
            // slice closes at index 2, and B, which has no end time, belongs to no slice.
            ++ends.back();  // the closing timestamp belongs to the last slice
        }
        size_t a = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            const size_t e = ends[k];
            // The last slice took in one extra timestamp, so its closing time sits one place
            // further back.
            const size_t last = k + 1 == ends.size() && !single_ending ? e - 2 : e - 1;
            if (is_ts(tokens[a]) && is_ts(tokens[last])) {
                const int64_t s = tokens[a] - ts_begin, f = tokens[last] - ts_begin;
                transcribe_session::SegmentEntry seg = emit(a, e, time_offset_ms + 20 * s, time_offset_ms + 20 * f);
                if (!seg.text.empty()) r.segments.push_back(std::move(seg));
            }
            a = e;
        }
        const size_t e_last = ends.back();
        // In the example above, 2.00 s is 100 steps, so the advance is 200 frames and B is decoded
        // again in the next window. A single closing timestamp instead keeps the full advance.
        if (!single_ending && e_last >= 2 && is_ts(tokens[e_last - 2]))
            r.seek_advance = 2 * (tokens[e_last - 2] - ts_begin);
        // Cleared only now, since the advance uses the timestamps whether or not the caller wants
        // segments.
        if (!want_timestamps) r.segments.clear();
        return r;
    }
    if (n == 0) return r;
    // Without a pair, everything becomes one segment from the window's start. It ends at the last
    // timestamp other than 0.00, or else at the window's end: 3000 frames are 1500 steps, or 30000
    // ms.
    int64_t end_offset = window_frames / 2;
    for (size_t i = n; i-- > 0;) {
        if (is_ts(tokens[i]) && tokens[i] != ts_begin) {
            end_offset = tokens[i] - ts_begin;
            break;
        }
    }
    transcribe_session::SegmentEntry seg = emit(0, n, time_offset_ms, time_offset_ms + 20 * end_offset);
    if (want_timestamps) r.segments.push_back(std::move(seg));
    return r;
}

// The first temperature is taken as it is, even above 1.0; an increment of zero or below gives
// just that one.
bool temperature_schedule(float temperature, float increment, std::vector<float> & out) {
    out.clear();
    if (!std::isfinite(temperature) || !std::isfinite(increment)) return false;
    out.push_back(temperature);
    if (!(increment > 0.0f)) return true;
    // The slack above 1.0 keeps the final step when repeated float additions land slightly over
    // it.
    for (float t = temperature + increment; t <= 1.0001f; t = t + increment) {
        // Going from 0 by 0.01 would need 101 entries and is refused. The limit also ends the loop
        // when the increment is too small to change t.
        if (out.size() == kScheduleLimit) {
            out.clear();
            return false;
        }
        out.push_back(t);
    }
    return true;
}

int32_t max_initial_index(float seconds) {
    // The -1 switches off the cap in apply_whisper_timestamp_rules; 1.0 second gives index 50.
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    return static_cast<int32_t>(std::floor(static_cast<double>(seconds) / 0.02));
}

}  // namespace transcribe::whisper
