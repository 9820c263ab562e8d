// Whisper runs through transcribe_run on scripted models: timestamps or
// none, long audio in windows, aborts, temperature fallback, silence,
// language detection, prompts, and the two ways of running the decoder steps.
#include "arch/whisper/run.h"
#include "arch/whisper/run_options.h"
#include "support/scoped_env.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
namespace w = transcribe::whisper;
using orvel::test::LogLines;
using orvel::test::WhisperFile;
using synth::audio;
using synth::scripted;
using synth::ts;
using synth::vocab;
using synth::word;

struct SessionFree {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};

// A loaded model with one session, and the result read back through the interface.
struct Scripted {
    // Loads the scripted model and opens a session on it. Failures are recorded with EXPECT
    // because gtest's fatal assertions cannot return from a constructor, so construction goes on
    // after one.
    explicit Scripted(const synth::Spec & spec, int threads = 4) : file(spec) {
        EXPECT_EQ(file.status, TRANSCRIBE_OK) << file.log;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(file.model.get(), &sp, &s), TRANSCRIBE_OK);
        session.reset(s);
    }

    // Makes audio of the given length, runs it and keeps the messages, so that a failing test can
    // print them. The session is reused by later calls and keeps what it stores between runs.
    transcribe_status run(double seconds, const transcribe_run_params * params) {
        LogLines lines;
        const std::vector<float> pcm = audio(seconds);
        const transcribe_status status = transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
        log = lines.all();
        return status;
    }

    // Gives the tests access to the traces. The cast is to a reference, so a session of another
    // type throws std::bad_cast instead of yielding a null pointer.
    w::WhisperSession & whisper() { return dynamic_cast<w::WhisperSession &>(*session); }

    struct Segment {
        std::string text;
        int64_t t0, t1;
        // The comparison is exact on text and both times, and lets whole vectors of segments be
        // checked in one assertion.
        bool operator==(const Segment &) const = default;
    };
    // Copies the segments out, text included, so a returned vector stays valid after the session
    // runs again.
    std::vector<Segment> segments() {
        std::vector<Segment> out;
        for (int i = 0; i < transcribe_n_segments(session.get()); ++i) {
            transcribe_segment seg;
            transcribe_segment_init(&seg);
            EXPECT_EQ(transcribe_get_segment(session.get(), i, &seg), TRANSCRIBE_OK);
            out.push_back({seg.text, seg.t0_ms, seg.t1_ms});
        }
        return out;
    }
    std::string text() { return transcribe_full_text(session.get()); }

    // The file must stay declared before the session: members are destroyed in reverse order, so
    // the session is freed while its model still exists.
    WhisperFile file;
    std::unique_ptr<transcribe_session, SessionFree> session;
    std::string log;
};

// English is the default so that a script needs no language choice; passing nullptr asks the run
// to detect it.
transcribe_run_params params(int32_t timestamps, const char * language = "en") {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    return p;
}

TEST(WhisperRun, NoTimestampsGiveOneSegmentOfTheWholeText) {
    // sot, en, transcribe, notimestamps.
    Scripted r(scripted(4, {word(0), word(1), vocab().eot}));
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(r.run(10.0, &p), TRANSCRIBE_OK) << r.log;
    EXPECT_EQ(r.text(), "hello world");
    // Without timestamps the one segment has zero for both times, not the length of the clip.
    EXPECT_EQ(r.segments(), (std::vector<Scripted::Segment>{{"hello world", 0, 0}}));
    EXPECT_EQ(transcribe_returned_timestamp_kind(r.session.get()), TRANSCRIBE_TIMESTAMPS_NONE);
    // The raw text keeps the leading space of the first token, which the full text drops.
    EXPECT_EQ(std::string(transcribe_raw_text(r.session.get())), " hello world");
    ASSERT_EQ(r.whisper().traces.size(), 1u);
    const transcribe_whisper_chunk_trace & t = r.whisper().traces[0];
    EXPECT_EQ(t.struct_size, 48u);
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 10000);  // the clip's own frames; the encoder still reads it padded to 30 s
    EXPECT_EQ(t.n_fallbacks, 0);
    EXPECT_FALSE(t.skipped);
    // The scripted choices are almost certain: a mean log-probability above -0.001 means a typical
    // token probability above 0.999.
    EXPECT_GT(t.avg_logprob, -1e-3f);
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(r.session.get(), &timings), TRANSCRIBE_OK);
    EXPECT_GT(timings.mel_ms, 0.0f);
    EXPECT_GT(timings.encode_ms, 0.0f);
}

TEST(WhisperRun, SegmentTimestampsAndWords) {
    // sot, en, transcribe; a window that ends on a single timestamp ends the run.
    Scripted r(scripted(3, {ts(0), word(0), ts(2), ts(2), word(1), ts(5), vocab().eot}));
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(r.run(10.0, &p), TRANSCRIBE_OK) << r.log;
    // The doubled timestamp at 2 s closes the first segment and opens the second, so both share
    // the 2000 ms boundary.
    EXPECT_EQ(r.segments(), (std::vector<Scripted::Segment>{{"hello", 0, 2000}, {"world", 2000, 5000}}));
    EXPECT_EQ(transcribe_returned_timestamp_kind(r.session.get()), TRANSCRIBE_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(r.text(), "hello world");
    EXPECT_EQ(std::string(transcribe_raw_text(r.session.get())), "<|0.00|> hello<|2.00|><|2.00|> world<|5.00|>");
    EXPECT_EQ(r.whisper().traces.size(), 1u);

    // Word timestamps are refused with their own status, even on a session that has just completed
    // a run.
    const transcribe_run_params words = params(TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(r.run(10.0, &words), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
}

TEST(WhisperRun, LongAudioMovesWindowsToTheLastClosedPair) {
    // Each window: two segments of 10 s, then text the closing pair leaves open.
    Scripted r(scripted(3, {ts(0), word(0), ts(10), ts(10), word(1), ts(20), ts(20), word(3), vocab().eot}));
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_AUTO);
    ASSERT_EQ(r.run(65.0, &p), TRANSCRIBE_OK) << r.log;
    const auto & traces = r.whisper().traces;
    // Each window closes its last pair at 20 s, so windows start at 0, 20, 40 and 60 s. The next
    // start would be 80 s, past the 65 s clip, and the run ends.
    ASSERT_EQ(traces.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(traces[i].t0_ms, 20000 * static_cast<int64_t>(i));
    EXPECT_EQ(traces[3].t1_ms, 65000);  // 500 frames, padded to a whole window
    const std::vector<Scripted::Segment> segments = r.segments();
    ASSERT_EQ(segments.size(), 8u);
    // Times in the script count from the start of the window: the second window begins at 20 s, so
    // its 0 to 10 s becomes 20 to 30 s.
    EXPECT_EQ(segments[2], (Scripted::Segment{"hello", 20000, 30000}));
    EXPECT_EQ(segments[6], (Scripted::Segment{"hello", 60000, 65000}));  // held within the clip
    // The script puts this segment at 70 to 80 s. Both ends are held to 65 s, leaving a segment of
    // no length that is still reported.
    EXPECT_EQ(segments[7], (Scripted::Segment{"world", 65000, 65000}));
    // The open text after the last pair is part of the full text although it has no segment: three
    // words per window but two segments.
    EXPECT_EQ(r.text(), "hello world cat hello world cat hello world cat hello world cat");
}

// Windows of a short clip stop at its own frames, not at the padded window's
// end: a decoder that closes each window a second in gives one segment a
// second, the last one held within the clip.
TEST(WhisperRun, ShortClipDecodesOnlyItsOwnFrames) {
    Scripted r(scripted(3, {ts(0), word(0), ts(1), ts(1), vocab().eot}));
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_AUTO);
    // For 10.0 s there are 10 segments, the last from 9000 to 10000 ms. For 10.5 s there are 11,
    // and the last is cut to 10000 to 10500 ms.
    for (const double seconds : {10.0, 10.5}) {
        ASSERT_EQ(r.run(seconds, &p), TRANSCRIBE_OK) << r.log;
        const auto end = static_cast<int64_t>(seconds * 1000);
        const std::vector<Scripted::Segment> segments = r.segments();
        ASSERT_EQ(segments.size(), static_cast<size_t>(std::ceil(seconds))) << seconds;
        const int64_t last = static_cast<int64_t>(segments.size()) * 1000 - 1000;
        EXPECT_EQ(segments.back(), (Scripted::Segment{"hello", last, end})) << seconds;
        ASSERT_EQ(r.whisper().traces.size(), segments.size()) << seconds;
        EXPECT_EQ(r.whisper().traces.back().t1_ms, end) << seconds;
    }
}

TEST(WhisperRun, AbortInTheThirdWindowKeepsTheFirstTwo) {
    Scripted r(scripted(3, {ts(0), word(0), ts(10), ts(10), word(1), ts(20), ts(20), word(3), vocab().eot}));
    // Two finished traces mean the third window is under way, so the abort comes at a known point
    // without any timing. The lambda captures nothing, since it has to convert to a plain function
    // pointer; its state arrives through user.
    r.session->abort_callback = [](void * user) {
        return static_cast<w::WhisperSession *>(user)->traces.size() == 2;
    };
    // The pointer must be of the derived session type, because the callback casts it straight back
    // from void.
    r.session->abort_user_data = &r.whisper();
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_AUTO);
    EXPECT_EQ(r.run(65.0, &p), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(r.text(), "hello world cat hello world cat");
    // Two complete windows with two segments each remain readable after the abort.
    EXPECT_EQ(r.segments().size(), 4u);
    EXPECT_TRUE(r.session->aborted);
}

TEST(WhisperRun, RepeatingOutputFallsBackThroughEveryTemperature) {
    // One word a hundred times over compresses very well, which is what marks an attempt as
    // repetitive.
    std::vector<int32_t> loop(100, word(0));
    loop.push_back(vocab().eot);
    Scripted r(scripted(4, loop));
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 7;
    transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_NONE);
    p.extension = &ext;
    ASSERT_EQ(r.run(5.0, &p), TRANSCRIBE_OK) << r.log;
    ASSERT_EQ(r.whisper().traces.size(), 1u);
    const transcribe_whisper_chunk_trace & t = r.whisper().traces[0];
    // The first attempt is at 0.0, followed by 0.2, 0.4, 0.6, 0.8 and 1.0, which makes five
    // fallbacks.
    EXPECT_EQ(t.n_fallbacks, 5);
    // The comparison allows a small error because 0.2 has no exact float value.
    EXPECT_NEAR(t.temperature, 1.0f, 1e-5);
    EXPECT_GT(t.compression_ratio, 2.4f * 2);
    // The last attempt's text is kept even though it too is over the threshold: 100 times 6
    // characters, less the leading space, is 599.
    EXPECT_EQ(r.text().size(), 100 * std::string(" hello").size() - 1);
}

TEST(WhisperRun, SilentWindowIsSkipped) {
    // The decoder-start row says no speech; the first choice is flat (log-probability
    // -ln 51 among the allowed timestamps), then the end.
    synth::Spec spec = scripted(3, {synth::kFlat, vocab().eot});
    // Entry 0 is what the model predicts after the start token, the row from which the no-speech
    // probability is read.
    spec.script[0] = vocab().nospeech;
    Scripted r(spec);
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // The clip is longer than one 30 s window, so the test also sees where the run goes after a
    // skip.
    ASSERT_EQ(r.run(40.0, &p), TRANSCRIBE_OK) << r.log;
    EXPECT_TRUE(r.segments().empty());
    EXPECT_EQ(r.text(), "");
    const auto & traces = r.whisper().traces;
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_TRUE(traces[0].skipped);
    EXPECT_GT(traces[0].no_speech_prob, 0.99f);
    // The 51 allowed first timestamps are 0.00 to 1.00 s in steps of 0.02. The mean of -ln 51 and
    // about 0 for the end token is about -1.97, below the default threshold of -1.0.
    EXPECT_NEAR(traces[0].avg_logprob, -std::log(51.0) / 2, 1e-3);
    // The low log-probability alone would call for another temperature; with a high no-speech
    // probability the window is skipped without a retry.
    EXPECT_EQ(traces[0].n_fallbacks, 0);
    EXPECT_EQ(traces[1].t0_ms, 30000);  // a skipped window advances by all of it
}

TEST(WhisperRun, DetectsTheLanguageOnTheFirstWindow) {
    synth::Spec spec = scripted(3, {ts(0), word(2), word(3), ts(1), vocab().eot});
    // Detection reads the same row after the start token, so the language is scripted there. The
    // prompt still has three tokens, as the detected language takes its usual place.
    spec.script[0] = vocab().language("de");
    Scripted r(spec);
    const transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_SEGMENT, nullptr);
    ASSERT_EQ(r.run(10.0, &p), TRANSCRIBE_OK) << r.log;
    EXPECT_EQ(std::string(transcribe_detected_language(r.session.get())), "de");
    EXPECT_EQ(r.segments(), (std::vector<Scripted::Segment>{{"the cat", 0, 1000}}));
}

TEST(WhisperRun, PrefixLeadsTheRawTextAndSwitchesTimestampsOff) {
    // sot, en, transcribe, notimestamps, then the prefix " cat" (one token).
    Scripted r(scripted(5, {word(1), vocab().eot}));
    // AUTO is needed here: an explicit request for segment timestamps is refused together with a
    // prefix, while AUTO gives way and reports NONE below.
    transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_AUTO);
    p.prefix = "cat";
    ASSERT_EQ(r.run(5.0, &p), TRANSCRIBE_OK) << r.log;
    // The prefix is input, not result, so the full text leaves it out although the raw text begins
    // with it.
    EXPECT_EQ(r.text(), "world");
    EXPECT_EQ(std::string(transcribe_raw_text(r.session.get())), " cat world");
    EXPECT_EQ(transcribe_returned_timestamp_kind(r.session.get()), TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST(WhisperRun, PromptTokensMustNotStartWithStartOfPrevious) {
    Scripted r(scripted(4, {vocab().eot}));
    const int32_t tokens[] = {vocab().prev, word(0)};
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.prompt_tokens = tokens;
    ext.n_prompt_tokens = 2;
    transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_NONE);
    p.extension = &ext;
    EXPECT_EQ(r.run(2.0, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_NE(r.log.find("whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the "
                         "library prepends it. See transcribe_whisper_run_ext docs."),
              std::string::npos)
        << r.log;

    // Given without it, they go before the prompt: prev, hello, sot, en, transcribe, notimestamps.
    Scripted with_prompt(scripted(6, {word(4), vocab().eot}));
    // The extension record holds a pointer to this array, so the array has to live until the run
    // is over. The parameters still point at the same record and see the change.
    const int32_t ok[] = {word(0)};
    ext.prompt_tokens = ok;
    ext.n_prompt_tokens = 1;
    ASSERT_EQ(with_prompt.run(2.0, &p), TRANSCRIBE_OK) << with_prompt.log;
    EXPECT_EQ(with_prompt.text(), "sat");
}

// The reusable step graph of the GPU kinds and the per-token graph of the CPU
// give the same decoding; a decoder of random weights makes every token count.
TEST(WhisperRun, BothStepPathsAgree) {
    // The forced path is global state. The destructor resets it even when an ASSERT leaves the
    // test early, so later tests in the process are not affected.
    struct Restore {
        ~Restore() { transcribe::force_step_path(transcribe::StepPath::automatic); }
    } restore;
    EXPECT_FALSE(transcribe::uses_step_graph(transcribe::BACKEND_CPU));
    EXPECT_TRUE(transcribe::uses_step_graph(transcribe::BACKEND_METAL));
    EXPECT_FALSE(transcribe::uses_step_graph(transcribe::BACKEND_ACCEL));
    synth::Spec spec = synth::tiny();
    spec.token_scale = 1.0f;
    Scripted r(spec);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // Without a temperature step there are no fallback attempts, so exactly one decoding at
    // temperature 0 is compared for each path.
    ext.temperature_increment = 0.0f;
    transcribe_run_params p = params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    p.extension = &ext;
    std::vector<std::string> raw;
    std::vector<float> logprob;
    // Both paths run on the same session and the same audio, so the way of stepping is the only
    // difference.
    for (transcribe::StepPath path : {transcribe::StepPath::rebuilt, transcribe::StepPath::reusable}) {
        transcribe::force_step_path(path);
        ASSERT_EQ(r.run(10.0, &p), TRANSCRIBE_OK) << r.log;
        // The text is copied into a string here because the next run replaces the session's
        // result.
        raw.emplace_back(transcribe_raw_text(r.session.get()));
        logprob.push_back(r.whisper().traces.at(0).avg_logprob);
    }
    // Two empty results would also be equal, so this makes sure there is something to compare.
    EXPECT_FALSE(raw[0].empty());
    EXPECT_EQ(raw[0], raw[1]);
    // The texts must match exactly, but the log-probabilities only closely, since differently
    // built graphs can round differently.
    EXPECT_NEAR(logprob[0], logprob[1], 1e-4);
}

}  // namespace
