#include "app/update/archive.h"
#include "app/update/install.h"

#include "support/in_child.h"
#include "support/loopback_server.h"
#include "support/scoped_umask.h"
#include "update_kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

namespace fs = std::filesystem;
using orvel::test::bytes_of;
using orvel::test::elf_program;
using orvel::test::Entry;
using orvel::test::mode_of;
using orvel::test::pax_record;
using orvel::test::read_file;
using orvel::test::tar_gz;

// Every path below `root` and the root itself, each with its type and rights; links not followed,
// nor what lies below `apart`.
std::vector<std::string> listing(const fs::path & root, const fs::path & apart = {}) {
    std::vector<std::string> found;
    const auto add = [&](const fs::path & path) {
        struct stat status{};
        char mode[16];
        std::snprintf(mode, sizeof mode, " %06o", ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0u);
        found.push_back(path.lexically_relative(root).string() + mode);
    };
    add(root);
    for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry) {
        add(entry->path());
        if (entry->path() == apart) entry.disable_recursion_pending();
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Holds this process to what a desktop session allows: 1,024 open files and, outside the
// sanitizer (whose shadow memory alone is far larger), 1 GiB of address space.
void as_on_a_desktop() {
    const rlimit files{1024, 1024};
    setrlimit(RLIMIT_NOFILE, &files);
#ifndef __SANITIZE_ADDRESS__
    const rlimit memory{1 << 30, 1 << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
}

class Archive : public testing::Test {
protected:
    Archive() : into(folder / "staging") { fs::create_directory(into); }

    orvel::test::TempDir folder;
    fs::path into;
};

TEST_F(Archive, UnpacksFilesFoldersAndLinksThatStayInside) {
    // Nor does a umask open to all give them: the folders made on the way come out within 0755.
    const orvel::test::ScopedUmask open_to_all(0);
    const std::string archive = tar_gz({
        {"orvel", '0', "#!/bin/sh\n", "", 0755},
        {"./lib/", '5', "", "", 0750},
        {"lib/libx.so.1", '0', "library", "", 0644},
        {"lib/libx.so", '2', "", "libx.so.1"},
        {"bin/orvel", '2', "", "../orvel"},
        {"share/doc/notes.txt", '0', std::string(70'000, 'n')},  // parents made on the way, data past one block
        {"./", '5'},
        // Rights for everyone to write, or to run as the owner, are not the archive's to give.
        {"tool", '0', "x", "", 06777},
        {"data", '0', "x", "", 0666},
        {"open/", '5', "", "", 01777},
    });
    auto unpacked = orvel::update::unpack(bytes_of(archive), into);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(read_file(into / "orvel"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(into / "orvel"), 0755u);
    EXPECT_EQ(mode_of(into / "lib"), 0750u);
    EXPECT_EQ(fs::read_symlink(into / "lib" / "libx.so"), "libx.so.1");
    EXPECT_EQ(read_file(into / "lib" / "libx.so"), "library");
    EXPECT_EQ(read_file(into / "bin" / "orvel"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(into / "share" / "doc" / "notes.txt"), std::string(70'000, 'n'));
    EXPECT_EQ(mode_of(into / "share"), 0755u);
    EXPECT_EQ(mode_of(into / "tool"), 0755u);
    EXPECT_EQ(mode_of(into / "data"), 0644u);
    EXPECT_EQ(mode_of(into / "open"), 0755u);
}

TEST_F(Archive, ReadsWhatTheTarProgramWrites) {
    // Names past ustar's 100 bytes: GNU long-name entries and pax headers.
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f') + ".txt";
    const fs::path source = folder / "source";
    fs::create_directories((source / deep).parent_path());
    orvel::test::write_file(source / deep, "deep");
    fs::create_symlink(fs::path(std::string(60, 'e')) / (std::string(60, 'f') + ".txt"),
                       source / (std::string(60, 'd') + "/" + std::string(120, 'l')));
    for (const char * format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        const fs::path file = folder / (std::string(format) + ".tar.gz");
        orvel::test::run("tar --format=" + std::string(format) + " -czf '" + file.string() + "' -C '" +
                         source.string() + "' .");
        fs::remove_all(into);
        fs::create_directory(into);
        auto unpacked = orvel::update::unpack(bytes_of(read_file(file)), into);
        ASSERT_TRUE(unpacked) << unpacked.error().message();
        EXPECT_EQ(read_file(into / deep), "deep");
        EXPECT_EQ(read_file(into / std::string(60, 'd') / std::string(120, 'l')), "deep");
    }
}

TEST_F(Archive, RefusesEntriesThatReachOutOrAreNotPlainFiles) {
    struct Case {
        const char * name;
        std::vector<Entry> entries;
        std::string error;
    };
    std::string corrupt = tar_gz({{"orvel", '0', "x"}});
    corrupt.resize(corrupt.size() / 2);
    const Case cases[] = {
        {"absolute path", {{"/tmp/orvel-evil", '0', "x"}}, "в архиве абсолютный путь /tmp/orvel-evil"},
        {"dot-dot", {{"a/../../evil", '0', "x"}}, "в архиве путь с «..»: a/../../evil"},
        {"dot-dot folder", {{"../", '5'}}, "в архиве путь с «..»: ../"},
        {"absolute link", {{"out", '2', "", "/etc"}}, "ссылка out ведёт за пределы архива"},
        {"link above the root", {{"a/out", '2', "", "../../x"}}, "ссылка a/out ведёт за пределы архива"},
        // Each link stays inside read alone; together the second leaves.
        {"links through links", {{"d/up", '2', "", ".."}, {"esc", '2', "", "d/up/.."}},
         "ссылка esc ведёт через ссылку d/up"},
        {"link over a file", {{"a", '0', "x"}, {"a", '2', "", "b"}}, "в архиве дважды a"},
        {"hard link", {{"a", '0', "x"}, {"b", '1', "", "a"}}, "в архиве недопустимая запись b"},
        {"fifo", {{"pipe", '6'}}, "в архиве недопустимая запись pipe"},
        {"device", {{"disk", '4'}}, "в архиве недопустимая запись disk"},
        {"same file twice", {{"a", '0', "x"}, {"./a", '0', "y"}}, "в архиве дважды ./a"},
        // What follows a NUL is seen by no call, so no check may pass over it either.
        {"long name with a NUL", {{"././@LongLink", 'L', std::string("a\0../x\0", 8)}, {"x", '0', "x"}},
         "в архиве путь с нулевым байтом: a\\0../x"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(into);
        fs::create_directory(into);
        auto unpacked = orvel::update::unpack(bytes_of(tar_gz(c.entries)), into);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().message(), c.error);
        EXPECT_FALSE(fs::exists(folder / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/orvel-evil"));
    }
    for (const auto & [bytes, error] : {std::pair{corrupt, "архив обрывается"}, std::pair{std::string("plain"),
                                                                                       "архив не в формате tar.gz"}}) {
        auto unpacked = orvel::update::unpack(bytes_of(bytes), into);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().message(), error);
    }
}

TEST_F(Archive, HeaderWithAWrongChecksumIsRefused) {
    std::string tar(512, '\0');
    std::memcpy(tar.data(), "orvel", 5);
    std::memcpy(tar.data() + 124, "00000000001", 11);
    std::memcpy(tar.data() + 148, "0000000", 7);
    tar.append(1536, '\0');
    const std::string gz = orvel::test::gzip(tar);
    auto unpacked = orvel::update::unpack(bytes_of(gz), into);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(), "архив повреждён: контрольная сумма заголовка");
}

TEST_F(Archive, InstallSwapsTheFolderInOneStep) {
    const fs::path app = folder / "app";
    fs::create_directories(app / "lib");
    orvel::test::write_file(app / "orvel", "old");
    orvel::test::write_file(app / "lib" / "a", "old a");
    fs::permissions(app, fs::perms(0751));
    const std::string program = elf_program("new");
    const std::string archive = tar_gz({{"orvel", '0', program, "", 0755}, {"lib/a", '0', "a"}, {"lib/b", '0', "b"}});

    auto missing = orvel::update::install(bytes_of(tar_gz({{"other", '0', "x"}})), app, "orvel");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "в архиве нет программы orvel");
    auto outside = orvel::update::install(bytes_of(tar_gz({{"orvel", '0', "x"}, {"../x", '0', "x"}})), app, "orvel");
    ASSERT_FALSE(outside);
    EXPECT_EQ(read_file(app / "orvel"), "old");

    auto installed = orvel::update::install(bytes_of(archive), app, "orvel");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(app / "orvel"), program);
    EXPECT_EQ(read_file(app / "lib" / "a"), "a");
    EXPECT_EQ(read_file(app / "lib" / "b"), "b");
    EXPECT_EQ(mode_of(app), 0751u);
    // Nothing but the install folder is left beside it.
    std::vector<fs::path> beside;
    for (const auto & entry : fs::directory_iterator(folder.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, (std::vector<fs::path>{"app", "staging"}));
}

TEST_F(Archive, InstallTouchesNothingOutsideItsFolder) {
    // The install folder lies two levels down in the user's folders, which are closed to others.
    const fs::path home = folder / "home";
    const fs::path app = home / "apps" / "orvel";
    fs::create_directories(app);
    orvel::test::write_file(app / "orvel", "old");
    fs::permissions(home, fs::perms(0700));
    fs::permissions(home / "apps", fs::perms(0700));
    const Entry program{"orvel", '0', elf_program("new"), "", 0755};
    const std::string nul_parent("..\0", 3);
    struct Case {
        const char * name;
        std::vector<Entry> entries;
        std::string error;
    };
    const Case cases[] = {
        // Each link stays inside read alone, but through one another they reach above the
        // staging folder, and the entry beneath them would be made there.
        {"links through links",
         {program, {"sub", '2', "", "."}, {"esc", '2', "", "sub/.."}, {"esc/EVIL/x", '2', "", "y"}},
         "ссылка esc ведёт через ссылку sub"},
        {"a longer chain to the user's folder",
         {program, {"sub", '2', "", "."}, {"esc", '2', "", "sub/.."}, {"home", '2', "", "esc/.."},
          {"home/EVIL/x", '2', "", "y"}},
         "ссылка esc ведёт через ссылку sub"},
        // A target is read from the link's folder as the archive names it; beneath a link that
        // folder is elsewhere, so sub/up's ".." would lead above the staging folder.
        {"a link beneath a link", {program, {"sub", '2', "", "."}, {"sub/up", '2', "", ".."}},
         "в архиве путь через ссылку: sub/up"},
        // A NUL ends the name for the system but not for the check before it.
        {"a link to ..\\0", {program, {"PaxHeader/up", 'x', pax_record("linkpath", nul_parent)},
                              {"up", '2', "", "x"}, {"up/EVIL2/x", '2', "", "y"}},
         "в архиве ссылка up на путь с нулевым байтом: ..\\0"},
        {"a folder at ..\\0", {program, {"PaxHeader/d", 'x', pax_record("path", nul_parent)}, {"d", '5', "", "", 0755}},
         "в архиве путь с нулевым байтом: ..\\0"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = listing(folder.path());
        auto installed = orvel::update::install(bytes_of(tar_gz(c.entries)), app, "orvel");
        EXPECT_EQ(installed ? "installed" : installed.error().message(), c.error);
        EXPECT_EQ(listing(folder.path()), before);
    }
}

// Archives made to wear the install out or to leave it: paths thousands of folders deep or
// longer than the system takes in one call, and links that lead out once what they name
// appears. Each installs inside or is refused with its cause, in a child held to what a desktop
// session allows (1 GiB of address space, 1,024 open files), and nothing beside the install
// folder changes, its staging folder included.
TEST_F(Archive, InstallIsBoundedAndContainedAtAnyDepth) {
    const fs::path home = folder / "home";
    const fs::path app = home / "apps" / "orvel";
    fs::create_directories(home / "docs");
    const std::string program = elf_program("new");
    const auto repeated = [](std::string_view part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += part;
        return out;
    };
    const std::string deep = repeated("a/", 30'000);
    const std::string long_part = std::string(255, 'w') + "/";
    // Long names come in pax headers, as the tar program writes them.
    const auto named = [&](const std::string & path, char type, const std::string & link = "") {
        const std::string linkpath = link.empty() ? "" : pax_record("linkpath", link);
        return std::vector<Entry>{
            {"orvel", '0', program, "", 0755}, {"PaxHeader", 'x', pax_record("path", path) + linkpath}, {"x", type}};
    };
    const std::vector<Entry> links_to_links{
        {"orvel", '0', program, "", 0755},
        {"lib/libx.so.1.2", '0', "x"},
        {"lib/libx.so.1", '2', "", "libx.so.1.2"},
        {"lib/libx.so", '2', "", "libx.so.1"},
        {"bin/orvel", '2', "", "../lib/./libx.so"},
        {"help", '2', "", "share/missing/../index.html"},  // dangling, and inside once it exists
    };
    // Many folders from few bytes: 100 entries, each below 63 folders of its own.
    std::vector<Entry> folders{{"orvel", '0', program, "", 0755}};
    for (int i = 0; i < 100; ++i) {
        const std::string path = "d" + std::to_string(i) + "/" + repeated("l/", 62) + "f";
        folders.push_back({"PaxHeader", 'x', pax_record("path", path)});
        folders.push_back({"x", '0'});
    }
    // Links of 8,000 letters each, kept until the end, 2,100 of them: too varied to compress, so
    // the archive's size would allow them.
    std::mt19937 random(1);
    const auto letters = [&] {
        std::string out;
        for (int part = 0; part < 20; ++part) {
            if (part > 0) out += '/';
            for (int i = 0; i < 199; ++i) out += static_cast<char>('a' + random() % 26);
        }
        return out;
    };
    std::vector<Entry> links{{"orvel", '0', program, "", 0755}};
    for (int i = 0; i < 2'100; ++i) {
        links.push_back({"PaxHeader", 'x', pax_record("path", letters()) + pax_record("linkpath", letters())});
        links.push_back({"x", '2'});
    }
    struct Case {
        const char * name;
        std::vector<Entry> entries;
        std::string outcome;
    };
    const Case cases[] = {
        {"30,000 folders deep", named(deep, '5'), "в архиве путь глубже 64 уровней: " + deep.substr(0, 100) + "…"},
        {"65 levels", named(repeated("l/", 64) + "f", '0'),
         "в архиве путь глубже 64 уровней: " + repeated("l/", 50) + "…"},
        {"64 levels", named(repeated("l/", 63) + "f", '0'), "installed"},
        {"4,096 bytes", named(repeated(long_part, 15) + std::string(256, 'f'), '0'),
         "в архиве путь длиннее 4095 байт: " + long_part.substr(0, 100) + "…"},
        {"a link to 4,096 bytes", named("l", '2', repeated(long_part, 16)),
         "в архиве ссылка l на путь длиннее 4095 байт"},
        // Each link alone stays inside; s leads to the install folder, so t would reach the
        // user's docs, two levels above it, as soon as what it names appears there.
        {"a link through a link",
         {{"orvel", '0', program, "", 0755},
          {"a/b/c/s", '2', "", "../../.."},
          {"t", '2', "", "a/b/c/s/../../docs/planted"}},
         "ссылка t ведёт через ссылку a/b/c/s"},
        {"6,300 folders", folders, "распакованный архив больше 1 МБ"},
        {"16 MiB of links", links, "в архиве слишком много ссылок"},
        {"links to links", links_to_links, "installed"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::create_directories(app);
        orvel::test::write_file(app / "orvel", "old");
        const std::string archive = tar_gz(c.entries);
        const std::vector<std::string> before = listing(folder.path(), app);
        const auto outcome = orvel::test::in_child(
            [&] {
                as_on_a_desktop();
                auto installed = orvel::update::install(bytes_of(archive), app, "orvel");
                return installed ? std::string("installed") : installed.error().message();
            },
            std::chrono::seconds(60));
        EXPECT_EQ(outcome.value_or("the install ended the process"), c.outcome);
        EXPECT_EQ(listing(folder.path(), app), before);
        EXPECT_EQ(read_file(app / "orvel"), c.outcome == "installed" ? program : "old");
    }
    EXPECT_EQ(fs::read_symlink(app / "bin" / "orvel"), "../lib/./libx.so");
    EXPECT_EQ(read_file(app / "bin" / "orvel"), "x");
}

// An install that died leaves its staging folder, as deep as its archive made it (older
// releases took any depth); the next install by a process of that number removes it first,
// here from 3,000 levels: past the open files allowed and a path the system takes.
TEST_F(Archive, InstallRemovesAStagingFolderLeftAtAnyDepth) {
    const fs::path app = folder / "app";
    fs::create_directory(app);
    orvel::test::write_file(app / "orvel", "old");
    const std::string archive = tar_gz({{"orvel", '0', elf_program("new"), "", 0755}});
    const auto outcome = orvel::test::in_child(
        [&] {
            const std::string staging = ".app.update-" + std::to_string(getpid());
            int at = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
            for (int level = 0; level <= 3'000 && at >= 0; ++level) {
                const char * name = level == 0 ? staging.c_str() : "a";
                mkdirat(at, name, 0700);
                const int next = openat(at, name, O_RDONLY | O_DIRECTORY);
                close(at);
                at = next;
            }
            if (at < 0) return std::string("the staging folder was not made");
            close(openat(at, "file", O_WRONLY | O_CREAT, 0644));
            close(at);
            as_on_a_desktop();
            auto installed = orvel::update::install(bytes_of(archive), app, "orvel");
            return (installed ? std::string("installed") : installed.error().message()) +
                   (access((folder / staging).c_str(), F_OK) == 0 ? ", the staging folder left" : "");
        },
        std::chrono::seconds(60));
    EXPECT_EQ(outcome.value_or("the install ended the process"), "installed");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 2) << "only app and staging";
}

TEST_F(Archive, UnpackingStopsFarPastTheArchivesSize) {
    // Noise keeps the archive above the megabyte that any archive may unpack to.
    const std::string archive = tar_gz({{"noise", '0', orvel::test::random_bytes(100'000)},
                                        {"zeros", '0', std::string(32 << 20, '\0')}});
    const std::uintmax_t largest = archive.size() * 64;
    ASSERT_GT(largest, 1u << 20);
    auto unpacked = orvel::update::unpack(bytes_of(archive), into);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(),
              "распакованный архив больше " + std::to_string((largest + (1 << 20) - 1) >> 20) + " МБ");
    EXPECT_LE(fs::file_size(into / "zeros"), largest) << "stopped as it went, not at the end";
}

TEST_F(Archive, InstallComparesTheFolderWithTheArchiveEntryByEntry) {
    const fs::path app = folder / "app";
    fs::create_directories(app / "lib");
    fs::create_directories(app / "docs");
    orvel::test::write_file(app / "orvel", "old");
    orvel::test::write_file(app / "lib" / "a.so", "old a");
    orvel::test::write_file(app / "docs" / "a.so", "the user's");
    const std::string program = elf_program("new");

    // The release's docs is a link to lib, where an a.so lies: that vouches for nothing under the
    // user's own docs folder.
    auto refused = orvel::update::install(
        bytes_of(tar_gz({{"orvel", '0', program, "", 0755}, {"lib/a.so", '0', "a"}, {"docs", '2', "", "lib"}})), app,
        "orvel");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "в папке " + app.string() +
                  " лежит не только Orvel (например, docs/a.so), поэтому её нельзя заменить целиком");
    EXPECT_EQ(read_file(app / "docs" / "a.so"), "the user's");

    // A link in the installed folder is one entry: what it points to is not looked into.
    fs::remove_all(app / "docs");
    fs::create_directory_symlink("lib", app / "docs");
    auto installed = orvel::update::install(
        bytes_of(tar_gz({{"orvel", '0', program, "", 0755}, {"lib/a.so", '0', "a"}, {"docs/index.html", '0', "i"}})),
        app, "orvel");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(app / "docs" / "index.html"), "i");
    EXPECT_FALSE(fs::is_symlink(app / "docs"));
}

TEST_F(Archive, InstallRefusesAProgramThatCannotRunHere) {
    const fs::path app = folder / "app";
    fs::create_directory(app);
    orvel::test::write_file(app / "orvel", "old");
    const std::pair<std::string, std::string> cases[] = {
        {elf_program("arm", 183), "в архиве orvel для другого компьютера: AArch64, 64 бит, а здесь x86-64, 64 бит"},
        {elf_program("be", std::nullopt, true), "в архиве orvel для другого компьютера: x86-64, 64 бит, big-endian, "
                                                "а здесь x86-64, 64 бит, little-endian"},
        {"#!/bin/sh\nexec true\n", "в архиве orvel не программа для этого компьютера (не файл ELF)"},
        {"\x7f" "ELF", "в архиве orvel не программа для этого компьютера (не файл ELF)"},
    };
    for (const auto & [program, error] : cases) {
        auto installed = orvel::update::install(bytes_of(tar_gz({{"orvel", '0', program, "", 0755}})), app, "orvel");
        ASSERT_FALSE(installed) << error;
        EXPECT_EQ(installed.error().message(), error);
        EXPECT_EQ(read_file(app / "orvel"), "old");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 2) << "only app and staging";
}

}  // namespace
