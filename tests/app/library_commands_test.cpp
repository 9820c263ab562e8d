// The library commands through the dispatcher: reply shapes as golden strings, the search
// generations, adding files, the job commands and the waveform.
#include "app/records_folder/folder.h"
#include "commands_kit.h"
#include "folder_kit.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

using namespace orvel;
using namespace orvel::test;
namespace fs = std::filesystem;

// Runs library commands as the interface would, by name with JSON arguments, and compares the
// whole reply as a string. What a command changed is then read from the store, and what it
// announced or asked of the user from the fake shell. The queue stands still until a test starts
// it, so added items stay queued and replies are predictable; begin() is for calls that must
// overlap, call() for those that finish at once.
class LibraryCommands : public CommandsTest {
protected:
    // The items' clock, fixed so that replies can be compared whole.
    void fix_times() { sql("UPDATE transcripts SET created_at = 1767196800000"); }

    // The stream is a temporary, closed at the end of its statement, so the bytes are on disk
    // before the path is returned. The default content is a single byte, enough for commands that
    // only check that the file exists.
    fs::path file(const std::string & name, std::string_view bytes = "x") const {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Leaves the object open, without its closing brace, so that a caller can add the progress of
    // a list or the phrases of a whole item. Title and source go in unescaped and must hold no
    // quotes or backslashes.
    std::string summary_json(std::int64_t id, const std::string & title, const std::string & source,
                             const std::string & status) const {
        return R"({"id":)" + std::to_string(id) + R"(,"title":")" + title + R"(","source":")" + source +
               R"(","model":"v4","status":")" + status + R"(","error":null,"durationMs":0,"createdAt":1767196800000)";
    }

    // The small disk at dir/disk with everything but `pages` of 4 KiB taken; room() gives it
    // all back.
    void fill(int pages) const { orvel::test::fill_disk(dir / "disk", pages); }
    void room() const { orvel::test::free_disk(dir / "disk"); }
};

TEST_F(LibraryCommands, ListGivesTheRunningJobItsProgressAndEveryOtherItemNone) {
    // After its one progress line the worker blocks in cat until its input closes, which keeps the
    // job running while the list is read.
    worker_body = R"(echo '{"progress":0.25}'; cat > /dev/null)";
    const fs::path first = file("first.wav");
    const fs::path second = file("second.wav");
    ASSERT_EQ(call("add", R"({"paths":[")" + first.string() + R"(",")" + second.string() + R"("],"model":"v4"})"),
              "[1,2]");
    fix_times();
    // Both items have the same created_at by now, and the higher id comes first.
    const std::string idle = "[" + summary_json(2, "second", second.string(), "queued") + R"(,"progress":0.0},)" +
                             summary_json(1, "first", first.string(), "queued") + R"(,"progress":0.0}])";
    EXPECT_EQ(call("list"), idle);

    app->queue->start();
    // The event is awaited before the list is read, because progress arrives from the worker at
    // its own pace.
    ASSERT_TRUE(eventually([&] { return !shell->events("queue").empty() && shell->events("queue").back() ==
                                                                               R"({"type":"progress","id":1,"value":0.25})"; }));
    EXPECT_EQ(call("list"), "[" + summary_json(2, "second", second.string(), "queued") + R"(,"progress":0.0},)" +
                                summary_json(1, "first", first.string(), "running") + R"(,"progress":0.25}])");
}

TEST_F(LibraryCommands, GetRepliesTheWholeItemOrNull) {
    const fs::path source = file("Встреча.wav");
    // The speakers are given out of order and include 10, so the reply shows that they are sorted
    // as numbers: as strings, "10" would come before "2".
    const auto id = finished("Встреча", {{0, 1500, 0, "Встреча в среду"}, {1500, 3000, std::nullopt, "Да"}},
                             Speakers{{10, "Вера"}, {0, "Анна"}, {2, "Борис"}, {1, "Глеб"}}, source.string());
    std::ofstream(item(id, ".m4a")) << "m4a";
    fix_times();
    EXPECT_EQ(call("get", R"({"id":1})"),
              summary_json(1, "Встреча", source.string(), "done") +
                  R"(,"phrases":[{"id":1,"start":0,"end":1500,"speaker":0,"text":"Встреча в среду"},)"
                  R"({"id":2,"start":1500,"end":3000,"speaker":null,"text":"Да"}],)"
                  R"("speakers":{"0":"Анна","1":"Глеб","2":"Борис","10":"Вера"},"audio":")" +
                  item(id, ".m4a").string() + R"(","files":{"audio":null,"text":null},"original":true})");
    // An unknown id is answered with null, not with an error.
    EXPECT_EQ(call("get", R"({"id":2})"), "null");

    // The stored audio only once the job is done; the original only while it is where it was.
    const auto running = must(store->add("идёт", source.string(), Asr::v4));
    constexpr Status queued[] = {Status::queued};
    // The transition names the statuses it may start from and tells whether it moved the item,
    // hence the check of the value inside the result.
    ASSERT_TRUE(must(store->transition(running, queued, Status::running, std::nullopt)));
    std::ofstream(item(running, ".m4a")) << "m4a";
    const auto recorded = finished("запись");
    std::ofstream(item(recorded, ".m4a")) << "m4a";
    // With the source gone, "original" has to turn false even for the finished item that reported
    // true above.
    fs::remove(source);
    const std::pair<std::int64_t, std::string> cases[] = {
        {id, R"("audio":")" + item(id, ".m4a").string() + R"(","files":{"audio":null,"text":null},"original":false})"},
        {running, R"("audio":null,"files":{"audio":null,"text":null},"original":false})"},
        {recorded, R"("audio":")" + item(recorded, ".m4a").string() + R"(","files":{"audio":null,"text":null},"original":false})"},
    };
    // Only the end of each reply is compared, as the titles, phrases and statuses before it
    // differ.
    for (const auto & [item_id, tail] : cases) {
        EXPECT_TRUE(call("get", R"({"id":)" + std::to_string(item_id) + "}").ends_with(tail)) << item_id;
    }
}

TEST_F(LibraryCommands, FindReadsPhrasesOnlyForWordsOfTwoLetters) {
    finished("Среда", {{0, 1500, 0, "Встреча в среду"}, {1500, 3000, 1, "а потом встречи"}});
    // The ranges count letters, not bytes: "встреча" is [0,7] though it takes 14 bytes in UTF-8.
    // Letter case is ignored, and another form of the word matches too, so "встречи" after the 8
    // characters of "а потом " gives [8,15].
    EXPECT_EQ(call("find", R"({"id":1,"query":"встреча"})"),
              R"([{"id":1,"start":0,"end":1500,"speaker":0,"text":"Встреча в среду","ranges":[[0,7]]},)"
              R"({"id":2,"start":1500,"end":3000,"speaker":1,"text":"а потом встречи","ranges":[[8,15]]}])");
    // "а" and "в" stand in the phrases, yet one-letter words alone search nothing.
    EXPECT_EQ(call("find", R"({"id":1,"query":"а в"})"), "[]");
    EXPECT_EQ(call("find", R"({"id":1,"query":"  "})"), "[]");
    EXPECT_EQ(call("find", R"({"id":7,"query":"встреча"})"), "[]");
    // The search over all items groups its hits by item; "Встреча в " is 10 characters long, so
    // "среду" lies at [10,15].
    EXPECT_EQ(call("search", R"({"query":"среду"})"),
              R"([{"id":1,"hits":[{"id":1,"start":0,"end":1500,"speaker":0,"text":"Встреча в среду","ranges":[[10,15]]}],"total":1}])");
}

TEST_F(LibraryCommands, EmptySearchRepliesNothingAndStopsTheSearchBeforeIt) {
    finished("Среда", {{0, 1500, 0, "Встреча в среду"}});
    // One pool thread, held by a dialog, so that both searches are counted before either runs.
    blocking_limit = 1;
    std::promise<void> answer;
    // The dialog waits on this future while it holds the pool's thread; share() makes the captured
    // future copyable.
    shell->before_answer([waited = answer.get_future().share()] { waited.wait(); });
    auto dialog = begin("pick", R"({"model":"v4"})");
    ASSERT_TRUE(eventually([&] { return !shell->asked().empty(); }));
    // Calls are read on the worker threads: the slow one must be numbered before the empty one.
    auto slow = begin("search", R"({"query":"встреча"})");
    // The counter is raised when a search is read, before it gets a thread, so it can be awaited
    // while the pool is blocked.
    ASSERT_TRUE(eventually([&] { return app->searches == 1; }));
    auto empty = begin("search", R"({"query":""})");
    ASSERT_TRUE(eventually([&] { return app->searches == 2; }));
    answer.set_value();
    EXPECT_EQ(dialog.get(), "[]");
    // When it finally runs, the first search finds a newer one counted and replies null, which is
    // distinct from the empty list of a search without hits.
    EXPECT_EQ(slow.get(), "null");
    EXPECT_EQ(empty.get(), "[]");
    // A search with none after it gives its result again, so null belongs only to the overtaken
    // one.
    EXPECT_NE(call("search", R"({"query":"встреча"})"), "null");
}

TEST_F(LibraryCommands, AddChecksEveryPathBeforeAddingAny) {
    const fs::path a = file("a.wav");
    const fs::path b = file("b.wav");
    fs::create_directory(dir / "folder");
    // The folder comes last, after two good files. Adding while checking would leave those two
    // behind, which the empty list below rules out.
    EXPECT_EQ(call("add", R"({"paths":[")" + a.string() + R"(",")" + b.string() + R"(",")" + (dir / "folder").string() +
                              R"("],"model":"v4"})"),
              "error: " + (dir / "folder").string() + " — не файл");
    EXPECT_EQ(call("add", R"({"paths":[")" + (dir / "missing.wav").string() + R"("],"model":"v4"})"),
              "error: " + (dir / "missing.wav").string() + " — не файл");
    // 5000 letters exceed the 4096 bytes Linux allows for a path, and this gets a message of its
    // own rather than "not a file".
    const std::string long_path = (dir / std::string(5000, 'a')).string() + ".wav";
    EXPECT_EQ(call("add", R"({"paths":[")" + long_path + R"("],"model":"v4"})"), "error: " + long_path + " — слишком длинный путь");
    EXPECT_EQ(call("list"), "[]");
    EXPECT_EQ(call("add", R"({"paths":[],"model":"multi"})"), "[]");

    const fs::path meeting = file("Встреча.final.mp3");
    // The id is 1, so the refused calls before it stored nothing, not even for a moment. Only the
    // last extension is cut from the title: "Встреча.final.mp3" becomes "Встреча.final".
    EXPECT_EQ(call("add", R"({"paths":[")" + meeting.string() + R"("],"model":"multi"})"), "[1]");
    const Summary added = must(store->summary(1)).value();
    EXPECT_EQ(added.title, "Встреча.final");
    EXPECT_EQ(added.source, meeting.string());
    EXPECT_EQ(added.model, Asr::multi);
    EXPECT_EQ(added.status, Status::queued);
}

TEST_F(LibraryCommands, PickAddsTheChosenFilesAndNothingWhenCancelled) {
    const fs::path a = file("a.m4a");
    const fs::path b = file("b.mov");
    // One prepared answer serves one dialog; the second pick finds none and counts as cancelled.
    shell->answer({a, b});
    EXPECT_EQ(call("pick", R"({"model":"v4"})"), "[1,2]");
    EXPECT_EQ(call("pick", R"({"model":"v4"})"), "[]");
    const auto asked = shell->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, "open_files");
    EXPECT_EQ(asked[0].request.title, "");
    ASSERT_EQ(asked[0].request.filters.size(), 2u);
    EXPECT_EQ(asked[0].request.filters[0].name, "Аудио и видео");
    // The filter is pinned by its size and last entry, so a change to the list of extensions has
    // to be repeated here.
    EXPECT_EQ(asked[0].request.filters[0].extensions.size(), 22u);
    EXPECT_EQ(asked[0].request.filters[0].extensions.back(), "ts");
    EXPECT_EQ(asked[0].request.filters[1].name, "Все файлы");
    EXPECT_EQ(asked[0].request.filters[1].extensions, std::vector<std::string>{"*"});
    EXPECT_EQ(must(store->summary(2))->title, "b");
}

TEST_F(LibraryCommands, CancelAndRetryMoveOnlyTheStatusesTheyMayMove) {
    const auto done = finished("готово");
    const fs::path source = file("a.wav");
    const auto queued = must(store->add("ждёт", source.string(), Asr::v4));
    // A finished item can be neither cancelled nor retried. The reply is null all the same, so the
    // unchanged status and the absence of events are the only evidence.
    EXPECT_EQ(call("cancel", R"({"id":1})"), "null");
    EXPECT_EQ(call("retry", R"({"id":1})"), "null");
    EXPECT_EQ(must(store->summary(done))->status, Status::done);
    EXPECT_TRUE(shell->events("queue").empty());

    EXPECT_EQ(call("cancel", R"({"id":2})"), "null");
    EXPECT_EQ(must(store->summary(queued))->status, Status::canceled);
    EXPECT_EQ(shell->events("queue"), std::vector<std::string>{R"({"type":"changed","id":2})"});
    EXPECT_EQ(call("retry", R"({"id":2})"), "null");
    EXPECT_EQ(must(store->summary(queued))->status, Status::queued);
    // Still the one event from the cancelling: the retry has added none.
    EXPECT_EQ(shell->events("queue").size(), 1u);
}

// Standard error into a file while it lives, where the queue reports what it cannot do.
class StderrFile {
public:
    // The old descriptor is duplicated before 2 is replaced, so that the destructor can put it
    // back. The redirection covers the whole process, including the queue's own threads.
    explicit StderrFile(fs::path path) : path_(std::move(path)), saved_(::dup(2)) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrFile(const StderrFile &) = delete;
    StderrFile & operator=(const StderrFile &) = delete;

    // Reads the file anew on each call, so it can be polled while others are still writing.
    bool holds(std::string_view line) const { return read(path_).find(line) != std::string::npos; }

private:
    fs::path path_;
    int saved_;
};

// A library on a disk that fills: a job command whose change cannot be stored says so and
// changes nothing; one whose change fits in the last room left, while the queue's claim after
// it does not, leaves no row waiting for nothing once there is room again.
TEST_F(LibraryCommands, JobCommandsOnAFullDisk) {
    // The limit has to be a real mount of 8 MiB, which needs root; without it the test is skipped,
    // not failed.
    SmallDisk disk(dir / "disk", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
    // Replaced before the first command, so that the commands work on the database of the small
    // disk.
    store = std::make_shared<Store>(must(Store::open(dir / "disk/murmo.db")));
    // A worker that fails at once: an item that reaches "failed" with this error shows that the
    // queue claimed it and ran it.
    worker_body = R"(echo '{"failed":"stand-in"}')";
    const fs::path a = file("a.wav");
    const fs::path b = file("b.wav");
    const auto failed = must(store->add("сбой", a.string(), Asr::v4));
    constexpr Status queued[] = {Status::queued};
    must(store->transition(failed, queued, Status::failed, "ошибка"));
    const auto waiting = must(store->add("ждёт", a.string(), Asr::v4));
    const std::string add_both = R"({"paths":[")" + a.string() + R"(",")" + b.string() + R"("],"model":"v4"})";
    const auto status = [&](std::int64_t id) { return must(store->summary(id))->status; };

    // Not a single page is left, so each of the three commands must report the error and leave the
    // rows as they were.
    fill(0);
    EXPECT_EQ(call("retry", R"({"id":)" + std::to_string(failed) + "}"), "error: на диске нет места");
    EXPECT_EQ(call("cancel", R"({"id":)" + std::to_string(waiting) + "}"), "error: на диске нет места");
    EXPECT_EQ(call("add", add_both), "error: на диске нет места");
    EXPECT_EQ(status(failed), Status::failed);
    EXPECT_EQ(status(waiting), Status::queued);
    EXPECT_EQ(must(store->list()).size(), 2u);
    room();
    // The waiting item goes, so that the retried one is the only job the queue can claim next.
    must(store->remove(waiting));

    // The log lies in dir itself, outside the small disk, and can be written while that disk is
    // full.
    const StderrFile errors(dir / "stderr.txt");
    app->queue->start();
    // One page of 4 KiB is enough to store the retry but not the claim that follows it.
    fill(1);
    EXPECT_EQ(call("retry", R"({"id":)" + std::to_string(failed) + "}"), "null");
    ASSERT_TRUE(eventually([&] { return errors.holds("очередь: на диске нет места"); }));
    EXPECT_EQ(status(failed), Status::queued);
    room();
    // No further command is sent: the queue itself has to notice the room and take the job.
    EXPECT_TRUE(eventually([&] { return status(failed) == Status::failed; }));
    EXPECT_EQ(must(store->summary(failed))->error, "stand-in");

    // The first file fits, the second does not: the one added is taken all the same.
    fill(2);
    EXPECT_EQ(call("add", add_both), "error: на диске нет места");
    // Two items are the failed one and a.wav; b.wav was refused. The newest comes first, so
    // front() is the one just added.
    const auto items = must(store->list());
    ASSERT_EQ(items.size(), 2u);
    room();
    EXPECT_TRUE(eventually([&] { return status(items.front().id) == Status::failed; }));
}

// The bytes this process has read so far, from files or anything else.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        // The file holds pairs such as "rchar: 1234", and reading by words leaves the colon on the
        // key.
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A queue stalled on a full disk waits for room rather than claiming again every second: each
// claim reads the whole list of items anew, here thousands of them, well beyond what the
// database keeps in memory.
TEST_F(LibraryCommands, AQueueStalledOnAFullDiskWaitsForRoom) {
    // The rows below hold 8000 × 1000 bytes, about 8 MB, and pass through the write-ahead log
    // before they reach the database, so the disk needs several times that.
    SmallDisk disk(dir / "disk", 48 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
    const fs::path database = dir / "disk/murmo.db";
    store = std::make_shared<Store>(must(Store::open(database)));
    worker_body = R"(echo '{"failed":"stand-in"}')";
    {
        auto db = must(orvel::db::Connection::open(database));
        // The random blobs only give the rows bulk. All of them are done, so the queue has nothing
        // to run but the one item added next.
        must(db.batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000)\n"
                      "INSERT INTO transcripts (title, source, model, status, created_at, peaks)\n"
                      "SELECT 'готово', '', 'v4', 'done', 0, randomblob(1000) FROM n"));
    }
    const auto queued = must(store->add("ждёт", file("a.wav").string(), Asr::v4));
    {
        // The log emptied, so that the claim's change needs room of its own.
        auto db = must(orvel::db::Connection::open(database));
        // TRUNCATE also cuts the log to zero length. A log merely written back would keep its
        // space on the disk, and the claim could reuse it despite the lack of room.
        must(db.batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    fill(0);

    {
        const StderrFile errors(dir / "stderr.txt");
        the_app().queue->start();
        ASSERT_TRUE(eventually([&] { return errors.holds("очередь: на диске нет места"); }));
    }
    // Measured only after the first failed claim, which has itself read the whole list.
    const std::uint64_t before = bytes_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // A claim reads some 10 MB.
    EXPECT_LT(bytes_read() - before, 1u << 20);
    EXPECT_EQ(must(store->summary(queued))->status, Status::queued);

    room();
    EXPECT_TRUE(eventually([&] { return must(store->summary(queued))->status == Status::failed; }));
}

TEST_F(LibraryCommands, RemovingTheItemBeingRecordedStopsTheRecordingFirst) {
    const auto id = record();
    // Checked while the recording runs, so that the file's absence below is the work of the
    // removal.
    ASSERT_TRUE(fs::exists(item(id, ".wav")));
    // If the recording went on, it would still be writing to an item that no longer exists; hence
    // "recording" must be null as well as the item gone.
    EXPECT_EQ(call("remove", R"({"id":)" + std::to_string(id) + "}"), "null");
    EXPECT_EQ(call("recording"), "null");
    EXPECT_EQ(call("get", R"({"id":)" + std::to_string(id) + "}"), "null");
    EXPECT_FALSE(fs::exists(item(id, ".wav")));
    EXPECT_EQ(shell->events("queue").back(), R"({"type":"changed","id":)" + std::to_string(id) + "}");
}

TEST_F(LibraryCommands, PeaksAreComputedOnceThenRead) {
    const auto id = finished("тон");
    tone(item(id, ".m4a"));
    const fs::path log = dir / "ffmpeg.log";
    // Stands in the way of ffmpeg: it adds a line to the log on each run and then becomes the real
    // program with the same arguments.
    const fs::path wrapper = dir / "ffmpeg.sh";
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << log.string() << "'\nexec ffmpeg \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const ScopedEnv ffmpeg("FFMPEG", wrapper.string());

    const std::string first = call("peaks", R"({"id":1})");
    ASSERT_TRUE(first.starts_with("[") && first.size() > 50) << first;
    EXPECT_EQ(call("peaks", R"({"id":1})"), first);
    std::ifstream runs(log);
    // One line in the log for two calls: the second reply came from the peaks kept in the store,
    // which the next check finds there.
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(runs), {}, '\n'), 1);
    EXPECT_TRUE(must(store->peaks(id)).has_value());
    EXPECT_TRUE(call("peaks", R"({"id":9})").starts_with("error: "));
}

TEST_F(LibraryCommands, CopyPutsThePlainTextOnTheClipboard) {
    const auto id = finished("Встреча", {{0, 1500, 0, "Привет"}}, Speakers{{0, "Анна"}});
    // The clipboard must be left alone when there is no text to copy, so the refusal is tried
    // before anything has been copied.
    EXPECT_EQ(call("copy", R"({"id":9})"), "error: запись удалена");
    EXPECT_TRUE(shell->copied().empty());
    EXPECT_EQ(call("copy", R"({"id":1})"), "null");
    EXPECT_EQ(shell->copied(), std::vector{must(document(*store, id, Format::txt)).text});
}

TEST_F(LibraryCommands, OpenFileOpensOnlyACopyThatIsThere) {
    const auto id = finished("Встреча", {{0, 1500, 0, "Привет"}});
    tone(item(id, ".m4a"));
    EXPECT_EQ(call("open_file", R"({"id":1,"kind":"text"})"), "error: файла уже нет в папке");
    // The column is where the bad value ends: {"id":1, takes 8 characters, "kind": 7 and "pdf" 5,
    // which makes 20.
    EXPECT_EQ(call("open_file", R"({"id":1,"kind":"pdf"})"),
              "error: invalid args `kind` for command `open_file`: unknown variant `pdf`, expected one of `audio`, "
              "`text` at line 1 column 20");
    // Until the copies are written to the folder neither kind can be opened; the stored .m4a alone
    // does not count as one.
    const Files copies = must(the_app().folder->write(id, item(id, ".m4a")));
    EXPECT_EQ(call("open_file", R"({"id":1,"kind":"audio"})"), "null");
    EXPECT_EQ(call("open_file", R"({"id":1,"kind":"text"})"), "null");
    EXPECT_EQ(shell->opened(), (std::vector{*copies.audio, *copies.text}));
    // The item's copy was written and opened once, yet the file is looked for again on each call.
    fs::remove(*copies.text);
    EXPECT_EQ(call("open_file", R"({"id":1,"kind":"text"})"), "error: файла уже нет в папке");
}

}  // namespace
