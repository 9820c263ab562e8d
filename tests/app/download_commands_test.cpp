// The download commands through the dispatcher: model states and a download from a loopback
// hub with its `download` events.
#include "commands_kit.h"
#include "download/hub_kit.h"

#include <gtest/gtest.h>

namespace {

using namespace orvel;
using namespace orvel::test;
namespace fs = std::filesystem;

// Points the command fixture at a hub of its own, so that a download fetches real bytes over
// loopback and its events can be read back from the shell.
class DownloadCommands : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        catalogue = hub.catalogue;
    }

    Hub hub;
};

TEST_F(DownloadCommands, ModelsSayWhatIsMissingAndADownloadFillsIt) {
    // Both models also need the 300000-byte diariser: 700000 + 300000 and 500000 + 300000.
    // Fetching v4 brings the diariser along, so multi then lacks 700000.
    EXPECT_EQ(call("models"), R"([{"id":"multi","missing":1000000},{"id":"v4","missing":800000}])");
    EXPECT_EQ(call("download_model", R"({"model":"v4"})"), "true");
    expect_rising_to_one(shares(shell->events("download")));
    EXPECT_EQ(call("models"), R"([{"id":"multi","missing":700000},{"id":"v4","missing":0}])");

    const std::size_t sent = shell->events("download").size();
    EXPECT_EQ(call("download_model", R"({"model":"v4"})"), "true");
    EXPECT_EQ(shell->events("download").size(), sent) << "an installed model sends no progress";
    EXPECT_EQ(call("stop_download"), "null");
    // Column 13 is the closing quote of "v3", counted over the whole arguments.
    EXPECT_EQ(call("download_model", R"({"model":"v3"})"),
              "error: invalid args `model` for command `download_model`: unknown variant `v3`, expected one of "
              "`multi`, `v4` at line 1 column 13");
}

}  // namespace
