// The command table as the single source of what the page may call: its description is the file
// the page's own tests hold the IPC declarations and the in-memory back end to, and each
// argument's description is what its reader really expects.
#include "app/ipc/commands.h"
#include "app/recording/microphone.h"
#include "commands_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace orvel::test {
namespace {

// The page's copy of what the back end says of itself, in ui/src/ipc/; ORVEL_WRITE_COMMANDS=1
// writes it afresh after a change.
void expect_page_copy(const std::string & name, const std::string & fresh) {
    const std::string path = std::string(ORVEL_SOURCE_DIR) + "/ui/src/ipc/" + name;
    if (std::getenv("ORVEL_WRITE_COMMANDS")) std::ofstream(path, std::ios::binary) << fresh;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing";
    const std::string kept{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(kept, fresh) << name << " is behind: run app_tests with ORVEL_WRITE_COMMANDS=1 "
                                      "--gtest_filter='CommandTable.*:CommandReplies.*'";
}

TEST(CommandTable, PageHoldsTheTablesDescription) {
    expect_page_copy("commands.json", commands::describe(commands::table()));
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

using CommandReplies = CommandsTest;

// The keys of each record the replies carry, in the order written, for the page's tests to
// hold types.ts to; each is taken from a real reply.
TEST_F(CommandReplies, RecordKeysAreWhatThePageIsTold) {
    finished("Среда", {{0, 1500, 0, "Встреча в среду"}});
    const auto reply = [&](std::string_view name, std::string_view arguments = "{}") {
        return json::parse(call(name, arguments)).value_or(json::Value{});
    };
    const auto first = [](const json::Value & list) { return list.items.empty() ? json::Value{} : list.items.front(); };
    const auto member = [](const json::Value & record, std::string_view key) {
        for (const json::Member & each : record.members)
            if (each.key == key) return each.value;
        return json::Value{};
    };
    const json::Value detail = reply("get", R"({"id":1})");
    const json::Value found = first(reply("search", R"({"query":"среду"})"));
    // The real list needs a sound server; its writer is the one `microphones` replies with.
    const json::Value microphones =
        must(json::parse(microphone::serialize({"Микрофон", {{"pulse:mic", "Микрофон"}}})));
    const std::pair<std::string_view, json::Value> records[] = {
        {"Available", must(json::parse(json_text(update::Available{})))},
        {"Detail", detail},
        {"Files", member(detail, "files")},
        {"FolderSettings", reply("folder")},
        {"Found", found},
        {"Hit", first(member(found, "hits"))},
        {"ListItem", first(reply("list"))},
        {"Microphone", first(member(microphones, "items"))},
        {"Microphones", microphones},
        {"ModelState", first(reply("models"))},
        {"Phrase", first(member(detail, "phrases"))},
    };
    std::string out = "{";
    for (const auto & [name, record] : records) {
        EXPECT_FALSE(record.members.empty()) << name << " came without keys";
        json::Writer keys;
        keys.begin_array();
        for (const json::Member & each : record.members) keys.string(each.key);
        keys.end_array();
        out += (out.size() == 1 ? "\n  \"" : ",\n  \"") + std::string(name) + "\": " + keys.text();
    }
    expect_page_copy("records.json", out + "\n}\n");
}

}  // namespace
}  // namespace orvel::test
