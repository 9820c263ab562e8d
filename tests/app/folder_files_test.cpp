// Names in the records folder and the writes that never replace a file that is not ours.
#include "app/records_folder/folder.h"
#include "folder_kit.h"
#include "store_fixture.h"
#include "support/in_child.h"
#include "support/socket_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

namespace {

namespace fs = std::filesystem;
namespace folder = orvel::folder;
using orvel::test::must;
using orvel::test::TempDir;
using orvel::test::AppendOnly;
using orvel::test::listing;
using orvel::test::put;
using orvel::test::read;

// `n` counts pieces, not bytes: 79 times "会" is 79 characters and 237 bytes. The limits below are
// checked in both units, so the pieces are whole UTF-8 characters.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(FolderNames, FileNameFromTitle) {
    // A colon turns into a hyphen, while slashes, the other reserved signs and control characters
    // turn into underscores. Titles that trim down to nothing get one fixed word, so that the name
    // is not empty. The literal with \x7f is split because the hex escape would otherwise take the
    // following d as a digit.
    const struct {
        std::string title;
        std::string name;
    } cases[] = {
        {"", "Запись"},
        {" . .. . ", "Запись"},
        {". Отчёт за май. ", "Отчёт за май"},
        {"12:30 планёрка", "12-30 планёрка"},
        {"a/b\\c", "a_b_c"},
        {"*?\"<>|", "______"},
        {"a\tb\nc\x7f" "d\u0085e\u009f", "a_b_c_d_e_"},
        {"\u00a0Дом.Сад..txt  CON", "\u00a0Дом.Сад..txt  CON"},  // only dots and spaces are trimmed
        // 100 characters, and no more bytes than leave room for " 4294967295" and ".json".
        {repeat("a", 150), repeat("a", 100)},
        {repeat("я", 150), repeat("я", 100)},
        {repeat("会", 100), repeat("会", 79)},
        {"a" + repeat("会", 100), "a" + repeat("会", 79)},
        {repeat("😀", 100), repeat("😀", 59)},
        {repeat("я", 70) + repeat("😀", 30), repeat("я", 70) + repeat("😀", 24)},
        {repeat("я", 98) + "  хвост", repeat("я", 98)},  // the cut comes before the trim
        {"bad \xff byte", "bad \uFFFD byte"},
    };
    // The long rows fit a budget of 239 bytes: 255 for a Linux file name, less 11 for "
    // 4294967295" and 5 for ".json". So 59 four-byte characters take 236 and a 60th would make
    // 240; 70 two-byte letters take 140 and leave room for 24 four-byte ones, 96 bytes. The cut
    // falls between characters, not inside one.
    for (const auto & c : cases) EXPECT_EQ(folder::file_name(c.title), c.name) << c.title;
    // Here the limit of 100 characters is met first.
    EXPECT_EQ(folder::file_name(repeat("я", 150)).size(), 200u);
    // Here the bytes run out first: an 80th character would make 240.
    EXPECT_EQ(folder::file_name(repeat("会", 100)).size(), 237u);
}

// Stored links carry these digests as text_hash, so another algorithm or letter case would make
// the hashes already in a library match nothing, and the program's own documents would look
// edited.
TEST(FolderNames, HashIsLowerCaseSha256) {
    EXPECT_EQ(folder::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(folder::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// same_path compares spelling alone: it drops doubled slashes, "." and a trailing slash but keeps
// "..", since x may be a link and x/.. then lies elsewhere. same_file goes by what the paths lead
// to, through links and "..".
TEST(FolderNames, SamePathAndSameFile) {
    EXPECT_TRUE(folder::same_path("/a//b/./c", "/a/b/c"));
    EXPECT_TRUE(folder::same_path("/a/b/", "/a/b"));
    EXPECT_FALSE(folder::same_path("/a/x/../b", "/a/b"));
    TempDir dir;
    put(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_FALSE(folder::same_path(dir / "link", dir / "file"));
    EXPECT_TRUE(folder::same_file(dir / "link", dir / "file"));
    fs::create_directory(dir / "sub");
    EXPECT_TRUE(folder::same_file(dir / "sub/../file", dir / "file"));
    EXPECT_FALSE(folder::same_file(dir / "gone/../file", dir / "file"));  // unresolved: kept as given
    EXPECT_FALSE(folder::same_file(dir / "missing", dir / "file"));
    // A path that cannot be resolved comes back unchanged; folding "missing/.." away would turn it
    // into a different path that may well exist.
    EXPECT_EQ(folder::real(dir / "missing/../x"), dir / "missing/../x");
}

// The name holds the process id and a counter that different targets share, so two saves of one
// process do not meet in one file. Standing beside the target keeps the temporary file on the same
// file system, which a rename or a hard link into place needs.
TEST(FolderNames, TemporaryNamesCountUpBesideTheTarget) {
    const fs::path first = folder::temporary_name("/records/a.m4a");
    const fs::path second = folder::temporary_name("/records/b.txt");
    EXPECT_EQ(first.parent_path(), "/records");
    const std::string prefix = ".orvel-" + std::to_string(::getpid()) + "-";
    const std::string name = first.filename().string();
    // An assertion rather than an expectation, because substr below throws if the name is shorter
    // than the prefix.
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".part")) << name;
    // stoul stops at the dot, so ".part" need not be cut off.
    const auto n = std::stoul(name.substr(prefix.size()));
    EXPECT_EQ(second.filename().string(), prefix + std::to_string(n + 1) + ".part");
}

TEST(FolderNames, ChoosingAnItemsName) {
    TempDir dir;
    // `kept` is the file name of the copy the item has now. Its path goes in twice: among the
    // item's own files, which do not count as taken, and as the present copy, whose number may be
    // kept.
    auto choose = [&](const std::optional<std::string> & kept) {
        std::vector<fs::path> own;
        if (kept) own.push_back(dir / *kept);
        return folder::choose_name(dir.path(), "Встреча", "m4a", "txt", own,
                                   kept ? std::optional(dir / *kept) : std::nullopt);
    };
    EXPECT_EQ(choose(std::nullopt), "Встреча");
    put(dir / "Встреча.txt", "чужой");  // either extension taken is enough
    EXPECT_EQ(choose(std::nullopt), "Встреча 2");
    put(dir / "Встреча 2.m4a", "чужой");
    EXPECT_EQ(choose(std::nullopt), "Встреча 3");

    // A number is kept when the title is followed by one space and a value that fits 32 bits; a
    // plus sign passes as well. A trailing letter, a minus, a second space or 4294967296 spoil it,
    // and the search begins anew: the plain name is taken by the .txt and 2 by the .m4a, so 3 is
    // the first free one.
    const struct {
        std::string copy;
        std::string name;
    } kept[] = {
        {"Встреча 7.m4a", "Встреча 7"},
        {"Встреча +7.m4a", "Встреча +7"},
        {"Встреча 4294967295.m4a", "Встреча 4294967295"},
        {"Встреча 7a.m4a", "Встреча 3"},
        {"Встреча -7.m4a", "Встреча 3"},
        {"Встреча 4294967296.m4a", "Встреча 3"},
        {"Встреча  7.m4a", "Встреча 3"},
        {"Встреча 2.m4a", "Встреча 2"},  // its own copy does not stand in its way
        {"Итоги.m4a", "Встреча 3"},
    };
    for (const auto & c : kept) {
        // "Встреча 2.m4a" is there already and keeps its contents. Copies from earlier rows stay
        // in the folder, which does not disturb later ones, as none of them takes the number 3.
        if (!fs::exists(dir / c.copy)) put(dir / c.copy, "свой");
        EXPECT_EQ(choose(c.copy), c.name) << c.copy;
    }

    // A numbered name stays even after the plain one is free again.
    fs::remove(dir / "Встреча.txt");
    EXPECT_EQ(choose("Встреча 7.m4a"), "Встреча 7");
    // "7a" is no number, so the search starts at the plain name, free now that the .txt is gone.
    EXPECT_EQ(choose("Встреча 7a.m4a"), "Встреча");
    // A kept name whose other extension belongs to someone else is given up.
    put(dir / "Встреча 7.txt", "чужой");
    EXPECT_EQ(choose("Встреча 7.m4a"), "Встреча");
}

TEST(FolderWrites, CreateNeverReplaces) {
    TempDir dir;
    const fs::path target = dir / "Встреча.txt";
    ASSERT_TRUE(folder::create(target, "первый"));
    EXPECT_EQ(read(target), "первый");

    // create does not ask whose file it is: a taken name is enough to refuse.
    const auto again = folder::create(target, "второй");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "не удалось сохранить " + target.string() + ": файл уже существует");
    EXPECT_EQ(read(target), "первый");

    put(dir / "source.m4a", "звук");
    EXPECT_FALSE(folder::create_copy(target, dir / "source.m4a"));
    const auto missing = folder::create_copy(dir / "new.m4a", dir / "nothing.m4a");
    ASSERT_FALSE(missing);
    // chain()[0] is the outer context, which names the target even though it is the source that is
    // missing.
    EXPECT_EQ(missing.error().chain()[0], "не удалось сохранить " + (dir / "new.m4a").string());
    EXPECT_EQ(read(target), "первый");
    // The refusals left neither a temporary file nor an empty new.m4a behind.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"Встреча.txt", "source.m4a"}));

    ASSERT_TRUE(folder::create_copy(dir / "copy.m4a", dir / "source.m4a"));
    EXPECT_EQ(read(dir / "copy.m4a"), "звук");
    // Missing parent folders are an error; they are not made on the way.
    EXPECT_FALSE(folder::create(dir / "no/such/dir.txt", "x"));
}

// What may stand where a copy's source or a hashed document belongs: a pipe would hold the
// opening, and every write of the folder behind it, for good; a device, or a link to one that
// anyone may plant at audio/<id>.m4a, would be copied until the disk is full. Each is refused at
// once by what it is. Each call runs in a child whose files cannot outgrow a megabyte, so that a
// fault fails the test rather than hold it or fill the disk.
TEST(FolderWrites, ASourceThatIsNoFileIsRefusedAtOnce) {
    TempDir dir;
    // The sources live one level down, so that the listing of `dir` is just "in" as long as no
    // target or temporary file appears.
    const fs::path in = dir / "in";
    fs::create_directory(in);
    ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", in / "zero");
    orvel::test::make_socket(in / "socket");
    fs::create_directory(in / "folder");
    const struct {
        const char * kind;
        fs::path source;
        std::string cause;
    } sources[] = {
        {"a pipe", in / "pipe", "вместо файла именованный канал"},
        {"a device", "/dev/zero", "вместо файла устройство"},
        {"a link to a device", in / "zero", "вместо файла устройство"},
        {"a socket", in / "socket", "вместо файла сокет"},
        {"a folder", in / "folder", "вместо файла папка"},
    };
    const fs::path target = dir / "Встреча.m4a";
    // The two copying calls wrap the cause in this context. file_hash passes it on bare, hence the
    // empty context in its row.
    const std::string not_saved = "не удалось сохранить " + target.string() + ": ";
    const struct {
        const char * name;
        std::function<orvel::Result<>(const fs::path &)> use;
        std::string context;
    } uses[] = {
        {"create_copy", [&](const fs::path & source) { return folder::create_copy(target, source); }, not_saved},
        {"overwrite_copy", [&](const fs::path & source) { return folder::overwrite_copy(target, source); }, not_saved},
        {"file_hash", [](const fs::path & source) -> orvel::Result<> {
             // The hash does not matter here, so the result is reduced to success or error to fit
             // the common signature.
             auto hashed = folder::file_hash(source);
             if (!hashed) return orvel::failure(hashed);
             return {};
         }, ""},
    };
    for (const auto & s : sources) {
        for (const auto & u : uses) {
            SCOPED_TRACE(std::string(u.name) + " of " + s.kind);
            const auto said = orvel::test::in_child([&] {
                // Both limits are 1 << 20 bytes, 1 MiB. With SIGXFSZ ignored, a write past the
                // limit returns an error instead of killing the child, which can then still report
                // it.
                const rlimit small{1 << 20, 1 << 20};
                ::setrlimit(RLIMIT_FSIZE, &small);
                ::signal(SIGXFSZ, SIG_IGN);
                const auto done = u.use(s.source);
                // "done" equals none of the expected messages, so a source that was wrongly
                // accepted fails the comparison.
                return done ? std::string("done") : done.error().message();
            }, std::chrono::seconds(5));
            // No value means the child did not finish in its five seconds, as when opening a pipe
            // waits for a writer. The loop goes on, so the other pairs are still tried.
            if (!said) {
                ADD_FAILURE() << "never ended";
                continue;
            }
            EXPECT_EQ(*said, u.context + s.cause);
            EXPECT_EQ(listing(dir.path()), std::set<std::string>{"in"});
        }
    }
}

TEST(FolderWrites, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    TempDir dir;
    put(dir / "victim", "не трогать");
    // The name the next write would use, planted as a link to another file.
    const fs::path seen = folder::temporary_name(dir / "a.txt");
    // Asking for a name moved the counter on, so the next write gets the number after it: from
    // ".orvel-812-4.part" the text up to the last hyphen is kept, 4 is read, and
    // ".orvel-812-5.part" is planted.
    const std::string name = seen.filename().string();
    const auto n = std::stoul(name.substr(name.rfind('-') + 1));
    const fs::path next = dir / (name.substr(0, name.rfind('-') + 1) + std::to_string(n + 1) + ".part");
    fs::create_symlink(dir / "victim", next);

    // The save succeeds although its name is taken, and the link is still a link afterwards: it
    // was neither written through nor used up.
    ASSERT_TRUE(folder::create(dir / "a.txt", "новый"));
    EXPECT_EQ(read(dir / "a.txt"), "новый");
    EXPECT_EQ(read(dir / "victim"), "не трогать");
    EXPECT_TRUE(fs::is_symlink(next));
}

TEST(FolderWrites, ReplaceOnlyWhatWeWrote) {
    TempDir dir;
    const fs::path doc = dir / "Встреча.md";
    put(doc, "старый");
    const auto before = listing(dir.path());

    // false is a refusal, not an error: the file's hash differs from the one given, so its text is
    // not ours to replace.
    EXPECT_FALSE(must(folder::replace(doc, "новый", folder::hash("другой"))));
    EXPECT_EQ(read(doc), "старый");
    EXPECT_EQ(listing(dir.path()), before);

    EXPECT_TRUE(must(folder::replace(doc, "новый", folder::hash("старый"))));
    EXPECT_EQ(read(doc), "новый");
    EXPECT_EQ(listing(dir.path()), before);

    // A missing document is an error rather than false, and replace does not create it.
    const auto gone = folder::replace(dir / "gone.md", "новый", folder::hash("старый"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain()[0], "не удалось сохранить " + (dir / "gone.md").string());
    EXPECT_EQ(listing(dir.path()), before);
}

TEST(FolderWrites, ASaveAtTheMomentOfAReplaceSurvives) {
    TempDir dir;
    const fs::path doc = dir / "Встреча.md";
    struct Case {
        const char * name;
        // Runs inside replace. The first case rewrites the same file, while the second puts a
        // different file under the name, as many editors do, so both the contents and the file
        // itself may have changed since the check.
        std::function<void()> save;
        std::string saved;
    };
    const Case cases[] = {
        {"in place", [&] { put(doc, "правка"); }, "правка"},
        {"by a rename over it", [&] {
             put(dir / "draft", "правка редактора");
             fs::rename(dir / "draft", doc);
         }, "правка редактора"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        put(doc, "старый");
        const auto before = listing(dir.path());
        // The user saves after the check found our own text, just before the swap.
        EXPECT_FALSE(must(folder::replace(doc, "новый", folder::hash("старый"), c.save)));
        EXPECT_EQ(read(doc), c.saved);
        EXPECT_EQ(listing(dir.path()), before);
    }
}

TEST(FolderWrites, AReplacedFileKeepsItsMode) {
    TempDir dir;
    const fs::path doc = dir / "Встреча.md";
    // The new contents come from another file, so the old mode has to be carried over. 0664 shows
    // it well: a mode given just at creation would lose the group's write bit under the common
    // umask 022.
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664)}) {
        put(doc, "старый");
        fs::permissions(doc, mode);
        ASSERT_TRUE(must(folder::replace(doc, "новый", folder::hash("старый"))));
        EXPECT_EQ(fs::status(doc).permissions(), mode);
        ASSERT_TRUE(folder::overwrite(doc, "ещё новее"));
        EXPECT_EQ(fs::status(doc).permissions(), mode);
        EXPECT_EQ(read(doc), "ещё новее");
    }
}

TEST(FolderWrites, OverwriteReplacesAnything) {
    TempDir dir;
    put(dir / "out.txt", "старый");
    ASSERT_TRUE(folder::overwrite(dir / "out.txt", "новый"));
    EXPECT_EQ(read(dir / "out.txt"), "новый");
    // The target need not exist; overwriting then simply creates it.
    ASSERT_TRUE(folder::overwrite_copy(dir / "copy.txt", dir / "out.txt"));
    EXPECT_EQ(read(dir / "copy.txt"), "новый");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"out.txt", "copy.txt"}));
}

TEST(FolderWrites, RenameKeepsOtherFiles) {
    TempDir dir;
    put(dir / "a.m4a", "свой");
    put(dir / "b.m4a", "чужой");
    const auto refused = folder::rename(dir / "a.m4a", dir / "b.m4a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "не удалось сохранить " + (dir / "b.m4a").string() + ": файл уже существует");
    EXPECT_EQ(read(dir / "a.m4a"), "свой");
    EXPECT_EQ(read(dir / "b.m4a"), "чужой");

    ASSERT_TRUE(folder::rename(dir / "a.m4a", dir / "c.m4a"));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"b.m4a", "c.m4a"}));
    // The target name exists, yet it is the source under another spelling, so the refusal above
    // must not apply.
    ASSERT_TRUE(folder::rename(dir / "c.m4a", dir / "./c.m4a"));  // the same file
    EXPECT_EQ(read(dir / "c.m4a"), "свой");
    EXPECT_FALSE(folder::rename(dir / "gone.m4a", dir / "d.m4a"));
}

TEST(FolderWrites, AClaimWhoseOldNameCannotGoFails) {
    TempDir dir;
    fs::create_directory(dir / "stuck");
    put(dir / "stuck/t.part", "сохранён");
    put(dir / "stuck/a.m4a", "звук");
    // Declared after `dir` and so destroyed before it: the flag is off again by the time the
    // temporary folder is removed. While it is set, entries can be added to the folder but not
    // taken out.
    const AppendOnly stuck(dir / "stuck");
    if (!stuck.set()) GTEST_SKIP() << "the file system cannot make a folder append-only here";
    // The new name is made first and the old one removed second, and a failure of the second step
    // is reported too. A caller that gets an error may therefore find the target present and
    // complete.
    const auto claimed = folder::claim(dir / "stuck/t.part", dir / "saved.txt");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(), "нет доступа");
    EXPECT_EQ(read(dir / "saved.txt"), "сохранён");  // the new name is there all the same
    EXPECT_TRUE(fs::exists(dir / "stuck/t.part"));

    // Moving out of the folder needs the old entry removed, so it fails with the same cause, here
    // wrapped in the target's name, which claim leaves out.
    const auto renamed = folder::rename(dir / "stuck/a.m4a", dir / "b.m4a");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), "не удалось сохранить " + (dir / "b.m4a").string() + ": нет доступа");
}

}  // namespace
