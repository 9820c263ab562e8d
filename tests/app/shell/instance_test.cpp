#include "app/shell/leaving.h"
#include "app/shell/single_instance.h"
#include "core/child.h"
#include "desktop_kit.h"
#include "support/in_child.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::shell::SingleInstance;
using orvel::test::run_until;
using orvel::test::Seen;
using orvel::test::windows_named;

// The guard, or null when the launch was handed to the first.
std::unique_ptr<SingleInstance> claim(const fs::path & dir) {
    auto claimed = SingleInstance::claim(dir);
    if (!claimed) ADD_FAILURE() << claimed.error().message();
    return claimed ? std::move(*claimed) : nullptr;
}

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirst) {
    orvel::test::TempDir tmp;
    auto first = claim(tmp.path());
    ASSERT_NE(first, nullptr);
    int shown = 0;
    first->serve([&] { ++shown; });
    EXPECT_TRUE(fs::exists(tmp / "instance.sock"));

    auto second = std::async(std::launch::async, [&] { return claim(tmp.path()); });
    ASSERT_TRUE(run_until([&] { return second.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(second.get(), nullptr) << "the second launch ends";
    EXPECT_EQ(shown, 1);

    // Once the first has gone, the next launch is the first again.
    first.reset();
    EXPECT_FALSE(fs::exists(tmp / "instance.sock"));
    EXPECT_NE(claim(tmp.path()), nullptr);
}

// The guard reaches the data directory first on a first launch: it makes it as set-up does, its
// user's alone from the start, and refuses a link or a pipe in the place of its lock.
TEST(SingleInstance, MakesTheDataDirectoryItsUsersAloneAndRefusesALockThatIsNoFile) {
    orvel::test::TempDir tmp;
    const fs::path data = tmp / "share" / "data";
    {
        const orvel::test::ScopedUmask umask(0);
        auto guard = claim(data);
        ASSERT_NE(guard, nullptr);
        EXPECT_EQ(orvel::test::mode_of(tmp / "share"), 0700u);
        EXPECT_EQ(orvel::test::mode_of(data), 0700u);
        EXPECT_EQ(orvel::test::mode_of(data / "instance.lock"), 0600u);
        EXPECT_EQ(orvel::test::mode_of(data / "instance.sock"), 0600u);
    }
    fs::remove(data / "instance.lock");
    fs::create_symlink(tmp / "theirs", data / "instance.lock");
    const auto refused = SingleInstance::claim(data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "не удалось открыть " + (data / "instance.lock").string() + ": вместо файла символическая ссылка");
    EXPECT_FALSE(fs::exists(tmp / "theirs"));

    // A pipe likewise, in a child that a wait on it cannot keep.
    fs::remove(data / "instance.lock");
    ASSERT_EQ(mkfifo((data / "instance.lock").c_str(), 0600), 0);
    const auto said = orvel::test::in_child([&] {
        const auto claimed = SingleInstance::claim(data);
        return claimed ? std::string("claimed") : claimed.error().message();
    });
    ASSERT_TRUE(said) << "the claim never ended";
    EXPECT_EQ(*said, "не удалось открыть " + (data / "instance.lock").string() + ": вместо файла именованный канал");
}

// Callers of the socket that say nothing, or say it slowly, hold up neither the window's main loop
// nor a later launch; the first keeps only a few of them, for a short while.
TEST(SingleInstance, IdleOrSlowCallersHoldUpNeitherTheWindowNorALaunch) {
    orvel::test::TempDir tmp;
    auto first = claim(tmp.path());
    ASSERT_NE(first, nullptr);
    int shown = 0;
    first->serve([&] { ++shown; });

    // The main loop run until `done`, and its longest pause meanwhile.
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    auto spin = [&](const std::function<bool()> & done, std::chrono::milliseconds limit) {
        return run_until(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                longest = std::max(longest, now - last);
                last = now;
                return done();
            },
            limit);
    };
    auto caller = [&] {
        orvel::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strcpy(at.sun_path, (tmp / "instance.sock").c_str());
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
        return fd;
    };
    auto ended = [](const orvel::Fd & fd) {
        char byte;
        return recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
    };

    std::vector<orvel::Fd> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(caller());
        spin([] { return false; }, 20ms);
    }
    const orvel::Fd slow = caller();
    ASSERT_FALSE(slow.write_all("sh"));
    auto second = std::async(std::launch::async, [&] { return claim(tmp.path()); });
    ASSERT_TRUE(spin([&] { return second.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(second.get(), nullptr) << "the launch was handed to the first";
    EXPECT_EQ(shown, 1);

    ASSERT_FALSE(slow.write_all("ow\n"));
    std::string answer;
    ASSERT_TRUE(spin(
        [&] {
            char bytes[8];
            const ssize_t n = recv(slow.get(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) answer.append(bytes, static_cast<std::size_t>(n));
            return n == 0;
        },
        5s));
    EXPECT_EQ(answer, "ok\n");
    EXPECT_EQ(shown, 2);

    EXPECT_TRUE(spin([&] { return std::ranges::all_of(idle, ended); }, 5s)) << "idle callers are let go";
    EXPECT_LT(longest, 300ms) << "the main loop paused";
}

// After the window has closed, while the process still finishes a recording: a small window says
// so once it takes more than a moment, and a launch meanwhile waits for the end instead of ending
// with nothing on screen.
TEST(SingleInstance, ALaunchWhileTheFirstIsSavingWaitsForItsEndBesideItsNotice) {
    orvel::test::TempDir tmp;
    auto first = claim(tmp.path());
    ASSERT_NE(first, nullptr);
    first->serve([] {});
    orvel::shell::leave(*first, true, [] {});
    EXPECT_EQ(windows_named("Orvel").count, 0) << "no window flashes by for a short save";

    // Looked at from the main loop, which the leaving process runs: the notice, once it shows,
    // drawn a moment later.
    struct Look {
        Seen seen;
        int ticks = 0;
        std::atomic<bool> done{false};
    } look;
    const guint looking = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto & state = *static_cast<Look *>(data);
            if (state.seen.count == 0) state.seen = windows_named("Orvel");
            if (state.seen.count == 0 || ++state.ticks < 5) return G_SOURCE_CONTINUE;
            orvel::test::screenshot("orvel-saving");
            state.done = true;
            return G_SOURCE_REMOVE;
        },
        &look);
    std::future<std::unique_ptr<SingleInstance>> second;
    orvel::shell::leave(*first, true, [&] {
        second = std::async(std::launch::async, [&] { return claim(tmp.path()); });
        for (int i = 0; i < 400 && !look.done; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "waits while the first is leaving";
    });
    if (!look.done) g_source_remove(looking);
    const Seen & during = look.seen;
    EXPECT_EQ(during.count, 1);
    EXPECT_LT(during.width, 760) << "the notice, not a window of the page";
    EXPECT_TRUE(run_until([] { return windows_named("Orvel").count == 0; }, 5s));

    first.reset();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_NE(second.get(), nullptr) << "then it is the first";
}

// The real executable started on the test's X server, with its data directory and the page's
// storage and the desktop's folders inside the test's directory.
class OrvelProcess : public testing::Test {
protected:
    orvel::test::TempDir tmp;
    orvel::test::ScopedEnv data{"MURMO_DATA_DIR", (tmp / "data").string()};
    orvel::test::ScopedEnv home{"HOME", (tmp / "home").string()};
    orvel::test::ScopedEnv xdg_data{"XDG_DATA_HOME", (tmp / "home" / "data").string()};
    orvel::test::ScopedEnv xdg_cache{"XDG_CACHE_HOME", (tmp / "home" / "cache").string()};
    orvel::test::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (tmp / "home" / "config").string()};
    bool made = fs::create_directories(tmp / "home" / "cache");
};

TEST_F(OrvelProcess, OpensOneWindowAndASecondLaunchShowsItInstead) {
    auto first = orvel::Command(ORVEL_EXECUTABLE).in(orvel::Stdio::null).spawn();
    ASSERT_TRUE(first);
    ASSERT_TRUE(run_until([&] { return windows_named("Orvel").count == 1 && fs::exists(tmp / "data" / "murmo.db"); }, 30s));
    // The page is painted beside and below the window's buttons.
    EXPECT_TRUE(run_until([] { return orvel::test::drawn(90, 8, 1100, 780); }, 20s));
    orvel::test::screenshot("orvel");
    const Seen seen = windows_named("Orvel");
    // The window's own frame, drawn by GTK, adds a few pixels to the page's 1200 × 800.
    EXPECT_GE(seen.width, 1200);
    EXPECT_LE(seen.width, 1220);
    EXPECT_GE(seen.height, 800);
    EXPECT_LE(seen.height, 820);
    EXPECT_EQ(seen.min_width - 760, seen.width - 1200) << "no smaller than 760 wide";
    EXPECT_EQ(seen.min_height - 520, seen.height - 800) << "no smaller than 520 high";
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "audio"));
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "models"));

    const auto start = std::chrono::steady_clock::now();
    auto second = orvel::Command(ORVEL_EXECUTABLE).in(orvel::Stdio::null).spawn();
    ASSERT_TRUE(second);
    const auto status = second->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "handed over, not waiting for the data directory";
    EXPECT_EQ(windows_named("Orvel").count, 1);
    EXPECT_EQ(first->try_wait().value(), std::nullopt) << "the first goes on";

    // Closing the window ends the program; with no recording being saved, nothing else shows.
    EXPECT_EQ(orvel::test::close_windows_named("Orvel"), 1);
    std::optional<orvel::ExitStatus> ended;
    ASSERT_TRUE(run_until([&] { return (ended = first->try_wait().value_or(std::nullopt)).has_value(); }, 20s));
    EXPECT_EQ(ended->code(), 0);
    EXPECT_EQ(windows_named("Orvel").count, 0);
}

// A library the program cannot open: the reason in the desktop's own dialog instead of a window
// that would answer nothing, and on standard error; the file is left as it was.
TEST_F(OrvelProcess, AFailedStartSaysWhyInADialogAndLeavesTheDataAlone) {
    fs::create_directories(tmp / "data");
    const fs::path db = tmp / "data" / "murmo.db";
    const std::string damaged(4096, 'x');
    std::ofstream(db, std::ios::binary) << damaged;

    auto orvel = orvel::Command(ORVEL_EXECUTABLE).in(orvel::Stdio::null).err(orvel::Stdio::pipe).spawn();
    ASSERT_TRUE(orvel);
    auto errors = orvel::PipeReader::start(std::move(orvel->err()));
    ASSERT_TRUE(errors);
    // The dialog is far smaller than the window, which may not be less than 760 wide.
    ASSERT_TRUE(run_until([] { const Seen seen = windows_named("Orvel"); return seen.count == 1 && seen.width < 760; }, 30s));
    EXPECT_TRUE(run_until([] { return orvel::test::drawn(500, 400, 600, 200); }, 10s));
    orvel::test::screenshot("orvel-start-failed");
    EXPECT_EQ(orvel->try_wait().value(), std::nullopt) << "waits for the dialog to be closed";

    EXPECT_EQ(orvel::test::close_windows_named("Orvel"), 1);
    const auto status = orvel->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 1);
    const std::string said = errors->join();
    EXPECT_NE(said.find("база " + db.string() + ": файл повреждён или это не база Orvel\n"), std::string::npos) << said;
    std::ifstream in(db, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

TEST_F(OrvelProcess, LetsADriverInOnlyWithADataDirectoryOfItsOwn) {
    const orvel::test::ScopedEnv user_library("MURMO_DATA_DIR", std::nullopt);
    auto child = orvel::Command(ORVEL_EXECUTABLE).arg("--automation").in(orvel::Stdio::null).err(orvel::Stdio::pipe).spawn();
    ASSERT_TRUE(child);
    auto said = orvel::PipeReader::start(std::move(child->err()));
    ASSERT_TRUE(said);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 1);
    EXPECT_EQ(said->join(), "не удалось запустить программу: управление извне разрешено только с отдельной папкой данных "
                            "(MURMO_DATA_DIR)\n");
    EXPECT_EQ(windows_named("Orvel").count, 0);
    // The user's own library was not even made.
    EXPECT_FALSE(fs::exists(tmp / "home" / "data"));
}

}  // namespace
