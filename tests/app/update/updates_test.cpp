/*
 * Runs Updates against a loopback HTTPS server, from reading the manifest to replacing the program
 * folder. The fixture publishes release 1.2.0 for an installation that counts as 1.1.0 and whose
 * program file holds "old", so a test can tell from that file whether anything was replaced. A
 * check has to find a release before install has something to fetch; install then downloads,
 * verifies and swaps the folder, or waits while the host is busy. FakeHost plays the running
 * program and records what install asks of it. The last test covers the restart, which depends on
 * the process-wide flag REOPEN.
 */
#include "app/library/records.h"
#include "app/update/updates.h"

#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "update_kit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using orvel::test::LoopbackServer;
using orvel::test::read_file;
using orvel::update::Updates;
using testing::StartsWith;

// Opening of the message for an archive that was fetched and verified but could not be put in
// place. Tests append the cause to it, whereas a bad signature is reported under the download
// message instead.
const std::string installing_failed =
    "не удалось заменить программу. Проверьте, что папка программы ваша и доступна для записи, или скачайте новую версию "
    "с сайта";

// What an installation asked of the rest of the program.
struct FakeHost {
    // The callbacks hold a pointer to this object, so it must outlive the install that uses them.
    // Their order is fixed by the aggregate: busy, progress, exit.
    orvel::update::Host host() {
        return {[this] { return busy.load(); },
                [this](double share) {
                    // Progress may arrive on another thread than the one that calls taken(), as in
                    // the test with two installs, so both sides lock.
                    const std::lock_guard lock(mutex);
                    events.push_back(share);
                },
                [this] { ++exits; }};
    }
    std::vector<double> taken() {
        const std::lock_guard lock(mutex);
        // Empties the list while returning it, so each call yields only the progress since the one
        // before.
        return std::exchange(events, {});
    }

    std::atomic<bool> busy{false};
    std::atomic<int> exits{0};
    std::mutex mutex;
    std::vector<double> events;
};

class UpdatesTest : public testing::Test {
protected:
    // app is built from folder, which therefore has to be declared first. The extra level "opt"
    // gives the program folder a parent of its own, whose entries can be counted and whose
    // permissions can be changed without touching the temporary folder itself.
    UpdatesTest() : server(LoopbackServer::Scheme::https), app(folder.path() / "opt" / "orvel") {
        fs::create_directories(app);
        orvel::test::write_file(app / "orvel", "old");
        // Random bytes hardly compress, so the archive stays near 300,000 bytes and its download
        // takes many steps.
        program = orvel::test::elf_program(orvel::test::random_bytes(300'000));
        archive = orvel::test::tar_gz({{"orvel", '0', program, "", 0755}});
        server.put("/orvel-1.2.0.tar.gz", archive);
        announce("1.2.0", keys.sign(archive, "timestamp:1767196800 file:orvel-1.2.0.tar.gz version:1.2.0"));
    }
    // The flag outlives the test that set it; without this reset a later test would start with a
    // restart already asked for.
    ~UpdatesTest() override { orvel::update::REOPEN.store(false); }

    // latest.json with one archive entry for `platform`.
    void announce(const std::string & version, const std::string & signature,
                  const std::string & platform = std::string(orvel::update::platform()),
                  const nlohmann::json & notes = nullptr) const {
        // The address is that of the 1.2.0 archive whatever version is announced, so a test that
        // serves another archive puts it under the same path and announces its new signature.
        nlohmann::json manifest{{"version", version},
                                {"pub_date", "2026-12-31T00:00:00Z"},
                                {"platforms",
                                 {{platform, {{"url", server.url("/orvel-1.2.0.tar.gz")}, {"signature", signature}}}}}};
        // Without notes the field is absent from the manifest, and check then answers with an
        // empty text.
        if (!notes.is_null()) manifest["notes"] = notes;
        server.put("/latest.json", manifest.dump());
    }

    orvel::update::Settings settings() const {
        // The running version is 1.1.0, which makes 1.2.0 an update and 1.0.0 none. The
        // authorities let the client accept the test server's certificate; a case below removes
        // them and the check fails.
        return {server.url("/latest.json"), keys.configured(), "1.1.0", std::string(orvel::update::platform()), app,
                "orvel", {.authorities = server.authority()}};
    }

    std::size_t archive_requests() const {
        std::size_t n = 0;
        // The comparison adds 1 for a request of the archive and 0 for others, such as those of
        // the manifest.
        for (const auto & request : server.requests()) n += request.path == "/orvel-1.2.0.tar.gz";
        return n;
    }

    orvel::test::TempDir folder;
    orvel::test::Keys keys;
    LoopbackServer server;
    fs::path app;
    std::string program;
    std::string archive;
};

TEST_F(UpdatesTest, CheckAnswersOnlyANewerReleaseForThisPlatform) {
    struct Case {
        const char * version;
        std::string platform;
        nlohmann::json notes;
        const char * reply;
    };
    const std::string here(orvel::update::platform());
    // Equal and older versions give no offer, and 1.1.0-rc.1 ranks below the installed 1.1.0. A
    // newer version announced for another platform is no error either, just no update.
    for (const Case & c : {Case{"1.0.0", here, nullptr, "null"}, Case{"1.1.0", here, nullptr, "null"},
                           Case{"1.1.0-rc.1", here, nullptr, "null"},
                           Case{"1.2.0", here, nullptr, R"({"version":"1.2.0","notes":""})"},
                           Case{"1.2.0", here, "Исправления <b>ошибок</b>",
                                R"({"version":"1.2.0","notes":"Исправления <b>ошибок</b>"})"},
                           Case{"1.2.0", "darwin-aarch64", nullptr, "null"}}) {
        // This signature does not come from keys, yet check offers the release: signatures are
        // judged in install, not here.
        announce(c.version, "c2ln", c.platform, c.notes);
        Updates updates(settings());
        auto reply = updates.check();
        ASSERT_TRUE(reply) << reply.error().message();
        // Two layers: an error would have stopped the test above, and an empty optional inside the
        // result means that there is no update, written here as null.
        EXPECT_EQ((*reply ? orvel::json_text(**reply) : "null"), c.reply) << c.version << " " << c.platform;
    }
}

TEST_F(UpdatesTest, FailedCheckSaysSoAndKeepsTheFoundRelease) {
    Updates updates(settings());
    // This first check finds 1.2.0. The same object is used again at the end to show that later
    // failures do not lose the release.
    ASSERT_TRUE(updates.check());
    struct Case {
        const char * name;
        std::function<void(orvel::update::Settings &)> change;
        std::string error;
    };
    const Case cases[] = {
        {"server down", [](auto & s) { s.endpoint = "https://127.0.0.1:1/latest.json"; }, ""},
        {"plain HTTP", [](auto & s) { s.endpoint = "http://127.0.0.1:1/latest.json"; },
         ": адрес обновлений должен быть HTTPS: http://127.0.0.1:1/latest.json"},
        {"no address", [](auto & s) { s.endpoint.clear(); }, ": в этой сборке не задан адрес обновлений"},
        {"untrusted server", [](auto & s) { s.http.authorities.reset(); }, ""},
        {"missing manifest", [](auto & s) { s.endpoint.replace(s.endpoint.find("latest"), 6, "absent"); },
         ": The requested URL returned error: 404"},
    };
    for (const Case & c : cases) {
        orvel::update::Settings changed = settings();
        // The change is made to a copy and checked by a separate Updates, so the object above
        // keeps its settings and its release.
        c.change(changed);
        auto reply = Updates(changed).check();
        ASSERT_FALSE(reply) << c.name;
        // Cases with an empty error pin only the common opening and leave the cause open.
        EXPECT_THAT(reply.error().message(), StartsWith("не удалось проверить обновления" + c.error)) << c.name;
    }
    // platforms is a list here instead of an object, which is reported like a missing field.
    server.put("/latest.json", R"({"version": "1.2.0", "platforms": []})");
    auto malformed = updates.check();
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(), "не удалось проверить обновления: в объявлении обновления нет поля platforms");

    FakeHost host;
    // The last check failed, but the release of the first one is still on offer and its archive
    // still on the server, so this installs.
    auto installed = updates.install(host.host());
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(*installed);
}

TEST_F(UpdatesTest, InstallNeedsACheckThatFoundARelease) {
    Updates updates(settings());
    FakeHost host;
    for (int attempt = 0; attempt < 2; ++attempt) {  // the flag is clear again after a failure
        auto reply = updates.install(host.host());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), "сначала проверьте обновления");
    }
    // A check that succeeds without finding a newer version leaves nothing to install, so the
    // answer is the same as before any check.
    announce("1.0.0", "c2ln");
    ASSERT_TRUE(updates.check());
    EXPECT_EQ(updates.install(host.host()).error().message(), "сначала проверьте обновления");
    EXPECT_EQ(read_file(app / "orvel"), "old");
}

TEST_F(UpdatesTest, ArchiveThatDoesNotVerifyInstallsNothing) {
    const orvel::test::Keys other;
    struct Case {
        const char * name;
        std::string signature;
        const char * cause;
    };
    // The server sends the same archive in every row; only the announced signature differs.
    const Case cases[] = {
        {"other bytes", keys.sign(archive + "x", "version:1.2.0"), "подпись не сходится с архивом"},
        {"other key", other.sign(archive, "version:1.2.0"), "подпись сделана другим ключом"},
        {"other version", keys.sign(archive, "version:1.1.9"), "подпись сделана не для версии 1.2.0"},
    };
    for (const Case & c : cases) {
        announce("1.2.0", c.signature);
        Updates updates(settings());
        // The check passes even with a bad signature, so the refusal below comes from install,
        // after the download and before the folder is touched.
        ASSERT_TRUE(updates.check());
        FakeHost host;
        auto reply = updates.install(host.host());
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().message(), std::string("не удалось скачать обновление: ") + c.cause) << c.name;
        EXPECT_EQ(read_file(app / "orvel"), "old") << c.name;
        EXPECT_EQ(host.exits, 0);
        EXPECT_FALSE(orvel::update::REOPEN.load());
    }
}

TEST_F(UpdatesTest, WaitsWhileBusyThenInstallsWithoutDownloadingAgain) {
    Updates updates(settings());
    ASSERT_TRUE(updates.check());
    FakeHost host;
    // A busy host does not stop the download. Install answers false, meaning that the archive is
    // ready but not installed, and neither replaces the folder nor asks for an exit.
    host.busy = true;
    auto waiting = updates.install(host.host());
    ASSERT_TRUE(waiting) << waiting.error().message();
    EXPECT_FALSE(*waiting);
    const auto events = host.taken();
    ASSERT_FALSE(events.empty());
    // Shares have to rise strictly: a repeated value would fail as well as a falling one. The last
    // has to be 1.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1], events[i]);
    EXPECT_DOUBLE_EQ(events.back(), 1.0);
    EXPECT_EQ(read_file(app / "orvel"), "old");
    EXPECT_EQ(host.exits, 0);

    host.busy = false;
    auto installed = updates.install(host.host());
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(*installed);
    // The second call uses the archive kept from the first: no new progress, and still one request
    // in all.
    EXPECT_TRUE(host.taken().empty());
    EXPECT_EQ(archive_requests(), 1u);
    EXPECT_EQ(read_file(app / "orvel"), program);
    EXPECT_EQ(host.exits, 1);
    EXPECT_TRUE(orvel::update::REOPEN.load());
    EXPECT_EQ(updates.program(), app / "orvel");
}

TEST_F(UpdatesTest, OneInstallAtATimeAcrossThreads) {
    // Pieces of 4096 bytes with a delay split the archive into more than 70 parts, which leaves
    // time for a second call while the first still downloads.
    server.rules(R"({"/orvel-1.2.0.tar.gz": {"chunk": 4096, "delay": 0.002}})");
    Updates updates(settings());
    ASSERT_TRUE(updates.check());
    FakeHost host;
    host.busy = true;
    // The loop below waits for a first progress event, proof that this call is inside its
    // download. Only then is the second call certain to meet a running install rather than win the
    // race.
    auto first = std::async(std::launch::async, [&] { return updates.install(host.host()); });
    while (host.taken().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = updates.install(host.host());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "обновление уже идёт");
    auto finished = first.get();
    ASSERT_TRUE(finished) << finished.error().message();
    // The host is busy throughout, so the first call ends with a waiting archive; the refused
    // second call has not disturbed it.
    EXPECT_FALSE(*finished);
}

TEST_F(UpdatesTest, NoProgressWithoutAnAnnouncedLength) {
    // A share needs the total length. When the server does not announce it, no progress is
    // reported, but the install completes all the same.
    server.rules(R"({"/orvel-1.2.0.tar.gz": {"no_length": true}})");
    Updates updates(settings());
    ASSERT_TRUE(updates.check());
    FakeHost host;
    auto installed = updates.install(host.host());
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(*installed);
    EXPECT_TRUE(host.taken().empty());
}

TEST_F(UpdatesTest, ReadOnlyInstallFolderIsReportedAndLeftAsItWas) {
    Updates updates(settings());
    ASSERT_TRUE(updates.check());
    FakeHost host;
    host.busy = true;
    // Fetching the archive beforehand means that the next call can fail only when it replaces the
    // folder.
    ASSERT_FALSE(updates.install(host.host()).value());  // downloaded and waiting
    host.busy = false;

    // Root writes anywhere: the install runs as nobody, for whom the folders are read-only.
    fs::permissions(folder.path(), fs::perms(0755));
    // The parent is closed as well, because a folder is swapped by creating and renaming entries
    // in its parent; the expected message names the parent.
    fs::permissions(app.parent_path(), fs::perms(0555));
    fs::permissions(app, fs::perms(0555));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    // The reply is only stored here and judged after user and permissions are back. A failed
    // ASSERT leaves the test at once and would otherwise keep the process as the other user and
    // the folders closed.
    auto reply = updates.install(host.host());
    if (root) {
        // Possible because seteuid changed only the effective user; the real one is still root.
        ASSERT_EQ(seteuid(0), 0);
    }
    fs::permissions(app.parent_path(), fs::perms(0755));
    fs::permissions(app, fs::perms(0755));

    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), StartsWith(installing_failed + ": " + app.parent_path().string()));
    EXPECT_EQ(read_file(app / "orvel"), "old");
    EXPECT_EQ(host.exits, 0);
    // The archive was taken for that install: the next one downloads again.
    ASSERT_TRUE(updates.install(host.host()).value());
    // One download before the failed attempt and one after it: a failed replacement uses up the
    // kept archive but not the offer.
    EXPECT_EQ(archive_requests(), 2u);
}

TEST_F(UpdatesTest, FolderSharedWithOtherFilesIsNeverReplaced) {
    // The program lies among other programs and the user's files, as in ~/.local/bin.
    const std::vector<std::pair<fs::path, std::string>> foreign = {
        {"other-tool", "#!/bin/sh\n"}, {"notes.txt", "мои заметки"}, {"scripts/backup.sh", "rsync"}};
    // write_file creates no folders, so this one has to exist before backup.sh is written into it.
    fs::create_directory(app / "scripts");
    for (const auto & [name, bytes] : foreign) orvel::test::write_file(app / name, bytes);
    Updates updates(settings());
    ASSERT_TRUE(updates.check());
    FakeHost host;
    auto refused = updates.install(host.host());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                StartsWith(installing_failed + ": в папке " + app.string() + " лежит не только Orvel (например, "));
    // The message gives one foreign entry as an example. Which one is left open, since the order
    // of a directory listing is not fixed.
    EXPECT_THAT(refused.error().message(), testing::EndsWith("), поэтому её нельзя заменить целиком"));
    for (const auto & [name, bytes] : foreign) EXPECT_EQ(read_file(app / name), bytes) << name;
    EXPECT_EQ(read_file(app / "orvel"), "old");
    // Counts the entries beside the program folder; 1 means that only the folder itself is there.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), {}), 1) << "no staging folder left";
    EXPECT_EQ(host.exits, 0);

    // In a folder of its own the same update, still offered, installs.
    fs::remove_all(app / "scripts");
    for (const char * name : {"other-tool", "notes.txt"}) fs::remove(app / name);
    auto installed = updates.install(host.host());
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(*installed);
    EXPECT_EQ(read_file(app / "orvel"), program);
}

TEST_F(UpdatesTest, ArchiveThatUnpacksFarPastItsSizeInstallsNothing) {
    // The second entry is 32 << 20, that is 33,554,432 zero bytes, which gzip shrinks to a tiny
    // part of that. The download is therefore small and only unpacking shows the real size.
    const std::string bomb =
        orvel::test::tar_gz({{"orvel", '0', program, "", 0755}, {"zeros", '0', std::string(32 << 20, '\0')}});
    server.put("/orvel-1.2.0.tar.gz", bomb);
    // Signed anew with the right key and version, so verification passes and the refusal can only
    // come from the limit on the unpacked size.
    announce("1.2.0", keys.sign(bomb, "timestamp:1767196800 file:orvel-1.2.0.tar.gz version:1.2.0"));
    Updates updates(settings());
    ASSERT_TRUE(updates.check());
    FakeHost host;
    auto refused = updates.install(host.host());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith(installing_failed + ": распакованный архив больше "));
    EXPECT_EQ(read_file(app / "orvel"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), {}), 1) << "no staging folder left";
    EXPECT_EQ(host.exits, 0);
}

TEST(Relaunch, StartsTheProgramDetachedWithThisEnvironment) {
    const orvel::test::TempDir folder;
    const fs::path program = folder / "orvel";
    const fs::path seen = folder / "seen";
    // The script splits its own line of /proc/$$/stat into words; the sixth is the session id. It
    // writes to a .tmp file and renames it, so once the file seen exists its content is complete.
    orvel::test::write_file(program, "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$MURMO_DATA_DIR $6\" > '" +
                                         seen.string() + ".tmp' && mv '" + seen.string() + ".tmp' '" +
                                         seen.string() + "'\n");
    fs::permissions(program, fs::perms(0755));
    const orvel::test::ScopedEnv data("MURMO_DATA_DIR", "/data/dir");

    orvel::update::reopen_if_asked(program);  // not asked: nothing starts
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(seen));

    orvel::update::REOPEN.store(true);
    orvel::update::reopen_if_asked(program);
    orvel::update::REOPEN.store(false);
    // Waits at most 500 times 10 ms, five seconds. If the file never comes, the values read below
    // stay empty and 0, and the comparison of the folder fails.
    for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream line(read_file(seen));
    std::string data_dir;
    pid_t session = 0;
    line >> data_dir >> session;
    EXPECT_EQ(data_dir, "/data/dir");
    // A session of its own is what detaches the new program from the one that started it.
    EXPECT_NE(session, getsid(0));

    // A program that cannot be started is reported on the error stream and nothing is thrown,
    // since the caller is about to end anyway.
    orvel::update::REOPEN.store(true);
    testing::internal::CaptureStderr();
    orvel::update::reopen_if_asked(folder / "absent");
    orvel::update::REOPEN.store(false);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("программа не открылась заново: "));
}

}  // namespace
