// Finding ffmpeg, its command lines, and decoding through it.
#include "core/media.h"
#include "core/text.h"
#include "media_kit.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::test;

// The test PCM of fake_ffmpeg.py: 2001 bytes, the last one half a sample.
std::vector<std::int16_t> fake_pcm() {
    std::vector<std::int16_t> samples;
    // The bound stops at i = 1998, so 2000 bytes give 1000 samples and the odd last byte is left
    // out, as the decoder must leave it out too.
    for (int i = 0; i + 1 < 2001; i += 2) {
        // The low byte comes first. Bytes 0 and 1 are 11 and 48, so the first sample is 48 * 256 +
        // 11 = 12299.
        const int lo = (i * 37 + 11) & 0xFF, hi = ((i + 1) * 37 + 11) & 0xFF;
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)));
    }
    return samples;
}

// Writes the samples as mono 16-bit PCM at 16 kHz, the form the decoder asks ffmpeg for, so
// nothing has to be resampled or mixed and the values can be compared exactly. A second call with
// the same directory replaces the file.
fs::path write_wav16(const TempDir & dir, const std::vector<std::int16_t> & samples) {
    const fs::path path = dir / "known.wav";
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE * file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

// An absolute path to a file in FFMPEG wins, then the first absolute PATH entry that holds the
// program, and last the bare name, left for the system to look up.
TEST(FfmpegLookup, CandidatesInOrder) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "folder/ffmpeg");  // a directory is not a program
    // The expected path is that of the link itself, so the lookup must not resolve it to the
    // script behind it.
    fs::create_symlink(fake_ffmpeg(), dir / "bin/ffmpeg");
    const std::string bin = (dir / "bin").string(), folder = (dir / "folder").string();
    struct Case {
        // An empty optional stands for a variable that is not set.
        std::optional<std::string> ffmpeg, path;
        std::string expected;
    } cases[] = {
        {fake_ffmpeg().string(), bin, fake_ffmpeg().string()},
        {"tests/core/fake_ffmpeg.py", bin, bin + "/ffmpeg"},       // relative: skipped
        {(dir / "folder/ffmpeg").string(), bin, bin + "/ffmpeg"},  // a directory: skipped
        {std::nullopt, folder + ":relative:" + bin, bin + "/ffmpeg"},
        {std::nullopt, "bin", "ffmpeg"},  // relative PATH entries are skipped
        {std::nullopt, std::nullopt, "ffmpeg"},
    };
    // From here the relative entry "bin" really leads to a program, so the row that uses it shows
    // that the entry is passed over for being relative and not for being empty.
    fs::current_path(dir.path());
    for (const auto & c : cases) {
        ScopedEnv ffmpeg("FFMPEG", c.ffmpeg), path("PATH", c.path);
        const Command command = media::ffmpeg();
        EXPECT_EQ(command.program(), c.expected) << c.ffmpeg.value_or("-") << " / " << c.path.value_or("-");
        // The common arguments are the same whichever candidate was chosen.
        EXPECT_EQ(command.arguments(), (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error"}));
    }
    // The current directory belongs to the whole process, so it is moved out of the temporary
    // directory for the tests that follow.
    fs::current_path(ORVEL_BINARY_DIR);
}

TEST(FfmpegLookup, NoProgramAnywhereFailsToStart) {
    TempDir dir;
    // The input exists, so the "no such file" code below can come only from the missing program.
    write_file(dir / "a.wav", "x");
    ScopedEnv ffmpeg("FFMPEG", std::nullopt), path("PATH", dir.path().string());
    const auto result = media::decode(dir / "a.wav");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().front(), "не удалось запустить ffmpeg");
    EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory);
    // The question has a plain yes or no answer: a program that cannot be started counts as no
    // call track.
    EXPECT_FALSE(media::has_call_track(dir / "a.wav"));
}

TEST(MediaCommands, ExactArgumentVectors) {
    TempDir dir;
    write_file(dir / "in.wav", "x");
    // The command line carries the resolved path, so the expected one is resolved in the same way.
    const std::string input = fs::canonical(dir / "in.wav").string();
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), log("FAKE_FFMPEG_LOG", (dir / "log").string());

    // The fake writes nothing and exits 0: every read ends in "no sound".
    EXPECT_EQ(media::decode(dir / "in.wav").error().chain().front(), "в файле " + input + " нет звука");
    EXPECT_FALSE(media::length(dir / "in.wav"));
    // The probe is judged by ffmpeg's exit status and not by its output: no bytes and exit 0 still
    // mean that the track is there.
    EXPECT_TRUE(media::has_call_track(dir / "in.wav"));
    EXPECT_FALSE(media::decode_call(dir / "in.wav"));

    const std::vector<std::string> fixed = {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", input, "-map"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = fixed;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const auto mono = with({"0:a:0", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"});
    // A tenth of a second of the second audio stream is enough to learn whether the stream exists.
    const auto probe = with({"0:a:1", "-t", "0.1", "-f", "s16le", "-"});
    const auto call = with({"0:a:1", "-ac", "2", "-ar", "16000", "-f", "s16le", "-"});
    // The log follows the calls above: decode and length use the same mono command, has_call_track
    // probes once, and decode_call probes again before it reads the second stream in two channels.
    EXPECT_EQ(fake_calls(dir / "log"), (std::vector<std::vector<std::string>>{mono, mono, probe, probe, call}));
}

TEST(MediaDecode, SamplesSurviveAnyPipeChunking) {
    TempDir dir;
    write_file(dir / "in.wav", "x");
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string());
    std::vector<float> expected;
    // Dividing by 32768 maps the 16-bit range to -1 up to just below 1.
    for (const auto v : fake_pcm()) expected.push_back(static_cast<float>(v) / 32768.0f);

    // Pipe reads may end in the middle of a sample; both ways of writing must give the same list.
    for (const char * mode : {"whole", "chunks"}) {
        ScopedEnv fake("FAKE_FFMPEG_MODE", mode);
        const auto samples = media::decode(dir / "in.wav");
        ASSERT_TRUE(samples) << samples.error().message();
        EXPECT_EQ(*samples, expected) << mode;
        // 1000 samples at 16 a millisecond are 62.5 ms, and the half is dropped.
        EXPECT_EQ(media::length(dir / "in.wav").value(), 1000 / 16) << mode;

        const auto call = media::decode_call(dir / "in.wav");
        ASSERT_TRUE(call);
        // The same 1000 samples are now read as interleaved pairs, so each side gets 500: even
        // positions go to the first list and odd ones to the second.
        ASSERT_EQ(call->first.size(), 500u);
        ASSERT_EQ(call->second.size(), 500u);
        for (std::size_t i = 0; i < 500; ++i) {
            ASSERT_EQ(call->first[i], expected[2 * i]) << mode << " " << i;
            ASSERT_EQ(call->second[i], expected[2 * i + 1]) << mode << " " << i;
        }
    }
}

TEST(MediaDecode, RealFilesDecodeExactly) {
    TempDir dir;
    const auto tone = media::decode(sine(dir, "sine.wav", 1));
    ASSERT_TRUE(tone) << tone.error().message();
    // The tone is made at 44100 Hz, so one second coming out as exactly 16000 samples shows that
    // resampling neither loses nor adds any at the ends.
    EXPECT_EQ(tone->size(), 16000u);
    EXPECT_EQ(media::length(dir / "sine.wav").value(), 1000);

    // Holds both ends of the 16-bit range: -32768 must become exactly -1, and 32767 must stay
    // below 1.
    const std::vector<std::int16_t> known = {0, 1, -1, 32767, -32768, 12345, -4321, 2, 3, 4, 5, 6, 7, 8, 9};
    const fs::path wav = write_wav16(dir, known);
    const auto samples = media::decode(wav);
    ASSERT_TRUE(samples) << samples.error().message();
    ASSERT_EQ(samples->size(), known.size());
    for (std::size_t i = 0; i < known.size(); ++i) EXPECT_EQ((*samples)[i], known[i] / 32768.0f) << i;
    EXPECT_EQ(media::length(wav).value(), 0);  // 15 samples are less than a millisecond

    // One channel: both lists carry the same samples (ffmpeg's up-mix lowers them by 3 dB).
    const auto call = media::decode_call(wav);
    ASSERT_TRUE(call);
    // Each list is as long as the recording. Had the mono samples been split as pairs, each would
    // have about half of them.
    EXPECT_EQ(call->first.size(), known.size());
    EXPECT_EQ(call->first, call->second);
}

TEST(MediaDecode, FailuresCarryTheUsersTexts) {
    TempDir dir;
    const fs::path video = dir / "video.mp4";
    // A video with a picture stream and no audio, so ffmpeg can read the file but finds nothing to
    // map.
    make({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=10",
          "-c:v", "mpeg4", "-y", video.string()});
    write_file(dir / "notes.txt", "это не звук, а текст\n");
    // The names below are relative, which shows where a message repeats the name as given and
    // where it shows the resolved path.
    fs::current_path(dir.path());

    const auto missing = media::decode("nothing/here.wav");
    ASSERT_FALSE(missing);
    // A file that does not exist cannot be resolved, so the message keeps the user's own spelling.
    EXPECT_EQ(missing.error().chain().front(), "не найден файл nothing/here.wav");
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    // The system's reason stays in the chain beneath the text for the user.
    EXPECT_GT(missing.error().chain().size(), 1u);

    const std::string canonical_video = fs::canonical(video).string();
    EXPECT_EQ(media::decode("video.mp4").error().message(), "в файле " + canonical_video + " нет звука");
    EXPECT_FALSE(media::has_call_track(video));

    const std::string text = media::decode("notes.txt").error().message();
    const std::string prefix = "ffmpeg не смог прочитать " + fs::canonical("notes.txt").string() + ": ";
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the prefix.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size());
    // ffmpeg puts the file's name in its own complaint as well; the message must name it only
    // once.
    EXPECT_EQ(text.find(fs::canonical("notes.txt").string(), prefix.size()), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    fs::current_path(ORVEL_BINARY_DIR);
}

// ffmpeg's last few lines that say something, on one line: a message the user can read.
TEST(MediaDecode, FailureTextIsTheEndOfWhatFfmpegSaidOnOneLine) {
    TempDir dir;
    write_file(dir / "in.wav", "x");
    const std::string input = fs::canonical(dir / "in.wav").string();
    {
        ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), fake("FAKE_FFMPEG_MODE", "fail");
        EXPECT_EQ(media::decode(dir / "in.wav").error().message(),
                  "ffmpeg не смог прочитать " + input + ": first line; second line");
    }
    // The expected text is exactly 400 characters: the ellipsis, 97 of the first letter, two for
    // "; " and 300 of the second letter. The 203 letters missing come off the front of the older
    // line.
    std::string long_lines, kept = "…";
    for (int i = 0; i < 300; ++i) long_lines += "я";
    long_lines += "\n";
    for (int i = 0; i < 300; ++i) long_lines += "ё";
    for (int i = 0; i < 97; ++i) kept += "я";
    kept += "; " + long_lines.substr(long_lines.find('\n') + 1);
    // Each pair is what ffmpeg said and the message made of it. At most the last three lines that
    // say something are kept, so "one" is dropped from the row with four. A repeated line counts
    // once, at its last place, which leaves room for both "channel element" lines in the corrupt
    // file's row. Object addresses and the input's own name at the start of a line are removed.
    const std::pair<std::string, std::string> cases[] = {
        {"Stream map '0:a:1' matches no streams.\nError opening output files\n", "в файле /a/b.m4a нет звука"},
        {"", "ffmpeg не смог прочитать /a/b.m4a"},
        {" \n\t\n", "ffmpeg не смог прочитать /a/b.m4a"},
        {"one\ntwo\n\nthree\r\nfour \n", "ffmpeg не смог прочитать /a/b.m4a: two; three; four"},
        // What a corrupt M4A ends with: a line repeated, ffmpeg's note on it, its objects' addresses.
        {"[aac @ 0x563981b48100] channel element 3.14 is not allocated\n"
         "Error while decoding stream #0:0: Invalid data found when processing input\n"
         "    Last message repeated 1 times\n"
         "[aac @ 0x563981b48100] channel element 2.6 is not allocated\n"
         "Error while decoding stream #0:0: Invalid data found when processing input\n",
         "ffmpeg не смог прочитать /a/b.m4a: [aac] channel element 3.14 is not allocated; "
         "[aac] channel element 2.6 is not allocated; "
         "Error while decoding stream #0:0: Invalid data found when processing input"},
        {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5612296d8d00] moov atom not found\n"
         "/a/b.m4a: Invalid data found when processing input\n",
         "ffmpeg не смог прочитать /a/b.m4a: [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found; "
         "Invalid data found when processing input"},
        // Another file's name is not the input's repeat.
        {"/a/b.m4a.srt: No such file or directory\n", "ffmpeg не смог прочитать /a/b.m4a: /a/b.m4a.srt: No such file or directory"},
        // 400 characters at most, the end kept: two-byte letters are never cut in half.
        {long_lines, "ffmpeg не смог прочитать /a/b.m4a: " + kept},
    };
    for (const auto & [said, message] : cases) EXPECT_EQ(media::failure("/a/b.m4a", said).message(), message) << said;
    // A byte that is not valid UTF-8 in the name becomes U+FFFD, the three bytes EF BF BD, so the
    // message itself stays valid.
    EXPECT_EQ(media::failure("/a/\xFF.m4a", "").message(), "ffmpeg не смог прочитать /a/\xEF\xBF\xBD.m4a");
}

// Noise in place of a file's audio: ffmpeg complains of nearly every packet, hundreds of
// lines, and gives up.
TEST(MediaDecode, ACorruptFileFailsOnOneShortLine) {
    TempDir dir;
    const fs::path file = dir / "broken.m4a";
    // With faststart the index is written ahead of the audio data. The noise below therefore
    // leaves it whole, and ffmpeg opens the file and fails on the packets.
    make({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=5", "-c:a", "aac",
          "-movflags", "+faststart", "-y", file.string()});
    std::string bytes = read_file(file);
    const auto data = bytes.find("mdat");
    ASSERT_NE(data, std::string::npos);
    // A fixed start makes the same noise in every run.
    std::uint32_t state = 1;
    for (std::size_t i = data + 8; i < bytes.size(); ++i) {
        // The multiplication wraps at 32 bits, which is well defined for unsigned numbers. The top
        // byte is taken because the low bits of such a generator repeat after short periods. The
        // first state is 1015568748, which gives the byte 60.
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    write_file(file, bytes);

    const auto decoded = media::decode(file);
    ASSERT_FALSE(decoded);
    const std::string text = decoded.error().message();
    const std::string prefix = "ffmpeg не смог прочитать " + fs::canonical(file).string() + ": ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const std::string said = text.substr(prefix.size());
    // The limit counts characters, not bytes, and covers only ffmpeg's words, not the prefix with
    // the path.
    EXPECT_LE(text::chars(said), 400u) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    EXPECT_EQ(said.find(" @ 0x"), std::string::npos) << said;
    EXPECT_EQ(said, text::trim(said));
    EXPECT_FALSE(said.empty());
}

// A source deleted once ffmpeg has it open is still read whole; one deleted before ffmpeg
// comes to it is not found.
TEST(MediaDecode, SourceDeletedWhileReadIsWholeAndBeforeIsNotFound) {
    TempDir dir;
    write_file(dir / "in.wav", "x");
    {
        // The inner block ends these settings before the second half sets its own mode.
        ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), fake("FAKE_FFMPEG_MODE", "vanish");
        const auto decoded = media::decode(dir / "in.wav");
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->size(), fake_pcm().size());
    }
    // The first half ends with the file deleted, so it is written again; otherwise the second
    // decode would have no file even at its start.
    write_file(dir / "in.wav", "x");
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), fake("FAKE_FFMPEG_MODE", "missing");
    const auto missing = media::decode(dir / "in.wav");
    ASSERT_FALSE(missing);
    // Although the file was there when the decode began, the message is the same as for a path
    // that never existed.
    EXPECT_EQ(missing.error().chain().front(), "не найден файл " + (dir / "in.wav").string());
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

// A source cut short while it is read ends cleanly for ffmpeg; the decode still fails rather
// than pass off a part as the whole.
TEST(MediaDecode, SourceCutWhileReadFails) {
    TempDir dir;
    write_file(dir / "in.wav", std::string(4096, 'x'));
    // The variables are set before the thread starts and outlive its join, so the environment does
    // not change while the decode reads it.
    ScopedEnv ffmpeg("FFMPEG", fake_ffmpeg().string()), fake("FAKE_FFMPEG_MODE", "slow"),
        log("FAKE_FFMPEG_LOG", (dir / "log").string());
    // Written by the thread and read here only after the join, which makes the access ordered
    // without a lock.
    Result<std::vector<float>> decoded;
    std::thread decoding([&] { decoded = media::decode(dir / "in.wav"); });
    while (!fs::exists(dir / "log")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The log appears once the fake has been started, so the cut falls after the launch and not
    // before it. Emptying the file leaves its name in place, so this is not the "not found" case.
    fs::resize_file(dir / "in.wav", 0);
    decoding.join();
    // ffmpeg's exit status cannot reveal this, so success has to depend on the source too: samples
    // already received are thrown away in favour of an error.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(),
              "файл " + fs::canonical(dir / "in.wav").string() + " изменился во время чтения: прочитана только часть");
}

// The last extension is replaced, or .part is added where there is none. Only the last one goes,
// so "a.b.wav" keeps its "a.b"; names that differ only in that extension share one unfinished
// name.
TEST(MediaNames, Unfinished) {
    EXPECT_EQ(media::unfinished("/d/12.m4a"), "/d/12.part");
    EXPECT_EQ(media::unfinished("/d/12"), "/d/12.part");
    EXPECT_EQ(media::unfinished("/d/a.b.wav"), "/d/a.b.part");
}

}  // namespace
