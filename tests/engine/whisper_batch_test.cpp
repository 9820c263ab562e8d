// Whisper batches through the operations table: when they go serial, what
// they refuse before any audio, batched rows against single runs, the rows
// handed back to the serial run, repeatable sampling and the perf line.
#include "arch/whisper/whisper.h"
#include "base/backend.h"
#include "batch_kit.h"
#include "log_lines.h"
#include "model_kit.h"
#include "step_paths.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
using orvel::test::LogLines;
using orvel::test::ScopedEnv;
using orvel::test::SessionPtr;
using orvel::test::WhisperFile;
using synth::audio;
using synth::scripted;
using synth::ts;
using synth::vocab;
using synth::word;

// A model with one session, as the batch kit reads it.
struct Loaded {
    // Uses EXPECT because a fatal ASSERT returns from its function, which a constructor does not
    // allow. After a failure the test carries on, with the file's log in the message.
    explicit Loaded(const synth::Spec & spec) : file(spec) {
        EXPECT_EQ(file.status, TRANSCRIBE_OK) << file.log;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 4;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(file.model.get(), &sp, &s), TRANSCRIBE_OK);
        session.reset(s);
    }
    transcribe_session & state() { return *session; }
    const transcribe_model & get() const { return *file.model; }

    // The session is declared after the file, so it is destroyed before the model it was started
    // from.
    WhisperFile file;
    SessionPtr session;
};

// Random decoder weights with spread logits: greedy choice has no near ties.
synth::Spec spread() {
    synth::Spec spec = synth::tiny();
    spec.token_scale = 1.0f;
    return spec;
}

struct Params {
    // Both structs get their defaults first, so a test changes only the fields it is about. A null
    // language asks for detection.
    explicit Params(int32_t timestamps, const char * language = "en") {
        transcribe_run_params_init(&run);
        transcribe_whisper_run_ext_init(&ext);
        run.timestamps = timestamps;
        run.language = language;
        run.extension = &ext;
    }
    // run.extension points at this object's own ext. A copy would still point at the ext of the
    // object it came from, and edits to the copy's ext would have no effect.
    Params(const Params &) = delete;
    transcribe_run_params run;
    transcribe_whisper_run_ext ext;
};

// The batched path's own line, which a serial batch never logs.
const char * const kBatchedLine = "whisper run_batch: n=";

// Each result of the last batch equals a single run of its clip.
void expect_single_runs(Loaded & m, const std::vector<std::vector<float>> & clips, const transcribe_run_params * p,
                        const std::vector<transcribe_session::ResultSet> & got) {
    // The single runs below use the same session as the batch, so callers pass a copy of the batch
    // results and not a reference into the session.
    ASSERT_EQ(got.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        // An empty clip fails alone: its slot holds an error and no result, while the other clips
        // keep their places.
        if (clips[i].empty()) {
            EXPECT_EQ(got[i].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << i;
            EXPECT_FALSE(got[i].has_result) << i;
            continue;
        }
        const orvel::test::SingleRun one = orvel::test::run_alone(m, clips[i], p);
        EXPECT_EQ(got[i].status, one.status) << i;
        EXPECT_EQ(got[i].raw_text, one.raw) << i;
        EXPECT_EQ(got[i].full_text, one.text) << i;
        // Fatal, so that back() below is reached only when both sides have the same number of
        // segments.
        ASSERT_EQ(got[i].segments.size(), one.segments) << i;
        if (one.segments > 0) {
            EXPECT_EQ(got[i].segments.back().t1_ms, one.t1_ms) << i;
        }
    }
}

class WhisperBatch : public ::testing::Test {
protected:
    // Path 1 is forced so that batching does not depend on the machine's CPU. TearDown gives the
    // choice back with -1, or the setting would leak into later tests.
    void SetUp() override { orvel::test::force_path(1); }
    void TearDown() override { orvel::test::force_path(-1); }
    // The tests tell a batched run from a serial one by its perf line, so this is set before SetUp
    // and lasts past TearDown.
    const ScopedEnv perf_{"TRANSCRIBE_PERF_DEBUG", std::string("1")};
};

TEST_F(WhisperBatch, GoesSerialWhereTheRowsCannotFollowTheSingleRun) {
    // The defaults describe a batch that could be batched: path 1, two clips, flash left on. Each
    // case changes one thing, so a serial run can be traced to that one cause.
    struct Case {
        const char * what;
        std::function<void(Params &)> edit;
        transcribe_status status;  // of every clip's result
        int path = 1;              // the step path forced; -1: the CPU kind decides
        bool one_clip = false;
        bool no_flash = false;
    };
    const std::vector<Case> cases = {
        {"one utterance", [](Params &) {}, TRANSCRIBE_OK, 1, true},
        {"the CPU kind", [](Params &) {}, TRANSCRIBE_OK, -1},
        {"no decoder flash", [](Params &) {}, TRANSCRIBE_OK, 1, false, true},
        {"word timestamps", [](Params & p) { p.run.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; },
         TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
        {"all segments without conditioning", [](Params & p) { p.ext.prompt_condition = 1; },
         TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"a language the model lacks", [](Params & p) { p.run.language = "xx"; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    Loaded m(scripted(3, {ts(0), word(0), ts(2), vocab().eot}));
    for (const Case & c : cases) {
        // Set anew for each case, because the second one asks for -1 and the others for 1.
        orvel::test::force_path(c.path);
        // Must come before the fresh model below, whose session reads the variable as it starts.
        const ScopedEnv flash("TRANSCRIBE_NO_FLASH", c.no_flash ? std::optional<std::string>("1") : std::nullopt);
        // The switch is read when a session starts.
        std::optional<Loaded> fresh;
        if (c.no_flash) fresh.emplace(scripted(3, {ts(0), word(0), ts(2), vocab().eot}));
        Loaded & used = c.no_flash ? *fresh : m;
        Params p(TRANSCRIBE_TIMESTAMPS_AUTO);
        c.edit(p);
        std::vector<std::vector<float>> clips = {audio(4.0), audio(7.0, 0.05f)};
        if (c.one_clip) clips.resize(1);
        LogLines log;
        // The batch call succeeds even where every clip fails: a serial run reports an unsupported
        // request in each clip's result, not as the status of the call.
        ASSERT_EQ(orvel::test::run_batch(used, clips, &p.run), TRANSCRIBE_OK) << c.what << "\n" << log.all();
        EXPECT_FALSE(log.has(kBatchedLine)) << c.what;
        // A copy, as the single runs that follow go through the same session.
        const std::vector<transcribe_session::ResultSet> got = used.state().results;
        ASSERT_EQ(got.size(), clips.size()) << c.what;
        for (const auto & set : got) EXPECT_EQ(set.status, c.status) << c.what;
        if (c.status == TRANSCRIBE_OK) {
            SCOPED_TRACE(c.what);
            expect_single_runs(used, clips, &p.run, got);
        }
    }
}

// Sets the path and the perf switch itself, since it runs in its own process and cannot lean on
// the fixture. For the same reason nothing is restored at the end.
void dumps_go_serial() {
    orvel::test::TempDir dir;
    // Must be set before the model loads, ahead of anything that could read the switch and keep
    // its value.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    orvel::test::force_path(1);
    Loaded m(scripted(3, {ts(0), word(0), ts(2), vocab().eot}));
    Params p(TRANSCRIBE_TIMESTAMPS_AUTO);
    LogLines log;
    ASSERT_EQ(orvel::test::run_batch(m, {audio(4.0), audio(7.0)}, &p.run), TRANSCRIBE_OK) << log.all();
    EXPECT_FALSE(log.has(kBatchedLine));
    ASSERT_EQ(m.state().results.size(), 2u);
    // Checks the second clip, so a serial loop that stopped after the first would be caught.
    EXPECT_EQ(m.state().results[1].full_text, "hello");
}

// Dumping is read once per process, so the batch goes in a fresh one.
TEST_F(WhisperBatch, DumpsGoSerial) { orvel::test::in_fresh_process(dumps_go_serial); }

TEST_F(WhisperBatch, RefusesWhatASingleRunWouldBeforeAnyAudio) {
    // Both arrays must outlive the runs: the lambdas capture them by reference and the extension
    // holds a bare pointer to them.
    const int32_t with_prev[] = {vocab().prev, word(0)};
    const int32_t special[] = {word(0), vocab().eot};
    // Each entry pairs an edit with part of the message it must cause. A NaN temperature gives no
    // starting point, and an increment of 1e-4 needs 10000 steps to climb by 1.0, so neither
    // yields a schedule.
    const std::vector<std::pair<const char *, std::function<void(transcribe_whisper_run_ext &)>>> cases = {
        {"prompt_tokens must not include <|startofprev|>",
         [&](transcribe_whisper_run_ext & e) {
             e.prompt_tokens = with_prev;
             e.n_prompt_tokens = 2;
         }},
        {"outside the text tokens",
         [&](transcribe_whisper_run_ext & e) {
             e.prompt_tokens = special;
             e.n_prompt_tokens = 2;
         }},
        {"gives no usable schedule",
         [](transcribe_whisper_run_ext & e) { e.temperature = std::numeric_limits<float>::quiet_NaN(); }},
        {"gives no usable schedule", [](transcribe_whisper_run_ext & e) { e.temperature_increment = 1e-4f; }},
    };
    Loaded m(scripted(3, {ts(0), word(0), ts(2), vocab().eot}));
    for (const auto & [message, edit] : cases) {
        Params p(TRANSCRIBE_TIMESTAMPS_AUTO);
        edit(p.ext);
        LogLines log;
        EXPECT_EQ(orvel::test::run_batch(m, {audio(3.0), audio(4.0), audio(5.0)}, &p.run),
                  TRANSCRIBE_ERR_INVALID_ARGUMENT)
            << message;
        EXPECT_TRUE(log.has(message)) << log.all();
        // The call itself fails and leaves no results, unlike the serial cases above, where the
        // call succeeds and each clip carries its own error.
        EXPECT_TRUE(m.state().results.empty()) << message;
    }
}

TEST_F(WhisperBatch, RowsEqualTheirGreedySingleRuns) {
    Loaded m(spread());
    for (int32_t timestamps : {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_SEGMENT}) {
        Params p(timestamps);
        // An increment of 0 leaves one temperature, so no row is decoded again at a higher one.
        p.ext.temperature_increment = 0.0f;
        // The empty clip sits between good ones: rows that are batched without it must still land
        // at indexes 0, 2 and 3. The others are all under 30 s, one window each.
        const std::vector<std::vector<float>> clips = {audio(5.0, 0.03f), {}, audio(12.0, 0.011f),
                                                       audio(20.0, 0.07f)};
        LogLines log;
        ASSERT_EQ(orvel::test::run_batch(m, clips, &p.run), TRANSCRIBE_OK) << log.all();
        const std::vector<transcribe_session::ResultSet> got = m.state().results;
        EXPECT_FALSE(got[0].raw_text.empty());
        SCOPED_TRACE(timestamps);
        expect_single_runs(m, clips, &p.run, got);
    }
}

TEST_F(WhisperBatch, LongUtteranceRunsSeriallyAndResultsKeepInputOrder) {
    // Every window ends on a single timestamp: one window per clip up to 30 s.
    Loaded m(scripted(3, {ts(0), word(0), ts(2), ts(2), word(1), ts(5), vocab().eot}));
    // Each window yields two segments, 0 to 2 s and 2 to 5 s. Clips of 5 s and 20 s fit in one
    // window and can be batched, while 90 s takes three windows and has to run serially.
    Params p(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    const std::vector<std::vector<float>> clips = {audio(5.0), audio(20.0), audio(90.0)};
    LogLines log;
    ASSERT_EQ(orvel::test::run_batch(m, clips, &p.run), TRANSCRIBE_OK) << log.all();
    const std::vector<transcribe_session::ResultSet> got = m.state().results;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].segments.size(), 2u);
    EXPECT_EQ(got[2].segments.size(), 6u);  // three windows
    // The third window starts at 60 s and its last segment ends 5 s into it, which gives 65000 ms.
    EXPECT_EQ(got[2].segments.back().t1_ms, 65000);
    // A batched row must carry its own timings too, though the work was shared.
    EXPECT_GT(got[0].mel_us, 0);
    EXPECT_GT(got[0].decode_us, 0);
    // The perf line: the first two decoded together, the third alone.
    const std::regex line(
        "whisper run_batch: n=3 batched=2 serial=1 tiers=1 want_ts=1 T_enc_max=1500 kv_window=64 \\(cap 448\\) "
        "prompt=3\n  mel=[0-9]+\\.[0-9]ms \\(parallel\\)  enc=[0-9]+\\.[0-9]ms \\(serial x2\\)  "
        "decode=[0-9]+\\.[0-9]ms \\(batched\\)");
    // Counted so that a missing line fails the test: the checks in the loop would pass unseen if
    // no line matched.
    int lines = 0;
    for (const auto & [level, text] : log.leveled()) {
        if (text.find(kBatchedLine) == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(level, TRANSCRIBE_LOG_DEBUG);
        // regex_match must cover the whole message, both of its printed lines, so an extra field
        // fails as well. The times vary from run to run and are matched by pattern only.
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
    EXPECT_EQ(lines, 1) << log.all();
    expect_single_runs(m, clips, &p.run, got);
}

TEST_F(WhisperBatch, RowsGoThroughTheTemperaturesAsASingleRunDoes) {
    // A hundred copies of one word are the repetition that makes an attempt fail, at whichever
    // temperature it is decoded.
    std::vector<int32_t> loop(100, word(0));
    loop.push_back(vocab().eot);
    // The decoder-start row says no speech; a flat first choice, then the end.
    synth::Spec silent = scripted(3, {synth::kFlat, vocab().eot});
    silent.script[0] = vocab().nospeech;
    struct Case {
        const char * what;
        synth::Spec spec;
        int32_t timestamps;
        const char * tiers;
    };
    const std::vector<Case> cases = {
        {"repeating text fails every temperature", scripted(4, loop), TRANSCRIBE_TIMESTAMPS_NONE, " tiers=6 "},
        {"a silent window is skipped at once", silent, TRANSCRIBE_TIMESTAMPS_SEGMENT, " tiers=1 "},
    };
    for (const Case & c : cases) {
        Loaded m(c.spec);
        Params p(c.timestamps);
        // The single runs all take seed 7, while row k of a batch uses the seed plus k. The
        // comparison holds because these scripts fix the outcome, so do not reuse it for text that
        // depends on the draw.
        p.ext.seed = 7;
        const std::vector<std::vector<float>> clips = {audio(5.0), audio(8.0)};
        LogLines log;
        ASSERT_EQ(orvel::test::run_batch(m, clips, &p.run), TRANSCRIBE_OK) << c.what << "\n" << log.all();
        // The spaces around the tiers value matter: without the last one, " tiers=1" would also
        // match a count such as 10.
        EXPECT_TRUE(log.has(std::string("batched=2 serial=0") + c.tiers)) << c.what << "\n" << log.all();
        const std::vector<transcribe_session::ResultSet> got = m.state().results;
        SCOPED_TRACE(c.what);
        expect_single_runs(m, clips, &p.run, got);
    }
}

TEST_F(WhisperBatch, RowsDetectTheirLanguageAndReadNoPrefix) {
    synth::Spec spec = scripted(3, {ts(0), word(0), ts(2), vocab().eot});
    // The first script row is what the decoder answers at its start token, so placing the language
    // token there makes detection pick German.
    spec.script[0] = vocab().language("de");
    Loaded m(spec);
    Params p(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr);
    LogLines log;
    ASSERT_EQ(orvel::test::run_batch(m, {audio(4.0), audio(6.0)}, &p.run), TRANSCRIBE_OK) << log.all();
    // Fatal, because a serial run could give the same texts and the checks below would then say
    // nothing about rows.
    ASSERT_TRUE(log.has("batched=2")) << log.all();
    for (const auto & set : m.state().results) {
        EXPECT_EQ(set.detected_language, "de");
        EXPECT_EQ(set.raw_text, "<|0.00|> hello<|2.00|>");
    }
    // A single run would force the prefix and drop the timestamps; the rows do neither.
    p.run.prefix = "cat";
    ASSERT_EQ(orvel::test::run_batch(m, {audio(4.0), audio(6.0)}, &p.run), TRANSCRIBE_OK) << log.all();
    for (const auto & set : m.state().results) {
        EXPECT_EQ(set.raw_text, "<|0.00|> hello<|2.00|>");
        EXPECT_EQ(set.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    }
}

TEST_F(WhisperBatch, AbortEndsTheBatchWithoutResults) {
    Loaded m(scripted(3, {ts(0), word(0), ts(2), ts(2), word(1), ts(5), vocab().eot}));
    struct Polls {
        int left;
    };
    // The first polls come from the encoders, the later ones from the decoding steps.
    for (int polls : {0, 4}) {
        Polls counter{polls};
        // Returns true once the allowance is used up. With 0 the first poll aborts; with 4 the
        // polls see 4, 3, 2 and 1 and go on, and the fifth sees 0 and aborts.
        m.session->abort_callback = [](void * user) { return static_cast<Polls *>(user)->left-- <= 0; };
        m.session->abort_user_data = &counter;
        // Cleared for each round, so that the flag checked below was raised by this run.
        m.session->aborted = false;
        Params p(TRANSCRIBE_TIMESTAMPS_AUTO);
        EXPECT_EQ(orvel::test::run_batch(m, {audio(4.0), audio(6.0)}, &p.run), TRANSCRIBE_ERR_ABORTED) << polls;
        EXPECT_TRUE(m.session->aborted);
        EXPECT_TRUE(m.state().results.empty());
    }
    // The counter lived inside the loop, so the session must not keep a callback that would use
    // its address.
    m.session->abort_callback = nullptr;
}

TEST_F(WhisperBatch, RowEndingOnAClosedPairInsideItsClipIsRunAgainSerially) {
    // The last closed pair at 20 s: the single run of 25 s decodes a second window from there; 10 s end before it.
    Loaded m(scripted(3, {ts(0), word(0), ts(10), ts(10), word(1), ts(20), ts(20), word(3), vocab().eot}));
    // The script closes segments at 10 s and 20 s, then adds a word that no timestamp closes. That
    // word shows up in the text but makes no segment of its own.
    Params p(TRANSCRIBE_TIMESTAMPS_AUTO);
    const std::vector<std::vector<float>> clips = {audio(10.0), audio(25.0)};
    LogLines log;
    ASSERT_EQ(orvel::test::run_batch(m, clips, &p.run), TRANSCRIBE_OK) << log.all();
    // The 25 s clip starts out as a row, but the line counts it as serial because its result comes
    // from the second run.
    EXPECT_TRUE(log.has("whisper run_batch: n=2 batched=1 serial=1 ")) << log.all();
    const std::vector<transcribe_session::ResultSet> got = m.state().results;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].full_text, "hello world cat");
    ASSERT_EQ(got[0].segments.size(), 2u);
    // The second segment runs from 10 to 20 s, and a 10 s clip holds both ends at 10000 ms, which
    // leaves a segment of no length.
    EXPECT_EQ(got[0].segments[1].t0_ms, 10000);  // held within the clip
    EXPECT_EQ(got[0].segments[1].t1_ms, 10000);
    EXPECT_EQ(got[1].full_text, "hello world cat hello world cat");
    // The second window starts at 20 s and repeats the script, so its last segment would end at 40
    // s. It is held to the clip's 25 s.
    EXPECT_EQ(got[1].segments.back().t1_ms, 25000);
    expect_single_runs(m, clips, &p.run, got);
}

TEST_F(WhisperBatch, UnseededSamplingRepeatsBatchByBatch) {
    // Small random logits: what a row samples depends on its generator.
    Loaded m(synth::tiny());
    Params p(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext.temperature = 0.8f;
    p.ext.temperature_increment = 0.0f;
    // Identical audio, so a difference between the two rows can come only from their generators.
    const std::vector<std::vector<float>> clips = {audio(6.0), audio(6.0)};
    std::vector<std::vector<std::string>> texts;
    // Two runs without a seed must agree, and the third names the base seed outright to pin its
    // value.
    for (uint32_t seed : {0u, 0u, 1463005566u}) {
        p.ext.seed = seed;
        LogLines log;
        ASSERT_EQ(orvel::test::run_batch(m, clips, &p.run), TRANSCRIBE_OK) << log.all();
        ASSERT_TRUE(log.has("batched=2")) << log.all();
        // Keeps copies of the strings, since the next batch replaces the session's results.
        texts.push_back({m.state().results.at(0).raw_text, m.state().results.at(1).raw_text});
    }
    // Without this check, empty texts would satisfy the equalities below.
    EXPECT_FALSE(texts[0][0].empty());
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], texts[2]);  // no seed means row k's seed is 1463005566 + k
    EXPECT_NE(texts[0][0], texts[0][1]);  // same audio, another row's generator
}

// Sampled rows draw different tokens, each row into its own part of the cache.
TEST_F(WhisperBatch, SeededRowsEqualSingleRunsOfTheirSeeds) {
    Loaded m(synth::tiny());
    Params p(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext.temperature = 0.8f;
    p.ext.temperature_increment = 0.0f;
    p.ext.seed = 5;
    // The clips differ in length and level, so rows that end at different steps must not disturb
    // each other's cache.
    const std::vector<std::vector<float>> clips = {audio(6.0), audio(9.0, 0.05f), audio(3.0, 0.01f)};
    LogLines log;
    ASSERT_EQ(orvel::test::run_batch(m, clips, &p.run), TRANSCRIBE_OK) << log.all();
    const std::vector<transcribe_session::ResultSet> got = m.state().results;
    for (size_t k = 0; k < clips.size(); ++k) {
        // Row k of a batch seeded with 5 draws as a single run seeded with 5 + k would: 5, 6 and 7
        // here. The edit reaches the run because p.run points at p.ext.
        p.ext.seed = 5 + static_cast<uint32_t>(k);
        const orvel::test::SingleRun one = orvel::test::run_alone(m, clips[k], &p.run);
        EXPECT_EQ(got[k].raw_text, one.raw) << k;
    }
}

}  // namespace
