/*
 * Checks the speech model records: which identifiers name a recogniser, how a record forms its
 * download address, when its file counts as installed, and which revision and digest pairs are
 * accepted. Most tests start from one small valid record and vary a single thing about it. The
 * installed check runs on real files in a temporary folder, and the last test fixes the names and
 * byte sizes of the built-in catalogue.
 */
#include "core/models.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using orvel::Asr;
using orvel::ModelFile;

const std::string revision(40, 'a');
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The size of 10 bytes lets a test create a complete model file cheaply.
ModelFile v4_record() {
    return {"gigaam-v4-e2e-rnnt-Q8_0.gguf", "gigaam-v4-e2e-rnnt-gguf", revision, digest, 10};
}

// The temporary stream closes at the end of the statement, so the size on disk is final on return.
// An existing file is truncated first, which lets 10 bytes replace 11.
void write_bytes(const std::filesystem::path & path, std::size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

TEST(Models, AsrIdsAreExact) {
    EXPECT_EQ(Asr::from_id("multi"), Asr::multi);
    EXPECT_EQ(Asr::from_id("v4"), Asr::v4);
    for (const char * id : {"V4", "multi ", " v4", "", "MULTI"}) EXPECT_FALSE(Asr::from_id(id)) << id;
    EXPECT_EQ(nlohmann::json(Asr(Asr::v4)), "v4");
    EXPECT_EQ(orvel::read_asr(orvel::json::parse(R"("multi")").value()), Asr::multi);
    EXPECT_EQ(orvel::read_asr(orvel::json::parse(R"("V4")").value()).error().message(),
              "unknown variant `V4`, expected one of `multi`, `v4` at line 1 column 4");
}

TEST(Models, UrlPinsRepositoryRevisionAndName) {
    EXPECT_EQ(v4_record().url("https://hub.test"),
              "https://hub.test/tessaro/gigaam-v4-e2e-rnnt-gguf/resolve/" + revision + "/gigaam-v4-e2e-rnnt-Q8_0.gguf");
}

TEST(Models, InstalledOnlyAtTheExactSize) {
    orvel::test::TempDir dir;
    const ModelFile record = v4_record();
    EXPECT_FALSE(record.installed(dir.path()));
    write_bytes(dir / (record.name + ".part"), 10);
    EXPECT_FALSE(record.installed(dir.path()));
    // The right size comes last because the steps below need the complete file left in place.
    for (const auto & [size, installed] : {std::pair{9u, false}, {11u, false}, {10u, true}}) {
        write_bytes(record.path(dir.path()), size);
        EXPECT_EQ(record.installed(dir.path()), installed) << size;
    }
    // A link to a complete file counts; a folder of that name does not.
    orvel::test::TempDir other;
    std::filesystem::rename(record.path(dir.path()), other / "real");
    std::filesystem::create_symlink(other / "real", record.path(dir.path()));
    EXPECT_TRUE(record.installed(dir.path()));
    // Removes only the link, not its target, which frees the name for the folder.
    std::filesystem::remove(record.path(dir.path()));
    std::filesystem::create_directory(record.path(dir.path()));
    EXPECT_FALSE(record.installed(dir.path()));
}

TEST(Models, OnlyRealRevisionsAndDigestsArePinned) {
    EXPECT_TRUE(v4_record().pinned());
    // Changes one valid pair, so a refusal can come only from the value passed in.
    auto with = [](std::string rev, std::string sum) {
        ModelFile r = v4_record();
        r.revision = std::move(rev);
        r.digest = std::move(sum);
        return r.pinned();
    };
    EXPECT_FALSE(with(revision, ""));
    EXPECT_FALSE(with("", digest));
    EXPECT_FALSE(with(revision, digest.substr(1)));
    EXPECT_FALSE(with(revision, digest + "0"));
    EXPECT_FALSE(with(revision, std::string(64, '0')));
    EXPECT_FALSE(with(revision, std::string(63, 'a') + "A"));
    EXPECT_FALSE(with(revision, std::string(63, 'a') + "g"));
    EXPECT_FALSE(with(std::string(39, 'a'), digest));
}

TEST(Models, BuiltInCatalogue) {
    const auto & c = orvel::Catalogue::built_in();
    // Comparing addresses proves that the lookup returns the catalogue's own record and not a
    // copy.
    EXPECT_EQ(&c.recogniser(Asr::multi), &c.multi);
    EXPECT_EQ(&c.recogniser(Asr::v4), &c.v4);
    EXPECT_EQ(c.multi.name, "gigaam-multilingual-v2-e2e-rnnt-Q8_0.gguf");
    EXPECT_EQ(c.multi.repository, "gigaam-multilingual-v2-e2e-rnnt-gguf");
    EXPECT_EQ(c.multi.size, 827'548'800u);
    EXPECT_EQ(c.v4.name, "gigaam-v4-e2e-rnnt-Q8_0.gguf");
    EXPECT_EQ(c.v4.repository, "gigaam-v4-e2e-rnnt-gguf");
    EXPECT_EQ(c.v4.size, 255'076'352u);
    EXPECT_EQ(c.diariser.name, "Nemotron-3-Diarization-Q8_0.gguf");
    EXPECT_EQ(c.diariser.repository, "Nemotron-3-Diarization-gguf");
    EXPECT_EQ(c.diariser.size, 108'664'384u);
}

}  // namespace
