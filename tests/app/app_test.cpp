#include "app/host/app.h"
#include "app/recording/wav.h"
#include "core/private_files.h"
#include "fake_shell.h"
#include "folder_kit.h"
#include "store_fixture.h"
#include "support/in_child.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/socket_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::DataLock;
using orvel::test::FakeShell;
using orvel::test::listing;
using orvel::test::make_socket;
using orvel::test::read;
using orvel::test::ScopedEnv;
using orvel::test::ScopedUmask;
using orvel::test::TempDir;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's current folder for one scope.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const fs::path & folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCurrentFolder() { fs::current_path(old_); }
    ScopedCurrentFolder(const ScopedCurrentFolder &) = delete;
    ScopedCurrentFolder & operator=(const ScopedCurrentFolder &) = delete;

private:
    fs::path old_;
};

TEST(SetUp, LaysOutTheDataDirectoryAndSharesItsState) {
    // MURMO_DATA_DIR names the data directory, or is empty, which counts as unset: then the data
    // directory is the shell's own and the records folder is in the Music folder.
    enum class Variable { named, unset, empty };
    struct Case {
        const char * name;
        Variable murmo;
    };
    for (const Case c : {Case{"MURMO_DATA_DIR", Variable::named}, Case{"application directory", Variable::unset},
                         Case{"empty MURMO_DATA_DIR", Variable::empty}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path data = tmp / "data";
        const bool named = c.murmo == Variable::named;
        const ScopedEnv murmo("MURMO_DATA_DIR", named                       ? std::optional(data.string())
                                                : c.murmo == Variable::empty ? std::optional(std::string())
                                                                             : std::nullopt);
        const ScopedEnv music("XDG_MUSIC_DIR", (tmp / "music").string());
        fs::create_directory(tmp / "here");
        const ScopedCurrentFolder here(tmp / "here");
        const auto shell = std::make_shared<FakeShell>(named ? tmp / "unused" : data);
        auto app = orvel::setup(shell);
        ASSERT_TRUE(app) << app.error().message();
        EXPECT_TRUE(fs::is_empty(tmp / "here")) << "nothing in the current folder";
        EXPECT_TRUE(fs::is_directory(data / "audio"));
        EXPECT_TRUE(fs::is_regular_file(data / "lock"));
        EXPECT_TRUE(fs::is_regular_file(data / "murmo.db"));
        // Made at once, so that model files can be placed there by hand before any download.
        EXPECT_TRUE(fs::is_directory(data / "models"));
        EXPECT_FALSE(fs::exists(tmp / "unused"));
        EXPECT_EQ(shell->assets(), std::vector{data / "audio"});
        const auto settings = (*app)->folder->settings();
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->path, named ? data / "Orvel" : tmp / "music" / "Orvel");
        EXPECT_FALSE(fs::exists(settings->path));
        const orvel::Paths & paths = (*app)->queue->paths();
        EXPECT_EQ(paths.audio, data / "audio");
        EXPECT_EQ(paths.models, data / "models");
        EXPECT_EQ(paths.executable, fs::read_symlink("/proc/self/exe"));
        EXPECT_TRUE((*app)->store->list());
    }
}

TEST(SetUp, TheLibraryIsItsUsersAloneWhateverTheUmask) {
    const ScopedUmask umask(022);
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "left open by an earlier version" : "first start");
        TempDir tmp;
        const fs::path data = tmp / "data";
        if (earlier) {
            fs::create_directories(data / "audio");
            fs::permissions(data / "audio", fs::perms(0777));
            for (const char * name : {"lock", "murmo.db", "murmo.db-wal"}) std::ofstream(data / name).flush();
        }
        const ScopedEnv murmo("MURMO_DATA_DIR", data.string());
        const auto shell = std::make_shared<FakeShell>(tmp / "unused");
        auto app = orvel::setup(shell);
        ASSERT_TRUE(app) << app.error().message();
        // A recording as the recorder writes it.
        const fs::path recording = (*app)->queue->paths().recording(1);
        auto wav = orvel::wav::Writer::create(recording, 1);
        ASSERT_TRUE(wav) << wav.error().message();
        ASSERT_TRUE(wav->write(std::vector<std::int16_t>(4800, 1)));
        ASSERT_TRUE(wav->flush());
        const std::pair<fs::path, unsigned> modes[] = {
            {data, 0700u},           {data / "audio", 0700u},        {data / "models", 0700u},
            {data / "lock", 0600u},  {data / "murmo.db", 0600u},     {data / "murmo.db-wal", 0600u},
            {data / "murmo.db-shm", 0600u}, {recording, 0600u},
        };
        for (const auto & [path, mode] : modes) EXPECT_EQ(orvel::test::mode_of(path), mode) << path;

        // The records folder and the documents hold what the user keeps: the umask decides there.
        const auto records = (*app)->folder->create();
        ASSERT_TRUE(records) << records.error().message();
        EXPECT_EQ(orvel::test::mode_of(*records), 0755u);
        const auto written = orvel::folder::create(tmp / "Запись.txt", "текст");
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(orvel::test::mode_of(tmp / "Запись.txt"), 0644u);
    }

    // What the owner took away stays taken: a read-only library must still fail as read-only.
    TempDir tmp;
    const std::pair<unsigned, unsigned> kept[] = {{0444u, 0400u}, {0640u, 0600u}, {0755u, 0700u}};
    for (const auto & [before, after] : kept) {
        const fs::path file = tmp / "murmo.db";
        std::ofstream(file).flush();
        fs::permissions(file, fs::perms(before));
        ASSERT_FALSE(orvel::private_files::restrict(file));
        EXPECT_EQ(orvel::test::mode_of(file), after) << std::oct << before;
    }
    fs::create_directories(tmp / "folder");
    fs::permissions(tmp / "folder", fs::perms(0555));
    ASSERT_FALSE(orvel::private_files::make_folder(tmp / "folder"));
    EXPECT_EQ(orvel::test::mode_of(tmp / "folder"), 0500u);
}

// A first launch under a umask that leaves everything open: every folder set-up makes, the
// missing parents of the data directory included, is its user's alone (XDG's rule).
TEST(SetUp, EveryFolderItMakesIsItsUsersAlone) {
    const ScopedUmask umask(0);
    TempDir tmp;
    const fs::path data = tmp / "home" / "share" / "data";
    const ScopedEnv murmo("MURMO_DATA_DIR", data.string());
    auto app = orvel::setup(std::make_shared<FakeShell>(tmp / "unused"));
    ASSERT_TRUE(app) << app.error().message();
    for (const fs::path & folder : {tmp / "home", tmp / "home" / "share", data, data / "audio", data / "models"})
        EXPECT_EQ(orvel::test::mode_of(folder), 0700u) << folder;
    for (const char * name : {"lock", "murmo.db", "murmo.db-wal", "murmo.db-shm", "murmo.db-reserve"})
        EXPECT_EQ(orvel::test::mode_of(data / name), 0600u) << name;
}

// What another user could have put where one of the library's files belongs while an earlier
// version left the folder open, with the cause it is refused by: a link (to a file of theirs, or
// to nothing), a pipe, a socket.
struct Planted {
    const char * kind;
    const char * cause;
    void (*plant)(const fs::path & at, const fs::path & theirs);
};

constexpr const char * link_cause = "вместо файла символическая ссылка";
const Planted planted[] = {
    {"a link to a file", link_cause,
     [](const fs::path & at, const fs::path & theirs) {
         std::ofstream(theirs) << "чужое";
         fs::create_symlink(theirs, at);
     }},
    {"a link to nothing", link_cause, [](const fs::path & at, const fs::path & theirs) { fs::create_symlink(theirs, at); }},
    {"a pipe", "вместо файла именованный канал",
     [](const fs::path & at, const fs::path &) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << at; }},
    {"a socket", "вместо файла сокет", [](const fs::path & at, const fs::path &) { make_socket(at); }},
};

// Each is refused by name at once: a pipe, opened, would hold set-up (and the window) for good,
// so set-up runs in a child that a hang cannot keep; what a link points to is left as it was.
TEST(SetUp, RefusesWhatIsNotAFileInThePlaceOfALibraryFile) {
    for (const char * name :
         {"lock", "murmo.db", "murmo.db-wal", "murmo.db-shm", "murmo.db-journal", "murmo.db-reserve"}) {
        for (const Planted & p : planted) {
            SCOPED_TRACE(std::string(p.kind) + " at " + name);
            TempDir tmp;
            const fs::path data = tmp / "data", theirs = tmp / "theirs", target = theirs / "file";
            fs::create_directories(data);
            fs::create_directories(theirs);
            p.plant(data / name, target);
            const ScopedEnv murmo("MURMO_DATA_DIR", data.string());
            const auto said = orvel::test::in_child([&] {
                const auto app = orvel::setup(std::make_shared<FakeShell>(tmp / "unused"));
                return app ? std::string("set up") : app.error().message();
            });
            if (!said) {
                ADD_FAILURE() << "set-up never ended";
                continue;
            }
            EXPECT_TRUE(said->ends_with((data / name).string() + ": " + p.cause)) << *said;
            const bool theirs_made = fs::exists(fs::symlink_status(target));
            EXPECT_EQ(listing(theirs), theirs_made ? std::set<std::string>{"file"} : std::set<std::string>{});
            if (theirs_made) {
                EXPECT_TRUE(read(target) == "чужое") << "written through";
            }
        }
    }

    // The recorder's file in `audio` likewise, when made and when its header is mended.
    for (const Planted & p : planted) {
        SCOPED_TRACE(p.kind);
        TempDir tmp;
        p.plant(tmp / "1.wav", tmp / "theirs");
        const auto said = orvel::test::in_child([&] {
            const auto made = orvel::wav::Writer::create(tmp / "1.wav", 1);
            const auto mended = orvel::wav::repair_header(tmp / "1.wav");
            return (made ? std::string("made") : made.error().message()) + "; " +
                   (mended ? std::string("mended") : mended.error().message());
        });
        if (!said) {
            ADD_FAILURE() << "the recording's file never opened";
            continue;
        }
        EXPECT_EQ(*said, std::string(p.cause) + "; " + p.cause);
        if (fs::exists(tmp / "theirs")) {
            EXPECT_TRUE(read(tmp / "theirs") == "чужое") << "written through";
        }
    }
}

TEST(SetUp, QueueUpdatesReachThePageAsTheQueueEvent) {
    TempDir tmp;
    const ScopedEnv murmo("MURMO_DATA_DIR", tmp.path().string());
    const auto shell = std::make_shared<FakeShell>(tmp / "unused");
    auto app = orvel::setup(shell);
    ASSERT_TRUE(app) << app.error().message();
    // Without its model an item fails at once (no worker starts), and the queue says so.
    ASSERT_TRUE((*app)->store->add("нет", (tmp / "missing.wav").string(), orvel::Asr::v4));
    (*app)->queue->wake();
    for (int i = 0; i < 500 && shell->events().empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto events = shell->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "queue");
    EXPECT_EQ(events.front().second, R"({"type":"changed","id":1})");
}

// A rename that a kill cut short, its document moved but not yet linked, is finished before
// set-up returns: a command sent at once, while the queue thread starts, finds the links as the
// folder has them and takes both copies along.
TEST(SetUp, FinishesAKilledChangeOfTheCopiesBeforeTheQueueThreadOrAnyCommand) {
    using orvel::test::must;
    TempDir tmp;
    const ScopedEnv murmo("MURMO_DATA_DIR", tmp.path().string());
    const fs::path records = tmp / "Orvel";
    std::int64_t id = 0;
    {
        auto store = std::make_shared<orvel::Store>(must(orvel::Store::open(tmp / "murmo.db")));
        id = must(store->add("Встреча", (tmp / "звук.m4a").string(), orvel::Asr::v4));
        const orvel::Status queued[] = {orvel::Status::queued};
        ASSERT_TRUE(must(store->transition(id, queued, orvel::Status::running, std::nullopt)));
        ASSERT_TRUE(must(store->finish(id, {{0, 1000, 0, "Привет"}}, {})));
        std::ofstream(tmp / "звук.m4a") << "звук";
        orvel::Folder folder(records, store);
        orvel::Files next = must(folder.write(id, tmp / "звук.m4a"));
        next.text = records / "Итоги.txt";
        must(store->intend_files(id, next));
        fs::rename(records / "Встреча.txt", records / "Итоги.txt");
    }
    const auto shell = std::make_shared<FakeShell>(tmp / "unused");
    auto app = orvel::setup(shell);
    ASSERT_TRUE(app) << app.error().message();
    const auto & store = (*app)->store;
    const auto & folder = (*app)->folder;
    EXPECT_EQ(must(store->files(id)).text, records / "Итоги.txt");
    EXPECT_TRUE(must(store->intended_files()).empty());

    must(store->rename(id, "План"));
    must(folder->update(id));
    const orvel::Files links = must(store->files(id));
    EXPECT_EQ(links.audio, records / "План.m4a");
    EXPECT_EQ(links.text, records / "План.txt");
    ASSERT_TRUE(links.text);
    EXPECT_EQ(links.text_hash, must(orvel::folder::file_hash(*links.text)));
    EXPECT_EQ(listing(records), (std::set<std::string>{"План.m4a", "План.txt"}));
}

TEST(SetUp, SecondProcessOnTheDirectorySaysItIsRunningAndLeaves) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir tmp;
    const ScopedEnv murmo("MURMO_DATA_DIR", tmp.path().string());
    auto first = DataLock::take(tmp.path());
    ASSERT_TRUE(first && *first);
    const auto shell = std::make_shared<FakeShell>(tmp / "unused");
    // The child leaves through _Exit, so its own directory is made inside this one to go with it.
    fs::create_directories(tmp / "child");
    const ScopedEnv child_tmp("TMPDIR", (tmp / "child").string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(std::ignore = orvel::setup(shell), testing::ExitedWithCode(0),
                // The child of a death test makes a temporary directory of its own.
                "^Orvel уже работает с /.*/orvel-test-[A-Za-z0-9]+\n$");
    EXPECT_GT(seconds_since(start), 2.9);
    EXPECT_FALSE(fs::exists(tmp / "murmo.db"));
}

TEST(SetUp, GoesOnAsSoonAsTheOtherProcessLetsGo) {
    TempDir tmp;
    const ScopedEnv murmo("MURMO_DATA_DIR", tmp.path().string());
    auto first = DataLock::take(tmp.path());
    ASSERT_TRUE(first && *first);
    std::thread leaving([&] {
        std::this_thread::sleep_for(500ms);
        first->reset();
    });
    const auto shell = std::make_shared<FakeShell>(tmp / "unused");
    const auto start = std::chrono::steady_clock::now();
    auto app = orvel::setup(shell);
    leaving.join();
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_LT(seconds_since(start), 1.5);
}

TEST(SetUp, FailsWhenTheDataDirectoryCannotBeMade) {
    TempDir tmp;
    std::ofstream(tmp / "file") << "x";
    const ScopedEnv murmo("MURMO_DATA_DIR", (tmp / "file").string());
    const auto shell = std::make_shared<FakeShell>(tmp / "unused");
    const auto app = orvel::setup(shell);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(),
              "не удалось создать папку " + (tmp / "file" / "audio").string() + ": на пути файл, а не папка");
}

TEST(DataLock, RefusesToRunUnlockedWhenLockingFailsForAnotherReason) {
    TempDir tmp;
    const auto lock = DataLock::take(tmp.path(), [](int, int) {
        errno = ENOLCK;
        return -1;
    });
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().message().starts_with("не удалось занять папку данных " + tmp.path().string() + ": "))
        << lock.error().message();
}

}  // namespace
