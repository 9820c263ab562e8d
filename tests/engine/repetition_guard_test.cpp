// The two repetition guards: the period table, the cut, the log lines and the switch.
#include "blocks/repetition_guard.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using transcribe::stop_on_repetition;
using transcribe::trim_repetition_at_budget_stop;
using Ids = std::vector<int32_t>;

// n tokens cycling through a block of p distinct tokens.
Ids periodic(size_t p, size_t n, int32_t base = 1000) {
    Ids out;
    for (size_t k = 0; k < n; ++k) out.push_back(base + static_cast<int32_t>(k % p));
    return out;
}

// Both guards have a smallest qualifying length per period; one token less never qualifies.
TEST(RepetitionGuard, MinimalLengthPerPeriod) {
    struct Row {
        size_t p;
        size_t stop_len;    // 0: not tried
        size_t budget_len;
    };
    const std::vector<Row> table = {
        {1, 64, 32},    {2, 64, 32},    {8, 64, 32},    {10, 80, 40},   {11, 88, 33},   {16, 128, 48},  {24, 192, 72},
        {25, 200, 75},  {32, 192, 96},  {48, 192, 144}, {64, 256, 192}, {128, 512, 384}, {256, 0, 768},
    };
    for (const Row & row : table) {
        if (row.stop_len) {
            Ids short_by_one = periodic(row.p, row.stop_len - 1);
            EXPECT_FALSE(stop_on_repetition(short_by_one, "t", TRANSCRIBE_LOG_INFO)) << row.p;
            EXPECT_EQ(short_by_one.size(), row.stop_len - 1);
            Ids exact = periodic(row.p, row.stop_len);
            EXPECT_TRUE(stop_on_repetition(exact, "t", TRANSCRIBE_LOG_INFO)) << row.p;
            EXPECT_EQ(exact, periodic(row.p, row.p)) << row.p;
        } else {
            Ids long_run = periodic(row.p, 4000);
            EXPECT_FALSE(stop_on_repetition(long_run, "t", TRANSCRIBE_LOG_INFO)) << row.p;
        }
        Ids short_by_one = periodic(row.p, row.budget_len - 1);
        trim_repetition_at_budget_stop(short_by_one, "t", TRANSCRIBE_LOG_INFO);
        EXPECT_EQ(short_by_one.size(), row.budget_len - 1) << row.p;
        Ids exact = periodic(row.p, row.budget_len);
        trim_repetition_at_budget_stop(exact, "t", TRANSCRIBE_LOG_INFO);
        EXPECT_EQ(exact, periodic(row.p, row.p)) << row.p;
    }
}

TEST(RepetitionGuard, CutsAndLogs) {
    orvel::test::LogLines log;
    Ids same(63, 7);
    EXPECT_FALSE(stop_on_repetition(same, "dec", TRANSCRIBE_LOG_WARN));
    same.push_back(7);
    EXPECT_TRUE(stop_on_repetition(same, "dec", TRANSCRIBE_LOG_WARN));  // reported as 1-token, not 2-token
    EXPECT_EQ(same, Ids{7});

    // 40 tokens, then 8 copies of a 9-token block: cut to the text and one copy.
    Ids text = periodic(40, 40, 1);
    const Ids head = text;
    const Ids block = periodic(9, 72, 500);
    text.insert(text.end(), block.begin(), block.end());
    EXPECT_TRUE(stop_on_repetition(text, "dec", TRANSCRIBE_LOG_INFO));
    Ids want = head;
    want.insert(want.end(), block.begin(), block.begin() + 9);
    EXPECT_EQ(text, want);

    // Three copies of an 11-token block: only the budget-stop trim takes it.
    Ids three = periodic(5, 5, 1);
    const Ids copies = periodic(11, 33, 100);
    three.insert(three.end(), copies.begin(), copies.end());
    Ids kept = three;
    EXPECT_FALSE(stop_on_repetition(kept, "dec", TRANSCRIBE_LOG_INFO));
    trim_repetition_at_budget_stop(kept, "dec", TRANSCRIBE_LOG_DEBUG);
    EXPECT_EQ(kept.size(), three.size() - 22);

    EXPECT_EQ(log.leveled(), (std::vector<std::pair<transcribe_log_level, std::string>>{
        {TRANSCRIBE_LOG_WARN, "dec: output began repeating a 1-token block; decode stopped with the repeats dropped "
                              "(1 tokens kept). The transcript may be incomplete."},
        {TRANSCRIBE_LOG_INFO, "dec: output began repeating a 9-token block; decode stopped with the repeats dropped "
                              "(49 tokens kept). The transcript may be incomplete."},
        {TRANSCRIBE_LOG_DEBUG, "dec: dropped 22 tokens of a repeating 11-token block at the budget stop"},
    }));
}

// The switch is read once per process, so each value is tried in a fresh one.
void expect_guards(const char * value, bool on) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TRANSCRIBE_NO_REPETITION_GUARD", value, 1);
            Ids a(64, 3);
            Ids b(32, 3);
            const bool stopped = stop_on_repetition(a, "t", TRANSCRIBE_LOG_INFO);
            trim_repetition_at_budget_stop(b, "t", TRANSCRIBE_LOG_INFO);
            const bool acted = stopped && a.size() == 1 && b.size() == 1;
            const bool idle = !stopped && a.size() == 64 && b.size() == 32;
            std::exit(on ? (acted ? 0 : 1) : (idle ? 0 : 1));
        },
        ::testing::ExitedWithCode(0), "")
        << value;
}

TEST(RepetitionGuard, EnvironmentSwitch) {
    expect_guards("1", false);
    expect_guards("yes", false);
    expect_guards("0", true);
    expect_guards("", true);
}

}  // namespace
