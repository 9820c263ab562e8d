// The binding over the real engine, on small synthetic model files: a
// diariser's speaker segments, the errors of real failures, a recogniser's
// capabilities, and runs of one model from two threads.
#include "binding/diarize.h"
#include "binding/error.h"
#include "binding/model.h"
#include "binding/session.h"
#include "support/gigaam_model.h"
#include "support/nemotron_model.h"
#include "support/sortformer_model.h"
#include "support/speak.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace orvel::binding;
using orvel::test::TempDir;

// Writes tiny synthetic models into a temporary directory, loads them through the binding and
// checks what the real engine answers, both results and errors. The diariser tests share one
// generated dialogue of this length, made once for the suite, and steer the outcome by the bias
// given to each speaker's output. The other tests cover failing loads, requests for a role the
// model lacks, and a recogniser. The length must be a whole number of seconds, because the
// dialogue is asked for in seconds.
constexpr std::int64_t kAudioMs = 4000;

// One bias per speaker, four in all; an empty list leaves the choice to the model writer. The file
// name is fixed, so a second call with the same directory replaces the first model.
std::filesystem::path write_diarizer(const TempDir & dir, std::vector<float> head_bias) {
    return orvel::test::write_nemotron({.head_bias = std::move(head_bias)}, dir / "diar.gguf");
}

// Reduces segments to values that can be compared exactly. The probability is left out because it
// is NaN here, and NaN does not equal itself, so no two results would match.
std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>> spans(const std::vector<SpeakerSegment> & segments) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>> out;
    for (const SpeakerSegment & s : segments) out.emplace_back(s.t0_ms, s.t1_ms, s.speaker_id);
    return out;
}

class RealDiarizer : public ::testing::Test {
protected:
    // Built once for the suite, since the tests just read it. `audio()` is valid between this call
    // and `TearDownTestSuite`.
    static void SetUpTestSuite() { audio_ = new std::vector<float>(orvel::test::dialogue(kAudioMs / 1000)); }
    static void TearDownTestSuite() { delete audio_; }
    static const std::vector<float> & audio() { return *audio_; }

    TempDir dir_;

private:
    static inline std::vector<float> * audio_ = nullptr;
};

TEST_F(RealDiarizer, SpeechGivesSegmentsInsideTheAudioNumberedFromOne) {
    const auto model = Model::load(write_diarizer(dir_, {}));
    ASSERT_TRUE(model.has_value()) << model.error().display();
    EXPECT_EQ(model->roles(), unsigned{TRANSCRIBE_ROLE_DIARIZE});
    auto session = model->diarize_session();
    ASSERT_TRUE(session.has_value()) << session.error().display();

    // 16 samples per millisecond at 16 kHz: 4000 ms make 64000 samples. The time limits checked
    // below rest on this.
    ASSERT_EQ(audio().size(), std::size_t(kAudioMs * 16));
    const auto segments = session->run(audio(), {});
    ASSERT_TRUE(segments.has_value()) << segments.error().display();
    ASSERT_FALSE(segments->empty());
    for (const SpeakerSegment & s : *segments) {
        // The engine numbers its four speakers from 1, so 0 would be wrong here.
        EXPECT_GE(s.speaker_id, 1);
        EXPECT_LE(s.speaker_id, 4);
        EXPECT_GE(s.t0_ms, 0);
        EXPECT_LT(s.t0_ms, s.t1_ms);
        EXPECT_LE(s.t1_ms, kAudioMs);
        // These segments carry no probability, which is shown as NaN and not as 0.
        EXPECT_TRUE(std::isnan(s.p));
    }
    // A second run of the session sees the same audio afresh.
    const auto again = session->run(audio(), {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(spans(*again), spans(*segments));
}

TEST_F(RealDiarizer, ForcedSpeakersKeepTheEngineNumbers) {
    // A bias this large outweighs whatever the audio says: 30 keeps a speaker on throughout, -30
    // keeps it off. With {30, -30, 30, -30} speakers 1 and 3 both span 0 to 4000 ms, overlapping,
    // and 3 is not renumbered to 2. With all four off the run succeeds with an empty list.
    const struct {
        std::vector<float> bias;
        std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>> spans;
    } cases[] = {
        {{30, -30, 30, -30}, {{0, kAudioMs, 1}, {0, kAudioMs, 3}}},
        {{-30, -30, -30, 30}, {{0, kAudioMs, 4}}},
        {{-30, -30, -30, -30}, {}},
    };
    for (const auto & c : cases) {
        // Each pass writes over the same file; the model and session of the pass before are
        // already destroyed by then.
        const auto model = Model::load(write_diarizer(dir_, c.bias));
        ASSERT_TRUE(model.has_value()) << model.error().display();
        auto session = model->diarize_session();
        ASSERT_TRUE(session.has_value()) << session.error().display();
        const auto segments = session->run(audio(), {});
        ASSERT_TRUE(segments.has_value()) << segments.error().display();
        EXPECT_EQ(spans(*segments), c.spans) << c.bias[0];
    }
}

// The binding's Sortformer preset reaches the engine as its extension: 3 runs,
// 4 is refused by the family.
TEST_F(RealDiarizer, SortformerPresetTravelsAsTheExtension) {
    const auto model = Model::load(orvel::test::write_sortformer({.head_bias = {10, -10, 10, -10}}, dir_ / "sf.gguf"));
    ASSERT_TRUE(model.has_value()) << model.error().display();
    auto session = model->diarize_session();
    ASSERT_TRUE(session.has_value()) << session.error().display();
    const auto segments = session->run(audio(), SortformerPreset{3});
    ASSERT_TRUE(segments.has_value()) << segments.error().display();
    // The bias pattern again turns on the first and third speakers, so the expected spans match
    // the first forced case above.
    EXPECT_EQ(spans(*segments), (std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>>{
                                    {0, kAudioMs, 1}, {0, kAudioMs, 3}}));
    EXPECT_FALSE(session->run(audio(), SortformerPreset{4}).has_value());
}

TEST_F(RealDiarizer, AudioTooShortOrMissing) {
    // All speakers are forced on, so an empty result below must come from the short audio and not
    // from a silent model.
    const auto model = Model::load(write_diarizer(dir_, {30, 30, 30, 30}));
    ASSERT_TRUE(model.has_value()) << model.error().display();
    auto session = model->diarize_session();
    ASSERT_TRUE(session.has_value());
    // 100 samples are 6.25 ms. Too little audio for a frame is a success without segments, whereas
    // no audio at all is an error.
    const auto shorter_than_a_frame = session->run(std::vector<float>(100, 0.0f), {});
    ASSERT_TRUE(shorter_than_a_frame.has_value()) << shorter_than_a_frame.error().display();
    EXPECT_TRUE(shorter_than_a_frame->empty());
    const auto none = session->run({}, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), ErrorKind::InvalidArgument);
    // The status number in the text shows that the refusal came from the engine and not from a
    // check in the binding.
    EXPECT_EQ(none.error().display(), "invalid argument: diarize run: invalid argument (status 1)");
}

// Two sessions of one model diarising at once from two threads: the model's
// guard lets one run in at a time, so every run gives what a lone run gives.
TEST_F(RealDiarizer, TwoThreadsOnOneModel) {
    const auto model = Model::load(write_diarizer(dir_, {}));
    ASSERT_TRUE(model.has_value()) << model.error().display();
    auto a = model->diarize_session();
    auto b = model->diarize_session();
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Half of the audio, 2 s or 32000 samples, keeps the repeated runs short. The span points into
    // the shared audio and copies nothing.
    const std::span<const float> half = std::span(audio()).first(audio().size() / 2);
    // The reference result is taken before the second thread starts, so nothing can disturb it.
    const auto lone = a->run(half, {});
    ASSERT_TRUE(lone.has_value());
    const auto expected = spans(*lone);

    // A failed ASSERT returns from this lambda alone, so the main thread still reaches the `join`
    // below.
    auto repeat = [&](DiarizeSession & session) {
        for (int i = 0; i < 2; ++i) {
            const auto segments = session.run(half, {});
            ASSERT_TRUE(segments.has_value()) << segments.error().display();
            EXPECT_EQ(spans(*segments), expected);
        }
    };
    std::thread other([&] { repeat(*b); });
    repeat(*a);
    other.join();
}

class RealFailures : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(RealFailures, LoadErrorsCarryTheEngineStatus) {
    // A path inside the fresh directory where nothing is written, so the engine itself has to
    // report the missing file.
    const std::filesystem::path missing = dir_ / "missing.gguf";
    const auto absent = Model::load(missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind(), ErrorKind::ModelFileNotFound);
    EXPECT_EQ(absent.error().display(),
              "model file not found: load " + missing.string() + ": file not found (status 3)");

    const std::filesystem::path tiny = dir_ / "tiny.gguf";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the load. Its three bytes fall one short of the "GGUF" mark that opens a
    // model file.
    std::ofstream(tiny) << "GGU";
    const auto broken = Model::load(tiny);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), ErrorKind::ModelLoad);
    EXPECT_EQ(broken.error().display(), "model load failed: load " + tiny.string() + ": gguf load error (status 4)");

    // Length 12 keeps the NUL and the ending after it; "/tmp/m" has six characters, which puts the
    // NUL at index 6.
    const auto nul = Model::load(std::string("/tmp/m\0.gguf", 12));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 6");
}

// Checks both directions: a diariser refuses a recognition session and capabilities, a recogniser
// refuses a diarise session. The context in the message tells which request failed.
TEST_F(RealFailures, EachModelRefusesTheOtherRole) {
    const auto diarizer = Model::load(write_diarizer(dir_, {}));
    ASSERT_TRUE(diarizer.has_value()) << diarizer.error().display();
    const auto no_session = diarizer->session_with({.threads = 1});
    ASSERT_FALSE(no_session.has_value());
    EXPECT_EQ(no_session.error().kind(), ErrorKind::UnsupportedRole);
    EXPECT_EQ(no_session.error().display(),
              "unsupported role: session init: model does not serve the requested role (status 20)");
    EXPECT_EQ(diarizer->capabilities().error().display(),
              "unsupported role: capabilities: model does not serve the requested role (status 20)");

    const std::filesystem::path path = dir_ / "gigaam.gguf";
    orvel::test::gigaam::write(orvel::test::gigaam::tiny_zapformer(), path);
    const auto recognizer = Model::load(path);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().display();
    EXPECT_EQ(recognizer->roles(), unsigned{TRANSCRIBE_ROLE_ASR});
    EXPECT_EQ(recognizer->diarize_session().error().display(),
              "unsupported role: diarize session init: model does not serve the requested role (status 20)");
}

TEST_F(RealFailures, RecognizerCapabilitiesAndARun) {
    const std::filesystem::path path = dir_ / "gigaam.gguf";
    orvel::test::gigaam::write(orvel::test::gigaam::tiny_multilingual(), path);
    const auto model = Model::load(path);
    ASSERT_TRUE(model.has_value()) << model.error().display();
    const auto caps = model->capabilities();
    ASSERT_TRUE(caps.has_value()) << caps.error().display();
    EXPECT_EQ(caps->sample_rate, 16000);
    EXPECT_EQ(caps->timestamp_granularity, TimestampKind::Token);
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"ru", "en"}));
    EXPECT_FALSE(caps->translation);

    auto session = model->session_with({.threads = 1});
    ASSERT_TRUE(session.has_value()) << session.error().display();
    RunOptions options;
    options.timestamps = TimestampKind::Token;
    // One second of silence at 16 kHz. What the tiny model makes of it is left open, so the loop
    // below checks whatever tokens come and also passes with none.
    const auto run = session->run(std::vector<float>(16000, 0.0f), options);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    for (const Token & token : run->tokens) {
        EXPECT_LE(0, token.t0_ms);
        // A token may have zero length, unlike a speaker segment, whose start must lie strictly
        // before its end.
        EXPECT_LE(token.t0_ms, token.t1_ms);
    }
}

}  // namespace
