// Safe publishing: flush, rename over the destination, flush the folder.
#include "core/publish.h"
#include "media_kit.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace orvel::media;
using namespace orvel::test;

TEST(Publish, ReplacesTheDestinationInOneStep) {
    TempDir dir;
    write_file(dir / "a.part", "new");
    write_file(dir / "a.m4a", "old");
    EXPECT_FALSE(publish(dir / "a.part", dir / "a.m4a"));
    EXPECT_EQ(read_file(dir / "a.m4a"), "new");
    EXPECT_FALSE(fs::exists(dir / "a.part"));

    // A missing unfinished file fails before anything is moved.
    EXPECT_EQ(publish(dir / "b.part", dir / "a.m4a"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir / "a.m4a"), "new");
}

TEST(Publish, SettlingFilesAndFolders) {
    TempDir dir;
    write_file(dir / "f", "x");
    EXPECT_FALSE(settle(dir / "f"));
    EXPECT_EQ(settle(dir / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "missing"));  // never created

    EXPECT_FALSE(settle_name(dir / "f"));
    EXPECT_FALSE(settle_name("relative-name"));  // the current folder
    EXPECT_FALSE(settle_name("/"));
    EXPECT_FALSE(settle_name("/proc/self/anything"));  // a file system that cannot flush folders
    EXPECT_EQ(settle_name(dir / "no/such/file"), std::errc::no_such_file_or_directory);
}

}  // namespace
