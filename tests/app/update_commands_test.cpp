// The update commands through the dispatcher: an update that waits while a recording runs, and
// a check that cannot reach the server.
#include "commands_kit.h"
#include "support/loopback_server.h"
#include "update/update_kit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace orvel;
using namespace orvel::test;
namespace fs = std::filesystem;

// Offers release 1.2.0 to an installation of 1.1.0 and drives it by command name, comparing the
// replies as text.
class UpdateCommands : public CommandsTest {
protected:
    void SetUp() override {
        // The base class goes first: the settings filled in below belong to what it prepares.
        CommandsTest::SetUp();
        fs::create_directories(install);
        write_file(install / "orvel", "old");
        const std::string archive = tar_gz({{"orvel", '0', program, "", 0755}});
        server.put("/orvel-1.2.0.tar.gz", archive);
        const nlohmann::json manifest{
            {"version", "1.2.0"},
            {"pub_date", "2026-12-31T00:00:00Z"},
            {"platforms",
             {{std::string(update::platform()),
               {{"url", server.url("/orvel-1.2.0.tar.gz")},
                {"signature", keys.sign(archive, "timestamp:1767196800 file:orvel-1.2.0.tar.gz version:1.2.0")}}}}}};
        server.put("/latest.json", manifest.dump());
        update_settings = {server.url("/latest.json"), keys.configured(), "1.1.0", std::string(update::platform()),
                           install, "orvel", {.authorities = server.authority()}};
    }
    void TearDown() override {
        CommandsTest::TearDown();
        // Installing sets this process-wide flag, which would carry over into the next test.
        update::REOPEN.store(false);
    }

    LoopbackServer server{LoopbackServer::Scheme::https};
    Keys keys;
    // dir comes from the base class and is thus ready before this initialiser runs.
    fs::path install = dir / "opt" / "orvel";
    std::string program = orvel::test::elf_program("new");
};

TEST_F(UpdateCommands, AnUpdateWaitsForTheRecordingAndThenInstallsAndExits) {
    EXPECT_EQ(call("install_update"), "error: сначала проверьте обновления");
    EXPECT_EQ(call("check_update"), R"({"version":"1.2.0","notes":""})");

    // A running recording is what makes the program busy, so the install below downloads, answers
    // false and leaves the old file.
    const auto id = record();
    EXPECT_EQ(call("install_update"), "false");
    expect_rising_to_one(shares(shell->events("update")));
    EXPECT_EQ(read_file(install / "orvel"), "old");
    EXPECT_TRUE(shell->exits().empty());

    ASSERT_EQ(call("stop_recording", R"({"id":)" + std::to_string(id) + "}"), "null");
    // Taken before the second call, so that an equal count afterwards proves that no further
    // progress was sent.
    const std::size_t sent = shell->events("update").size();
    EXPECT_EQ(call("install_update"), "true");
    EXPECT_EQ(shell->events("update").size(), sent) << "the waiting archive is not fetched again";
    EXPECT_EQ(read_file(install / "orvel"), program);
    // Exactly one exit was asked for, with code 0.
    EXPECT_EQ(shell->exits(), std::vector{0});
    EXPECT_TRUE(update::REOPEN.load());
}

TEST_F(UpdateCommands, ACheckThatCannotReachTheServerFails) {
    // Changed after SetUp but before the first update command, so the check already uses the
    // unreachable address.
    update_settings.endpoint = "https://127.0.0.1:1/latest.json";
    EXPECT_TRUE(call("check_update").starts_with("error: не удалось проверить обновления: "));
    // A failed check with no earlier release leaves nothing to install.
    EXPECT_EQ(call("install_update"), "error: сначала проверьте обновления");
}

}  // namespace
