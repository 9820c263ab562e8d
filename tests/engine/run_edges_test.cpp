// Every recognition family on a small file of its own, through the public
// interface: what its capabilities say about the shortest clip against what
// its run accepts, and no time of a result past the end of the clip.
#include "canary_qwen_fixture.h"
#include "funasr_nano_fixture.h"
#include "granite_speech_fixture.h"
#include "log_lines.h"
#include "model_kit.h"
#include "moss_fixture.h"
#include "qwen3_asr_fixture.h"
#include "support/canary_model.h"
#include "support/cohere_model.h"
#include "support/cohere_v2_model.h"
#include "support/gigaam_model.h"
#include "support/granite5_ctc_model.h"
#include "support/granite_nar_model.h"
#include "support/medasr_model.h"
#include "support/moonshine_model.h"
#include "support/moonshine_streaming_model.h"
#include "support/parakeet_model.h"
#include "support/sensevoice_model.h"
#include "support/voxtral_realtime_model.h"
#include "support/whisper_model.h"
#include "voxtral_fixture.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using Path = std::filesystem::path;

struct Family {
    const char * name;
    std::function<void(const Path &)> write;
    bool timed = true;  // its results carry times
};

// Whisper closes each window on a timestamp pair a second in, so its windows
// move on a second at a time.
whisper::Spec whisper_closing_pairs() {
    using whisper::ts;
    return whisper::scripted(3, {ts(0), whisper::word(0), ts(1), ts(1), whisper::vocab().eot});
}

// Parakeet's TDT head says "a" on every step and skips four frames, so the
// last token's duration reaches past the clip.
parakeet::Spec parakeet_long_steps() {
    parakeet::Spec spec = parakeet::tiny();
    spec.joint_bias = parakeet::forced_bias(spec, 1, 4);
    return spec;
}

// Cohere v2 says two words, whatever the language, and places their times.
cohere_v2::Spec cohere_v2_two_words() {
    cohere_v2::Spec spec;
    const std::string M = "\xE2\x96\x81";
    for (const char * trigger : {"<|en|>", "<|auto|>"})
        spec.script.push_back({trigger, M + "Hello", ",", M + "World", "!"});
    return spec;
}

const std::vector<Family> & families() {
    static const std::vector<Family> all = {
        {"canary", [](const Path & p) { canary::write(canary::tiny(), p); }, false},
        {"canary_qwen", [](const Path & p) { write_canary_qwen(canary_qwen_scripted(), p); }},
        {"cohere", [](const Path & p) { cohere::write(cohere::tiny(), p); }, false},
        {"cohere_v2", [](const Path & p) { cohere_v2::write_file(cohere_v2_two_words(), p); }},
        {"funasr_nano", [](const Path & p) { write_funasr_nano(funasr_nano_scripted(), p); }},
        {"gigaam", [](const Path & p) { gigaam::write(gigaam::tiny_zapformer(), p); }},
        {"granite5_ctc", [](const Path & p) { granite5_ctc::write(granite5_ctc::tiny(), p); }},
        {"granite_speech", [](const Path & p) { granite_speech::write(granite_speech::scripted(), p); }},
        {"granite_nar", [](const Path & p) { granite_nar::write(granite_nar::Spec{}, p); }},
        {"medasr", [](const Path & p) { medasr::write(medasr::tiny(), p); }},
        {"moonshine", [](const Path & p) { moonshine::write(moonshine::tiny(), p); }, false},
        {"moonshine_streaming",
         [](const Path & p) { moonshine_streaming::write(moonshine_streaming::tiny(), p); }, false},
        {"moss", [](const Path & p) { write_moss(moss::scripted(), p); }},
        {"parakeet", [](const Path & p) { parakeet::write(parakeet_long_steps(), p); }},
        {"qwen3_asr", [](const Path & p) { write_qwen3_asr(qwen3_asr::scripted(), p); }},
        {"sensevoice", [](const Path & p) { write_sensevoice(SenseVoiceSpec{}, p); }},
        {"voxtral", [](const Path & p) { write_voxtral(voxtral::scripted(), p); }},
        {"voxtral_realtime", [](const Path & p) { write_voxtral_realtime(VoxtralRealtimeSpec{}, p); }},
        {"whisper", [](const Path & p) { whisper::write(whisper_closing_pairs(), p); }},
    };
    return all;
}

// A family's file loaded with one session.
struct Opened {
    explicit Opened(const Family & f) {
        const Path path = dir / "m.gguf";
        f.write(path);
        status = load_model(path, model);
        if (status != TRANSCRIBE_OK) return;
        status = open_session(model.get(), session);
        transcribe_capabilities_init(&caps);
        if (status == TRANSCRIBE_OK) status = transcribe_model_get_capabilities(model.get(), &caps);
    }

    TempDir dir;
    ModelHolder model;
    SessionPtr session;
    transcribe_capabilities caps{};
    transcribe_status status = TRANSCRIBE_OK;
};

std::vector<float> clip(int n) {
    std::vector<float> pcm(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.07 * i) * std::cos(0.0013 * i));
    return pcm;
}

bool accepted(transcribe_status st) {
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
}

// One sample short of the capabilities' shortest clip is refused as too
// short, never as a broken file; the shortest itself runs.
TEST(RunEdges, ShortestClipIsTheOneTheCapabilitiesName) {
    for (const Family & f : families()) {
        Opened m(f);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << f.name;
        const int shortest = m.caps.min_samples;
        ASSERT_GE(shortest, 1) << f.name;
        if (shortest > 1) {
            const std::vector<float> short_one = clip(shortest - 1);
            LogLines log;
            const transcribe_status st = transcribe_run(m.session.get(), short_one.data(), shortest - 1, nullptr);
            // 21 says "input audio too short" itself; 1 comes with a line that says so.
            const bool said = st == TRANSCRIBE_ERR_AUDIO_TOO_SHORT ||
                              (st == TRANSCRIBE_ERR_INVALID_ARGUMENT && log.has("too short"));
            EXPECT_TRUE(said) << f.name << " " << st << "\n" << log.all();
        }
        const std::vector<float> pcm = clip(shortest);
        LogLines log;
        EXPECT_TRUE(accepted(transcribe_run(m.session.get(), pcm.data(), shortest, nullptr)))
            << f.name << "\n" << log.all();
    }
}

// Each record of a kind read back through the interface, its times handed to `check`.
template <class Record>
void each_time(const transcribe_session * s, const char * what, int (*count)(const transcribe_session *),
               transcribe_status (*get)(const transcribe_session *, int, Record *), Record * (*init)(Record *),
               const std::function<void(const char *, int, int64_t, int64_t)> & check) {
    for (int i = 0; i < count(s); ++i) {
        Record r;
        init(&r);
        ASSERT_EQ(get(s, i, &r), TRANSCRIBE_OK) << what << " " << i;
        check(what, i, r.t0_ms, r.t1_ms);
    }
}

// Every time a result gives lies within the clip, whatever the family
// decodes from the padding its windows and frames add.
TEST(RunEdges, NoTimePastTheEndOfTheClip) {
    const double seconds[] = {0.37, 1.01, 2.57, 10.3, 37.4};
    for (const Family & f : families()) {
        Opened m(f);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << f.name;
        std::vector<int> lengths = {m.caps.min_samples};
        for (const double s : seconds) {
            const auto n = static_cast<int>(s * m.caps.sample_rate);
            if (m.caps.max_audio_ms == 0 || int64_t{n} * 1000 <= m.caps.max_audio_ms * m.caps.sample_rate)
                lengths.push_back(n);
        }
        size_t timed = 0;
        for (const int n : lengths) {
            const std::vector<float> pcm = clip(n);
            LogLines log;
            ASSERT_TRUE(accepted(transcribe_run(m.session.get(), pcm.data(), n, nullptr))) << f.name << " " << n << "\n"
                                                                                              << log.all();
            const int64_t end = (int64_t{n} * 1000 + m.caps.sample_rate - 1) / m.caps.sample_rate;
            const auto within = [&](const char * what, int i, int64_t t0, int64_t t1) {
                EXPECT_TRUE(0 <= t0 && t0 <= t1 && t1 <= end)
                    << f.name << " " << n << " samples: " << what << " " << i << " [" << t0 << ", " << t1
                    << "] of " << end;
                timed += t1 > 0 ? 1 : 0;
            };
            const transcribe_session * s = m.session.get();
            each_time(s, "segment", transcribe_n_segments, transcribe_get_segment, transcribe_segment_init, within);
            each_time(s, "word", transcribe_n_words, transcribe_get_word, transcribe_word_init, within);
            each_time(s, "token", transcribe_n_tokens, transcribe_get_token, transcribe_token_init, within);
            each_time(s, "speaker segment", transcribe_n_speaker_segments, transcribe_get_speaker_segment,
                      transcribe_speaker_segment_init, within);
        }
        EXPECT_EQ(timed > 0, f.timed) << f.name;
    }
}

}  // namespace
