/*
 * Follows a requested path to the bytes served for it. A scope admits a folder, resolves a URL
 * path to a real file directly inside it, and opens that file with a second check on what was
 * actually opened. The tests build real folders, links and a pipe, since the answers depend on
 * what the file system holds. The rest covers the byte range asked of a file and the files built
 * into the program, which are found by path and decompressed.
 */
#include "app/shell/asset_scope.h"
#include "app/shell/assets.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using orvel::shell::ByteRange;
using orvel::shell::Unsatisfiable;

TEST(AssetScope, AdmitsOnlyRegularFilesDirectlyInTheFolder) {
    orvel::test::TempDir tmp;
    const fs::path audio = tmp / "audio";
    fs::create_directories(audio / "sub");
    for (const fs::path & file : {audio / "12.m4a", audio / "sub" / "x.m4a", tmp / "murmo.db", audio / "пробел и я.m4a"})
        std::ofstream(file) << "x";
    // Two links in the admitted folder: this one leads out and is refused, the next leads to a
    // neighbour and resolves to that neighbour's own path.
    fs::create_symlink(tmp / "murmo.db", audio / "out.m4a");
    fs::create_symlink(audio / "12.m4a", audio / "in.m4a");
    // A second route to the same folder. The file it reaches is admitted by its direct path, but
    // not when spelled through this link.
    fs::create_symlink(tmp.path(), tmp / "again");
    orvel::shell::AssetScope scope;
    scope.allow(audio);

    const std::string a = audio.string();
    // `a` is already absolute, so the first case begins with two slashes; one works as well.
    // Percent codes are decoded before the path is judged: "%2F" separates folders and "%2e%2e" is
    // refused like "..". A "?t=1" tail is dropped, while an encoded zero byte or a code that is
    // not hexadecimal refuses the whole path.
    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"/" + a + "/12.m4a", audio / "12.m4a"},
        {a + "/12.m4a", audio / "12.m4a"},
        {"/" + std::string("%2F") + a.substr(1) + "%2F12.m4a", audio / "12.m4a"},
        {a + "/%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB%20%D0%B8%20%D1%8F.m4a", audio / "пробел и я.m4a"},
        {a + "/in.m4a?t=1", audio / "12.m4a"},
        {a + "/sub/x.m4a", std::nullopt},
        {a + "/sub", std::nullopt},
        {a + "/", std::nullopt},
        {(tmp / "murmo.db").string(), std::nullopt},
        {a + "/../murmo.db", std::nullopt},
        {a + "/%2e%2e/murmo.db", std::nullopt},
        {a + "/./12.m4a", std::nullopt},
        {a + "/out.m4a", std::nullopt},
        {(tmp / "again" / "audio" / "12.m4a").string(), std::nullopt},
        {a + "/missing.m4a", std::nullopt},
        {a + "/12.m4a%00.txt", std::nullopt},
        {a + "/%zz.m4a", std::nullopt},
    };
    // The expected path is made canonical too, because the temporary folder may itself lie behind
    // a link.
    for (const auto & [url, expected] : cases) {
        const auto got = scope.resolve(url);
        if (expected) {
            ASSERT_TRUE(got) << url << ": " << got.error().message();
            EXPECT_EQ(*got, fs::canonical(*expected)) << url;
        } else {
            EXPECT_FALSE(got) << url << " → " << got.value_or("");
        }
    }
    EXPECT_FALSE(orvel::shell::AssetScope().resolve("/" + a + "/12.m4a")) << "nothing is admitted at first";
}

TEST(AssetScope, ServesTheFileItOpenedAndCheckedAndNothingElse) {
    orvel::test::TempDir tmp;
    const fs::path audio = tmp / "audio";
    fs::create_directories(audio / "dir.m4a");
    std::ofstream(audio / "12.m4a") << "bytes";
    std::ofstream(tmp / "murmo.db") << "SQLite format 3";
    // Opening a pipe for reading normally waits for a writer, and none ever comes here: a plain
    // blocking open would hang the test.
    ASSERT_EQ(mkfifo((audio / "pipe.m4a").c_str(), 0600), 0);
    fs::create_symlink(audio / "12.m4a", audio / "link.m4a");
    orvel::shell::AssetScope scope;
    scope.allow(audio);

    auto opened = scope.open(audio.string() + "/12.m4a");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->path, fs::canonical(audio / "12.m4a"));
    EXPECT_EQ(opened->size, 5u);
    // Eight zeroed bytes for five of content: the zeros left over end the string compared below.
    char bytes[8] = {};
    EXPECT_EQ(opened->fd.read(bytes, sizeof bytes).value_or(0), 5u);
    EXPECT_EQ(std::string(bytes), "bytes");

    // What a name may have become between the scope's check and the opening: a link (even to a
    // file of the folder), a pipe (never waited on), a folder, or a file elsewhere.
    const fs::path real = fs::canonical(audio);
    // These go straight to `open_file_in`, past the resolving step. Resolving replaces a link by
    // its target, so a link met at this point is refused even though it leads to a file of the
    // folder.
    const std::pair<fs::path, std::string> swapped[] = {
        {real / "link.m4a", "файл вне разрешённой папки"},
        {real / "pipe.m4a", "файл вне разрешённой папки"},
        {real / "dir.m4a", "файл вне разрешённой папки"},
        {fs::canonical(tmp / "murmo.db"), "файл вне разрешённой папки"},
        {real / "gone.m4a", "нет такого файла"},
    };
    for (const auto & [file, error] : swapped) {
        const auto refused = orvel::shell::open_file_in(file, real);
        ASSERT_FALSE(refused) << file;
        EXPECT_EQ(refused.error().message(), error) << file;
    }
    EXPECT_FALSE(scope.open(audio.string() + "/pipe.m4a"));
}

TEST(AssetScope, ReadsOneByteRangeOfAFile) {
    using Got = std::variant<std::monostate, ByteRange, Unsatisfiable>;
    // For 1000 bytes the last position is 999: an end of 2000 is cut to it, and the last 100 bytes
    // start at 1000 - 100 = 900. A start at or past the end is unsatisfiable; a malformed header,
    // a reversed range or a list of ranges counts as no range at all.
    const std::pair<std::optional<std::string_view>, Got> cases[] = {
        {std::nullopt, std::monostate{}},
        {"bytes=0-99", ByteRange{0, 99}},
        {"bytes=10-2000", ByteRange{10, 999}},
        {"bytes=500-", ByteRange{500, 999}},
        {"bytes=-100", ByteRange{900, 999}},
        {"bytes=-5000", ByteRange{0, 999}},
        {"bytes=1000-", Unsatisfiable{}},
        {"bytes=-0", Unsatisfiable{}},
        {"bytes=5-1", std::monostate{}},
        {"bytes=0-1,5-6", std::monostate{}},
        {"items=0-1", std::monostate{}},
        {"bytes=x-1", std::monostate{}},
    };
    for (const auto & [header, expected] : cases) EXPECT_EQ(orvel::shell::byte_range(header, 1000), expected) << header.value_or("none");
    // In an empty file even position 0 is past the end.
    EXPECT_EQ(orvel::shell::byte_range("bytes=0-", 0), Got(Unsatisfiable{}));
}

TEST(EmbeddedFiles, FindsByPathAndDecompresses) {
    const auto ui = orvel::shell::embedded_icons();
    const orvel::shell::Asset * icon = orvel::shell::find(ui, "/32x32.png?v=1");
    ASSERT_NE(icon, nullptr);
    const auto bytes = orvel::shell::decompress(*icon);
    ASSERT_TRUE(bytes);
    // `size` is the length after decompression, not that of the stored data.
    EXPECT_EQ(bytes->size(), icon->size);
    EXPECT_TRUE(bytes->starts_with("\x89PNG"));
    EXPECT_EQ(orvel::shell::find(ui, "/missing.png"), nullptr);
    const orvel::shell::Asset broken{"/x.js", "not brotli", 10};
    EXPECT_FALSE(orvel::shell::decompress(broken));
    // The type comes from the extension of the last path part, in either case of letters: the dot
    // in "a.b" is a folder's, so "file" gets the general binary type.
    for (const auto & [path, type] : {std::pair{"/index.html", "text/html; charset=utf-8"},
                                      {"/assets/app-1a.JS", "text/javascript; charset=utf-8"},
                                      {"/fonts/inter.woff2", "font/woff2"},
                                      {"/tmp/a.b/12.m4a", "audio/mp4"},
                                      {"/tmp/a.b/file", "application/octet-stream"}})
        EXPECT_EQ(orvel::shell::mime_type(path), type) << path;
}

}  // namespace
