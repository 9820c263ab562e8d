// The recognisers, the diariser and the parallel pool over the fake engine.
#include "core/engine.h"
#include "fake_engine.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace {

using orvel::Word;
namespace fake = orvel::test::fake;
namespace binding = orvel::binding;

// The fake engine keeps its models and load counter outside the tests. Without the reset, a model
// registered under the same path or an earlier load would leak into the next test's exact counts.
class Recognizers : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

binding::Token token(std::string text, std::int64_t t0, std::int64_t t1) {
    binding::Token t;
    t.text = std::move(text);
    t.t0_ms = t0;
    t.t1_ms = t1;
    return t;
}

// Each case feeds one token list through the joining rules. In the first, the second piece moves
// the end of the word from 200 to 400, while the comma adds its character but leaves the end at
// 400 instead of 440. In the case of the lone mark, the new word takes its start from the letter
// at 110, not from the mark at 100.
TEST_F(Recognizers, TokenPiecesBecomeWords) {
    struct Case {
        const char * name;
        std::vector<binding::Token> tokens;
        std::vector<Word> words;
    };
    const Case cases[] = {
        {"marks start words, punctuation keeps the end",
         {token("▁При", 0, 200), token("вет", 200, 400), token(",", 400, 440), token("▁мир", 500, 800)},
         {{"Привет,", 0, 400}, {"мир", 500, 800}}},
        {"a piece without a blank joins and stretches",
         {token(" hel", 0, 100), token("lo", 100, 300)},
         {{"hello", 0, 300}}},
        {"a full stop never stretches",
         {token("▁да", 0, 100), token(".", 100, 900)},
         {{"да.", 0, 100}}},
        {"a lone mark starts the next word",
         {token("▁a", 0, 100), token("▁", 100, 110), token("b", 110, 200)},
         {{"a", 0, 100}, {"b", 110, 200}}},
        {"a trailing blank starts the next word; empty pieces change nothing",
         {token("a ", 0, 100), token("", 100, 100), token("b", 120, 200)},
         {{"a", 0, 100}, {"b", 120, 200}}},
        {"an end before the start is raised to it",
         {token("▁x", 300, 250)},
         {{"x", 300, 300}}},
        {"a number stretches",
         {token("▁12", 0, 100), token("5", 100, 200)},
         {{"125", 0, 200}}},
    };
    for (const Case & c : cases) EXPECT_EQ(orvel::words_from_tokens(c.tokens), c.words) << c.name;
}

// Answers with the tokens only when the run asks for token times and with nothing otherwise, so a
// recogniser that requests another granularity fails the test. The tokens are captured by copy
// because the model outlives the argument.
fake::ModelSpec answering(std::vector<fake::Token> tokens) {
    fake::ModelSpec spec;
    spec.run = [tokens](std::span<const float>, const transcribe_run_params & p) {
        fake::RunOutput out;
        out.tokens = p.timestamps == TRANSCRIBE_TIMESTAMPS_TOKEN ? tokens : std::vector<fake::Token>{};
        return out;
    };
    return spec;
}

// Follows the whole path from loading through a run to joined words, with the same pieces as the
// first case above.
TEST_F(Recognizers, CppRecognizerRecognisesWithTokenTimes) {
    fake::add_model("/m.gguf", answering({{"▁При", 0, 200}, {"вет", 200, 400}, {",", 400, 440}, {"▁мир", 500, 800}}));
    auto recognizer = orvel::CppRecognizer::load("/m.gguf");
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().message();
    const auto words = recognizer->recognize(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, (std::vector<Word>{{"Привет,", 0, 400}, {"мир", 500, 800}}));
}

// Covers failures at both stages. A missing file and a model with word times but no token times
// are refused while loading. The other two models load and fail only when they run.
TEST_F(Recognizers, CppRecognizerFailures) {
    fake::ModelSpec no_times;
    no_times.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_WORD;
    fake::add_model("/words.gguf", no_times);
    fake::ModelSpec truncating;
    truncating.run = [](std::span<const float>, const transcribe_run_params &) {
        fake::RunOutput out;
        // Only the flag is set and the status is left alone, so the recogniser has to look at the
        // flag itself and cannot rely on a failing status.
        out.truncated = true;
        return out;
    };
    fake::add_model("/cut.gguf", truncating);
    fake::ModelSpec failing;
    failing.run = [](std::span<const float>, const transcribe_run_params &) { return fake::RunOutput{.status = 18}; };
    fake::add_model("/fail.gguf", failing);

    EXPECT_EQ(orvel::CppRecognizer::load("/none.gguf").error().message(),
              "не удалось загрузить модель /none.gguf: model file not found: load /none.gguf: file not found (status 3)");
    EXPECT_EQ(orvel::CppRecognizer::load("/words.gguf").error().message(), "модель /words.gguf не отдаёт время слов");
    const std::vector<float> samples(160, 0.0f);
    EXPECT_EQ(orvel::CppRecognizer::load("/cut.gguf")->recognize(samples).error().message(), "движок обрезал запись");
    EXPECT_EQ(orvel::CppRecognizer::load("/fail.gguf")->recognize(samples).error().message(),
              "распознавание: output truncated before end-of-stream: run: output truncated: decode hit the "
              "context/generation cap before end-of-stream (status 18)");
}

// The engine's speakers 1, 2 and 3 become 0, 1 and 2. Three spans vanish: the one with speaker 0,
// the empty one at 700 and the one that ends before it starts. The rest are ordered by start, then
// end, then speaker, which is why both spans ending at 2000 precede the one ending at 3000.
TEST_F(Recognizers, CppDiarizerNumbersSpeakersFromZeroAndSorts) {
    fake::ModelSpec spec;
    spec.roles = TRANSCRIBE_ROLE_DIARIZE;
    spec.diarize = [](std::span<const float>, const transcribe_diarize_params &) {
        return fake::DiarizeOutput{0,
                                   {{5000, 9000, 1}, {0, 3000, 2}, {0, 2000, 3}, {0, 2000, 1}, {100, 200, 0},
                                    {700, 700, 1}, {900, 800, 2}}};
    };
    fake::add_model("/d.gguf", spec);
    // A default model has no diarisation role, which the last check needs for the refusal.
    fake::add_model("/asr.gguf", {});

    auto diarizer = orvel::CppDiarizer::load("/d.gguf");
    ASSERT_TRUE(diarizer.has_value());
    const auto spans = diarizer->diarize(std::vector<float>(16, 0.0f));
    ASSERT_TRUE(spans.has_value());
    EXPECT_EQ(*spans, (std::vector<orvel::SpeakerSpan>{{0, 2000, 0}, {0, 2000, 2}, {0, 3000, 1}, {5000, 9000, 0}}));
    EXPECT_EQ(orvel::CppDiarizer::load("/asr.gguf").error().message(), "/asr.gguf — не модель диаризации");
}

// On a processor or accelerator a member takes up to 4 threads and the pool is processors / 4,
// kept between 1 and 4. On a graphics device the thread count is 0 and the pool is one model plus
// those that fit in the usable memory, at most two more.
TEST_F(Recognizers, PoolSizeFollowsProcessorsAndDevice) {
    using binding::Device;
    using binding::DeviceType;
    constexpr std::uint64_t GiB = 1ull << 30;
    const auto gpu = [](std::string backend, std::uint64_t total, std::uint64_t free) {
        Device d;
        d.type = DeviceType::Gpu;
        d.backend = std::move(backend);
        d.memory_total = total;
        d.memory_free = free;
        return d;
    };
    Device cpu;
    Device accelerator;
    accelerator.type = DeviceType::Accelerator;
    // Reports no memory figures at all and still gets the full pool of 3.
    Device metal = gpu("metal", 0, 0);
    metal.type = DeviceType::IntegratedGpu;
    const Device roomy = gpu("vulkan", 16 * GiB, 3 * GiB);   // 2.5 GiB usable: two more 1 GiB models
    const Device tight = gpu("vulkan", 16 * GiB, GiB);       // 0.5 GiB usable: none more
    const Device full = gpu("vulkan", 4 * GiB, 4 * GiB);     // free not below total: nothing usable
    const Device huge = gpu("cuda", 64 * GiB, 60 * GiB);     // at most two more

    struct Case {
        unsigned processors;
        const Device * device;
        std::int32_t threads;
        std::size_t pool;
    };
    // 15 processors give 15 / 4 = 3 members, and 64 stop at 4. A null device is planned like a
    // processor. The graphics rows all use 10 processors, so their pool sizes differ only because
    // of the device.
    const Case cases[] = {
        {1, &cpu, 1, 1},     {3, nullptr, 3, 1},  {6, &cpu, 4, 1},     {7, &cpu, 4, 1},   {8, &cpu, 4, 2},
        {10, &cpu, 4, 2},    {12, &cpu, 4, 3},    {15, &accelerator, 4, 3}, {16, &cpu, 4, 4}, {64, &cpu, 4, 4},
        {10, &metal, 0, 3},  {10, &roomy, 0, 3},  {10, &tight, 0, 1},  {10, &full, 0, 1}, {10, &huge, 0, 3},
    };
    for (const Case & c : cases) {
        const auto plan = orvel::pool_plan(c.processors, c.device, GiB);
        EXPECT_EQ(plan.threads, c.threads) << c.processors << " " << (c.device ? c.device->backend : "none");
        EXPECT_EQ(plan.max_pool, c.pool) << c.processors << " " << (c.device ? c.device->backend : "none");
    }
}

// A model whose runs answer one word holding the number of samples, and remember who ran what.
struct Log {
    // Guards the fields below, since pool members may run at the same time.
    std::mutex mutex;
    std::vector<std::size_t> lengths;  // in the order the runs started
    int failures_left = 0;             // runs of `failing_length` that fail first
    std::size_t failing_length = 0;
};

// The log is held by reference and must outlive every run, so the tests declare it before the
// pool.
fake::ModelSpec logging_model(Log & log) {
    fake::ModelSpec spec;
    spec.run = [&log](std::span<const float> samples, const transcribe_run_params &) {
        fake::RunOutput out;
        {
            std::lock_guard lock(log.mutex);
            // Logged before the failure check, so a failed run leaves its length here too.
            log.lengths.push_back(samples.size());
            if (samples.size() == log.failing_length && log.failures_left > 0) {
                --log.failures_left;
                out.status = 8;
                return out;
            }
        }
        // The answer names the length of its part, so a test can tell whether each result landed
        // in the right place: 300 samples are heard as the word 300.
        out.tokens = {{"▁" + std::to_string(samples.size()), 0, 10}};
        return out;
    };
    return spec;
}

// All parts are views of the start of the same audio and differ only in length. The audio must
// outlive them, and no length may exceed its size.
std::vector<orvel::Samples> parts_of(const std::vector<float> & audio, const std::vector<std::size_t> & lengths) {
    std::vector<orvel::Samples> parts;
    for (std::size_t n : lengths) parts.push_back(orvel::Samples(audio).first(n));
    return parts;
}

// The first word is enough because the logging model answers with exactly one. A part without
// words becomes an empty text.
std::vector<std::string> texts(const std::vector<std::vector<Word>> & lists) {
    std::vector<std::string> out;
    for (const auto & words : lists) out.push_back(words.empty() ? "" : words[0].text);
    return out;
}

// With a single member the runs follow one another, so their order can be compared exactly. Parts
// go out by falling length, and the two of 300 samples keep their input order, giving indices 4,
// 1, 3, 2, 0. The results still come back in input order.
TEST_F(Recognizers, PoolGrowsLazilyAndHandsOutLongestFirst) {
    Log log;
    fake::add_model("/m.gguf", logging_model(log));
    auto pool = orvel::ParallelRecognizer::load("/m.gguf", 4);  // one member
    ASSERT_TRUE(pool.has_value());
    const std::vector<float> audio(1000, 0.0f);
    std::vector<std::size_t> progress;
    const auto record = [&](std::size_t part) { progress.push_back(part); };

    EXPECT_TRUE(pool->recognize_all({}, record)->empty());
    const auto result = pool->recognize_all(parts_of(audio, {10, 300, 20, 300, 500}), record);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(texts(*result), (std::vector<std::string>{"10", "300", "20", "300", "500"}));
    EXPECT_EQ(log.lengths, (std::vector<std::size_t>{500, 300, 300, 20, 10}));
    EXPECT_EQ(progress, (std::vector<std::size_t>{4, 1, 3, 2, 0}));
    // The load made when the pool was created is the only one, even after two calls.
    EXPECT_EQ(fake::counters().loads, 1);
    EXPECT_EQ(pool->pool_size(), 1u);
}

// 16 processors allow 16 / 4 = 4 members, but they are loaded only when a call has enough parts to
// use them.
TEST_F(Recognizers, PoolGrowsToItsLimitAndReportsOnTheCallingThread) {
    Log log;
    fake::add_model("/m.gguf", logging_model(log));
    auto pool = orvel::ParallelRecognizer::load("/m.gguf", 16);
    ASSERT_EQ(pool->max_pool(), 4u);

    const std::vector<float> audio(1000, 0.0f);
    ASSERT_TRUE(pool->recognize_all(parts_of(audio, {100}), [](std::size_t) {}).has_value());
    EXPECT_EQ(pool->pool_size(), 1u);  // one part: no growth

    std::vector<std::size_t> progress;
    const auto caller = std::this_thread::get_id();
    bool on_caller = true;
    // The callback changes plain variables without a lock, which is correct only while it runs on
    // the calling thread.
    const auto result = pool->recognize_all(parts_of(audio, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), [&](std::size_t part) {
        progress.push_back(part);
        on_caller = on_caller && std::this_thread::get_id() == caller;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(texts(*result), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    EXPECT_EQ(pool->pool_size(), 4u);
    EXPECT_EQ(fake::counters().loads, 4);
    EXPECT_TRUE(on_caller);
    // Four members finish in no fixed order, so the indices are sorted and only their completeness
    // is checked.
    std::sort(progress.begin(), progress.end());
    EXPECT_EQ(progress, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The first load creates the pool, the second adds a member and the third fails. The call still
// succeeds with two members.
TEST_F(Recognizers, PoolStopsGrowingWhenALoadFails) {
    Log log;
    fake::ModelSpec spec = logging_model(log);
    spec.loads_allowed = 2;
    fake::add_model("/m.gguf", spec);
    auto pool = orvel::ParallelRecognizer::load("/m.gguf", 16);
    const std::vector<float> audio(100, 0.0f);
    ASSERT_TRUE(pool->recognize_all(parts_of(audio, {1, 2, 3, 4, 5}), [](std::size_t) {}).has_value());
    EXPECT_EQ(pool->pool_size(), 2u);
    // The limit drops to the size reached, so the second call makes no further attempt and the
    // counter, which includes the failed load, stays at 3.
    EXPECT_EQ(pool->max_pool(), 2u);
    ASSERT_TRUE(pool->recognize_all(parts_of(audio, {1, 2, 3, 4, 5}), [](std::size_t) {}).has_value());
    EXPECT_EQ(fake::counters().loads, 3);  // never tried again
}

// 8 processors would allow two members. After a failed run the pool falls back to its first member
// and its limit becomes 1, even though the retry succeeds.
TEST_F(Recognizers, AFailedPartIsRetriedOnceOnTheFirstMember) {
    Log log;
    log.failing_length = 30;
    log.failures_left = 1;
    fake::add_model("/m.gguf", logging_model(log));
    auto pool = orvel::ParallelRecognizer::load("/m.gguf", 8);
    const std::vector<float> audio(100, 0.0f);
    std::vector<std::size_t> progress;
    const auto result = pool->recognize_all(parts_of(audio, {10, 30, 20}), [&](std::size_t p) { progress.push_back(p); });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(texts(*result), (std::vector<std::string>{"10", "30", "20"}));
    EXPECT_EQ(progress.back(), 1u);  // the retried part comes last
    EXPECT_EQ(pool->pool_size(), 1u);
    EXPECT_EQ(pool->max_pool(), 1u);

    log.failures_left = 2;  // fails on the worker and again on the retry
    // One part that fails twice fails the whole call, and the caller gets the error of that part
    // instead of partial results.
    const auto failed = pool->recognize_all(parts_of(audio, {30, 10}), [](std::size_t) {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "распознавание: backend error: run: backend error (status 8)");
}

}  // namespace
