/*
 * Checks which audio file is chosen for an item and which files are removed when its job ends or
 * the item is deleted. The tests create tiny files named after item 12, call orvel::Paths and look
 * at what remains on disk. Names such as 120.mp3 and 13.wav stand beside them to show that
 * neighbouring items are left alone. Table cases get a fresh directory each, so nothing carries
 * over from one to the next.
 */
#include "app/library/paths.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the one-byte file is complete when
// touch returns.
void touch(const fs::path & path) { std::ofstream(path) << "x"; }

TEST(Paths, StoredAudioPrefersM4aThenMp3) {
    struct Case {
        std::initializer_list<const char *> present;
        const char * expected;
    };
    // With neither copy present the answer is still the .m4a path, so a returned path does not
    // prove that the file exists. A .wav or .part does not count as a stored copy.
    const Case cases[] = {
        {{"12.m4a", "12.mp3"}, "12.m4a"},
        {{"12.mp3"}, "12.mp3"},
        {{}, "12.m4a"},
        {{"12.wav", "12.part", "120.mp3", "1.mp3"}, "12.m4a"},
    };
    for (const Case & c : cases) {
        orvel::test::TempDir dir;
        for (const char * name : c.present) touch(dir / name);
        const orvel::Paths paths{"/bin/orvel", dir / "models", dir.path()};
        EXPECT_EQ(paths.audio_file(12), dir / c.expected) << c.expected;
    }
    // A link whose target is gone has no metadata: the older copy serves.
    orvel::test::TempDir dir;
    fs::create_symlink(dir / "gone", dir / "12.m4a");
    touch(dir / "12.mp3");
    EXPECT_EQ((orvel::Paths{"", "", dir.path()}.audio_file(12)), dir / "12.mp3");
}

TEST(Paths, RemoveAudioDeletesOnlyTheItemsFiles) {
    orvel::test::TempDir dir;
    EXPECT_TRUE(orvel::Paths::remove_audio(dir.path(), 12)) << "an item that never had files";
    for (const char * name : {"12.m4a", "12.mp3", "12.wav", "12.part", "120.m4a", "13.wav", "12.txt"}) touch(dir / name);
    ASSERT_TRUE(orvel::Paths::remove_audio(dir.path(), 12));
    for (const char * gone : {"12.m4a", "12.mp3", "12.wav", "12.part"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    for (const char * kept : {"120.m4a", "13.wav", "12.txt"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

TEST(Paths, RemoveAudioStopsAtTheFirstFailure) {
    orvel::test::TempDir dir;
    // A directory with something in it cannot be removed as a file would be, which forces a
    // failure without relying on permissions.
    fs::create_directory(dir / "12.m4a");
    touch(dir / "12.m4a" / "inside");
    touch(dir / "12.wav");
    const auto removed = orvel::Paths::remove_audio(dir.path(), 12);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().chain().front(), "удаление " + (dir / "12.m4a").string());
    // Two links: what was being done and the system's cause.
    EXPECT_EQ(removed.error().chain().size(), 2u) << removed.error().message();
    // The .m4a is tried before the .wav, so after the failure the .wav must be untouched.
    EXPECT_TRUE(fs::exists(dir / "12.wav"));
    EXPECT_TRUE(fs::exists(dir / "12.m4a" / "inside"));
}

TEST(Paths, AudioFilesAfterAJob) {
    struct Case {
        const char * name;
        std::initializer_list<const char *> present;
        void (*step)(const orvel::Paths &);
        std::initializer_list<const char *> left;
    };
    // The flag given to settle tells whether the item was deleted: true removes its files, false
    // drops the .mp3 only where an .m4a replaces it.
    const Case cases[] = {
        {"an unfinished copy goes", {"12.part", "12.wav"}, [](const orvel::Paths & p) { p.drop_unfinished_copy(12); },
         {"12.wav"}},
        {"a copied recording goes", {"12.m4a", "12.wav"}, [](const orvel::Paths & p) { p.drop_copied_recording(12); },
         {"12.m4a"}},
        {"a recording without its copy stays", {"12.wav"}, [](const orvel::Paths & p) { p.drop_copied_recording(12); },
         {"12.wav"}},
        {"a kept item's older copy goes", {"12.m4a", "12.mp3"}, [](const orvel::Paths & p) { p.settle(12, false); },
         {"12.m4a"}},
        {"an older copy stays without a new one", {"12.mp3"}, [](const orvel::Paths & p) { p.settle(12, false); },
         {"12.mp3"}},
        {"a deleted item's files go", {"12.m4a", "12.mp3", "12.wav", "13.wav"},
         [](const orvel::Paths & p) { p.settle(12, true); }, {"13.wav"}},
    };
    for (const Case & c : cases) {
        orvel::test::TempDir dir;
        for (const char * name : c.present) touch(dir / name);
        c.step(orvel::Paths{"", "", dir.path()});
        // Comparing the full set catches a file wrongly removed as well as one wrongly kept. A set
        // is used because directory order is unspecified.
        std::set<std::string> left;
        for (const auto & entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>(c.left.begin(), c.left.end())) << c.name;
    }
}

}  // namespace
