/*
 * Runs real downloads from a local hub server into a private folder, then checks the files left on
 * disk, the requests the server saw, the progress shares and the error texts. A model needs two
 * files, the shared diariser and then its own recogniser, fetched in that order. Bytes gather in a
 * ".part" file beside the final name, and that part is what lets a later download go on. Tests
 * bend the server with per-path rules or prepare parts by hand, and most call `download` on a new
 * Downloads, so that only the folder links one attempt to the next.
 */
#include "app/download/download.h"
#include "app/library/records.h"

#include "hub_kit.h"
#include "support/in_child.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using orvel::Asr;
using orvel::Catalogue;
using orvel::Downloads;
using orvel::ModelFile;
using orvel::test::Hub;
using orvel::test::LoopbackServer;
using testing::StartsWith;

// A missing file reads as an empty string, so a comparison with the expected content fails instead
// of throwing.
std::string read(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what was there. The temporary stream closes at the end of the statement, so the bytes
// are in the file before the next line looks at its size.
void write(const fs::path & path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The events of one download, from any thread.
struct Events {
    // Tests pass the object through std::ref: its mutex makes it impossible to copy, and a copy
    // would collect the values out of the test's sight.
    void operator()(double share) {
        const std::lock_guard lock(mutex);
        values.push_back(share);
    }
    std::vector<double> taken() {
        const std::lock_guard lock(mutex);
        return values;
    }
    std::mutex mutex;
    std::vector<double> values;
};

// Gives each test an empty folder and the paths a download uses inside it.
class DownloadTest : public testing::Test {
protected:
    // Two levels deep in a folder that starts empty, so a first download has to make both "data"
    // and "models".
    fs::path models() const { return folder.path() / "data" / "models"; }
    fs::path part(const ModelFile & file) const { return models() / (file.name + ".part"); }
    // Returns a new object per call, so a resume that goes through it rests on the part file and
    // not on anything remembered in memory.
    Downloads downloads(const Hub & hub, orvel::http::Settings http = {}) const {
        return Downloads(models(), hub.catalogue, std::move(http));
    }

    orvel::test::TempDir folder;
};

// Shares must rise strictly, so a repeated value fails as well as a falling one, and their number
// is capped at 1000 however many pieces the body came in.
void expect_rising_to_one(const std::vector<double> & events) {
    ASSERT_FALSE(events.empty());
    EXPECT_LE(events.size(), 1000u);
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1], events[i]) << i;
    EXPECT_DOUBLE_EQ(events.back(), 1.0);
}

TEST_F(DownloadTest, ModelsCountsTheBytesEachModelStillNeeds) {
    const Catalogue & built_in = Catalogue::built_in();
    const Downloads downloads(models());
    auto missing = [&] {
        std::vector<std::uint64_t> out;
        for (const orvel::ModelState & state : downloads.states()) out.push_back(state.missing);
        return out;
    };
    // Each figure is the recogniser plus the diariser, since both models need the diariser and
    // neither has it yet.
    EXPECT_EQ(orvel::json_text(downloads.states()),
              R"([{"id":"multi","missing":936213184},{"id":"v4","missing":363740736}])");
    fs::create_directories(models());
    // Growing an empty file sets its size without writing data, which makes files of hundreds of
    // megabytes cheap. Their content is zeros, so the states below are judged by size and not by
    // digest.
    auto sparse = [&](const ModelFile & file, std::uint64_t size) {
        write(file.path(models()), "");
        fs::resize_file(file.path(models()), size);
    };
    sparse(built_in.diariser, built_in.diariser.size);
    sparse(built_in.multi, built_in.multi.size - 1);  // one byte short: not installed
    write(models() / (built_in.v4.name + ".part"), "");
    fs::resize_file(models() / (built_in.v4.name + ".part"), built_in.v4.size);
    // Both sums fall by the diariser's 108,664,384 bytes, for example 363,740,736 to 255,076,352.
    // The recognisers still count in full: one is a byte short under its final name, the other is
    // complete but still named as a part.
    EXPECT_EQ(missing(), (std::vector<std::uint64_t>{827'548'800, 255'076'352}));
    sparse(built_in.multi, built_in.multi.size);
    sparse(built_in.v4, built_in.v4.size);
    EXPECT_EQ(missing(), (std::vector<std::uint64_t>{0, 0}));
}

TEST_F(DownloadTest, FetchesMissingFilesVerifiedWithRisingProgress) {
    Hub hub;
    Events events;
    auto result = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(*result);
    for (const ModelFile * file : {&hub.catalogue.diariser, &hub.catalogue.v4}) {
        EXPECT_EQ(read(file->path(models())), hub.content(*file));
        EXPECT_FALSE(fs::exists(part(*file)));
    }
    // Asking for one model must not fetch the other's recogniser.
    EXPECT_FALSE(fs::exists(hub.catalogue.multi.path(models())));
    expect_rising_to_one(events.taken());
    const auto requests = hub.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, hub.path_of(hub.catalogue.diariser));
    EXPECT_EQ(requests[1].path, hub.path_of(hub.catalogue.v4));
    // With no part on disk the request asks for the whole file, without a range.
    EXPECT_FALSE(requests[0].range);

    // Then the other model needs only its own recogniser.
    Events more;
    ASSERT_TRUE(downloads(hub).download(Asr::multi, std::ref(more)).value());
    // Two requests came before, so this one extra is the recogniser; the diariser already in the
    // folder is not asked for again.
    EXPECT_EQ(hub.server.requests().size(), 3u);
    expect_rising_to_one(more.taken());
}

TEST_F(DownloadTest, ModelsAreTheUsersAloneWhateverTheUmask) {
    Hub hub;
    // Under this umask, plain creation would give 0755 folders and 0644 files, so the modes below
    // hold only if the download sets them itself.
    const orvel::test::ScopedUmask umask(022);
    Events events;
    ASSERT_TRUE(downloads(hub).download(Asr::v4, std::ref(events)).value());
    EXPECT_EQ(orvel::test::mode_of(models()), 0700u);
    EXPECT_EQ(orvel::test::mode_of(models().parent_path()), 0700u) << "made on the way";
    EXPECT_EQ(orvel::test::mode_of(hub.catalogue.v4.path(models())), 0600u);

    // A part left by an earlier version, open to everyone, is closed when the download goes on.
    write(part(hub.catalogue.multi), hub.content(hub.catalogue.multi).substr(0, 1000));
    fs::permissions(part(hub.catalogue.multi), fs::perms(0644));
    // The folder is opened up too: an existing folder must be tightened, not just a newly made
    // one.
    fs::permissions(models(), fs::perms(0755));
    ASSERT_TRUE(downloads(hub).download(Asr::multi, std::ref(events)).value());
    EXPECT_EQ(orvel::test::mode_of(models()), 0700u);
    EXPECT_EQ(orvel::test::mode_of(hub.catalogue.multi.path(models())), 0600u);
}

// A link in the place of a part is never written through, and a pipe never waited on (the
// download runs in a child that a hang cannot keep): both are refused by name.
TEST_F(DownloadTest, PartThatIsALinkOrAPipeIsRefused) {
    Hub hub;
    fs::create_directories(models());
    write(folder / "theirs", "чужое");
    // The diariser is fetched first, so its part is the first path the download tries to open.
    const fs::path at = part(hub.catalogue.diariser);
    fs::create_symlink(folder / "theirs", at);
    Events events;
    const auto result = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "запись " + at.string() + ": вместо файла символическая ссылка");
    // The error text alone would not prove that the link's target was left untouched.
    EXPECT_TRUE(read(folder / "theirs") == "чужое") << "written through";

    // Removes the link itself, not the file it points to, and frees the name for the pipe.
    fs::remove(at);
    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    const auto said = orvel::test::in_child([&] {
        Events seen;
        const auto fetched = downloads(hub).download(Asr::v4, std::ref(seen));
        return fetched ? std::string("downloaded") : fetched.error().message();
    });
    ASSERT_TRUE(said) << "the download never ended";
    EXPECT_EQ(*said, "запись " + at.string() + ": вместо файла именованный канал");
}

TEST_F(DownloadTest, HttpsHubIsNeverLeftForPlainHttp) {
    Hub hub(LoopbackServer::Scheme::https);
    LoopbackServer plain;
    plain.put("/v4.gguf", hub.content(hub.catalogue.v4));
    hub.server.put("/moved/diar.gguf", hub.content(hub.catalogue.diariser));
    // The diariser is redirected within HTTPS and the recogniser to the plain server, so one
    // download shows both the redirect that is followed and the one that is refused.
    hub.server.rules(R"({")" + hub.path_of(hub.catalogue.diariser) + R"(": {"redirect": "/moved/diar.gguf"}, ")" +
                     hub.path_of(hub.catalogue.v4) + R"(": {"redirect": ")" + plain.url("/v4.gguf") + R"("}})");
    Events events;
    auto result = downloads(hub, {.authorities = hub.server.authority()}).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith("не удалось скачать модель: "));
    // Redirects within HTTPS are followed all the same.
    EXPECT_EQ(read(hub.catalogue.diariser.path(models())), hub.content(hub.catalogue.diariser));
    // The refusal comes before any request reaches the plain server; an error after fetching from
    // it would not be enough.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(fs::exists(hub.catalogue.v4.path(models())));
}

TEST_F(DownloadTest, HttpsTrustsOnlyTheAuthorityItIsGiven) {
    Hub hub(LoopbackServer::Scheme::https);
    Events events;
    // The test server's certificate comes from its own authority, so without that authority in the
    // settings the download must fail. The same hub then works once it is given.
    auto untrusted = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(untrusted);
    EXPECT_THAT(untrusted.error().message(), StartsWith("не удалось скачать модель: "));

    auto trusted = downloads(hub, {.authorities = hub.server.authority()}).download(Asr::v4, std::ref(events));
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(read(hub.catalogue.v4.path(models())), hub.content(hub.catalogue.v4));
}

TEST_F(DownloadTest, FollowsRedirectsAndProxiesFromTheEnvironment) {
    Hub hub;
    // The diariser's address sends the client on to a copy elsewhere.
    hub.server.put("/moved/diar.gguf", hub.content(hub.catalogue.diariser));
    hub.server.rules(R"({")" + hub.path_of(hub.catalogue.diariser) + R"(": {"redirect": "/moved/diar.gguf"}})");
    // The hub's name resolves nowhere; only the proxy can reach it.
    hub.catalogue.hub = "http://hub.orvel.invalid";
    const orvel::test::ScopedEnv proxy("http_proxy", hub.server.url());
    // An exception list set on the machine running the tests could send requests round the proxy,
    // so both spellings are cleared.
    const orvel::test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    const orvel::test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    Events events;
    auto result = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read(hub.catalogue.diariser.path(models())), hub.content(hub.catalogue.diariser));
    const auto requests = hub.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // A client talking to a proxy sends the full address as the request target, which shows that
    // the hub's unresolvable name was left to the proxy.
    EXPECT_EQ(requests[0].target, "http://hub.orvel.invalid" + hub.path_of(hub.catalogue.diariser));
    EXPECT_EQ(requests[1].path, "/moved/diar.gguf");
}

TEST_F(DownloadTest, StoppedDownloadResumesWithARangeRequest) {
    Hub hub;
    const ModelFile & v4 = hub.catalogue.v4;
    // Small, delayed pieces keep the recogniser's download going long enough for the stop to take
    // hold before the file is complete.
    hub.server.rules(R"({")" + hub.path_of(v4) + R"(": {"chunk": 16384, "delay": 0.002}})");
    // One object serves both downloads here: the callback needs it to call stop, and the second
    // run shows that an earlier stop does not carry over.
    Downloads downloads = this->downloads(hub);
    std::vector<double> first;
    auto stopped = downloads.download(Asr::v4, [&](double share) {
        first.push_back(share);
        // The share covers both files together, so the threshold must fall within the recogniser's
        // stretch: the diariser is then complete and a part of the recogniser exists.
        if (share > 0.8) downloads.stop();
    });
    ASSERT_TRUE(stopped) << stopped.error().message();
    // A stop is not an error: the result is a success that holds false.
    EXPECT_FALSE(*stopped);
    EXPECT_TRUE(hub.catalogue.diariser.installed(models()));
    const std::uint64_t kept = fs::file_size(part(v4));
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, v4.size);
    EXPECT_EQ(read(part(v4)), hub.content(v4).substr(0, kept));

    hub.server.rules("{}");
    std::vector<double> second;
    auto resumed = downloads.download(Asr::v4, [&](double share) { second.push_back(share); });
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(*resumed);
    EXPECT_EQ(read(v4.path(models())), hub.content(v4));
    const auto requests = hub.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The range starts at the first byte not yet held, which is the part's size because offsets
    // count from zero.
    EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kept) + "-");
    // Only the recogniser is missing now: its share starts from the bytes already there.
    ASSERT_FALSE(second.empty());
    // With three quarters of the recogniser kept, for instance, the first share must be at least
    // 0.75, not start near zero again.
    EXPECT_GE(second.front(), static_cast<double>(kept) / static_cast<double>(v4.size));
}

TEST_F(DownloadTest, AnswerThatDoesNotContinueThePartStartsFromZero) {
    struct Case {
        const char * name;
        const char * rule;
        std::size_t requests;
    };
    // A server that ignores the range sends the whole file, which can be used from byte zero, so
    // one request is enough. An answer that starts at another offset fits neither the part nor a
    // fresh file, so a second request without a range follows.
    for (const Case & c : {Case{"whole file for a range", R"({"ignore_range": true})", 1},
                           Case{"part from elsewhere", R"({"range_from": 10})", 2}}) {
        SCOPED_TRACE(c.name);
        Hub hub;
        const ModelFile & diariser = hub.catalogue.diariser;
        hub.server.rules(R"({")" + hub.path_of(diariser) + "\": " + c.rule + "}");
        fs::create_directories(models());
        // The wrong bytes matter: if the answer were appended to them, the finished file would
        // differ from the hub's content.
        write(part(diariser), std::string(1000, 'x'));  // not the file's first bytes
        Events events;
        auto result = downloads(hub).download(Asr::v4, std::ref(events));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read(diariser.path(models())), hub.content(diariser));
        auto requests = hub.server.requests();
        requests.pop_back();  // the recogniser's
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests.front().range, "bytes=1000-");
        EXPECT_FALSE(requests.back().range && c.requests == 2);
        // The folder belongs to the fixture and outlives the loop's hub; with the models left in
        // it, the next case would find them installed and make no request.
        fs::remove_all(models());
    }
}

TEST_F(DownloadTest, OversizePartIsDeletedAndExactPartIsOnlyVerified) {
    Hub hub;
    const ModelFile & diariser = hub.catalogue.diariser;
    const ModelFile & v4 = hub.catalogue.v4;
    fs::create_directories(models());
    // Starts with the right bytes but is longer than the file, so no range could complete it; it
    // has to be dropped and fetched whole.
    write(part(diariser), hub.content(diariser) + "surplus");
    write(part(v4), hub.content(v4));
    Events events;
    auto result = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read(diariser.path(models())), hub.content(diariser));
    EXPECT_EQ(read(v4.path(models())), hub.content(v4));
    const auto requests = hub.server.requests();
    // The one request is the diariser's. The recogniser's part already has the full size, so it
    // only needs its check and its final name.
    ASSERT_EQ(requests.size(), 1u);  // none for the exact part
    EXPECT_EQ(requests[0].path, hub.path_of(diariser));
    EXPECT_FALSE(requests[0].range);
}

TEST_F(DownloadTest, CorruptFileIsDeletedAndNamed) {
    for (const char * kind : {"other bytes", "longer body"}) {
        SCOPED_TRACE(kind);
        Hub hub;
        const ModelFile & diariser = hub.catalogue.diariser;
        std::string served = hub.content(diariser);
        // Flipping one bit keeps the length, so only the digest can tell. The other kind is too
        // long by 100,000 bytes.
        if (std::string_view(kind) == "other bytes") served[served.size() / 2] ^= 1;
        else served += std::string(100'000, 'z');
        hub.server.put(hub.path_of(diariser), served);
        Events events;
        auto result = downloads(hub).download(Asr::v4, std::ref(events));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "файл diar.gguf повреждён, скачайте его ещё раз");
        EXPECT_FALSE(fs::exists(diariser.path(models())));
        // The part goes too, since resuming from it would keep the bad bytes.
        EXPECT_FALSE(fs::exists(part(diariser)));
        fs::remove_all(models());
    }
}

TEST_F(DownloadTest, DroppedConnectionKeepsThePartForTheNextDownload) {
    Hub hub;
    const ModelFile & diariser = hub.catalogue.diariser;
    hub.server.rules(R"({")" + hub.path_of(diariser) + R"(": {"drop_after": 123456}})");
    Events events;
    auto broken = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), StartsWith("связь прервалась, загрузку можно продолжить"));
    // Exactly the bytes that arrived are kept, 123,456 of them, so the next range begins at offset
    // 123,456.
    EXPECT_EQ(read(part(diariser)), hub.content(diariser).substr(0, 123456));

    hub.server.rules("{}");
    auto resumed = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(read(diariser.path(models())), hub.content(diariser));
    // Index 1 is the second download's first request, which also shows that the broken one did not
    // retry by itself.
    EXPECT_EQ(hub.server.requests()[1].range, "bytes=123456-");
}

TEST_F(DownloadTest, FailedRequestsSayTheDownloadFailed) {
    Hub hub;
    hub.server.rules(R"({")" + hub.path_of(hub.catalogue.diariser) + R"(": {"status": 404}})");
    Events events;
    auto missing = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "не удалось скачать модель: The requested URL returned error: 404");

    hub.catalogue.hub = "http://127.0.0.1:1";  // nothing listens there
    auto refused = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("не удалось скачать модель: "));

    // The hub's address still leads nowhere, yet the error is about the digest, so a file that
    // could not be verified is refused before any connection is tried.
    hub.catalogue.diariser.digest.clear();  // a build without the pinned digest
    auto unpinned = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().message(),
              "не удалось скачать модель: в этой сборке нет контрольной суммы файла diar.gguf");
    // One collector served all three failures, so none of them reported progress.
    EXPECT_TRUE(events.taken().empty());
}

TEST_F(DownloadTest, ModelsFolderThatCannotBeMadeIsNamed) {
    Hub hub;
    // A plain file in the place of the parent folder makes creating "models" fail whoever runs the
    // test, root included.
    write(folder.path() / "data", "a file where the data folder should be");
    Events events;
    auto result = downloads(hub).download(Asr::v4, std::ref(events));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith("папка " + models().string() + ": "));
}

// A disk that cannot take the file is said in the user's words, the unfinished file kept.
TEST_F(DownloadTest, DiskThatCannotTakeTheFileIsSaidPlainly) {
    Hub hub;
    const ModelFile & diariser = hub.catalogue.diariser;
    for (const bool full : {true, false}) {
        // At 128 KiB the disk is too small for the diariser, so the first write that does not fit
        // ends the download.
        orvel::test::SmallDisk disk(folder.path() / "data", 128 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
        // Has to come before the disk turns read-only, after which the folder could not be made.
        fs::create_directories(models());
        if (!full) {
            ASSERT_TRUE(disk.make_read_only());
        }
        Events events;
        auto result = downloads(hub).download(Asr::v4, std::ref(events));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), full ? "не удалось записать модель на диск: на диске нет места"
                                                 : "папка " + models().string() + ": диск доступен только для чтения");
        // A full disk keeps the bytes that did fit, for a later resume; a read-only one fails at
        // the folder, before a part is made.
        EXPECT_EQ(fs::exists(part(diariser)), full);
    }
}

TEST_F(DownloadTest, OneDownloadAtATimeAcrossThreadsAndInstalledModelsAnswerAtOnce) {
    Hub hub;
    // Slows the first download so that it is still running when the second is asked for.
    hub.server.rules(R"({")" + hub.path_of(hub.catalogue.diariser) + R"(": {"chunk": 8192, "delay": 0.003}})");
    Downloads downloads = this->downloads(hub);
    std::promise<void> started;
    // The callback runs many times, but setting a promise twice throws, so only the first share
    // may signal the start.
    std::once_flag once;
    Events events;
    // The launch policy is needed: a deferred task would not run until get(), and the wait for
    // `started` would never end.
    auto running = std::async(std::launch::async, [&] {
        return downloads.download(Asr::v4, [&](double share) {
            events(share);
            std::call_once(once, [&] { started.set_value(); });
        });
    });
    started.get_future().wait();
    // Refused at once rather than queued, although it asks for the other model.
    auto second = downloads.download(Asr::multi, [](double) {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "модель уже скачивается");
    auto first = running.get();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first);
    // The refused call must leave the running download's progress untouched.
    expect_rising_to_one(events.taken());

    const std::size_t requests = hub.server.requests().size();
    Events none;
    auto installed = downloads.download(Asr::v4, std::ref(none));
    ASSERT_TRUE(installed);
    EXPECT_TRUE(*installed);
    // With nothing to fetch there is no progress to report, not even a final 1, so callers must go
    // by the result.
    EXPECT_TRUE(none.taken().empty());
    EXPECT_EQ(hub.server.requests().size(), requests);
}

}  // namespace
