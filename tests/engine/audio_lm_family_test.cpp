// The contract the eight audio-language families share, one typed suite over
// a traits struct per family: a file loads through the interface with its
// capabilities, a cut file is refused, refused clips leave no result, a
// scripted file says its text; and the batch runs' sets equal separate runs
// on threads, by the serial paths (dumping among them), with their stops and
// within a small context.
#include "batch_kit.h"
#include "canary_qwen_fixture.h"
#include "funasr_nano_fixture.h"
#include "granite_nar_fixture.h"
#include "granite_speech_fixture.h"
#include "model_kit.h"
#include "moss_fixture.h"
#include "qwen3_asr_fixture.h"
#include "support/temp_dir.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using Clips = std::vector<std::vector<float>>;

// What a family's default file reports.
struct Caps {
    int32_t timestamps;
    bool translate, streaming;
    int64_t max_audio_ms;
};
constexpr int32_t kNone = TRANSCRIBE_TIMESTAMPS_NONE;

// Each family: its fixture, a default file, a scripted file and the text it
// says for `one()`, and clips of a second or so for batches.
// Clips of a family's tone `F::clip(n)` at 16 kHz, and the stop word of a
// chat prompt that ends on its newline.
template <class F>
struct Tone {
    static std::vector<float> one() { return F::clip(16000); }
    static Clips four() { return {F::clip(16000), F::clip(24000), F::clip(8000), F::clip(32000)}; }
    static Clips scripted_clips() { return {F::clip(16000), {}, F::clip(48000), F::clip(8000)}; }
    template <class Spec>
    static int32_t prompt_end(const Spec & s) {
        return s.vocab.id("\n");
    }
    template <class Spec>
    static int32_t word(const Spec & s) {
        return s.vocab.id("Hello");
    }
};

struct CanaryQwen : Tone<CanaryQwen> {
    static constexpr const char * name = "CanaryQwen";
    static constexpr Caps caps{kNone, false, false, 304640};
    using Loaded = canary_qwen::Loaded;
    using Spec = CanaryQwenSpec;
    static void write(GgufWriter & w) { write_canary_qwen(w, {}); }
    static Spec hello() {
        Spec spec = canary_qwen_scripted();
        spec.decoder.chain(spec.vocab.id("\n"), spec.vocab.encode("Hello world."), spec.vocab.eos);
        return spec;
    }
    static constexpr const char * text = "Hello world.";
    static std::vector<float> clip(int n) { return canary_qwen::clip(n); }
    // For the stops: the scripted file without a chain.
    static Spec stops() { return canary_qwen_scripted(); }
    static Spec random() { return {}; }
    static constexpr bool timed = true;  // batch sets carry the batch's times
    // 400 positions: 30 s leave no 256 tokens of output.
    static constexpr int32_t small_ctx = 400, beyond_seconds = 30;
    static constexpr const char * tag = "canary_qwen";
};

struct FunAsrNano : Tone<FunAsrNano> {
    static constexpr const char * name = "FunAsrNano";
    static constexpr Caps caps{kNone, false, false, int64_t{160} * 6 * (4096 - 304) * 8 * 1000 / 16000};
    using Loaded = funasr_nano::Loaded;
    using Spec = FunAsrNanoSpec;
    static void write(GgufWriter & w) { write_funasr_nano(w, {}); }
    static Spec hello() {
        Spec spec = funasr_nano_scripted();
        spec.decoder.chain(spec.vocab.id("\n"), spec.vocab.encode("Hello world"), spec.vocab.eos);
        return spec;
    }
    static constexpr const char * text = "Hello world";
    static std::vector<float> clip(int n) { return funasr_nano::clip(n); }
    static Spec stops() { return funasr_nano_scripted(); }
    static Spec random() { return {}; }
    static constexpr bool timed = true;
    // 400 positions: a minute (180 audio tokens) leaves no 256 tokens of output.
    static constexpr int32_t small_ctx = 400, beyond_seconds = 60;
    static constexpr const char * tag = "funasr_nano";
};

struct Qwen3Asr : Tone<Qwen3Asr> {
    static constexpr const char * name = "Qwen3Asr";
    static constexpr Caps caps{kNone, false, false, 5218560};
    using Loaded = qwen3_asr::Loaded;
    using Spec = Qwen3AsrSpec;
    static void write(GgufWriter & w) { write_qwen3_asr(w, {}); }
    static Spec hello() {
        Spec spec = qwen3_asr::scripted();
        spec.decoder.chain(spec.vocab.id("\n"),
                           {spec.vocab.id("language"), spec.vocab.id(" English"), spec.vocab.id("<asr_text>"),
                            spec.vocab.id("Hello"), spec.vocab.id(" world")},
                           spec.vocab.eos);
        return spec;
    }
    static constexpr const char * text = "Hello world";
    static std::vector<float> clip(int n) { return qwen3_asr::clip(n); }
    static Spec stops() { return qwen3_asr::scripted(); }
    static Spec random() {
        Spec spec;
        spec.decoder.layers = 2;
        return spec;
    }
    static constexpr bool timed = true;
    // 600 positions leave room for 329 audio vectors: 30 s is too long.
    static constexpr int32_t small_ctx = 600, beyond_seconds = 30;
    static constexpr const char * tag = "qwen3_asr";
};

struct Moss : Tone<Moss> {
    static constexpr const char * name = "Moss";
    static constexpr Caps caps{TRANSCRIBE_TIMESTAMPS_SEGMENT, false, false, 293760};
    using Loaded = moss::Loaded;
    using Spec = MossSpec;
    static void write(GgufWriter & w) { write_moss(w, {}); }
    static Spec hello() {
        Spec spec = moss::scripted();
        std::vector<int32_t> ids;
        for (const char * piece : {"[0.00]", "[S1]", " hello", " [2.50]", "[S2]", " hi", " [4.00]"})
            ids.push_back(spec.vocab.id(piece));
        spec.decoder.chain(moss::prompt_end(spec), ids, spec.vocab.eos);
        return spec;
    }
    static constexpr const char * text = "hello hi";
    static std::vector<float> clip(int n) { return moss::clip(n); }
    static Spec stops() { return moss::scripted(); }
    static int32_t word(const Spec & s) { return s.vocab.id(" hello"); }
    static Spec random() {
        Spec spec;
        spec.n_samples = 12800;
        return spec;
    }
    static Clips scripted_clips() { return {clip(16000), {}, clip(48000), clip(32000)}; }
    static constexpr bool timed = false;  // the times stand in the tagged text
};

struct Voxtral : Tone<Voxtral> {
    static constexpr const char * name = "Voxtral";
    static constexpr Caps caps{kNone, true, false, 1000 * (32768 - 464) / 25};
    using Loaded = voxtral::Loaded;
    using Spec = VoxtralSpec;
    static void write(GgufWriter & w) { write_voxtral(w, {}); }
    static Spec hello() {
        Spec spec = voxtral::scripted();
        spec.decoder.chain(spec.vocab.id("[TRANSCRIBE]"), spec.vocab.encode(" hello world"), spec.vocab.eos);
        return spec;
    }
    static constexpr const char * text = "hello world";
    static std::vector<float> clip(int n) { return voxtral::clip(n); }
};

struct GraniteSpeech : Tone<GraniteSpeech> {
    static constexpr const char * name = "GraniteSpeech";
    static constexpr Caps caps{kNone, true, false, 150960};  // window 6, 3 queries: (4096 - 320) / 3 windows of 120 ms
    using Loaded = granite_speech::Loaded;
    using Spec = granite_speech::Spec;
    static void write(GgufWriter & w) { granite_speech::write(w, {}); }
    static Spec hello() {
        Spec spec = granite_speech::scripted();
        spec.decoder.chain(granite_speech::prompt_end(spec), {spec.tokens.id("hello"), spec.tokens.id(" world")},
                           spec.tokens.eos);
        return spec;
    }
    static constexpr const char * text = "hello world";
    static std::vector<float> clip(int n) { return granite_speech::pattern(static_cast<size_t>(n), 0.07); }
};

struct GraniteNar : Tone<GraniteNar> {
    static constexpr const char * name = "GraniteNar";
    static constexpr Caps caps{kNone, false, false, 153600};  // B 6, q 3: (4096 - 256) / 3 windows of 120 ms
    using Loaded = granite_nar::Loaded;
    using Spec = granite_nar::Spec;
    static void write(GgufWriter & w) { granite_nar::write(w, {}); }
    // Every window votes for " hello".
    static Spec hello() {
        Spec spec;
        spec.force(spec.tokens.id(" hello"));
        return spec;
    }
    static constexpr const char * text = " hello";
    static std::vector<float> clip(int n) { return granite_nar::clip(n); }
};

struct VoxtralRealtime {
    static constexpr const char * name = "VoxtralRealtime";
    static constexpr Caps caps{kNone, false, true, 0};
    using Loaded = voxtral_realtime::Loaded;
    using Spec = VoxtralRealtimeSpec;
    static void write(GgufWriter & w) { write_voxtral_realtime(w, {}); }
    // Every token after the prompt is "a": a clip of n audio tokens reads n - 62 of them.
    static Spec hello() {
        Spec spec = voxtral_realtime_scripted();
        spec.decoder.cycle(spec.pad(), {spec.vocab.id("a")});
        return spec;
    }
    static inline const std::string text = std::string(28, 'a');
    static std::vector<float> one() { return voxtral_realtime::clip_for_tokens(90); }
    static Clips four() {
        using voxtral_realtime::clip_for_tokens;
        return {clip_for_tokens(90), clip_for_tokens(100), clip_for_tokens(80), clip_for_tokens(120)};
    }
};

struct FamilyNames {
    template <class F>
    static std::string GetName(int) {
        return F::name;
    }
};

template <class F>
class AudioLmFamily : public testing::Test {};
using AllFamilies =
    testing::Types<CanaryQwen, FunAsrNano, Qwen3Asr, Moss, Voxtral, GraniteSpeech, GraniteNar, VoxtralRealtime>;
TYPED_TEST_SUITE(AudioLmFamily, AllFamilies, FamilyNames);

TYPED_TEST(AudioLmFamily, LoadsWithItsCapabilitiesAndOpensASession) {
    TempDir dir;
    GgufWriter w;
    TypeParam::write(w);
    transcribe::ModelPtr model;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_model_roles(model.get()), uint32_t{TRANSCRIBE_ROLE_ASR});
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(model.get(), &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamp_granularity, TypeParam::caps.timestamps);
    EXPECT_EQ(caps.translate, TypeParam::caps.translate);
    EXPECT_EQ(caps.streaming, TypeParam::caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, TypeParam::caps.max_audio_ms);
    EXPECT_EQ(caps.n_languages, 0);  // none of these files lists its languages
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 2;
    transcribe_session * raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &params, &raw), TRANSCRIBE_OK);
    const SessionPtr session(raw);
    EXPECT_NE(session, nullptr);
}

// Cut inside the header, inside the tensor data and by its last byte.
TYPED_TEST(AudioLmFamily, RefusesACutFile) {
    TempDir dir;
    GgufWriter w;
    TypeParam::write(w);
    const std::filesystem::path whole = w.write(dir / "whole.gguf");
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 1024u);
    for (const size_t size : {size_t{40}, bytes.size() / 2, bytes.size() - 1}) {
        const std::filesystem::path cut = dir / ("cut" + std::to_string(size) + ".gguf");
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        transcribe::ModelPtr model;
        EXPECT_EQ(load_model(cut, model), TRANSCRIBE_ERR_GGUF) << size << " of " << bytes.size();
        EXPECT_EQ(model, nullptr) << size;
    }
}

// A clip of no samples, or no buffer, is refused and leaves no result; the
// scripted file then says its text.
TYPED_TEST(AudioLmFamily, RefusesAnEmptyClipAndRunsOne) {
    typename TypeParam::Loaded m(TypeParam::hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = TypeParam::one();
    for (const float * samples : {pcm.data(), static_cast<const float *>(nullptr)}) {
        const int n = samples == nullptr ? static_cast<int>(pcm.size()) : 0;
        EXPECT_EQ(transcribe_run(s, samples, n, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT) << n;
        EXPECT_STREQ(transcribe_full_text(s), "") << n;
        EXPECT_EQ(transcribe_n_segments(s), 0) << n;
    }
    LogLines log;
    ASSERT_EQ(transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK) << log.all();
    EXPECT_EQ(std::string(transcribe_full_text(s)), TypeParam::text);
    EXPECT_GE(transcribe_n_segments(s), 1);
}

// The fewest samples the file reports run; one fewer is refused without a result.
TYPED_TEST(AudioLmFamily, ShortestClipItReports) {
    typename TypeParam::Loaded m(TypeParam::hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.model.get(), &caps), TRANSCRIBE_OK);
    ASSERT_GE(caps.min_samples, 1);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = TypeParam::one();
    ASSERT_GE(static_cast<int>(pcm.size()), caps.min_samples);
    LogLines log;
    if (caps.min_samples > 1) {
        EXPECT_EQ(transcribe_run(s, pcm.data(), caps.min_samples - 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT)
            << caps.min_samples << "\n" << log.all();
        EXPECT_EQ(transcribe_n_segments(s), 0);
    }
    EXPECT_EQ(transcribe_run(s, pcm.data(), caps.min_samples, nullptr), TRANSCRIBE_OK)
        << caps.min_samples << "\n" << log.all();
}

template <class F>
class AudioLmBatch : public testing::Test {};
using BatchFamilies = testing::Types<CanaryQwen, FunAsrNano, Qwen3Asr, Moss, Voxtral, GraniteSpeech, VoxtralRealtime>;
TYPED_TEST_SUITE(AudioLmBatch, BatchFamilies, FamilyNames);

// Four utterances whose front ends run on worker threads of one model.
TYPED_TEST(AudioLmBatch, FourUtterancesOnThreads) {
    typename TypeParam::Loaded m(TypeParam::hello());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_sets_equal_single_runs(m, TypeParam::four(), "four");
    EXPECT_EQ(m.state().batched_streams, 4);
}

template <class F>
class AudioLmBatchRules : public testing::Test {};
using RuleFamilies = testing::Types<CanaryQwen, FunAsrNano, Qwen3Asr, Moss>;
TYPED_TEST_SUITE(AudioLmBatchRules, RuleFamilies, FamilyNames);

TYPED_TEST(AudioLmBatchRules, SetsEqualSeparateRuns) {
    using F = TypeParam;
    {
        // Different lengths and a NULL pointer in the middle.
        typename F::Loaded m(F::hello());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, F::scripted_clips(), "scripted");
        EXPECT_EQ(m.state().results[0].full_text, F::text);
        EXPECT_EQ(m.state().batched_streams, 4);
        if constexpr (F::timed) {
            expect_even_shares(m.state().results);
        } else {
            for (const auto & set : m.state().results) EXPECT_EQ(set.mel_us + set.encode_us + set.decode_us, 0);
        }
    }
    {
        // Random weights in F32: each stream's tokens follow its own audio as a
        // separate run's do, up to the budget or the repetition stop.
        typename F::Loaded m(F::random(), TRANSCRIBE_PRECISION_F32);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {F::clip(16000), F::clip(40000), F::clip(8000)}, "random");
        EXPECT_EQ(m.state().batched_streams, 3);
    }
}

TYPED_TEST(AudioLmBatchRules, SerialPathsAndStops) {
    using F = TypeParam;
    expect_serial_paths<typename F::Loaded>(F::hello(), {F::clip(16000), {}, F::clip(24000)});
    const typename F::Spec stops = F::stops();
    expect_stops<typename F::Loaded>(stops, F::prompt_end(stops), F::word(stops), {F::clip(16000), F::clip(24000)});
}

// The families whose serial rules have tests of their own: dumping alone here.
template <class F>
class AudioLmBatchDumping : public testing::Test {};
using DumpingFamilies = testing::Types<Voxtral, GraniteSpeech>;
TYPED_TEST_SUITE(AudioLmBatchDumping, DumpingFamilies, FamilyNames);

// Dumping is read once a process: a fresh one, its directory set first.
TYPED_TEST(AudioLmBatchDumping, DumpingRunsSerially) {
    using F = TypeParam;
    in_fresh_process([] {
        TempDir dir;
        ScopedEnv dump("TRANSCRIBE_DUMP_DIR", dir.path().string());
        typename F::Loaded m(F::hello());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, {F::clip(16000), F::clip(24000)}, "dumping");
        EXPECT_EQ(m.state().batched_streams, 0);
    });
}

template <class F>
class AudioLmBatchContext : public testing::Test {};
using ContextFamilies = testing::Types<CanaryQwen, FunAsrNano, Qwen3Asr>;
TYPED_TEST_SUITE(AudioLmBatchContext, ContextFamilies, FamilyNames);

TYPED_TEST(AudioLmBatchContext, TooLongUtterancesFailInTheirSetsOnly) {
    using F = TypeParam;
    typename F::Loaded m(F::hello(), TRANSCRIBE_PRECISION_DEFAULT, F::small_ctx);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    expect_too_long_in_sets(m, F::clip(16000), F::clip(16000 * F::beyond_seconds), F::text, F::tag);
}

}  // namespace
