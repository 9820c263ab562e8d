// Latency of the library reads behind the list and the transcript view, on a library of
// 10,000 items with 500 phrases each. Prints figures; asserts nothing.
#include "app/library/database.h"
#include "app/library/store.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Opens a store to set up the file, fills the tables with plain SQL on a connection of its own,
// then opens the store again and times its reads. Fetching the data and turning it into JSON are
// timed separately, for the whole list and for single items picked at random. The SQL relies on
// the store's table layout and on the tables being empty, since the reads assume item ids from 1
// up to the item count.
constexpr std::int64_t items = 10'000;
constexpr std::int64_t phrases_per_item = 500;

// Throws on failure, so locals such as the temporary directory are still cleaned up if the
// exception is caught. The compile-time branch lets it also take results that carry no value.
template <class T>
T must(orvel::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// SQLite generates the rows itself in one statement per table; building through the store's
// own operations would take minutes.
void fill(const std::filesystem::path & file) {
    auto db = must(orvel::db::Connection::open(file));
    // Gives up rollback and durability for speed, which is acceptable only because the file is
    // thrown away. A negative cache size is in KiB, so this allows about 1 GB. BEGIN comes last
    // because SQLite won't change these modes inside a transaction; it stays open until the COMMIT
    // below.
    must(db.batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000; BEGIN"));
    // The outer call checks the execution, the inner one the preparation. The duration of
    // 1,500,000 ms equals 500 phrases at 3,000 ms each.
    must(must(db.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
                         " INSERT INTO transcripts (title, source, model, status, duration_ms, created_at)"
                         " SELECT 'Совещание ' || i, '/home/user/Записи/' || i || '.m4a', 'v4', 'done', 1500000,"
                         " 1700000000000 + i FROM n",
                         items))
             .run());
    // Counts j from 0 to 499 for every item, five million rows in all. The last phrase ends at 499
    // * 3000 + 2500 = 1,499,500 ms, inside the item's duration. The ordering inserts each item's
    // phrases next to each other.
    must(must(db.prepare("WITH RECURSIVE p(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM p WHERE j < ?1 - 1)"
                         " INSERT INTO phrases (transcript_id, start_ms, end_ms, speaker, text)"
                         " SELECT t.id, j * 3000, j * 3000 + 2500, j % 3,"
                         " 'Это типичная фраза разговора длиной в несколько слов, номер ' || j"
                         " FROM transcripts t, p ORDER BY t.id, j",
                         phrases_per_item))
             .run());
    must(db.batch("INSERT INTO speakers (transcript_id, speaker, name) SELECT id, 0, 'Анна' FROM transcripts; COMMIT"));
}

struct Figures {
    std::vector<double> runs;
    void print(const char * what) {
        // Sorting puts the minimum first and the maximum last. At least one run must have been
        // recorded; with 20, the median shown is the 11th smallest.
        std::ranges::sort(runs);
        std::printf("%-28s median %8.3f ms   min %8.3f ms   max %8.3f ms   (%zu runs)\n", what, runs[runs.size() / 2],
                    runs.front(), runs.back(), runs.size());
    }
};

}  // namespace

int main() {
    orvel::test::TempDir dir;
    const auto file = dir / "murmo.db";
    // Creates the tables that the fill inserts into. The returned store is a temporary and is gone
    // before the fill starts.
    must(orvel::Store::open(file));
    auto start = Clock::now();
    fill(file);
    std::printf("library of %lld items x %lld phrases built in %.1f s\n", static_cast<long long>(items),
                static_cast<long long>(phrases_per_item), ms_since(start) / 1000);
    // Checks the item with the highest id, which proves that the ids run as far as the random
    // picks below need.
    if (must(orvel::Store::open(file)).phrases(items)->size() != phrases_per_item) throw std::logic_error("library");

    orvel::Store store = must(orvel::Store::open(file));
    Figures list, list_json, get, get_json;
    for (int run = 0; run < 20; ++run) {
        start = Clock::now();
        const auto summaries = must(store.list());
        list.runs.push_back(ms_since(start));
        start = Clock::now();
        const std::string out = orvel::json_text(summaries);
        list_json.runs.push_back(ms_since(start));
    }
    // A fixed seed, so repeated runs read the same items.
    std::mt19937_64 random(7);
    for (int run = 0; run < 200; ++run) {
        const std::int64_t id = std::uniform_int_distribution<std::int64_t>(1, items)(random);
        start = Clock::now();
        const auto summary = must(store.summary(id));
        const auto phrases = must(store.phrases(id));
        const auto names = must(store.speakers(id));
        // Recorded before the clock restarts, so the three reads and the JSON work don't mix.
        get.runs.push_back(ms_since(start));
        start = Clock::now();
        orvel::json::Writer detail;
        detail.begin_object();
        orvel::write_fields(detail, *summary);
        detail.key("phrases");
        orvel::write(detail, phrases);
        detail.key("speakers").begin_object();
        // JSON keys are strings, so the speaker number is converted.
        for (const auto & [number, name] : names) detail.key(std::to_string(number)).string(name);
        detail.end_object().end_object();
        const std::string out = detail.text();
        get_json.runs.push_back(ms_since(start));
    }
    list.print("list (10,000 summaries)");
    list_json.print("list JSON");
    get.print("get (summary+phrases+names)");
    get_json.print("get JSON");
}
