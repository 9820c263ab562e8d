/*
 * Makes one transcript from the two tracks of a call. listen cleans the microphone and finds the
 * stretches of speech on both tracks; recognize turns them into words, drops microphone words that
 * repeat the far end and merges both sides' phrases by time; names labels the speakers of the
 * result. The speaker number carries the track all the way through.
 */
#include "core/call.h"

#include "common/audio.h"
#include "core/echo.h"

#include <algorithm>
#include <future>
#include <optional>
#include <string>

namespace orvel::call {

namespace {

std::int64_t spoken(const std::vector<SpeakerSpan> & turns) {
    std::int64_t total = 0;
    for (const SpeakerSpan & turn : turns) total += turn.end - turn.start;
    return total;
}

}  // namespace

Result<Speech> listen(Diarizer & diarizer, std::vector<float> microphone, Samples computer) {
    // The future's destructor joins, so the cleaning thread never outlives its tracks.
    auto cleaning = std::async(std::launch::async, [&] { return Canceller::clean(microphone, computer); });
    auto far = diarizer.diarize(computer);
    Speech speech;
    // Waits for the cleaning, which reads `microphone` by reference. Only after this may the raw
    // track be released, and it goes before the second diarisation.
    speech.microphone = cleaning.get();
    microphone = {};
    if (!far) return failure(far);
    auto near = diarizer.diarize(speech.microphone);
    if (!near) return failure(near);

    // Renumbered before islands, so that split joins neighbouring microphone spans, whatever
    // voices were told apart there.
    for (SpeakerSpan & span : *near) span.speaker = 0;
    for (SpeakerSpan & span : *far) span.speaker += 1;
    speech.microphone_turns = align::islands(*near, audio::duration_ms(speech.microphone.size()));
    speech.far_turns = align::islands(*far, audio::duration_ms(computer.size()));
    return speech;
}

Result<std::vector<Segment>> recognize(Recognizer & recognizer, const Speech & speech, Samples computer,
                                       const align::Progress & progress) {
    const std::int64_t far_ms = spoken(speech.far_turns);
    const std::int64_t near_ms = spoken(speech.microphone_turns);
    // With 30 s of far turns and 10 s of near ones the share is 0.75: the first pass reports 0 to
    // 0.75, the second the rest. The max avoids dividing by zero when neither track has turns.
    const float share = static_cast<float>(far_ms) / static_cast<float>(std::max<std::int64_t>(far_ms + near_ms, 1));

    auto far = align::recognize_parts(recognizer, computer, speech.far_turns,
                                      [&](float f) { progress(share * f); });
    if (!far) return failure(far);
    auto near = align::recognize_parts(recognizer, speech.microphone, speech.microphone_turns,
                                       [&](float f) { progress(share + (1.0f - share) * f); });
    if (!near) return failure(near);

    const std::vector<Word> kept = echo::drop_repeats(near->words, far->words);
    const std::vector<std::optional<std::uint32_t>> far_speakers(far->speakers.begin(), far->speakers.end());
    return merge(align::segments(far->words, far_speakers), phrases(kept, 0));
}

std::vector<Segment> phrases(const std::vector<Word> & words, std::uint32_t speaker) {
    return align::segments(words, std::vector<std::optional<std::uint32_t>>(words.size(), speaker));
}

std::vector<Segment> merge(std::vector<Segment> first, const std::vector<Segment> & second) {
    first.insert(first.end(), second.begin(), second.end());
    std::stable_sort(first.begin(), first.end(), [](const Segment & a, const Segment & b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return first;
}

Speakers names(const std::vector<Segment> & segments) {
    Speakers names{{0, "Я"}};
    std::optional<std::uint32_t> largest;
    for (const Segment & segment : segments)
        if (segment.speaker) largest = std::max(largest.value_or(0), *segment.speaker);
    // The largest number decides, not how many speakers occur: if only speaker 2 has phrases, both
    // 1 and 2 get numbered names.
    if (largest && *largest > 1) {
        for (std::uint32_t speaker = 1; speaker <= *largest; ++speaker)
            names[speaker] = "Собеседник " + std::to_string(speaker);
    } else {
        names[1] = "Собеседник";
    }
    return names;
}

}  // namespace orvel::call
