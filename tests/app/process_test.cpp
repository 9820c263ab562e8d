// The worker as its own process: what it writes, how it exits, and what it leaves behind.
#include "worker_kit.h"

#include "core/models.h"
#include "support/gigaam_model.h"
#include "support/held_file.h"
#include "support/nemotron_model.h"
#include "support/speak.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <variant>

namespace {

using namespace orvel;
using namespace orvel::test;
using worker::Event;

// `orvel --worker` with all three standard streams piped.
class WorkerProcess {
public:
    explicit WorkerProcess(const char * program = ORVEL_EXECUTABLE) {
        auto child = Command(program).arg("--worker").in(Stdio::pipe).out(Stdio::pipe).err(Stdio::pipe).spawn();
        // A constructor cannot use ASSERT, which returns from the function, so a failed start is
        // thrown and gtest reports it as a failed test.
        if (!child) throw std::system_error(child.error());
        child_.emplace(std::move(*child));
        // Standard error gets its own reader from the start: a child that fills a pipe nobody
        // empties would block, and the test would wait for its output for ever.
        auto errors = PipeReader::start(std::move(child_->err()));
        if (!errors) throw std::system_error(errors.error());
        errors_.emplace(std::move(*errors));
    }

    void send(const std::string & text) {
        // A failed ASSERT leaves only send, not the test that called it. A short write counts as a
        // failure and is not continued.
        ASSERT_EQ(::write(child_->in().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void send(const worker::Job & job) { send(worker::serialize(job).value() + "\n"); }
    // Closes the writing end, which the worker sees as the end of its input.
    void close_input() { child_->in().reset(); }

    // The next whole output line; nothing once the output has ended.
    std::optional<std::string> line() {
        // A read may bring half a line or several lines, so bytes gather in pending_ and lines are
        // cut from its front: after "a\nb" the caller gets "a" and "b" waits for its line feed.
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string out = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return out;
            }
            char buffer[4096];
            const auto got = child_->out().read(buffer, sizeof buffer);
            // A read error is treated like the end of the output. Bytes left over at that point
            // mean the worker stopped in the middle of a line.
            if (!got || *got == 0) {
                EXPECT_EQ(pending_, "") << "an unfinished last line";
                return std::nullopt;
            }
            pending_.append(buffer, *got);
        }
    }

    // Every event up to the end of the output, each line checked to be one.
    std::vector<Event> rest() {
        std::vector<Event> events;
        // Blocks until the worker closes its output. A line that does not parse fails the test but
        // is skipped, so the later events can still be examined.
        while (const auto text = line()) {
            auto event = worker::parse_event(*text);
            EXPECT_TRUE(event) << *text;
            if (event) events.push_back(std::move(*event));
        }
        return events;
    }

    // The exit status once the process has ended.
    int status() {
        const auto exit = child_->wait();
        // An exit without a code means a signal ended the process. It is returned as -1, which no
        // exit status equals.
        EXPECT_TRUE(exit && exit->code()) << "ended by a signal; standard error: " << errors_->join();
        return exit && exit->code() ? *exit->code() : -1;
    }

private:
    std::optional<Child> child_;
    std::optional<PipeReader> errors_;
    std::string pending_;
};

// Looks at the last event only and returns a phrase when it is not a failure, so a comparison
// shows what came instead of crashing on an absent text.
std::string failed_text(const std::vector<Event> & events) {
    if (events.empty()) return "(no event)";
    const auto * failed = std::get_if<worker::Failed>(&events.back());
    return failed ? failed->text : "(not failed)";
}

class WorkerExecutable : public ::testing::Test {
protected:
    // The models directory is only named here, not created. Tests that need it to exist make it
    // themselves.
    worker::Job job(const fs::path & source) const {
        return {source, worker::Quality::original, dir / "copy.m4a", dir / "models", Asr::multi};
    }

    // gtest builds a new fixture object for each test, so each has its own directory and fixed
    // names like copy.m4a do not collide.
    TempDir dir;
};

TEST_F(WorkerExecutable, OneTrackJobReportsAudioRisingProgressAndOneDone) {
    // Runs WORKER_HOST in place of the default program; no model files are prepared for this test.
    WorkerProcess worker(WORKER_HOST);
    worker.send(job(tone(dir, "source.wav", 3)));
    const std::vector<Event> events = worker.rest();
    EXPECT_EQ(worker.status(), 0);

    // Five is the least that the checks below need: the audio, the two fixed progress steps, one
    // more progress and the final done.
    ASSERT_GE(events.size(), 5u);
    const auto * audio = std::get_if<worker::Audio>(&events.front());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->duration_ms, 3000);
    EXPECT_FALSE(audio->peaks.empty());
    std::vector<float> progress;
    // Covers the events between the first and the last.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto * step = std::get_if<worker::Progress>(&events[i]);
        ASSERT_NE(step, nullptr) << "event " << i << " is not progress";
        progress.push_back(step->fraction);
    }
    EXPECT_FLOAT_EQ(progress[0], 0.05f);
    EXPECT_FLOAT_EQ(progress[1], 0.15f);
    // Later steps must each reach a new whole percent. After 0.15 a step of 0.155 would truncate
    // to 15 again and fail.
    int last = 15;
    for (std::size_t i = 2; i < progress.size(); ++i) {
        EXPECT_GT(static_cast<int>(progress[i] * 100), last) << "progress " << progress[i];
        EXPECT_LE(progress[i], 1.0f);
        last = static_cast<int>(progress[i] * 100);
    }
    const auto * done = std::get_if<worker::Done>(&events.back());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->segments.size(), 2u);
}

TEST_F(WorkerExecutable, EmptyJobLineFailsWithTheJobContext) {
    WorkerProcess worker;
    worker.send("\n");
    // Input is still open here, so rest() returning shows that the worker ends by itself after its
    // one job.
    const std::vector<Event> events = worker.rest();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(failed_text(events).starts_with("задание: ")) << failed_text(events);
    // A failed job is told by its event; the exit status stays 0 because the worker did its part
    // in order.
    EXPECT_EQ(worker.status(), 0);
}

TEST_F(WorkerExecutable, FailedJobsWriteOneFailedLineAndExitZero) {
    // The directory exists but is empty, so the first case gets through decoding and fails on the
    // diariser's file.
    fs::create_directory(dir / "models");
    const fs::path source = tone(dir, "source.wav", 1);
    const fs::path diariser = dir / "models/Nemotron-3-Diarization-Q8_0.gguf";
    struct Case {
        fs::path source;
        std::size_t events;  // `audio` and the first progress come before a failure after decoding
        std::string text;
    };
    // The first case gives audio, one progress and the failure, three events. In the second the
    // source cannot be opened, so the failure stands alone.
    const Case cases[] = {
        {source, 3,
         "не удалось загрузить модель " + diariser.string() + ": model file not found: load " + diariser.string() +
             ": file not found (status 3)"},
        {dir / "absent.wav", 1, "не найден файл " + (dir / "absent.wav").string() + ": нет такого файла или папки"},
    };
    for (const Case & c : cases) {
        WorkerProcess worker;
        worker.send(job(c.source));
        const std::vector<Event> events = worker.rest();
        ASSERT_EQ(events.size(), c.events) << failed_text(events);
        EXPECT_EQ(failed_text(events), c.text);
        EXPECT_EQ(worker.status(), 0);
    }
}

TEST_F(WorkerExecutable, ClosingInputWhileTheModelLoadsStopsTheEncoderAndExitsOne) {
    // A diariser file that does not open: its load never ends.
    fs::create_directory(dir / "models");
    const orvel::test::HeldFile diariser(dir / "models/Nemotron-3-Diarization-Q8_0.gguf");
    ASSERT_TRUE(diariser.held());
    const fs::path pid_file = dir / "encoder.pid";
    // The variables must be set before the worker is spawned, since a child gets its environment
    // when it starts.
    ScopedEnv ffmpeg("FFMPEG", ffmpeg_wrapper().string());
    ScopedEnv mode("WRAPPED_ENCODER", "hang");
    ScopedEnv where("WRAPPED_ENCODER_PID", pid_file.string());

    WorkerProcess worker;
    worker.send(job(tone(dir, "source.wav", 1)));
    // Decoded; the job now waits for the model, and the encoder never finishes by itself.
    ASSERT_TRUE(worker.line());
    ASSERT_TRUE(worker.line());
    while (read_file(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // stoi throws on empty text, which is why the loop above waits until the file has content.
    const pid_t encoder = std::stoi(read_file(pid_file));
    // Without this check, an encoder that had died earlier would make the last expectation pass
    // for the wrong reason.
    ASSERT_FALSE(ended(encoder));

    worker.close_input();
    // Closing the input is a request to stop, not a failed job: no further event is written, and
    // the exit status 1 tells the difference.
    EXPECT_TRUE(worker.rest().empty());
    EXPECT_EQ(worker.status(), 1);
    // Checked after the worker has exited, so an encoder that outlived it would be caught.
    EXPECT_TRUE(ended(encoder));
}

TEST_F(WorkerExecutable, TwoVoicesRunThroughTheRealEngineIntoSpeakerSegments) {
    // Tiny random models under the catalogue's names: the words are arbitrary, the structure is not.
    const fs::path models = dir / "models";
    fs::create_directory(models);
    const Catalogue & catalogue = Catalogue::built_in();
    // Word times count 10 ms mel frames, so the recogniser keeps the real hop.
    gigaam::Spec recogniser = gigaam::tiny_zapformer();
    recogniser.n_fft = recogniser.win_length = 64;
    // 160 samples at 16000 a second make the 10 ms frame.
    recogniser.hop_length = 160;
    // The catalogue supplies the file name, so the worker finds this model by the same lookup as a
    // real one.
    gigaam::write(recogniser, catalogue.recogniser(Asr::v4).path(models));
    GgufWriter diariser;
    write_nemotron(diariser, {});
    diariser.write(catalogue.diariser.path(models));

    std::vector<float> speech = speak("Добрый день, это первый голос.", 16000, "ru");
    const std::vector<float> second = speak("А это отвечает второй голос.", 16000, "ru+f3");
    // The two voices follow one another in a single track, both at 16000 samples a second.
    speech.insert(speech.end(), second.begin(), second.end());
    write_raw(dir / "speech.raw", speech);
    const fs::path source = dir / "speech.wav";
    // Raw samples carry no header, so sox has to be told their type, width, channels and rate.
    run("sox -t raw -e floating-point -b 32 -c 1 -r 16000 '" + (dir / "speech.raw").string() + "' -b 16 '" +
        source.string() + "'");
    // 16000 samples a second are 16 per millisecond.
    const auto duration_ms = static_cast<std::int64_t>(speech.size()) / 16;

    WorkerProcess worker;
    worker::Job v4 = job(source);
    // job() asks for Asr::multi, but the recogniser written above is the v4 one.
    v4.model = Asr::v4;
    worker.send(v4);
    const std::vector<Event> events = worker.rest();
    EXPECT_EQ(worker.status(), 0);

    ASSERT_GE(events.size(), 3u) << failed_text(events);
    const auto * audio = std::get_if<worker::Audio>(&events.front());
    ASSERT_NE(audio, nullptr);
    // One millisecond of slack allows for rounding.
    EXPECT_NEAR(audio->duration_ms, duration_ms, 1);
    float last = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto * step = std::get_if<worker::Progress>(&events[i]);
        ASSERT_NE(step, nullptr) << "event " << i << " is not progress";
        // Here the fraction only has to rise, not to reach a new whole percent.
        EXPECT_GT(step->fraction, last);
        EXPECT_LE(step->fraction, 1.0f);
        last = step->fraction;
    }
    const auto * done = std::get_if<worker::Done>(&events.back());
    ASSERT_NE(done, nullptr) << failed_text(events);
    ASSERT_FALSE(done->segments.empty());
    // Random models make the words and the number of segments unpredictable, so the checks hold to
    // what must be true of any segment: a speaker, an ordered span and times inside the recording.
    for (const Segment & segment : done->segments) {
        EXPECT_TRUE(segment.speaker) << segment_json(segment);
        EXPECT_GE(segment.start, 0) << segment_json(segment);
        EXPECT_LE(segment.start, segment.end) << segment_json(segment);
        EXPECT_LE(segment.end, audio->duration_ms) << segment_json(segment);
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "copy.m4a"));
}

}  // namespace
