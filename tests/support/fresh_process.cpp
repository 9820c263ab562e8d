#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace orvel::test {
namespace {

// A death-test child reports nothing itself: its failures go to standard
// error, which the parent shows, and decide the exit status.
[[noreturn]] void exit_with_failures() {
    const testing::TestResult * result = testing::UnitTest::GetInstance()->current_test_info()->result();
    bool failed = false;
    for (int i = 0; i < result->total_part_count(); ++i) {
        const testing::TestPartResult & part = result->GetTestPartResult(i);
        if (!part.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "(unknown)",
                     part.line_number(), part.message());
    }
    std::exit(failed ? 1 : 0);
}

}  // namespace

void in_fresh_process(const std::function<void()> & body) {
    // A fresh exec of the binary, not a fork: the child starts with the
    // engine's process-wide state untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            exit_with_failures();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace orvel::test
