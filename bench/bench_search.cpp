// A one-word library search over 1,000,000 phrases (about 500 hours of speech), against a
// bare scan of the same rows through the same statement: what the search adds to reading.
#include "app/library/search.h"
#include "app/library/store.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills a temporary library with random phrases through the store, then times two ways of reading
// them. The first walks the phrase rows on a separate read-only SQLite connection, the second
// calls the store's own search. Each is reported as the fastest of five runs, and the last line
// printed is their ratio. Both timed bodies leave their byte and match counts in variables of
// main, so those must be reset on each run to describe one pass.
constexpr int items = 2'000;
constexpr int phrases_per_item = 500;

// The searched word has to stay in this list. Each word of a phrase is one of the 40 with nearly
// equal chance, so the exact word turns up in about 10% of four-word phrases and 24% of
// eleven-word ones.
constexpr std::array<const char *, 40> vocabulary{
    "привет",  "звонок",   "звонка",  "мы",      "говорили", "о",       "проекте", "который",
    "будет",   "завтра",   "Москва",  "сегодня", "встреча",  "кошки",   "собака",  "и",
    "в",       "на",       "что",     "это",     "договор",  "клиента", "деньги",  "работа",
    "отлично", "хорошо",   "понятно", "слушай",  "вопрос",   "ответ",   "Ёлка",    "проект",
    "сроки",   "неделю",   "обсудим", "ладно",   "да",       "нет",     "потом",   "Сергей"};

// Keeps the minimum, not the mean, so a run slowed by cold caches or other processes doesn't
// count. Results that the callable stores in captured variables are those of the last run, not of
// the fastest.
template <class F>
double best_ms(int runs, F && run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

template <class T>
T must(orvel::Result<T> result) {
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        std::exit(1);
    }
    return std::move(*result);
}

}  // namespace

int main() {
    orvel::test::TempDir dir;
    const auto file = dir / "murmo.db";
    orvel::Store store = must(orvel::Store::open(file));

    const auto build_start = std::chrono::steady_clock::now();
    // The seed is fixed, so each run of the benchmark searches the same text.
    std::mt19937 random(1);
    // One buffer serves all items: every pass of the inner loop overwrites all 500 entries before
    // they are appended.
    std::vector<orvel::Segment> segments(phrases_per_item);
    for (int item = 0; item < items; ++item) {
        const auto id = must(store.add("Встреча " + std::to_string(item), "/media/встреча.m4a", orvel::Asr::multi));
        for (int i = 0; i < phrases_per_item; ++i) {
            std::string text;
            // The word count is drawn once, in the initialiser, and lies between 4 and 11.
            for (unsigned words = 4 + random() % 8, w = 0; w < words; ++w)
                text.append(w ? " " : "").append(vocabulary[random() % vocabulary.size()]);
            // Phrases start every 1.8 s and last 1.7 s, so they never overlap. The last one ends
            // at 499 * 1800 + 1700 = 899,900 ms, which makes an item about 15 minutes long and
            // 2,000 of them about 500 hours.
            segments[static_cast<std::size_t>(i)] = {i * 1800, i * 1800 + 1700, static_cast<std::uint32_t>(i % 2), text + "."};
        }
        must(store.append_phrases(id, segments));
    }
    const double build_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count();

    // The bare scan: the search's own phrase statement, every column read, nothing matched.
    sqlite3 * raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::size_t bytes = 0;
    const double scan_ms = best_ms(5, [&] {
        sqlite3_stmt * statement = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT id, start_ms, end_ms, speaker, text, transcript_id FROM phrases\n"
                           "                 ORDER BY transcript_id, start_ms, id",
                           -1, &statement, nullptr);
        bytes = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // Folding a bit of each value into the count makes the scan fetch every integer
            // column; the text in column 4 is fetched separately below.
            for (int column : {0, 1, 2, 3, 5}) bytes += static_cast<std::size_t>(sqlite3_column_int64(statement, column) & 1);
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 4)) +
                     (sqlite3_column_text(statement, 4) != nullptr);
        }
        // Must come before the connection is closed, as SQLite refuses to close one that still has
        // open statements.
        sqlite3_finalize(statement);
    });
    sqlite3_close(raw);

    auto query = orvel::Query::make("договор");
    const std::atomic<std::uint64_t> counter{1};
    std::size_t found = 0;
    std::uint64_t total = 0;
    const double search_ms = best_ms(5, [&] {
        const auto result = must(store.search(*query, 3, counter, 1));
        found = result->size();
        // Without this reset the sum would cover all five runs.
        total = 0;
        for (const auto & item : *result) total += item.total;
    });

    std::printf("library: %d items, %d phrases (%.1f MB of text), built in %.0f ms\n", items, items * phrases_per_item,
                static_cast<double>(bytes) / 1e6, build_ms);
    std::printf("bare scan of the phrases: %.1f ms\n", scan_ms);
    std::printf("search \"договор\": %.1f ms, %zu items, %llu matching phrases\n", search_ms, found,
                static_cast<unsigned long long>(total));
    // A search of 300 ms over a scan of 100 ms prints 3.00, just within the aim.
    std::printf("search / bare scan: %.2f (aim: at most 3)\n", search_ms / scan_ms);
}
