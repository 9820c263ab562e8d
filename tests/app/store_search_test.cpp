/*
 * Checks searching over titles and phrases: which items match, how many hits each carries, where
 * the matched words lie, and when a search stops early. A search ends in one of three ways: an
 * error, an empty optional once a newer search has taken over, or a list of found items. The
 * caller passes either a callback asked as rows are read, or a counter with the value it must
 * still hold. The last test calls the matching of phrases directly, without a store.
 */
#include "app/library/search.h"
#include "store_fixture.h"

#include <atomic>
#include <future>

namespace {

using orvel::Asr;
using orvel::Query;
using orvel::Store;
using orvel::test::must;

class StoreSearch : public orvel::test::StoreTest {
protected:
    // Searches with a counter that no newer search moves.
    std::optional<std::vector<orvel::Found>> search(Store & store, const char * text) {
        auto query = Query::make(text);
        EXPECT_TRUE(query);
        // The counter equals the number passed with it throughout, so this search is never taken
        // for an outdated one.
        const std::atomic<std::uint64_t> counter{7};
        return must(store.search(*query, 3, counter, 7));
    }
};

TEST_F(StoreSearch, FirstThreeHitsByStartNewestItemFirst) {
    Store store = open();
    const auto talk = must(store.add("Встреча", "/a.mp3", Asr::v4));
    const auto titled = must(store.add("Про звонки", "/b.mp3", Asr::v4));
    const auto other = must(store.add("Разное", "/c.mp3", Asr::v4));
    // Ids 1 to 6 follow this order, and all but "ничего" match, which makes the total 5. With a
    // limit of three, the hits are 5 (start 300), then 2 and 4 (both 500, so by id); those at 700
    // and 900 are only counted.
    must(store.append_phrases(talk, {{900, 950, 0, "звонок"},
                                     {500, 600, 1, "Был ЗВОНОК вчера"},
                                     {100, 200, 0, "ничего"},
                                     {500, 550, 0, "два звонка"},
                                     {300, 400, std::nullopt, "звонили? звонок!"},
                                     {700, 800, 0, "\U0001F600 звонков"}}));
    must(store.append_phrases(other, {{0, 10, 0, "тишина"}}));

    const auto found = search(store, "звонок");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    // A match in the title alone is enough to list an item, with no hits.
    EXPECT_EQ(orvel::json_text((*found)[0]), R"({"id":)" + std::to_string(titled) + R"(,"hits":[],"total":0})");
    EXPECT_EQ(orvel::json_text((*found)[1]),
              R"({"id":)" + std::to_string(talk) + R"(,"hits":[)"
              R"({"id":5,"start":300,"end":400,"speaker":null,"text":"звонили? звонок!","ranges":[[9,15]]},)"
              R"({"id":2,"start":500,"end":600,"speaker":1,"text":"Был ЗВОНОК вчера","ranges":[[4,10]]},)"
              R"({"id":4,"start":500,"end":550,"speaker":0,"text":"два звонка","ranges":[[4,10]]}],"total":5})");
}

TEST_F(StoreSearch, OneLetterWordsReadTitlesOnly) {
    Store store = open();
    const auto me = must(store.add("Я и ты", "/a.mp3", Asr::v4));
    const auto you = must(store.add("Ты", "/b.mp3", Asr::v4));
    must(store.append_phrases(you, {{0, 1, 0, "я"}, {1, 2, 0, "я тоже"}, {2, 3, 0, "и я"}}));

    const auto count = [&](const char * text) {
        auto query = Query::make(text);
        int rows = 0;
        // The callback counts the rows read and returns true to go on. "я" reads just the two
        // titles, though phrases contain that word; "тоже" reads two titles and three phrases,
        // five in all.
        auto found = must(store.search(*query, 3, [&] { return ++rows, true; }));
        std::vector<std::int64_t> ids;
        for (const auto & item : *found) ids.push_back(item.id);
        return std::pair(rows, ids);
    };
    EXPECT_EQ(count("я"), std::pair(2, std::vector<std::int64_t>{me}));
    // Two words of one letter are still looked for in titles only, or the phrase "и я" would bring
    // in the second item.
    EXPECT_EQ(count("я и"), std::pair(2, std::vector<std::int64_t>{me}));
    EXPECT_EQ(count("тоже"), std::pair(5, std::vector<std::int64_t>{you}));
}

TEST_F(StoreSearch, HeldSearchGivesWayToANewerOne) {
    Store store = open();
    const auto id = must(store.add("Звонок", "/a.mp3", Asr::v4));
    must(store.append_phrases(id, {{0, 1, 0, "звонок"}}));
    auto older_query = Query::make("звонок");
    auto newer_query = Query::make("звонок");

    std::atomic<std::uint64_t> counter{1};
    std::promise<void> reached;
    std::promise<void> release;
    bool first = true;
    auto older = std::async(std::launch::async, [&] {
        return store.search(*older_query, 3, [&] {
            // Only the first call may signal and wait: setting the promise or taking its future a
            // second time would throw.
            if (std::exchange(first, false)) {
                reached.set_value();
                release.get_future().wait();
            }
            return counter.load() == 1;
        });
    });
    reached.get_future().wait();
    // The counter moves while the older search is held inside its callback, so its check finds 2
    // instead of 1 on release and it returns empty. The newer one starts before that release and
    // must still finish.
    counter = 2;
    auto newer = std::async(std::launch::async, [&] { return store.search(*newer_query, 3, counter, 2); });
    release.set_value();

    EXPECT_FALSE(must(older.get()));
    const auto found = must(newer.get());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].total, 1u);
    EXPECT_FALSE(must(store.search(*newer_query, 3, counter, 1)));
}

TEST_F(StoreSearch, InMemoryStoreSearchesOnTheWriter) {
    // In SQLite each connection to ":memory:" has a database of its own, so a separate reading
    // connection would not see these rows.
    Store store = must(Store::open(":memory:"));
    const auto id = must(store.add("Запись", "", Asr::multi));
    must(store.append_phrases(id, {{0, 1, 0, "Москва"}}));
    const auto found = search(store, "МОСКВА");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].hits.at(0).ranges, (std::vector<orvel::Range>{{0, 6}}));
}

TEST_F(StoreSearch, ValueThatIsNotTextFailsTheSearch) {
    Store store = open();
    const auto id = must(store.add("Запись", "/a.mp3", Asr::v4));
    must(store.append_phrases(id, {{0, 1, 0, "кот"}}));
    auto query = Query::make("кот");
    const std::atomic<std::uint64_t> counter{1};
    sql("UPDATE phrases SET text = x'00';");
    EXPECT_EQ(store.search(*query, 3, counter, 1).error().message(), "столбец text: тип «двоичные данные» вместо «текст»");
    sql("UPDATE transcripts SET title = x'01';");
    // The phrase's text is still a blob here, yet the error names the title: titles are read
    // before phrases.
    EXPECT_EQ(store.search(*query, 3, counter, 1).error().message(), "столбец title: тип «двоичные данные» вместо «текст»");
}

TEST(ItemHits, MatchingPhrasesInGivenOrder) {
    const std::vector<orvel::Phrase> phrases{{1, 0, 1, 0, "кот и пёс"}, {2, 1, 2, 0, "никого"}, {3, 2, 3, 0, "котик"}};
    auto query = Query::make("кот");
    const auto hits = orvel::search::hits(*query, phrases);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].phrase.id, 1);
    // The range covers the whole word "котик", 0 to 5, not just the three letters of the query.
    EXPECT_EQ(hits[1].ranges, (std::vector<orvel::Range>{{0, 5}}));
    auto letter = Query::make("к");
    // A query of one letter finds no phrases here either, though two of them begin with it.
    EXPECT_TRUE(orvel::search::hits(*letter, phrases).empty());
}

}  // namespace
