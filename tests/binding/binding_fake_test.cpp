// The engine binding against the fake engine: statuses, the version gate,
// loading, runs and their results, the busy guard, diarisation.
#include "binding/diarize.h"
#include "binding/error.h"
#include "binding/family.h"
#include "binding/model.h"
#include "binding/session.h"
#include "binding/types.h"
#include "binding/version.h"
#include "fake_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

using namespace orvel::binding;
namespace fake = orvel::test::fake;

// Drives the binding through a scripted engine that lives in the test process. A test registers a
// model spec under a made-up path, loads that path with `Model::load`, opens a session and
// compares the answers with the spec and with the fake's counters. The registry, version and
// counters of the fake are shared by the whole process, so the fixture clears them before each
// test and a path like /m.gguf can mean a different model each time. Registration has to come
// before the load. Callbacks in a spec often capture locals of the test by reference, so those
// locals must outlive the runs.
class Binding : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

// Pins the numeric statuses to error kinds. The numbers are written out rather than taken from
// engine constants, so a renumbering shows up as a failure here.
TEST_F(Binding, EveryStatusMapsToItsKindAndText) {
    struct Case {
        transcribe_status status;
        ErrorKind kind;
        const char * display;
    };
    // Several statuses share one kind: 4, 5 and 6 are all ModelLoad, and 10, 11, 12, 15 and 16 are
    // all Unsupported, so the status text and number at the end of the message tell them apart.
    // The last two rows lie outside the known statuses, 22 just above them and -1 below; they fall
    // to Other, whose message has no kind prefix.
    const Case cases[] = {
        {1, ErrorKind::InvalidArgument, "invalid argument: load /x/m.gguf: invalid argument (status 1)"},
        {2, ErrorKind::NotImplemented, "not implemented by this model: load /x/m.gguf: not implemented (status 2)"},
        {3, ErrorKind::ModelFileNotFound, "model file not found: load /x/m.gguf: file not found (status 3)"},
        {4, ErrorKind::ModelLoad, "model load failed: load /x/m.gguf: gguf load error (status 4)"},
        {5, ErrorKind::ModelLoad, "model load failed: load /x/m.gguf: unsupported architecture (status 5)"},
        {6, ErrorKind::ModelLoad, "model load failed: load /x/m.gguf: unsupported variant (status 6)"},
        {7, ErrorKind::OutOfMemory, "out of memory: load /x/m.gguf: out of memory (status 7)"},
        {8, ErrorKind::Backend, "backend error: load /x/m.gguf: backend error (status 8)"},
        {9, ErrorKind::InvalidArgument, "invalid argument: load /x/m.gguf: sample rate mismatch (status 9)"},
        {10, ErrorKind::Unsupported, "unsupported request: load /x/m.gguf: unsupported language (status 10)"},
        {11, ErrorKind::Unsupported, "unsupported request: load /x/m.gguf: unsupported task (status 11)"},
        {12, ErrorKind::Unsupported,
         "unsupported request: load /x/m.gguf: unsupported timestamp granularity (status 12)"},
        {13, ErrorKind::Aborted, "operation aborted: load /x/m.gguf: aborted by callback (status 13)"},
        {14, ErrorKind::BadStructSize,
         "ABI struct-size mismatch: load /x/m.gguf: caller-owned struct missing or has bad struct_size (status 14)"},
        {15, ErrorKind::Unsupported,
         "unsupported request: load /x/m.gguf: model does not support runtime PNC control (reserved; not currently "
         "returned) (status 15)"},
        {16, ErrorKind::Unsupported,
         "unsupported request: load /x/m.gguf: model does not support runtime ITN control (reserved; not currently "
         "returned) (status 16)"},
        {17, ErrorKind::InputTooLong, "input too long: load /x/m.gguf: input audio too long for model context (status 17)"},
        {18, ErrorKind::OutputTruncated,
         "output truncated before end-of-stream: load /x/m.gguf: output truncated: decode hit the context/generation "
         "cap before end-of-stream (status 18)"},
        {19, ErrorKind::OutputRepetition,
         "output began repeating before end-of-stream: load /x/m.gguf: output repetition: decode stopped when the "
         "output began repeating itself (status 19)"},
        {20, ErrorKind::UnsupportedRole,
         "unsupported role: load /x/m.gguf: model does not serve the requested role (status 20)"},
        {21, ErrorKind::InputTooShort, "input too short: load /x/m.gguf: input audio too short (status 21)"},
        {22, ErrorKind::Other, "load /x/m.gguf: unknown status (status 22)"},
        {-1, ErrorKind::Other, "load /x/m.gguf: unknown status (status -1)"},
    };
    for (const Case & c : cases) {
        // Nothing is loaded here: the second argument is plain context, placed between the kind's
        // prefix and the status text.
        const Error error = error_for_status(c.status, "load /x/m.gguf");
        EXPECT_EQ(error.kind(), c.kind) << c.status;
        EXPECT_EQ(error.display(), c.display) << c.status;
        // A status alone never brings a partial transcript in this table, not even 18 or 19. The
        // partial comes from a run, as StoppedRunsKeepTheirPartialTranscript shows.
        EXPECT_FALSE(error.partial().has_value());
        EXPECT_EQ(error.cause(), nullptr);
    }
    // An empty context must also drop its ": " separator, so the message starts straight with the
    // status text.
    EXPECT_EQ(error_for_status(22, "").display(), "unknown status (status 22)");
    // Status 0 is success and gives a value; a nonzero status takes the same mapping as the table
    // above.
    EXPECT_TRUE(check_model_load(0, "load /x").has_value());
    EXPECT_EQ(check_model_load(4, "load /x").error().kind(), ErrorKind::ModelLoad);
}

TEST_F(Binding, NulErrorsShowThePositionAndKeepTheirCause) {
    // The explicit length 7 keeps the NUL and the "f" after it; built from the bare literal, the
    // string would end at "abcde" and the conversion would succeed.
    const auto text = CText::from(std::string("abcde\0f", 7));
    ASSERT_FALSE(text.has_value());
    const Error & error = text.error();
    EXPECT_EQ(error.kind(), ErrorKind::Nul);
    EXPECT_EQ(error.display(), "string contains an interior NUL byte: nul byte found in provided data at position: 5");
    ASSERT_NE(error.cause(), nullptr);
    // Positions count from zero: five letters come before the NUL, so it stands at 5.
    EXPECT_EQ(error.cause()->position, 5u);
    EXPECT_EQ(error.debug(), "Nul(NulError { position: 5 })");
}

// The base is the leading run of digits and dots without a dot at its end: "0.6.0-rc1" stops at
// the dash and "0.6." loses its last dot. "v0.6.0" starts with a letter, so nothing is left of it.
TEST_F(Binding, BaseVersions) {
    EXPECT_EQ(base_version("0.6.0"), "0.6.0");
    EXPECT_EQ(base_version("0.6.0-rc1"), "0.6.0");
    EXPECT_EQ(base_version("0.6."), "0.6");
    EXPECT_EQ(base_version("v0.6.0"), "");
    EXPECT_EQ(base_version(""), "");
}

// The gate is decided once per process, so each case runs in a child process of its own.
void expect_gate(const char * version, const char * mismatch) {
    // The child gathers its verdict in `ok` and hands it over as the exit code, because a failed
    // expectation inside the child would not mark the parent's test as failed. A forked child
    // starts with a copy of the parent's memory, so the gate must still be undecided in the parent
    // at this point; the tests above this one load no model. For a refused version the load
    // counter must stay 0: the gate acts before the engine is asked to load.
    EXPECT_EXIT(
        {
            fake::add_model("/m.gguf", {});
            fake::set_version(version);
            bool ok = true;
            for (int attempt = 0; attempt < 2; ++attempt) {
                // The first pass decides the gate, the second shows that the decision is kept.
                const auto model = Model::load("/m.gguf");
                if (mismatch == nullptr) {
                    ok = ok && model.has_value();
                } else {
                    // On the second pass the engine already reports 0.6.0, yet the message must
                    // still name the version seen at first.
                    ok = ok && !model && model.error().kind() == ErrorKind::VersionMismatch &&
                         model.error().display() == std::string("native library version mismatch: ") + mismatch;
                    fake::set_version("0.6.0");  // the outcome stays, whatever the engine says now
                }
            }
            if (mismatch != nullptr) ok = ok && fake::counters().loads == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << version;
}

// A null mismatch means the load should succeed. "0.6.0-beta" passes because its suffix is cut off
// before the comparison.
TEST_F(Binding, VersionGatePassesTheSameBase) {
    expect_gate("0.6.0", nullptr);
    expect_gate("0.6.0-beta", nullptr);
}

// A different last number is enough for a refusal: 0.6.1 is turned away just like 0.7.0.
TEST_F(Binding, VersionGateRefusesAnotherBaseForEveryLoad) {
    expect_gate("0.6.1",
                "loaded transcribe library is 0.6.1, but these bindings were generated for 0.6.0 (base versions must "
                "match pre-1.0)");
    expect_gate("0.7.0",
                "loaded transcribe library is 0.7.0, but these bindings were generated for 0.6.0 (base versions must "
                "match pre-1.0)");
}

TEST_F(Binding, LoadFailuresAndNul) {
    // No model is registered under this path, so the fake answers with status 3. The attempt still
    // counts as a load, which is why the counter reads 1 below.
    const auto missing = Model::load("/x/m.gguf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::ModelFileNotFound);
    EXPECT_EQ(missing.error().display(), "model file not found: load /x/m.gguf: file not found (status 3)");
    EXPECT_EQ(fake::counters().loads, 1);

    // Length 10 covers the four characters of "/x/m", the NUL at index 4 and ".gguf". Without it
    // the path would be cut to "/x/m".
    const auto nul = Model::load(std::string("/x/m\0.gguf", 10));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 4");
    EXPECT_EQ(fake::counters().loads, 1);  // the engine never saw it
}

TEST_F(Binding, CapabilitiesAndDevice) {
    fake::ModelSpec spec;
    spec.languages = {"ru", "en"};
    // Neither this granularity nor the device type 9 on the next line is a value the binding
    // knows. Unknown numbers have to end in None and Other instead of failing the call.
    spec.timestamp_granularity = 7;
    spec.device = fake::DeviceSpec{"GPU0", "vulkan", 9, 8ull << 30, 6ull << 30};
    fake::add_model("/asr.gguf", spec);
    fake::add_model("/plain.gguf", {});
    fake::ModelSpec diarizer;
    diarizer.roles = TRANSCRIBE_ROLE_DIARIZE;
    // Takes away the device that a default spec has, so that `device()` has an error to report
    // further down.
    diarizer.device.reset();
    fake::add_model("/diar.gguf", diarizer);

    const auto asr = Model::load("/asr.gguf");
    ASSERT_TRUE(asr.has_value());
    const auto caps = asr->capabilities();
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->sample_rate, 16000);
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"ru", "en"}));
    EXPECT_EQ(caps->timestamp_granularity, TimestampKind::None);  // unknown engine value
    const auto device = asr->device();
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->type, DeviceType::Other);
    EXPECT_EQ(device->backend, "vulkan");
    // The last two device numbers are 8 GiB and 6 GiB; the second one is the free memory.
    EXPECT_EQ(device->memory_free, 6ull << 30);
    EXPECT_FALSE(device->device_id.has_value());

    const auto plain = Model::load("/plain.gguf");
    ASSERT_TRUE(plain.has_value());
    // A default spec lists no languages and reports token timestamps. An empty list is an ordinary
    // answer, not an error.
    EXPECT_TRUE(plain->capabilities()->languages.empty());
    EXPECT_EQ(plain->capabilities()->timestamp_granularity, TimestampKind::Token);

    const auto diar = Model::load("/diar.gguf");
    ASSERT_TRUE(diar.has_value());
    // Roles are a bit mask; the diarise bit alone has the value 2.
    EXPECT_EQ(diar->roles(), 2u);
    EXPECT_EQ(diar->capabilities().error().display(),
              "unsupported role: capabilities: model does not serve the requested role (status 20)");
    // This message carries no "(status N)", unlike the role errors around it.
    EXPECT_EQ(diar->device().error().display(), "backend error: model has no resolved device");
    EXPECT_EQ(diar->session_with({}).error().kind(), ErrorKind::UnsupportedRole);
}

TEST_F(Binding, EngineTextsBecomeValidUtf8) {
    // The second literal is split in two because a hex escape takes in as many hex digits as
    // follow, and "b" is one. The number of replacements follows how far the bytes could still be
    // a valid start: E2 82 is the beginning of a real character and gives one, while A0 can never
    // follow ED, so ED, A0 and 80 give one each.
    const std::pair<std::string, std::string> cases[] = {
        {"мир", "мир"},
        {"a\xFF" "b", "a\uFFFDb"},
        {"\xE2\x82", "\uFFFD"},               // a truncated sequence is one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate: three
        {"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong
        {"\xF0\x9F\x98\x80", "\U0001F600"},
    };
    for (const auto & [raw, text] : cases) EXPECT_EQ(from_engine_text(raw.c_str()), text) << raw;
    // A null text from the engine reads as an empty string here, while the optional form turns an
    // empty text into no value.
    EXPECT_EQ(from_engine_text(nullptr), "");
    EXPECT_FALSE(optional_engine_text("").has_value());
}

// A recogniser whose run answers with `output` and keeps the parameters it was given.
struct Recorded {
    std::vector<std::string> vocabulary;
    std::string language;
    // Starts at a value the test does not expect, so a run that never reached the callback cannot
    // pass for one that asked for token timestamps.
    std::int32_t timestamps = -1;
    // Starts at 0 because the expected untouched value is -1; the check then proves that the
    // binding filled the field in.
    std::int32_t family_option = 0;
    // Kept for comparing with null. What it pointed to belongs to the call, so it must not be read
    // after the run.
    const void * extension = nullptr;
    // A copy of the extension made during the run, which makes its fields readable afterwards.
    transcribe_whisper_run_ext whisper{};
};

fake::ModelSpec recording_model(Recorded & seen, fake::RunOutput output) {
    fake::ModelSpec spec;
    // `seen` is held by reference and must outlive each run of the model; `output` is copied, so
    // the caller may change or drop its own.
    spec.run = [&seen, output](std::span<const float>, const transcribe_run_params & p) {
        // The terms are copied into strings while the engine call is still going on, since the
        // parameters are not the callback's to keep.
        seen.vocabulary.assign(p.vocabulary, p.vocabulary + p.n_vocabulary);
        seen.language = p.language != nullptr ? p.language : "";
        seen.timestamps = p.timestamps;
        seen.family_option = p.family_option;
        seen.extension = p.extension;
        // The cast trusts that an extension is the whisper one, so a model made here must not be
        // run with an extension of another type.
        if (p.extension != nullptr) seen.whisper = *static_cast<const transcribe_whisper_run_ext *>(p.extension);
        return output;
    };
    return spec;
}

TEST_F(Binding, RunPassesOptionsAndCopiesTheResult) {
    Recorded seen;
    fake::RunOutput output;
    output.text = "привет мир";
    output.raw_text = "привет мир";
    output.tokens = {{"▁привет", 0, 400}, {"▁мир", 400, 800}};
    output.speaker_segments = {{0, 800, 1}};
    output.decode_ms = 12.5f;
    fake::add_model("/m.gguf", recording_model(seen, output));

    // The `Model` is a temporary that is gone after this statement; the session goes on working
    // because it keeps the engine's model alive itself.
    auto session = Model::load("/m.gguf")->session_with({.threads = 2});
    ASSERT_TRUE(session.has_value());
    RunOptions options;
    options.timestamps = TimestampKind::Token;
    options.language = "ru";
    options.vocabulary = {"Орвел", "диаризация"};
    const std::vector<float> samples(1600, 0.0f);
    const auto transcript = session->run(samples, options);
    ASSERT_TRUE(transcript.has_value()) << transcript.error().display();
    EXPECT_EQ(seen.vocabulary, options.vocabulary);
    EXPECT_EQ(seen.language, "ru");
    // Token granularity goes to the engine as the number 4.
    EXPECT_EQ(seen.timestamps, 4);
    // The options do not mention a family option, and the engine sees that as -1, not 0.
    EXPECT_EQ(seen.family_option, -1);
    EXPECT_EQ(seen.extension, nullptr);

    EXPECT_EQ(transcript->text, "привет мир");
    EXPECT_FALSE(transcript->language.has_value());  // the engine reported an empty language
    EXPECT_EQ(transcript->timestamp_kind, TimestampKind::Token);
    ASSERT_EQ(transcript->tokens.size(), 2u);
    // The word mark "▁" stays in the token's text; the binding does not strip it.
    EXPECT_EQ(transcript->tokens[1].text, "▁мир");
    EXPECT_EQ(transcript->tokens[1].t1_ms, 800);
    ASSERT_EQ(transcript->speaker_segments.size(), 1u);
    EXPECT_EQ(transcript->speaker_segments[0].speaker_id, 1);
    EXPECT_FLOAT_EQ(transcript->timings.decode_ms, 12.5f);

    // An empty span is not refused by the binding but handed on to the engine.
    EXPECT_TRUE(session->run({}, options).has_value());  // no samples: whatever the engine answers
}

TEST_F(Binding, RunRefusesBeforeTheEngineIsCalled) {
    Recorded seen;
    fake::add_model("/m.gguf", recording_model(seen, {}));
    auto session = Model::load("/m.gguf")->session_with({});
    ASSERT_TRUE(session.has_value());
    const std::vector<float> samples(160, 0.0f);

    RunOptions nul_term;
    // The first term is fine and the second is not, so one bad term must stop the whole run.
    // Position 1 in the message counts inside the bad term, not in the list.
    nul_term.vocabulary = {"ok", std::string("a\0b", 3)};
    EXPECT_EQ(session->run(samples, nul_term).error().display(),
              "string contains an interior NUL byte: nul byte found in provided data at position: 1");
    RunOptions nul_prompt;
    nul_prompt.prompt = std::string("\0", 1);
    EXPECT_EQ(session->run(samples, nul_prompt).error().kind(), ErrorKind::Nul);
    RunOptions nul_extension;
    nul_extension.extension = RunExtension{.initial_prompt = std::string("x\0", 2)};
    EXPECT_EQ(session->run(samples, nul_extension).error().kind(), ErrorKind::Nul);

    // Never dereferenced: the count is refused first.
    const std::span<const float> huge(samples.data(), std::size_t{1} << 31);
    // 1 << 31 is 2147483648, one more than the largest 32-bit signed count.
    EXPECT_EQ(session->run(huge, {}).error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");
    // None of the four refusals may reach the engine, even where part of the options was valid.
    EXPECT_EQ(fake::counters().runs, 0);
}

TEST_F(Binding, StoppedRunsKeepTheirPartialTranscript) {
    Recorded seen;
    fake::RunOutput truncated;
    // Status 18 reports a cut-off output, so what was decoded up to then is still worth handing
    // back inside the error.
    truncated.status = 18;
    truncated.text = "начало";
    truncated.tokens = {{"▁начало", 0, 500}};
    fake::add_model("/t.gguf", recording_model(seen, truncated));
    fake::RunOutput odd;
    // A status the binding does not know: the fake supplies text as well, but the binding must
    // drop it and leave the partial empty.
    odd.status = 22;
    odd.text = "lost";
    fake::add_model("/o.gguf", recording_model(seen, odd));

    auto session = Model::load("/t.gguf")->session_with({});
    const auto run = session->run(std::vector<float>(16, 0.0f), {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind(), ErrorKind::OutputTruncated);
    ASSERT_TRUE(run.error().partial().has_value());
    EXPECT_EQ(run.error().partial()->text, "начало");
    EXPECT_EQ(run.error().partial()->tokens.size(), 1u);
    EXPECT_EQ(run.error().display(),
              "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
              "before end-of-stream (status 18)");

    auto other = Model::load("/o.gguf")->session_with({});
    const auto failed = other->run(std::vector<float>(16, 0.0f), {});
    EXPECT_EQ(failed.error().display(), "run: unknown status (status 22)");
    EXPECT_FALSE(failed.error().partial().has_value());
}

TEST_F(Binding, WhisperExtensionKeepsDefaultsItDoesNotOverride) {
    Recorded seen;
    fake::add_model("/w.gguf", recording_model(seen, {}));
    auto session = Model::load("/w.gguf")->session_with({});
    RunOptions options;
    // Three fields are set; the others must arrive with the engine's defaults, not as zeros.
    options.extension = RunExtension{.initial_prompt = "Орвел", .seed = 7, .temperature_increment = 0.5f};
    ASSERT_TRUE(session->run(std::vector<float>(16, 0.0f), options).has_value());
    ASSERT_NE(seen.extension, nullptr);
    // Size and kind are what identify the struct behind the untyped extension pointer, so both are
    // checked before its fields.
    EXPECT_EQ(seen.whisper.struct_size, 80u);
    EXPECT_EQ(seen.whisper.kind, TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N'));
    // 223 is a default, like the 2.4 and 1.0 below; the seed and the temperature increment between
    // them come from the options.
    EXPECT_EQ(seen.whisper.max_context_tokens, 223);
    EXPECT_EQ(seen.whisper.seed, 7u);
    EXPECT_FLOAT_EQ(seen.whisper.temperature_increment, 0.5f);
    EXPECT_FLOAT_EQ(seen.whisper.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(seen.whisper.max_initial_timestamp, 1.0f);
}

TEST_F(Binding, SessionsKeepTheirModelAlive) {
    fake::add_model("/m.gguf", {});
    {
        // The lambda's `Model` is destroyed when it returns, so from here on the session alone
        // holds the engine's model, and the live count must still be 1.
        auto session = [] { return *Model::load("/m.gguf")->session_with({}); }();
        EXPECT_EQ(fake::counters().live_models, 1);
        EXPECT_TRUE(session.run(std::vector<float>(16, 0.0f), {}).has_value());
    }
    // With the session gone, the model must be released too; a count above 0 would mean a leaked
    // handle.
    EXPECT_EQ(fake::counters().live_models, 0);
    EXPECT_EQ(fake::counters().live_sessions, 0);
}

// Runs that stay inside the engine for a while, and until `partners` runs have once been inside together.
fake::ModelSpec slow_model(int partners) {
    fake::ModelSpec spec;
    spec.run = [partners](std::span<const float>, const transcribe_run_params &) {
        // A time limit, so that runs which never meet end in a failed expectation instead of a
        // hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Sleeps before the first check, so even with one partner a run lasts long enough for
        // another to overlap it if nothing held it back. The counter is a peak that does not fall:
        // once two runs have met, later ones leave after one sleep and do not wait for a thread
        // that has finished.
        do std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (fake::counters().most_runs_at_once < partners && std::chrono::steady_clock::now() < give_up);
        return fake::RunOutput{};
    };
    return spec;
}

void run_on_two_threads(Session & a, Session & b) {
    const std::vector<float> samples(16, 0.0f);
    // Each thread has its own session; the samples are shared but merely read.
    std::thread first([&] {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.run(samples, {}).has_value());
    });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.run(samples, {}).has_value());
    first.join();
}

TEST_F(Binding, OneModelServesOneRunAtATime) {
    // One partner, because two runs are never inside this model together; waiting for a second
    // would last until the time limit.
    fake::add_model("/m.gguf", slow_model(1));
    const auto model = Model::load("/m.gguf");
    auto a = model->session_with({});
    auto b = model->session_with({});
    run_on_two_threads(*a, *b);
    EXPECT_EQ(fake::counters().runs, 10);
    EXPECT_EQ(fake::counters().most_runs_on_one_model, 1);
}

TEST_F(Binding, TwoLoadsOfOneFileRunTogether) {
    // Each load makes its own engine model with its own guard, so two runs can be inside at once,
    // while the peak for one model stays 1.
    fake::add_model("/m.gguf", slow_model(2));
    auto a = Model::load("/m.gguf")->session_with({});
    auto b = Model::load("/m.gguf")->session_with({});
    run_on_two_threads(*a, *b);
    EXPECT_EQ(fake::counters().most_runs_at_once, 2);
    EXPECT_EQ(fake::counters().most_runs_on_one_model, 1);
}

TEST_F(Binding, DiarizationKeepsEngineSpeakersAndPassesThePreset) {
    fake::ModelSpec spec;
    spec.roles = TRANSCRIBE_ROLE_DIARIZE;
    const void * extension = nullptr;
    transcribe_sortformer_diarize_ext sortformer{};
    // Captures by reference, so `extension` and `sortformer` show the latest run. The cast holds
    // for the Sortformer extension alone.
    spec.diarize = [&](std::span<const float>, const transcribe_diarize_params & p) {
        extension = p.extension;
        if (p.extension != nullptr) sortformer = *static_cast<const transcribe_sortformer_diarize_ext *>(p.extension);
        return fake::DiarizeOutput{0, {{0, 900, 2}, {900, 1500, 1}}};
    };
    fake::add_model("/d.gguf", spec);
    auto session = Model::load("/d.gguf")->diarize_session();
    ASSERT_TRUE(session.has_value());
    // An empty extension must arrive as a null pointer, not as a struct filled with defaults.
    const auto segments = session->run(std::vector<float>(16, 0.0f), DiarizeExtension{});
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(extension, nullptr);
    ASSERT_EQ(segments->size(), 2u);
    // Speaker 2 talks first and keeps the number 2; the binding does not renumber speakers by
    // order of appearance.
    EXPECT_EQ((*segments)[0].speaker_id, 2);
    EXPECT_EQ((*segments)[1].t0_ms, 900);

    ASSERT_TRUE(session->run(std::vector<float>(16, 0.0f), SortformerPreset{2}).has_value());
    // The engine reads the preset through size and kind, so a wrong value in either would make the
    // struct unrecognisable.
    EXPECT_EQ(sortformer.struct_size, 24u);
    EXPECT_EQ(sortformer.kind, TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R'));
    EXPECT_EQ(sortformer.preset, 2);

    // A default spec is a recogniser, so asking it for a diarise session must fail on the role.
    fake::add_model("/asr.gguf", {});
    EXPECT_EQ(Model::load("/asr.gguf")->diarize_session().error().display(),
              "unsupported role: diarize session init: model does not serve the requested role (status 20)");
}

}  // namespace
