#include "app/shell/single_instance.h"
#include "core/child.h"
#include "desktop_kit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::shell::SingleInstance;
using orvel::test::run_until;
using orvel::test::Seen;
using orvel::test::windows_named;

TEST(SingleInstance, ASecondLaunchIsHandedToTheFirst) {
    orvel::test::TempDir tmp;
    auto first = SingleInstance::claim(tmp.path());
    ASSERT_NE(first, nullptr);
    int shown = 0;
    first->serve([&] { ++shown; });
    EXPECT_TRUE(fs::exists(tmp / "instance.sock"));

    auto second = std::async(std::launch::async, [&] { return SingleInstance::claim(tmp.path()); });
    ASSERT_TRUE(run_until([&] { return second.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(second.get(), nullptr) << "the second launch ends";
    EXPECT_EQ(shown, 1);

    // Once the first has gone, the next launch is the first again.
    first.reset();
    EXPECT_FALSE(fs::exists(tmp / "instance.sock"));
    EXPECT_NE(SingleInstance::claim(tmp.path()), nullptr);
}

TEST(OrvelProcess, OpensOneWindowAndASecondLaunchShowsItInstead) {
    orvel::test::TempDir tmp;
    const orvel::test::ScopedEnv data("MURMO_DATA_DIR", (tmp / "data").string());
    // The page's storage and the desktop's folders stay inside the test's directory.
    const orvel::test::ScopedEnv home("HOME", (tmp / "home").string());
    const orvel::test::ScopedEnv xdg_data("XDG_DATA_HOME", (tmp / "home" / "data").string());
    const orvel::test::ScopedEnv xdg_cache("XDG_CACHE_HOME", (tmp / "home" / "cache").string());
    const orvel::test::ScopedEnv xdg_config("XDG_CONFIG_HOME", (tmp / "home" / "config").string());
    fs::create_directories(tmp / "home" / "cache");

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
    EXPECT_FALSE(fs::exists(tmp / "data" / "models"));

    const auto start = std::chrono::steady_clock::now();
    auto second = orvel::Command(ORVEL_EXECUTABLE).in(orvel::Stdio::null).spawn();
    ASSERT_TRUE(second);
    const auto status = second->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "handed over, not waiting for the data directory";
    EXPECT_EQ(windows_named("Orvel").count, 1);
    EXPECT_EQ(first->try_wait().value(), std::nullopt) << "the first goes on";
}

TEST(OrvelProcess, LetsADriverInOnlyWithADataDirectoryOfItsOwn) {
    orvel::test::TempDir tmp;
    const orvel::test::ScopedEnv data("MURMO_DATA_DIR", std::nullopt);
    const orvel::test::ScopedEnv home("HOME", (tmp / "home").string());
    const orvel::test::ScopedEnv xdg_data("XDG_DATA_HOME", (tmp / "home" / "data").string());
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
