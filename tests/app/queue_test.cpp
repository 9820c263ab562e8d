// The job queue against fake workers: order, model check, header repair, the job it writes,
// workers that fail, cancel and remove, a store that fails under a worker, and success.
#include "app/recording/wav.h"
#include "core/media_kit.h"
#include "folder_kit.h"
#include "queue_kit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace orvel;
using namespace orvel::test;
namespace fs = std::filesystem;

// A succeeding job sends three changes for its item: the claim, the audio line and the end. The
// M4A is written only when the test has put a file named like it plus ".want" beside it, so a test
// can choose a job that reports audio but leaves no copy.
const char * const succeed = R"(
echo '{"audio":{"duration_ms":1500,"peaks":[1,2,3]}}'
echo '{"progress":0.5}'
[ -e "$audio.want" ] && printf 'm4a' > "$audio"
echo '{"done":[{"start":0,"end":700,"speaker":0,"text":"Привет"},{"start":800,"end":1500,"speaker":1,"text":"Здравствуйте"}]}'
)";

// Announces itself, then waits for the end of its input.
const char * const wait_for_input = R"(
: > "$part"
echo '{"progress":0.25}'
cat > /dev/null
echo eof >> "$audio.log"
exit 1
)";

// Whether item `id` has reported progress.
auto progress_of(std::int64_t id) {
    // The id is captured by value because the predicate outlives this call. RecordingSink::wait
    // runs it with the sink's mutex held, so it must look only at the vector it is given: calling
    // updates() here would lock the same mutex twice.
    return [id](const std::vector<queue::Update> & all) {
        return std::any_of(all.begin(), all.end(), [id](const queue::Update & update) {
            const auto * progress = std::get_if<queue::Progress>(&update);
            return progress && progress->id == id;
        });
    };
}

TEST(QueueUpdate, Lines) {
    EXPECT_EQ(queue::serialize(queue::Changed{12}), R"({"type":"changed","id":12})");
    // The float has to come out in its own shortest form: widened to double first, 0.05f would
    // print as 0.05000000074505806.
    EXPECT_EQ(queue::serialize(queue::Progress{12, 0.05f}), R"({"type":"progress","id":12,"value":0.05})");
    // JSON has no NaN, so the value becomes null and the line still parses.
    EXPECT_EQ(queue::serialize(queue::Progress{12, std::nanf("")}), R"({"type":"progress","id":12,"value":null})");
    EXPECT_EQ(queue::serialize(queue::NotSaved{"не удалось \"x\""}), R"({"type":"notSaved","error":"не удалось \"x\""})");
}

TEST_F(QueueTest, ItemsQueuedBeforeStartRunOldestFirstWithoutWake) {
    put(dir / "a.mp3", "a");
    put(dir / "b.mp3", "b");
    const auto a = must(store->add("a", (dir / "a.mp3").string(), Asr::v4));
    const auto b = must(store->add("b", (dir / "b.mp3").string(), Asr::multi));
    start(succeed);
    // Items run one after another, so the third change of the later item also means that the first
    // is over. Resetting the queue before the checks leaves nothing running that could still write
    // to the log or the store.
    sink->wait_changes(b, 3);
    queue.reset();

    const auto logged = jobs();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].source, dir / "a.mp3");
    EXPECT_EQ(logged[0].model, Asr::v4);
    EXPECT_EQ(logged[1].source, dir / "b.mp3");
    EXPECT_EQ(summary(a).status, Status::done);
    EXPECT_EQ(summary(b).status, Status::done);
    EXPECT_EQ(must(store->phrases(a)).size(), 2u);
    EXPECT_FALSE(fs::exists(records()));  // imports are not copied by the queue
}

TEST_F(QueueTest, MissingOrWrongSizeDiariserFailsEveryItemWithoutWorker) {
    const fs::path diariser = Catalogue::built_in().diariser.path(models());
    // The first round has no diariser file at all, the second has one of five bytes. The
    // recognition models stay installed, so both items can fail only because of the diariser.
    for (const bool wrong_size : {false, true}) {
        SCOPED_TRACE(wrong_size);
        fs::remove(diariser);
        if (wrong_size) put(diariser, "short");
        const auto first = must(store->add_recording("a", Asr::v4));
        const auto second = must(store->add_recording("b", Asr::multi));
        must(store->finish_recording(first, 1000));
        must(store->finish_recording(second, 1000));
        start(succeed);
        // Two changes here, the claim and the failure, as no worker runs to report audio in
        // between.
        sink->wait_changes(second, 2);
        queue.reset();
        for (const auto id : {first, second}) {
            EXPECT_EQ(summary(id).status, Status::failed);
            EXPECT_EQ(summary(id).error, "модель не скачана, откройте «Модели»");
        }
        // The fake worker logs its job line before anything else, so a missing log means that no
        // worker was started.
        EXPECT_FALSE(fs::exists(jobs_log()));
    }
}

TEST(WavRepair, Headers) {
    TempDir dir;
    const fs::path file = dir / "12.wav";
    // Reads a little-endian 32-bit field, starting from its highest byte: 00 77 01 00 gives
    // 0x00017700, which is 96000.
    auto field = [&](std::size_t at) {
        const std::string bytes = read(file);
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return value;
    };
    struct Case {
        std::uint32_t data;
        std::uint32_t declared;
        std::uint32_t repaired;
    };
    // Two channels of 16 bits: block align 4.
    for (const Case c : {Case{96000, 0, 96000}, Case{6, 0, 4}, Case{96002, 7, 96000}}) {
        // The size comes from the bytes really present, cut down to whole 4-byte frames, whatever
        // the header declared: 6 bytes become 4, and 96002 become 96000. The RIFF size at offset 4
        // counts the 36 header bytes after it as well, so 96000 of data gives 96036.
        put(file, wav_bytes(2, c.data, c.declared));
        ASSERT_TRUE(wav::repair_header(file));
        EXPECT_EQ(field(40), c.repaired);
        EXPECT_EQ(field(4), c.repaired + 36);
        EXPECT_EQ(wav::channels(file), 2);
    }

    put(file, wav_bytes(1, 9600, 9600));
    // An hour back, so that a rewrite would show even where file times are coarse.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(file, old);
    ASSERT_TRUE(wav::repair_header(file));
    EXPECT_EQ(fs::last_write_time(file), old);  // consistent: never written

    // 30 bytes are fewer than the 44 of a full header, so there is nothing to repair and no
    // channel count to read.
    put(file, std::string(30, 'R'));
    EXPECT_FALSE(wav::repair_header(file));
    EXPECT_FALSE(wav::channels(file));
}

TEST_F(QueueTest, SourceAndQualityOfTheJob) {
    auto recording = [&](const std::string & wav) {
        const auto id = queued_recording();
        put(item(id, ".wav"), wav);
        return id;
    };
    const auto call = recording(wav_bytes(2, 96000, 0));
    const auto mono = recording(wav_bytes(1, 9600, 9600));
    // Too short for a WAV header, so this item fails before a worker starts. With `lost` below it
    // accounts for the two of the nine items that are absent from the seven logged jobs.
    const auto cut = recording(std::string(30, 'R'));
    put(dir / "talk.mp4", "video");
    const auto imported = must(store->add("видео", (dir / "talk.mp4").string(), Asr::multi));
    const auto gone = must(store->add("пропало", (dir / "gone.mp4").string(), Asr::multi));
    put(item(gone, ".m4a"), "m4a");
    // Recordings whose WAV is gone: the stored copy, a call when it carries a second track.
    const auto stored_call = queued_recording();
    const std::string second = "sine=duration=1";
    // Two -map options give the file two separate audio tracks, which is what marks a stored copy
    // as a call.
    make({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", second, "-f", "lavfi", "-i", second, "-map",
          "0", "-map", "1", "-y", item(stored_call, ".m4a").string()});
    const auto stored_mono = queued_recording();
    // One track with two channels: stereo alone must not make a stored copy count as a call.
    make({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", second, "-ac", "2", "-y",
          item(stored_mono, ".m4a").string()});
    const auto lost = must(store->add("потеряно", (dir / "lost.mp4").string(), Asr::multi));
    // Neither a WAV nor an M4A exists, yet the job is still written and names the M4A path. The
    // fake worker doesn't open its source, so this item succeeds, and being last in the queue it
    // is the one to wait for.
    const auto nothing = queued_recording();
    start(succeed);
    sink->wait_changes(nothing, 3);
    queue.reset();

    const auto logged = jobs();
    ASSERT_EQ(logged.size(), 7u);
    const std::tuple<fs::path, worker::Quality, std::int64_t> expected[] = {
        {item(call, ".wav"), worker::Quality::call, call},
        {item(mono, ".wav"), worker::Quality::original, mono},
        {dir / "talk.mp4", worker::Quality::copy, imported},
        {item(gone, ".m4a"), worker::Quality::copy, gone},
        {item(stored_call, ".m4a"), worker::Quality::call, stored_call},
        {item(stored_mono, ".m4a"), worker::Quality::copy, stored_mono},
        {item(nothing, ".m4a"), worker::Quality::copy, nothing},
    };
    for (std::size_t i = 0; i < logged.size(); ++i) {
        const auto & [source, quality, id] = expected[i];
        EXPECT_EQ(logged[i].source, source);
        EXPECT_EQ(logged[i].quality, quality) << i;
        EXPECT_EQ(logged[i].audio, item(id, ".m4a"));
        EXPECT_EQ(logged[i].models, models());
    }
    // Bytes 40 to 43 hold the data size. The WAV was written declaring 0, and the expected bytes
    // come from a header that declares 96000 over no data.
    EXPECT_EQ(read(item(call, ".wav")).substr(40, 4), wav_bytes(2, 0, 96000).substr(40, 4));  // repaired first
    EXPECT_TRUE(summary(cut).error->starts_with("несжатая запись: ")) << *summary(cut).error;
    EXPECT_EQ(summary(cut).status, Status::failed);
    // Neither the imported file nor its copy: the user's file is named.
    EXPECT_EQ(summary(lost).error, "не найден файл " + (dir / "lost.mp4").string() + ": нет такого файла или папки");
}

TEST_F(QueueTest, JobThatCannotBeWrittenStartsNoWorker) {
    // The byte 0xFF cannot occur in UTF-8, though Linux accepts it in a file name. The file is
    // really there, so the failure comes from writing the job as JSON and not from a missing
    // source.
    const fs::path odd = dir / "\xff.mp4";
    put(odd, "video");
    const auto id = must(store->add("видео", odd.string(), Asr::v4));
    start(succeed);
    sink->wait_changes(id, 2);
    queue.reset();
    EXPECT_EQ(summary(id).error, "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(jobs_log()));
}

TEST_F(QueueTest, WorkerEndingWithoutResult) {
    // The file being recognised, what ended the worker, then its last words when it had any.
    const std::pair<const char *, const char *> cases[] = {
        {"echo первая >&2; printf 'вторая \\r\\n\\n' >&2; exit 3", ": процесс завершился с кодом 3: вторая"},
        {"kill -9 $$", ": процесс завершён сигналом 9 (SIGKILL)"},
        {"echo прощай >&2; kill -TERM $$", ": процесс завершён сигналом 15 (SIGTERM): прощай"},
    };
    for (const auto & [body, cause] : cases) {
        const Summary ended = run_one(body);
        EXPECT_EQ(ended.status, Status::failed);
        EXPECT_EQ(ended.error, "распознавание файла " + item(ended.id, ".m4a").string() + " прервалось" + cause);
    }
    EXPECT_TRUE(children().empty());
}

TEST_F(QueueTest, AWorkerKilledMidEncodingLeavesNoEncoderAndNoUnfinishedCopy) {
    // The encoder keeps writing its unfinished copy until it is killed; the worker dies at once,
    // with no clean-up of its own.
    const fs::path encoder = dir / "encoder.pid";
    // The background loop sends its output to /dev/null so that it doesn't hold the worker's pipes
    // open after the worker dies. The script kills itself only once the unfinished copy has some
    // bytes, so there is always a copy to tidy up.
    const Summary killed = run_one("( while :; do echo x >> \"$part\"; sleep 0.01; done ) >/dev/null 2>&1 &\n"
                                   "echo $! > '" + encoder.string() + "'\n"
                                   "while [ ! -s \"$part\" ]; do sleep 0.01; done\n"
                                   "kill -9 $$");
    EXPECT_EQ(killed.error, "распознавание файла " + item(killed.id, ".m4a").string() +
                                " прервалось: процесс завершён сигналом 9 (SIGKILL)");
    EXPECT_TRUE(ends_soon(std::stoi(read(encoder)))) << "the encoder outlived its worker";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a survivor to write again
    EXPECT_FALSE(fs::exists(item(killed.id, ".part")));
}

TEST_F(QueueTest, CancelAndRemoveFromAnotherThreadWhileTheWorkerRuns) {
    struct Case {
        const char * body;
        bool remove;
        bool sees_end;
    };
    // The last case ignores the end of its input and is killed 2 seconds later.
    for (const Case c : {Case{wait_for_input, false, true}, Case{wait_for_input, true, true},
                         Case{"echo '{\"progress\":0.25}'\nexec sleep 600", false, false}}) {
        SCOPED_TRACE(c.body);
        const auto id = queued_recording();
        put(item(id, ".wav"), wav_bytes(1, 9600, 9600));
        start(c.body);
        // Progress proves that the worker is running and, for the first two cases, that the
        // unfinished copy exists, since the script creates it before it reports.
        sink->wait(progress_of(id));
        EXPECT_EQ(queue->running()->id, id);
        // The queue must have stored the progress before it told the sink, or this could read an
        // older value. 0.25 is exact in a float, so plain equality holds.
        EXPECT_EQ(queue->running()->progress, 0.25f);

        const Status from[] = {Status::running};
        if (c.remove) {
            must(store->remove(id));
        } else {
            // The item leaves the running state before kill(). The worker then exits with code 1,
            // which would otherwise end the item as failed.
            EXPECT_TRUE(must(store->transition(id, from, Status::canceled, std::nullopt)));
        }
        const auto before = std::chrono::steady_clock::now();
        // kill() returns only after the worker that ignores its input is dealt with, which the
        // time measured around it shows.
        queue->kill(id);
        if (!c.sees_end) {
            EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        }
        sink->wait_changes(id, 2);
        queue.reset();

        // The script writes this log after cat returns, so the file shows that the worker saw its
        // input close and had time to act on it.
        EXPECT_EQ(fs::exists(item(id, ".m4a.log")), c.sees_end);
        EXPECT_FALSE(fs::exists(item(id, ".part")));
        EXPECT_EQ(fs::exists(item(id, ".wav")), !c.remove);
        if (!c.remove) {
            EXPECT_EQ(summary(id).status, Status::canceled);
        }
        // Nothing may follow the change that ends the job, such as a late progress update.
        EXPECT_EQ(sink->updates().back(), queue::Update{queue::Changed{id}});
        EXPECT_TRUE(children().empty());
        fs::remove(item(id, ".m4a.log"));
        fs::remove(item(id, ".wav"));
    }
}

TEST_F(QueueTest, WorkerWritingOnAfterReadingStoppedNeverHangsTheQueue) {
    // A done line far larger than a pipe holds, written after the queue stopped reading events.
    const std::string huge = R"(printf '{"done":[{"start":0,"end":1,"speaker":null,"text":"'; )"
                             R"(head -c 300000 /dev/zero | tr '\0' a; printf '"}]}\n')";
    // The trigger fires only for updates that name the peaks column. Storing the audio line fails,
    // while the update that marks the item failed still goes through.
    sql("CREATE TRIGGER no_audio BEFORE UPDATE OF peaks ON transcripts BEGIN SELECT RAISE(ABORT, 'диск полон'); END;");
    const std::pair<std::string, std::string> cases[] = {
        {"echo '{\"audio\":{\"duration_ms\":10,\"peaks\":[]}}'\n" + huge, "диск полон"},
        {"printf '\\377\\376\\n'\n" + huge, "вывод распознавания: строка не в кодировке UTF-8"},
    };
    for (const auto & [body, text] : cases) {
        const Summary item = run_one(body);
        EXPECT_EQ(item.status, Status::failed);
        EXPECT_EQ(item.error, text);
        // The done line that came after the error must not be stored.
        EXPECT_TRUE(must(store->phrases(item.id)).empty());
    }
    EXPECT_TRUE(children().empty());
}

TEST_F(QueueTest, FinishedRecordingsAreStoredTidiedAndCopied) {
    auto recording = [&](int channels, bool m4a) {
        const auto id = queued_recording();
        put(item(id, ".wav"), wav_bytes(channels, 9600, 9600));
        if (m4a) put(item(id, ".m4a.want"), "");
        return id;
    };
    const auto call = recording(2, true);
    const auto mono = recording(1, false);
    start(succeed);
    sink->wait_changes(mono, 3);
    queue.reset();

    EXPECT_EQ(summary(call).status, Status::done);
    EXPECT_EQ(summary(call).duration_ms, 1500);
    const auto phrases = must(store->phrases(call));
    ASSERT_EQ(phrases.size(), 2u);
    EXPECT_EQ(phrases[1].text, "Здравствуйте");
    // The two channels of a call give its speakers their names; the mono recording gets none.
    EXPECT_EQ(must(store->speakers(call)), (Speakers{{0, "Я"}, {1, "Собеседник"}}));
    EXPECT_TRUE(must(store->speakers(mono)).empty());
    EXPECT_FALSE(fs::exists(item(call, ".wav")));
    EXPECT_TRUE(fs::exists(item(mono, ".wav")));  // no M4A yet: the recording stays

    const auto files = must(folder->files(call));
    ASSERT_TRUE(files.audio && files.text);
    EXPECT_EQ(read(*files.audio), "m4a");
    EXPECT_FALSE(must(folder->files(mono)).audio);

    const auto updates = sink->updates();
    const std::string changed = R"({"type":"changed","id":)" + std::to_string(call) + "}";
    // The claim, the audio, the progress and the end of the first item, then the claim of the
    // second: its job starts only after the first is over. What follows is not compared.
    const std::vector<std::string> expected = {
        changed, changed, R"({"type":"progress","id":)" + std::to_string(call) + R"(,"value":0.5})", changed,
        R"({"type":"changed","id":)" + std::to_string(mono) + "}",
    };
    ASSERT_GE(updates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(queue::serialize(updates[i]), expected[i]);
}

TEST_F(QueueTest, LeavingMidJobKeepsTheItemForTheNextStart) {
    const auto id = queued_recording();
    start(wait_for_input);
    sink->wait(progress_of(id));
    // Destroying the queue closes the worker's input and the worker exits with code 1, but as
    // nobody canceled the job the item must stay running and not turn into failed.
    queue.reset();
    EXPECT_EQ(summary(id).status, Status::running);
    EXPECT_TRUE(children().empty());
}

}  // namespace
