#include "core/live.h"

#include "common/audio.h"
#include "core/align.h"
#include "core/call.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvel {

namespace live {

namespace {

constexpr std::size_t kWindowSamples = audio::samples_of(20'000);
constexpr float kSilence = 0.0001f;
constexpr std::int64_t kKeptInSilence = 1000;  // ms left in the buffer when nothing was said
constexpr std::int64_t kPause = 700;           // ms after the last word that settle everything
constexpr std::int64_t kAfterPause = 250;      // ms kept after the last word of a pause

// Where to settle a full window that holds several words and no pause: after
// the last sentence end before the final word, else at the largest gap.
std::size_t forced_commit(const std::vector<Word> & words) {
    for (std::size_t i = words.size() - 1; i-- > 0;)
        if (align::ends_sentence(words[i].text)) return i + 1;
    std::size_t best = 1;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i].start - words[i - 1].end >= words[best].start - words[best - 1].end) best = i;
    return best;
}

}  // namespace

Result<Reading> Track::read(Recognizer & recognizer) const {
    const Samples window = Samples(samples_).first(std::min(samples_.size(), kWindowSamples));
    const std::int64_t window_ms = audio::duration_ms(window.size());
    const std::int64_t idle_cut = std::max<std::int64_t>(window_ms - kKeptInSilence, 0);
    Reading reading;
    if (std::all_of(window.begin(), window.end(), [](float x) { return std::fabs(x) < kSilence; })) {
        reading.cut = idle_cut;
        return reading;
    }
    auto recognized = recognizer.recognize(window);
    if (!recognized) return failure(recognized);
    std::vector<Word> & words = *recognized;

    std::size_t committed = 0;
    if (words.empty()) {
        reading.cut = idle_cut;
    } else if (window_ms - words.back().end >= kPause) {
        committed = words.size();
        reading.cut = words.back().end + kAfterPause;
    } else if (samples_.size() >= kWindowSamples) {
        if (words.size() == 1) {
            committed = 1;
            reading.cut = window_ms;
        } else {
            committed = forced_commit(words);
            reading.cut = (words[committed - 1].end + words[committed].start) / 2;
        }
    }

    for (Word & word : words) {
        word.start += offset_;
        word.end += offset_;
    }
    const auto split = words.begin() + static_cast<std::ptrdiff_t>(committed);
    reading.words.committed.assign(std::make_move_iterator(words.begin()), std::make_move_iterator(split));
    reading.words.draft.assign(std::make_move_iterator(split), std::make_move_iterator(words.end()));
    return reading;
}

Words Track::cut(Reading reading) {
    // Word times come from the recogniser: never cut behind the front or past what the buffer holds.
    const std::int64_t held_ms = audio::duration_ms(samples_.size());
    const std::int64_t cut = std::clamp<std::int64_t>(reading.cut, 0, held_ms);
    samples_.erase(samples_.begin(), samples_.begin() + audio::samples_of(cut));
    offset_ += cut;
    return std::move(reading.words);
}

Result<Words> Track::step(Recognizer & recognizer) {
    auto reading = read(recognizer);
    if (!reading) return failure(reading);
    return cut(std::move(*reading));
}

}  // namespace live

namespace {

constexpr std::int64_t kHistory = 60'000;  // ms of far-end words that microphone words are checked against
constexpr std::uint32_t kMicrophone = 0;
constexpr std::uint32_t kFarEnd = 1;

std::vector<Segment> unattributed(const std::vector<Word> & words) {
    return align::segments(words, std::vector<std::optional<std::uint32_t>>(words.size()));
}

std::vector<Segment> both_ends(const std::vector<Word> & far, const std::vector<Word> & microphone,
                               const std::vector<Word> & reference) {
    return call::merge(call::phrases(far, kFarEnd), call::phrases(echo::drop_repeats(microphone, reference), kMicrophone));
}

}  // namespace

Live::Live(bool call) {
    if (call) canceller_ = std::make_unique<Canceller>();
}

void Live::push(std::span<const float> block) {
    if (!canceller_) {
        microphone_.append(block);
        return;
    }
    const std::size_t frames = block.size() / 2;
    std::vector<float> near(frames), far(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        near[i] = block[2 * i];
        far[i] = block[2 * i + 1];
    }
    microphone_.append(canceller_->process(near, far));
    computer_.append(far);
}

Result<live::Phrases> Live::step(Recognizer & recognizer) {
    if (canceller_) return step_call(recognizer);
    auto words = microphone_.step(recognizer);
    if (!words) return failure(words);
    return live::Phrases{unattributed(words->committed), unattributed(words->draft)};
}

Result<live::Phrases> Live::step_call(Recognizer & recognizer) {
    // Both tracks are read before either is cut: a failure on the second must
    // not lose what the first committed.
    auto far = computer_.read(recognizer);
    if (!far) return failure(far);
    auto near = microphone_.read(recognizer);
    if (!near) return failure(near);
    const live::Words far_words = computer_.cut(std::move(*far));
    const live::Words near_words = microphone_.cut(std::move(*near));

    history_.insert(history_.end(), far_words.committed.begin(), far_words.committed.end());
    std::erase_if(history_, [&](const Word & w) { return computer_.offset() - w.end > kHistory; });
    std::vector<Word> reference = history_;
    reference.insert(reference.end(), far_words.draft.begin(), far_words.draft.end());

    return live::Phrases{both_ends(far_words.committed, near_words.committed, reference),
                         both_ends(far_words.draft, near_words.draft, reference)};
}

}  // namespace orvel
