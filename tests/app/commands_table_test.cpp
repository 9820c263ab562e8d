// The command table against the page: every command the page's IPC layer invokes is one the
// back end carries, and the back end carries no command the page never calls.
#include "app/ipc/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(CommandTable, HoldsExactlyTheCommandsThePageInvokes) {
    std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/ui/src/ipc/api.ts");
    ASSERT_TRUE(in) << "the page's IPC layer is missing";
    const std::string source{std::istreambuf_iterator<char>(in), {}};
    const std::regex invoked(R"re(call<[^>]*>\("([a-z_]+)")re");
    std::set<std::string> page;
    for (auto match = std::sregex_iterator(source.begin(), source.end(), invoked); match != std::sregex_iterator();
         ++match) {
        page.insert((*match)[1]);
    }
    std::set<std::string> table;
    for (const orvel::commands::Command & command : orvel::commands::table()) {
        EXPECT_TRUE(table.insert(std::string(command.name)).second) << command.name << " is in the table twice";
    }
    EXPECT_EQ(table.size(), 40u);
    EXPECT_EQ(page, table);
}

}  // namespace
