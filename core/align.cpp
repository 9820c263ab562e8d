/*
 * Turns speaker spans and samples into timed words with speakers, and those into phrases. Spans
 * become contiguous turns through split, either over the whole recording or for one stretch of
 * speech at a time in islands. divide cuts long turns at quiet points, recognize_parts hands the
 * pieces to the recogniser and moves the word times back onto the recording's clock, and segments
 * groups the words. Times are in milliseconds, spans are expected in order of start, and nothing
 * is kept between calls.
 */
#include "core/align.h"

#include "common/audio.h"

#include <algorithm>
#include <array>
#include <compare>
#include <string_view>

namespace orvel::align {

namespace {

constexpr std::int64_t kShortestInterruption = 200;  // ms; a shorter turn of another speaker is dropped
constexpr std::int64_t kIslandGap = 1500;            // ms of silence that separates stretches of speech
constexpr std::int64_t kIslandMargin = 400;          // ms added around each stretch
// Must stay above kSearchFrom plus the 30 s search: a cut then falls at most 74.85 s into a piece
// longer than 90 s, so it is inside the turn and leaves more than 15 s after it.
constexpr std::int64_t kLongestPart = 90'000;
constexpr std::int64_t kSearchFrom = 45'000;  // ms after a part's start where a cut may fall
constexpr std::size_t kFrameSamples = audio::samples_of(20);
constexpr std::size_t kSearchFrames = 1500;   // 30 s
constexpr std::size_t kWindowFrames = 15;     // 300 ms
constexpr std::int64_t kPhrasePause = 1000;
constexpr std::int64_t kLongestPhrase = 15'000;

// The samples of [start, end) ms, clamped to what the recording holds.
Samples slice(Samples samples, std::int64_t start_ms, std::int64_t end_ms) {
    const auto clamp = [&](std::int64_t ms) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(ms * audio::samples_per_ms, 0, std::int64_t(samples.size())));
    };
    const std::size_t begin = clamp(start_ms);
    // The max makes a reversed range empty; without it the unsigned subtraction would wrap round.
    return samples.subspan(begin, std::max(begin, clamp(end_ms)) - begin);
}

// Where to cut a piece that starts at `h`: the middle of its quietest 300 ms between 45 and 75 s.
std::int64_t quiet_cut(Samples samples, std::int64_t h) {
    std::array<float, kSearchFrames> energy{};
    const Samples window = slice(samples, h + kSearchFrom, h + kSearchFrom + kSearchFrames * 20);
    // Frames past the end of the recording keep zero energy and so count as silence.
    for (std::size_t i = 0; i < window.size(); ++i) energy[i / kFrameSamples] += window[i] * window[i];
    std::size_t best = 0;
    float best_sum = 0;
    for (std::size_t position = 0; position + kWindowFrames <= kSearchFrames; ++position) {
        float sum = 0;
        for (std::size_t k = 0; k < kWindowFrames; ++k) sum += energy[position + k];
        // strong_order ranks every float, NaN included, so the choice is always defined; strictly
        // less keeps the earliest of equal windows.
        if (position == 0 || std::strong_order(sum, best_sum) < 0) {
            best = position;
            best_sum = sum;
        }
    }
    // Frames are 20 ms, and half the window is 15 * 10 = 150 ms. With h = 0 and best = 100 the cut
    // is at 45000 + 2000 + 150 = 47150.
    return h + kSearchFrom + static_cast<std::int64_t>(best) * 20 + static_cast<std::int64_t>(kWindowFrames) * 10;
}

}  // namespace

bool ends_sentence(std::string_view text) {
    constexpr std::array<std::string_view, 4> closing = {"\"", ")", "\u201D", "\u00BB"};
    constexpr std::array<std::string_view, 4> enders = {".", "!", "?", "\u2026"};
    // Passes repeat until one strips nothing, so closers may be nested in any order: `done.")`
    // loses the bracket in the first pass and the quote in the second, then ends with a full stop.
    // Text made only of closers becomes empty and gives false.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view c : closing)
            if (text.ends_with(c)) {
                text.remove_suffix(c.size());
                stripped = true;
            }
    }
    return std::any_of(enders.begin(), enders.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// The first loop reduces the spans to alternating speakers, the second moves neighbours' edges to
// the middle of their gap or overlap. With bounds 0 and 10000, speaker A at 1000 to 4000 and B at
// 3000 to 6000 meet at 3500, giving A 0 to 3500 and B 3500 to 10000.
std::vector<SpeakerSpan> split(const std::vector<SpeakerSpan> & spans, std::int64_t lo, std::int64_t hi) {
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::max<std::int64_t>(hi, 0);
    std::vector<SpeakerSpan> turns;
    if (lo >= hi) return turns;
    for (const SpeakerSpan & span : spans) {
        // Clipped into the bounds, so that a span past the audio's end cannot make a turn.
        const std::int64_t start = std::clamp(span.start, lo, hi);
        const std::int64_t end = std::clamp(span.end, lo, hi);
        if (start >= end) continue;
        if (!turns.empty() && turns.back().speaker == span.speaker) {
            turns.back().end = std::max(turns.back().end, end);
        } else if (!turns.empty() && end - std::max(start, turns.back().end) < kShortestInterruption) {
            continue;
        } else {
            turns.push_back({start, end, span.speaker});
        }
    }
    if (turns.empty()) return turns;
    turns.front().start = lo;
    std::int64_t boundary = lo;
    for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
        // The lower limit keeps boundaries from going backwards even when spans are out of order;
        // a turn left empty by this is erased below.
        boundary = std::clamp((turns[i].end + turns[i + 1].start) / 2, boundary, hi);
        turns[i].end = boundary;
        turns[i + 1].start = boundary;
    }
    turns.back().end = hi;
    std::erase_if(turns, [](const SpeakerSpan & t) { return t.start >= t.end; });
    return turns;
}

std::vector<SpeakerSpan> partition(const std::vector<SpeakerSpan> & spans, std::int64_t total) {
    return split(spans, 0, total);
}

std::vector<SpeakerSpan> islands(const std::vector<SpeakerSpan> & spans, std::int64_t total) {
    std::vector<SpeakerSpan> inside;
    for (const SpeakerSpan & span : spans) {
        const SpeakerSpan clipped{std::clamp<std::int64_t>(span.start, 0, total),
                                  std::clamp<std::int64_t>(span.end, 0, total), span.speaker};
        if (clipped.start < clipped.end) inside.push_back(clipped);
    }
    std::vector<SpeakerSpan> out;
    if (inside.empty()) return out;
    // The lower bound may be negative here, since split raises it to 0.
    const auto emit = [&](std::size_t from, std::size_t to, std::int64_t hi) {
        const std::vector<SpeakerSpan> island(inside.begin() + from, inside.begin() + to);
        const auto turns = split(island, island.front().start - kIslandMargin, hi);
        out.insert(out.end(), turns.begin(), turns.end());
    };
    std::size_t from = 0;
    // The largest end so far, not the previous span's: after 0 to 10000 and 1000 to 2000, a span
    // starting at 11000 follows a gap of 1000, not 9000, and stays in the same stretch.
    std::int64_t largest_end = inside.front().end;
    for (std::size_t i = 1; i < inside.size(); ++i) {
        if (inside[i].start - largest_end > kIslandGap) {
            // No limit by `total` is needed here, because the next span starts more than 1500 ms
            // later and inside the recording. For the same reason the two 400 ms margins cannot
            // overlap.
            emit(from, i, largest_end + kIslandMargin);
            from = i;
        }
        largest_end = i == from ? inside[i].end : std::max(largest_end, inside[i].end);
    }
    emit(from, inside.size(), std::min(total, largest_end + kIslandMargin));
    return out;
}

std::vector<SpeakerSpan> divide(Samples samples, const std::vector<SpeakerSpan> & turns) {
    std::vector<SpeakerSpan> parts;
    for (const SpeakerSpan & turn : turns) {
        std::int64_t h = turn.start;
        // Each cut moves `h` on by at least 45 s, so the loop ends. A turn of 200 s cut at 60 and
        // 120 s gives parts of 60, 60 and 80 s.
        while (turn.end - h > kLongestPart) {
            const std::int64_t cut = quiet_cut(samples, h);
            parts.push_back({h, cut, turn.speaker});
            h = cut;
        }
        parts.push_back({h, turn.end, turn.speaker});
    }
    return parts;
}

Result<PartWords> recognize_parts(Recognizer & recognizer, Samples samples, const std::vector<SpeakerSpan> & turns,
                                  const Progress & progress) {
    const std::vector<SpeakerSpan> parts = divide(samples, turns);
    std::vector<Samples> audio;
    std::size_t total = 0;
    for (const SpeakerSpan & part : parts) {
        audio.push_back(slice(samples, part.start, part.end));
        total += audio.back().size();
    }
    std::size_t done = 0;
    auto words = recognizer.recognize_all(audio, [&](std::size_t part) {
        // Progress is weighted by samples, so a long part moves it further than a short one.
        done += audio[part].size();
        progress(total == 0 ? 1.0f : static_cast<float>(done) / static_cast<float>(total));
    });
    if (!words) return failure(words);
    PartWords out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Word times count from the start of their part. In a part from 60000 to 120000, a word at
        // 59900 to 60050 becomes 119900 to 120000.
        for (Word word : (*words)[i]) {
            // A recogniser's last frame may reach past the samples it was given.
            word.start = std::min(word.start + parts[i].start, parts[i].end);
            word.end = std::min(word.end + parts[i].start, parts[i].end);
            out.words.push_back(std::move(word));
            out.speakers.push_back(parts[i].speaker);
        }
    }
    return out;
}

Result<TurnWords> recognize_turns(Recognizer & recognizer, Samples samples, const std::vector<SpeakerSpan> & spans,
                                  const Progress & progress) {
    const std::int64_t total = audio::duration_ms(samples.size());
    const auto turns = split(spans, 0, total);
    TurnWords out;
    // Also reached when every span was clipped away. Progress is not reported on this path.
    if (turns.empty()) {
        auto words = recognizer.recognize(samples);
        if (!words) return failure(words);
        out.words = std::move(*words);
        // As in a part: the last frame may reach past the recording.
        for (Word & word : out.words) {
            word.start = std::min(word.start, total);
            word.end = std::min(word.end, total);
        }
        out.speakers.assign(out.words.size(), std::nullopt);
        return out;
    }
    auto parts = recognize_parts(recognizer, samples, turns, progress);
    if (!parts) return failure(parts);
    out.words = std::move(parts->words);
    out.speakers.assign(parts->speakers.begin(), parts->speakers.end());
    return out;
}

std::vector<Segment> segments(const std::vector<Word> & words,
                              const std::vector<std::optional<std::uint32_t>> & speakers) {
    std::vector<Segment> out;
    const std::size_t n = std::min(words.size(), speakers.size());
    bool sentence_ended = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Word & word = words[i];
        // The pause is measured from the phrase's latest end and the length from its start, so
        // only a phrase of a single word can exceed 15 s. Two missing speakers compare equal, so
        // words without a speaker still form phrases.
        const bool fresh = out.empty() || sentence_ended || speakers[i] != out.back().speaker ||
                           word.start - out.back().end >= kPhrasePause ||
                           word.end - out.back().start > kLongestPhrase;
        if (fresh) {
            out.push_back({word.start, word.end, speakers[i], word.text});
        } else {
            out.back().text += ' ';
            out.back().text += word.text;
            out.back().end = std::max(out.back().end, word.end);
        }
        // Kept for the next word, because the one that ends the sentence still belongs to this
        // phrase.
        sentence_ended = ends_sentence(word.text);
    }
    return out;
}

}  // namespace orvel::align
