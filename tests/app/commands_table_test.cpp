// The command table as the single source of what the page may call: its description is the file
// the page's own tests hold the IPC declarations and the in-memory back end to, and each
// argument's description is what its reader really expects.
#include "app/commands.h"
#include "commands_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace orvel::test {
namespace {

const std::string described_path = std::string(ORVEL_SOURCE_DIR) + "/ui/src/ipc/commands.json";

// ORVEL_WRITE_COMMANDS=1 writes the description afresh after a change of the table.
TEST(CommandTable, PageHoldsTheTablesDescription) {
    const std::string fresh = commands::describe(commands::table());
    if (std::getenv("ORVEL_WRITE_COMMANDS")) {
        std::ofstream(described_path, std::ios::binary) << fresh;
    }
    std::ifstream in(described_path, std::ios::binary);
    ASSERT_TRUE(in) << described_path << " is missing";
    const std::string kept{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(kept, fresh) << "the table changed: run app_tests with ORVEL_WRITE_COMMANDS=1 --gtest_filter=CommandTable.*";
}

TEST(CommandTable, NamesAreUniqueAndRepliesAgreeWithTheBodies) {
    std::set<std::string_view> names;
    for (const commands::Command & command : commands::table()) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name << " is in the table twice";
        EXPECT_FALSE(command.reply.empty()) << command.name;
        if (!command.reading.result.empty()) {
            EXPECT_EQ(command.reply, command.reading.result) << command.name;
        }
    }
    EXPECT_EQ(names.size(), 40u);
}

// A value the argument's reader takes, so that the keys before the one under test pass.
std::string accepted(const commands::Argument & argument) {
    if (argument.optional) return "null";
    if (!argument.names.empty()) return "\"" + std::string(argument.names.front()) + "\"";
    if (argument.expected == "a string") return "\"\"";
    if (argument.expected == "a boolean") return "false";
    if (argument.expected == "a sequence") return "[]";
    return "1";
}

class CommandArguments : public CommandsTest {
protected:
    // The reply to the command with its keys before `key` accepted and `key` given `value` (or
    // left out, with the keys after it, when empty), and the column where that value ends.
    std::pair<std::string, std::size_t> refused(const commands::Command & command, std::size_t key,
                                                const std::string & value) {
        const auto & arguments = command.reading.arguments;
        std::string text = "{";
        for (std::size_t i = 0; i < key; ++i) {
            text += "\"" + std::string(arguments[i].key) + "\":" + accepted(arguments[i]) + ",";
        }
        if (value.empty()) {
            if (text.back() == ',') text.pop_back();
            return {call(command.name, text + "}"), 0};
        }
        text += "\"" + std::string(arguments[key].key) + "\":" + value;
        const std::size_t column = text.size();
        // The keys after it are present, as a missing key is refused before any value is read.
        for (std::size_t i = key + 1; i < arguments.size(); ++i) text += ",\"" + std::string(arguments[i].key) + "\":{}";
        return {call(command.name, text + "}"), column};
    }
};

// Through the dispatcher no body runs, since a key is always refused.
TEST_F(CommandArguments, EachDescriptionIsWhatItsReaderExpects) {
    for (const commands::Command & command : commands::table()) {
        const auto & arguments = command.reading.arguments;
        for (std::size_t key = 0; key < arguments.size(); ++key) {
            const commands::Argument & argument = arguments[key];
            SCOPED_TRACE(std::string(command.name) + " " + std::string(argument.key));
            const std::string prefix =
                "error: invalid args `" + std::string(argument.key) + "` for command `" + std::string(command.name) + "`: ";
            const auto at = [](std::size_t column) { return " at line 1 column " + std::to_string(column); };

            auto [wrong, end] = refused(command, key, "{}");
            EXPECT_EQ(wrong, prefix + "invalid type: map, expected " + std::string(argument.expected) + at(end));

            if (!argument.optional) {
                EXPECT_EQ(refused(command, key, "").first, "error: command " + std::string(command.name) + " missing required key " +
                                       std::string(argument.key));
            }
            if (!argument.names.empty()) {
                std::string list;
                for (const std::string_view name : argument.names) list += (list.empty() ? "`" : ", `") + std::string(name) + "`";
                auto [unknown, after] = refused(command, key, "\"?\"");
                EXPECT_EQ(unknown, prefix + "unknown variant `?`, expected one of " + list + at(after));
            }
            if (!argument.item.empty()) {
                auto [item, after] = refused(command, key, "[1]");
                EXPECT_EQ(item, prefix + "invalid type: integer `1`, expected " + std::string(argument.item) + at(after - 1));
            }
        }
    }
}

}  // namespace
}  // namespace orvel::test
