// The live worker: how much audio each step waits for, when it speaks, and how the real
// executable ends on a bad job line and on input that stops inside a block.
#include "app/workers/live_stream.h"
#include "app/jobs/protocol.h"
#include "core/child.h"
#include "support/gigaam_model.h"
#include "support/held_file.h"
#include "support/printers.h"
#include "support/speak.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvel::Recognizer;
using orvel::Result;
using orvel::Samples;
using orvel::Segment;
using orvel::Sender;
using orvel::Word;
using orvel::worker::Block;
using orvel::worker::Heard;
using orvel::worker::LiveEvent;

// Counts its calls, says the same words every time and runs `during` inside each call, as if
// audio arrived while it worked.
class CountingRecognizer : public Recognizer {
public:
    Result<std::vector<Word>> recognize(Samples samples) override {
        windows.push_back(samples.size());
        if (during) during(windows.size());
        if (failing) return orvel::fail("распознавание сломалось");
        return says;
    }

    std::vector<Word> says;
    bool failing = false;
    std::function<void(std::size_t call)> during;
    std::vector<std::size_t> windows;  // samples given to each call
};

// `floats` loud floats in stream blocks, the last one short; a call's microphone stays silent
// so that only its computer track is recognised.
void feed(const Sender<Block> & to, std::size_t floats, bool call) {
    while (floats > 0) {
        Block block(std::min(floats, orvel::worker::block_samples));
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = call && i % 2 == 0 ? 0.0f : 0.5f;
        floats -= block.size();
        to.send(std::move(block));
    }
}

// Sends feeds[0] before the loop starts and feeds[k] during the k-th recognition; the stream
// closes after the last of them.
struct Cycles {
    std::vector<LiveEvent> events;
    Result<> result;
};

Cycles run_cycles(CountingRecognizer & recognizer, bool call, std::vector<std::size_t> feeds,
               std::chrono::milliseconds first_step = 0ms) {
    auto [sender, blocks] = orvel::channel<Block>();
    auto source = std::make_shared<std::optional<Sender<Block>>>(std::move(sender));
    const auto send = [source, feeds, call](std::size_t index) {
        if (index >= feeds.size() || !*source) return;
        feed(**source, feeds[index], call);
        if (index + 1 == feeds.size()) source->reset();
    };
    send(0);
    recognizer.during = [&, send](std::size_t n) {
        if (n == 1) std::this_thread::sleep_for(first_step);
        send(n);
    };
    Cycles run;
    run.result = orvel::worker::recognize_live(blocks, recognizer, call,
                                               [&](const LiveEvent & event) { run.events.push_back(event); });
    return run;
}

TEST(LiveCycles, EachStepWaitsForItsShareOfAudio) {
    struct Case {
        const char * name;
        bool call;
        std::vector<std::size_t> feeds;
        std::chrono::milliseconds first_step;
        std::vector<std::size_t> windows;
    };
    const Case cases[] = {
        {"12,799 floats are not yet 0.8 s", false, {12'799}, 0ms, {}},
        {"12,800 floats make the first step", false, {12'800}, 0ms, {12'800}},
        {"blocks already waiting join the step", false, {16'000}, 0ms, {16'000}},
        {"a call counts two floats per sample", true, {25'599}, 0ms, {}},
        {"a call steps at 25,600 floats", true, {25'600}, 0ms, {12'800}},
        {"a quick step keeps the 0.8 s interval", false, {12'800, 12'800}, 0ms, {12'800, 25'600}},
        {"a step of 0.6 s makes the next wait for 1.2 s or more", false, {12'800, 19'199}, 600ms, {12'800}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        CountingRecognizer recognizer;
        const Cycles run = run_cycles(recognizer, c.call, c.feeds, c.first_step);
        ASSERT_TRUE(run.result) << run.result.error().message();
        EXPECT_EQ(recognizer.windows, c.windows);
        EXPECT_TRUE(run.events.empty());  // nothing was said
    }
}

TEST(LiveCycles, HeardOnlyWhenTheTextChanged) {
    CountingRecognizer recognizer;
    // Ends after the first window, so it stays draft until 700 ms of quiet follow it.
    recognizer.says = {{"привет", 900, 1000}};
    const Cycles run = run_cycles(recognizer, false, {12'800, 12'800, 12'800});
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_EQ(recognizer.windows.size(), 3u);
    const Segment said{900, 1000, std::nullopt, "привет"};
    ASSERT_EQ(run.events.size(), 2u);
    const auto * first = std::get_if<Heard>(&run.events[0]);
    const auto * second = std::get_if<Heard>(&run.events[1]);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->done.empty());
    EXPECT_EQ(first->draft, std::vector{said});
    EXPECT_EQ(second->done, std::vector{said});
    EXPECT_TRUE(second->draft.empty());
}

TEST(LiveCycles, AFailedStepEndsTheLoopWithItsError) {
    CountingRecognizer recognizer;
    recognizer.failing = true;
    const Cycles run = run_cycles(recognizer, false, {12'800, 12'800});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "распознавание сломалось");
    EXPECT_EQ(recognizer.windows.size(), 1u);
    EXPECT_TRUE(run.events.empty());
}

struct Exit {
    std::string output;
    int code = -1;
};

// The real executable as a live worker, given `input` and then the end of its input.
// `orvel --live` with its input and output piped.
std::expected<orvel::Child, std::error_code> live_worker() {
    return orvel::Command(ORVEL_EXECUTABLE)
        .arg("--live")
        .in(orvel::Stdio::pipe)
        .out(orvel::Stdio::pipe)
        .err(orvel::Stdio::null)
        .spawn();
}

Exit run_live_worker(const std::string & input) {
    auto child = live_worker();
    if (!child) return {};
    auto output = orvel::PipeReader::start(std::move(child->out()));
    if (!output) return {};
    EXPECT_FALSE(child->in().write_all(input));
    child->in().reset();
    Exit run;
    run.output = output->join();
    const auto status = child->wait();
    if (status && status->code()) run.code = *status->code();
    return run;
}

std::string live_job(const std::filesystem::path & models) {
    return *orvel::worker::serialize(orvel::worker::LiveJob{models, orvel::Asr::v4, false}) + "\n";
}

TEST(LiveWorker, ABadJobLineFailsOnceWithoutReady) {
    const Exit run = run_live_worker("{\"models\":\"/m\",\"model\":\"v5\",\"call\":false}\n");
    EXPECT_EQ(run.code, 0);
    ASSERT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    const auto event = orvel::worker::parse_live_event(run.output);
    ASSERT_TRUE(event) << run.output;
    const auto * failed = std::get_if<orvel::worker::Failed>(&*event);
    ASSERT_TRUE(failed) << run.output;
    EXPECT_TRUE(failed->text.starts_with("задание: unknown variant `v5`")) << failed->text;
}

TEST(LiveWorker, InputEndingInsideABlockEndsTheWorkerAtOnce) {
    // A model file that does not open holds the main thread in the load; only the input reader
    // can end the process.
    const orvel::test::TempDir models;
    const orvel::test::HeldFile model(orvel::Catalogue::built_in().recogniser(orvel::Asr::v4).path(models.path()));
    ASSERT_TRUE(model.held());
    const Exit run = run_live_worker(live_job(models.path()) + std::string(orvel::worker::block_bytes, '\0') +
                                     std::string(100, '\1'));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
}

TEST(LiveWorker, SaysReadyOnceTheModelIsLoadedAndEndsQuietlyWhenItsInputCloses) {
    const orvel::test::TempDir models;
    orvel::test::gigaam::write(orvel::test::gigaam::tiny_zapformer(),
                               orvel::Catalogue::built_in().recogniser(orvel::Asr::v4).path(models.path()));
    auto child = live_worker();
    ASSERT_TRUE(child);
    ASSERT_FALSE(child->in().write_all(live_job(models.path())));
    std::string first;
    for (char c = 0; c != '\n';) {
        const auto n = child->out().read(&c, 1);
        ASSERT_TRUE(n && *n == 1) << "output ended after: " << first;
        first.push_back(c);
    }
    EXPECT_EQ(first, "\"ready\"\n");
    child->in().reset();
    auto rest = orvel::PipeReader::start(std::move(child->out()));
    ASSERT_TRUE(rest);
    const std::string later = rest->join();
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
    EXPECT_EQ(later, "");
}

TEST(LiveWorker, AnswersSpeechWithHeardThroughTheRealEngineAndExitsZero) {
    const orvel::test::TempDir models;
    // Word times count 10 ms mel frames, so the recogniser keeps the real hop.
    orvel::test::gigaam::Spec spec = orvel::test::gigaam::tiny_zapformer();
    spec.n_fft = 512;
    spec.win_length = 400;
    spec.hop_length = 160;
    orvel::test::gigaam::write(spec, orvel::Catalogue::built_in().recogniser(orvel::Asr::v4).path(models.path()));
    auto child = live_worker();
    ASSERT_TRUE(child);
    std::string pending;
    auto next_line = [&]() -> std::optional<std::string> {
        for (std::size_t end; (end = pending.find('\n')) == std::string::npos;) {
            char buffer[4096];
            const auto n = child->out().read(buffer, sizeof buffer);
            if (!n || *n == 0) return std::nullopt;
            pending.append(buffer, *n);
        }
        const std::size_t end = pending.find('\n');
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
    };
    ASSERT_FALSE(child->in().write_all(live_job(models.path())));
    EXPECT_EQ(next_line(), "\"ready\"");

    // Whole blocks of speech followed by a pause, so that the words are also committed.
    std::vector<float> audio = orvel::test::speak("Добрый день, это проверка связи.");
    audio.resize((audio.size() / orvel::worker::block_samples + 10) * orvel::worker::block_samples, 0.0f);
    ASSERT_FALSE(child->in().write_all(orvel::worker::sample_bytes(audio)));
    std::optional<Heard> heard;
    while (!heard) {
        const auto line = next_line();
        ASSERT_TRUE(line) << "the output ended before any heard";
        const auto event = orvel::worker::parse_live_event(*line);
        ASSERT_TRUE(event) << *line;
        ASSERT_FALSE(std::holds_alternative<orvel::worker::Failed>(*event)) << *line;
        if (const auto * h = std::get_if<Heard>(&*event)) heard = *h;
    }
    EXPECT_FALSE(heard->done.empty() && heard->draft.empty());

    child->in().reset();
    while (const auto line = next_line()) EXPECT_TRUE(orvel::worker::parse_live_event(*line)) << *line;
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

}  // namespace
