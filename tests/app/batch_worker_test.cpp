/*
 * These tests run worker::process, and once worker::copy alone, on short generated sounds, then
 * check the segments, the reported events and the audio copy left on disk. The fixture gives each
 * test its own folder, fake engines that note which model files they were asked for, and a
 * recorder whose emit() is handed to the job. A test swaps single engines to force a failure or to
 * bring in the real recogniser. Recorded events are read only after process has returned.
 */
#include "worker_kit.h"

#include "support/gigaam_model.h"
#include "support/scoped_umask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <variant>

namespace {

using namespace orvel;
using namespace orvel::test;
using worker::Event;
using worker::Job;
using worker::Progress;
using worker::Quality;

// The events a job wrote, in order.
struct Recorded {
    std::mutex mutex;
    std::vector<Event> events;
    // The callback holds a pointer to this object, so the recorder must outlive the job. The lock
    // allows events to come from more than one thread.
    worker::Emit emit() {
        return [this](const Event & event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
    }
    // Reads without the lock, so call it only once the job has ended.
    std::vector<float> progress() const {
        std::vector<float> out;
        for (const Event & event : events)
            if (const auto * p = std::get_if<Progress>(&event)) out.push_back(p->fraction);
        return out;
    }
};

class BatchWorker : public ::testing::Test {
protected:
    // The copy's path is only a name here: no file exists there until a job or the test itself
    // writes one.
    Job job(const fs::path & source, Quality quality) const {
        return {source, quality, dir / "copy.m4a", dir / "models", Asr::v4};
    }

    TempDir dir;
    // Declared before the engines because members are initialised in order and fake_engines takes
    // this list; the engines go on adding to it while a job runs.
    std::vector<fs::path> asked;
    worker::Engines engines = fake_engines(asked);
    Recorded recorded;
};

TEST_F(BatchWorker, OneTrackJobFindsTheSpeakersAndMakesTheCopy) {
    const Job one = job(tone(dir, "source.wav", 3), Quality::original);
    // Under this umask a plainly created file would get 0644, so the 0600 checked below has to
    // come from the worker itself.
    const ScopedUmask umask(022);
    const auto segments = worker::process(one, engines, recorded.emit());
    ASSERT_TRUE(segments) << segments.error().message();

    // Each model is asked for exactly once, in either order.
    EXPECT_THAT(asked, ::testing::UnorderedElementsAre(dir / "models/Nemotron-3-Diarization-Q8_0.gguf",
                                                       dir / "models/gigaam-v4-e2e-rnnt-Q8_0.gguf"));
    ASSERT_EQ(segments->size(), 2u);
    // The fake diariser splits the 3 s tone in half, and each half is recognised as a segment of
    // its own speaker.
    EXPECT_EQ((*segments)[0], (Segment{0, 1500, 0, "тон4."}));
    EXPECT_EQ((*segments)[1], (Segment{1500, 3000, 1, "тон4."}));

    const auto probe = nlohmann::json::parse(output_of({"ffprobe", "-v", "error", "-show_entries",
                                                        "stream=codec_type,codec_name,channels,sample_rate", "-of",
                                                        "json", one.audio.string()}));
    ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();
    const auto & stream = probe["streams"][0];
    EXPECT_EQ(stream["codec_type"], "audio");
    EXPECT_EQ(stream["codec_name"], "aac");
    EXPECT_EQ(stream["channels"], 1);
    // ffprobe writes the sample rate as a JSON string but the channel count as a number.
    EXPECT_EQ(stream["sample_rate"], "48000");
    EXPECT_EQ(mode_of(one.audio), 0600u) << "the copy is its user's alone";
}

TEST_F(BatchWorker, ExistingCopyIsKeptOnlyWhenItsLengthMatches) {
    const fs::path source = tone(dir, "source.wav", 3, 16000);
    struct Case {
        Quality quality;
        int longer_ms;
        bool encoded;
    };
    // The middle value is how many milliseconds the existing copy is longer than the 3000 ms
    // source. At original quality 150 ms over is accepted and 250 ms is not, while even 10 ms
    // short means encoding again. Copy quality encodes despite an equal length; call quality keeps
    // such a file.
    const Case cases[] = {
        {Quality::original, 150, false}, {Quality::original, 250, true}, {Quality::original, -10, true},
        {Quality::copy, 0, true},        {Quality::call, 0, false},
    };
    // Each round overwrites what the last one left: for -10 the existing copy is 2990 ms long.
    for (const Case & c : cases) {
        const Job existing = job(source, c.quality);
        // A WAV under the copy's name measures exactly.
        tone(dir, "copy.m4a", (3000 + c.longer_ms) / 1000.0, 16000);
        const std::string before = read_file(existing.audio);
        const auto copied = worker::copy(existing);
        ASSERT_TRUE(copied) << copied.error().message();
        // A kept copy stays the same byte for byte, while encoding replaces the WAV's bytes, so
        // comparing contents tells the two apart.
        EXPECT_EQ(read_file(existing.audio) != before, c.encoded)
            << media::quality_name(c.quality) << " " << c.longer_ms << " ms longer";
    }
}

TEST_F(BatchWorker, SourceThatIsTheCopyStartsNoEncoding) {
    const fs::path stored = tone(dir, "stored.m4a", 2);
    const std::string before = read_file(stored);
    Job again = job(stored, Quality::copy);
    // Source and copy are now one file, and encoding would replace the only recording. Copy
    // quality encodes even when the lengths match, so it is the shared path that must prevent it
    // here.
    again.audio = stored;
    const auto segments = worker::process(again, engines, recorded.emit());
    ASSERT_TRUE(segments) << segments.error().message();
    EXPECT_TRUE(read_file(stored) == before);
    EXPECT_FALSE(fs::exists(dir / "stored.part"));
}

TEST_F(BatchWorker, FailuresCarryTheFailingStepsText) {
    const fs::path source = tone(dir, "source.wav", 1);
    {
        // The encoding failure wins over recognition that went well.
        ScopedEnv ffmpeg("FFMPEG", ffmpeg_wrapper().string());
        // Both variables last only for this block, so the jobs below run with the usual ffmpeg
        // again.
        ScopedEnv mode("WRAPPED_ENCODER", "fail");
        const auto result = worker::process(job(source, Quality::original), engines, recorded.emit());
        ASSERT_FALSE(result);
        // The message names the resolved path, so the expected text needs canonical() in case the
        // temporary folder lies behind a link.
        EXPECT_EQ(result.error().message(), "ffmpeg не смог прочитать " + fs::canonical(source).string() +
                                                 ": нет места на диске");
    }
    {
        // A changed copy leaves the fixture's engines working for the next block.
        worker::Engines broken = engines;
        broken.diarizer = [](const fs::path & path) -> Result<std::unique_ptr<Diarizer>> {
            return fail(Error("file not found").context("не удалось загрузить модель " + path.string()));
        };
        const auto result = worker::process(job(source, Quality::original), broken, recorded.emit());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "не удалось загрузить модель " + (dir / "models/Nemotron-3-Diarization-Q8_0.gguf").string() +
                      ": file not found");
    }
    {
        // Events of the earlier jobs are dropped first, so the empty list below shows that a
        // missing source is refused before anything is reported.
        recorded.events.clear();
        const auto result = worker::process(job(dir / "absent.wav", Quality::original), engines, recorded.emit());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "не найден файл " + (dir / "absent.wav").string() + ": нет такого файла или папки");
        EXPECT_TRUE(recorded.events.empty());
    }
}

TEST_F(BatchWorker, ASliverOfATurnAtTheStartStillEndsInATranscript) {
    // The real recogniser with the production window (400 samples) under its catalogue name.
    gigaam::Spec recogniser = gigaam::tiny_zapformer();
    // The sliver's 240 samples are fewer than the 400 of one window, so the recogniser cannot fill
    // even a single window from that turn.
    recogniser.n_fft = 512;
    recogniser.win_length = 400;
    recogniser.hop_length = 160;
    fs::create_directory(dir / "models");
    gigaam::write(recogniser, Catalogue::built_in().recogniser(Asr::v4).path(dir / "models"));
    // A diariser's flicker: 30 ms of one voice under a whole-recording turn of another, so the
    // first turn keeps 15 ms (240 samples).
    class Flicker : public Diarizer {
    public:
        Result<std::vector<SpeakerSpan>> diarize(Samples) override {
            // The second span covers all 6 s of the noise made below and overlaps the first
            // completely.
            return std::vector<SpeakerSpan>{{0, 30, 0}, {0, 6000, 1}};
        }
    };
    engines.diarizer = [](const fs::path &) -> Result<std::unique_ptr<Diarizer>> { return std::make_unique<Flicker>(); };
    // Only the recogniser is real; it loads the small model written above from the path the
    // catalogue gives.
    engines.recognizer = worker::Engines::real().recognizer;
    const fs::path source = dir / "noise.wav";
    make({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", source.string(), "synth", "6", "pinknoise"});

    const auto segments = worker::process(job(source, Quality::original), engines, recorded.emit());
    ASSERT_TRUE(segments) << segments.error().message();
    // The sliver of speaker 0 must not come out as a segment of its own.
    for (const Segment & segment : *segments) EXPECT_EQ(segment.speaker, 1u) << segment_json(segment);
}

TEST_F(BatchWorker, CallJobRecognisesBothTracks) {
    // Microphone at 300 Hz, the far end at 1000 Hz.
    const fs::path call = tone(dir, "call.wav", 4, 48000, {"sine", "300", "sine", "1000"});
    const auto segments = worker::process(job(call, Quality::call), engines, recorded.emit());
    ASSERT_TRUE(segments) << segments.error().message();

    // The source's length is reported before any progress.
    const auto * audio = std::get_if<worker::Audio>(&recorded.events.front());
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->duration_ms, 4000);
    const std::vector<float> progress = recorded.progress();
    ASSERT_GE(progress.size(), 3u);
    // The first two steps are exact; the third has only a lower bound.
    EXPECT_FLOAT_EQ(progress[0], 0.05f);
    EXPECT_FLOAT_EQ(progress[1], 0.30f);
    EXPECT_GE(progress[2], 0.31f);

    // Speaker 0 is the microphone, any other number the far end. The fake recogniser names the
    // pitch in hundreds of hertz, 300 Hz giving "тон3." and 1000 Hz "тон10.", so swapped tracks
    // would show in the text. The flags catch a track that yielded no segment, which the loop
    // alone would pass over.
    bool microphone = false, far = false;
    for (const Segment & segment : *segments) {
        ASSERT_TRUE(segment.speaker);
        if (*segment.speaker == 0) {
            microphone = true;
            EXPECT_EQ(segment.text, "тон3.");
        } else {
            far = true;
            EXPECT_EQ(segment.text, "тон10.");
        }
    }
    EXPECT_TRUE(microphone);
    EXPECT_TRUE(far);
}

}  // namespace
