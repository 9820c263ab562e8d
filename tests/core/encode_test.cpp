// M4A encoding: presets checked with ffprobe, failures, and stopping.
#include "core/encode.h"
#include "core/media.h"
#include "media_kit.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::test;

// Runs ffprobe on the file and returns the streams array of its JSON report. A reader drains the
// pipe before wait is called: waiting first could hang, as ffprobe blocks once the pipe is full.
nlohmann::json probe_streams(const fs::path & file) {
    Command command("ffprobe");
    command.args({"-v", "error", "-show_streams", "-of", "json"}).arg(file.string());
    command.in(Stdio::null).out(Stdio::pipe).err(Stdio::null);
    auto child = command.spawn();
    EXPECT_TRUE(child);
    auto out = PipeReader::start(std::move(child->out()));
    const std::string text = out->join();
    EXPECT_TRUE(child->wait()->success());
    return nlohmann::json::parse(text)["streams"];
}

// Divides by the length of the window, not by the samples found in it, so a track that ends early
// counts as silence for the rest. The window 0.2 to 1.2 covers samples 3,200 to 19,199.
double rms(const std::vector<float> & samples, double from_s, double to_s) {
    const auto from = static_cast<std::size_t>(from_s * 16000), to = static_cast<std::size_t>(to_s * 16000);
    double sum = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Encode, CallKeepsBothTracksInASecondStream) {
    TempDir dir;
    const fs::path call = call_wav(dir), out = dir / "call.m4a";
    const auto done = media::encode_audio(call, out, media::Quality::call);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_FALSE(fs::exists(dir / "call.part"));

    const auto streams = probe_streams(out);
    ASSERT_EQ(streams.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(streams[i]["codec_name"], "aac");
        EXPECT_EQ(streams[i]["sample_rate"], "48000");
        EXPECT_EQ(streams[i]["channels"], i == 0 ? 1 : 2);
        EXPECT_EQ(streams[i]["disposition"]["default"], i == 0 ? 1 : 0);
    }

    EXPECT_TRUE(media::has_call_track(out));
    EXPECT_FALSE(media::has_call_track(call));  // two channels, one stream

    // Stream 1 brings back the two tracks: the microphone speaks first, the far end after 3 s.
    const auto tracks = media::decode_call(out);
    ASSERT_TRUE(tracks) << tracks.error().message();
    // A ratio of 20 in amplitude is about 26 dB, which a track holding a real share of the other
    // one would miss. The two windows lie where just one side speaks, so swapped tracks fail too.
    EXPECT_GT(rms(tracks->first, 0.2, 1.2), 20 * rms(tracks->second, 0.2, 1.2));
    EXPECT_GT(rms(tracks->second, 3.2, 4.2), 20 * rms(tracks->first, 3.2, 4.2));
    // Stream 0, the boosted mix, is what a plain decode reads.
    const auto mix = media::decode(out);
    ASSERT_TRUE(mix);
    EXPECT_GT(rms(*mix, 0.2, 1.2), 0.5 * rms(tracks->first, 0.2, 1.2));
    EXPECT_GT(rms(*mix, 3.2, 4.2), 0.5 * rms(tracks->second, 3.2, 4.2));
}

TEST(Encode, PresetsAndReplacingAnExistingFile) {
    TempDir dir;
    const fs::path tone = sine(dir, "tone.wav", 1, 44100, 2);
    struct Case {
        media::Quality quality;
        // Text, because ffprobe reports sample_rate as a JSON string, while channels is a number.
        const char * rate;
    } cases[] = {{media::Quality::copy, "24000"}, {media::Quality::original, "48000"}};
    for (const auto & c : cases) {
        const fs::path out = dir / "out.m4a";
        write_file(out, "old bytes");
        const auto done = media::encode_audio(tone, out, c.quality);
        ASSERT_TRUE(done) << done.error().message();
        const auto streams = probe_streams(out);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0]["channels"], 1);
        EXPECT_EQ(streams[0]["sample_rate"], c.rate);
        EXPECT_FALSE(fs::exists(dir / "out.part"));
        // The index comes before the samples, so that a player can start before it has read all.
        std::ifstream in(out, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // A missing moov makes find return npos, the largest value, and the comparison fails.
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    }
}

// ffmpeg opens its output by name: a link left where the unfinished file goes is never written
// through.
TEST(Encode, LinkInThePlaceOfTheUnfinishedFileIsNotWrittenThrough) {
    TempDir dir;
    const fs::path tone = sine(dir, "tone.wav", 1);
    write_file(dir / "theirs", "чужое");
    fs::create_symlink(dir / "theirs", dir / "out.part");
    const auto done = media::encode_audio(tone, dir / "out.m4a", media::Quality::copy);
    ASSERT_TRUE(done) << done.error().message();
    // Compared inside EXPECT_TRUE so that a failure prints the short note and not a whole encoded
    // file.
    EXPECT_TRUE(read_file(dir / "theirs") == "чужое") << "written through";
    // A link renamed into place would leave out.m4a pointing at the other file; the result has to
    // be a file of its own.
    EXPECT_FALSE(fs::is_symlink(dir / "out.m4a"));
    EXPECT_EQ(probe_streams(dir / "out.m4a").size(), 1u);
}

TEST(Encode, FailedRunLeavesNothing) {
    TempDir dir;
    write_file(dir / "notes.txt", "не звук\n");
    const auto done = media::encode_audio(dir / "notes.txt", dir / "out.m4a", media::Quality::copy);
    ASSERT_FALSE(done);
    // rfind with position 0 tests for a prefix: the words after it come from ffmpeg and are not
    // pinned. The path expected in the message is the canonical one.
    EXPECT_EQ(done.error().message().rfind("ffmpeg не смог прочитать " + fs::canonical(dir / "notes.txt").string() + ": ", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "out.m4a"));
    EXPECT_FALSE(fs::exists(dir / "out.part"));

    EXPECT_EQ(media::encode_audio(dir / "none.wav", dir / "out.m4a", media::Quality::copy).error().chain().front(),
              "не найден файл " + (dir / "none.wav").string());
}

// A run that fails on the way out says on one line whose copy was not written, and why in the
// user's words rather than in ffmpeg's lines about its unfinished file.
TEST(Encode, FailedWriteNamesTheCopy) {
    TempDir dir;
    const fs::path source = sine(dir, "in.wav", 30, 48000);
    for (const bool full : {true, false}) {
        // 64 KiB holds 30 s of audio at no more than about 17 kbit/s, so the encoded copy runs
        // into the end of the disk.
        SmallDisk disk(dir / "disk", 64 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
        if (!full) {
            ASSERT_TRUE(disk.make_read_only());
        }
        const auto done = media::encode_audio(source, dir / "disk/out.m4a", media::Quality::original);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "не удалось записать копию файла " + source.string() + ": " +
                                              (full ? "на диске нет места" : "диск доступен только для чтения"));
        EXPECT_TRUE(fs::is_empty(dir / "disk"));
    }

    write_file(dir / "in.wav", "x");
    // The variables are set before the thread starts, since changing the environment while another
    // thread may read it is a data race.
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), fake("FAKE_FFMPEG_MODE", "hang");
    Result<> done;
    std::thread encoding([&] { done = media::encode_audio(dir / "in.wav", dir / "out.m4a", media::Quality::copy); });
    while (!fs::exists(dir / "out.part")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const pid_t child : children()) ::kill(child, SIGKILL);
    // done is written by the thread without a lock, so join must come before it is read.
    encoding.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "не удалось записать копию файла " + (dir / "in.wav").string() +
                                          ": ffmpeg завершён сигналом SIGKILL");
    EXPECT_FALSE(fs::exists(dir / "out.part"));
}

TEST(Encode, CommandLineWithAbsoluteNames) {
    TempDir dir;
    write_file(dir / "-in.wav", "x");
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), log("FAKE_FFMPEG_LOG", (dir / "log").string());
    // ffmpeg would take names that start with a dash for options. Working from the temporary
    // directory lets the test pass such names bare; the command must then carry absolute paths,
    // while the message keeps the name as given.
    fs::current_path(dir.path());
    // The fake exits 0 without writing: publishing finds no file.
    const auto done = media::encode_audio("-in.wav", "-out.m4a", media::Quality::call);
    // Goes back before the first assertion, because a failed ASSERT returns at once and would
    // leave the process in the temporary directory for the tests after it.
    fs::current_path(ORVEL_BINARY_DIR);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "не удалось записать копию файла -in.wav: нет такого файла или папки");
    EXPECT_EQ(done.error().code(), std::errc::no_such_file_or_directory);

    // The same input stream is mapped twice: output 0 is the louder mono mix, output 1 the stereo
    // pair with its own bit rate. The format is named with -f, as .part tells ffmpeg nothing. The
    // output path is joined from the canonical directory, since canonical fails on a file that
    // does not exist.
    const std::vector<std::string> expected = {
        "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", fs::canonical(dir / "-in.wav").string(),
        "-map", "0:a:0", "-map", "0:a:0", "-ar", "48000", "-filter:a:0", "volume=1.6:precision=float", "-ac:a:0", "1",
        "-b:a:0", "96k", "-ac:a:1", "2", "-b:a:1", "128k", "-disposition:a:0", "default", "-disposition:a:1", "0",
        "-c:a", "aac", "-movflags", "+faststart", "-f", "ipod", (fs::canonical(dir.path()) / "-out.part").string()};
    EXPECT_EQ(fake_calls(dir / "log"), std::vector<std::vector<std::string>>{expected});
}

// Stopping lasts beyond the run it ends, so in one process an encoding test placed after this one
// would be refused; the tests that need a working encoder stand above.
TEST(Encode, StopDuringRunKillsAndKeepsTheOldFile) {
    TempDir dir;
    write_file(dir / "in.wav", "x");
    write_file(dir / "out.m4a", "old bytes");
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), fake("FAKE_FFMPEG_MODE", "hang");

    Result<> done;
    std::thread encoding([&] { done = media::encode_audio(dir / "in.wav", dir / "out.m4a", media::Quality::original); });
    while (!fs::exists(dir / "out.part")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The old file stays as it was during the run, as the new bytes go to out.part first.
    EXPECT_EQ(read_file(dir / "out.m4a"), "old bytes");
    EXPECT_EQ(children().size(), 1u);

    media::stop_encoding();
    encoding.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "кодирование остановлено");
    EXPECT_TRUE(children().empty());
    EXPECT_FALSE(fs::exists(dir / "out.part"));
    EXPECT_EQ(read_file(dir / "out.m4a"), "old bytes");

    // Every later encoding is refused.
    EXPECT_EQ(media::encode_audio(dir / "in.wav", dir / "out.m4a", media::Quality::copy).error().message(),
              "кодирование остановлено");
}

TEST(Encode, StopBeforeStartsNothing) {
    TempDir dir;
    write_file(dir / "in.wav", "x");
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), log("FAKE_FFMPEG_LOG", (dir / "log").string());
    media::stop_encoding();
    const auto done = media::encode_audio(dir / "in.wav", dir / "out.m4a", media::Quality::copy);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "кодирование остановлено");
    // The fake logs its calls, so a log that does not exist shows that no process was started.
    EXPECT_FALSE(fs::exists(dir / "log"));
    EXPECT_FALSE(fs::exists(dir / "out.m4a"));
    EXPECT_FALSE(fs::exists(dir / "out.part"));
}

TEST(Encode, QualityNames) {
    for (const auto q : {media::Quality::copy, media::Quality::original, media::Quality::call}) {
        EXPECT_EQ(media::parse_quality(media::quality_name(q)), q);
    }
    EXPECT_EQ(media::quality_name(media::Quality::call), "call");
    // Names are matched in full: a capital letter, a trailing blank or a number in place of the
    // name is refused.
    for (const char * bad : {"", "Copy", "call ", "2"}) EXPECT_FALSE(media::parse_quality(bad)) << bad;
}

}  // namespace
