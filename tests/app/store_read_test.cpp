/*
 * Checks what a store gives back after writes, both as values and as the exact JSON text built
 * from them, so key order and escaping count too. All but the last test open a store, fill it
 * through its own methods and read it back. Where a state can't be reached that way, raw SQL
 * changes the rows beneath the store. Literal ids rely on rows being numbered from 1 in the order
 * they were added.
 */
#include "store_fixture.h"

namespace {

using orvel::Asr;
using orvel::Files;
using orvel::Store;
using orvel::test::must;

class StoreRead : public orvel::test::StoreTest {};

TEST_F(StoreRead, SummariesNewestFirstWithTheirJson) {
    Store store = open();
    for (const char * title : {"1", "2", "3"}) must(store.add(title, "/x.mp3", Asr::v4));
    // Row 2 gets a status and a model that read back as failed and multi, so unknown words don't
    // fail the read. Its creation time is also moved into the past, yet it stays between 3 and 1:
    // the order follows the id, not the time.
    sql("UPDATE transcripts SET status = 'paused', model = 'v5', created_at = 1700000000000 WHERE id = 2;"
        "UPDATE transcripts SET status = 'failed', error = 'сбой \"ffmpeg\"' WHERE id = 3;");
    const auto list = must(store.list());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(orvel::json_text(list[0]),
              R"({"id":3,"title":"3","source":"/x.mp3","model":"v4","status":"failed","error":"сбой \"ffmpeg\"",)"
              R"("durationMs":0,"createdAt":)" + std::to_string(list[0].created_at) + "}");
    EXPECT_EQ(orvel::json_text(list[1]),
              R"({"id":2,"title":"2","source":"/x.mp3","model":"multi","status":"failed","error":null,)"
              R"("durationMs":0,"createdAt":1700000000000})");
    EXPECT_EQ(list[2].id, 1);
    EXPECT_EQ(must(store.summary(2))->status, orvel::Status::failed);
    // An id with no row reads as an empty value, not as an error.
    EXPECT_FALSE(must(store.summary(9)));
}

TEST_F(StoreRead, PhrasesByStartThenIdWithTheirJson) {
    Store store = open();
    const auto id = must(store.add("Файл", "/x.mp3", Asr::v4));
    // Ids follow the order given, and so does the returned list: "а" is second and gets id 2.
    // Reading sorts by start, then id, giving 2, 1, 3; phrase 1 precedes 3 although it ends later,
    // so the end breaks no tie.
    const auto stored = must(store.append_phrases(id, {{500, 900, 1, "б"}, {0, 400, std::nullopt, "а"}, {500, 600, 0, "в"}}));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].text, "а");
    const auto phrases = must(store.phrases(id));
    std::string out;
    for (const auto & p : phrases) out += orvel::json_text(p);
    EXPECT_EQ(out, R"({"id":2,"start":0,"end":400,"speaker":null,"text":"а"})"
                   R"({"id":1,"start":500,"end":900,"speaker":1,"text":"б"})"
                   R"({"id":3,"start":500,"end":600,"speaker":0,"text":"в"})");
}

TEST_F(StoreRead, UnreadableRowFailsTheWholeRead) {
    Store store = open();
    const auto id = must(store.add("Файл", "/x.mp3", Asr::v4));
    must(store.append_phrases(id, {{0, 1, 0, "а"}, {1, 2, 0, "б"}}));
    sql("UPDATE phrases SET speaker = -1 WHERE id = 2;");
    EXPECT_EQ(store.phrases(id).error().message(), "столбец speaker: число -1 вне диапазона от 0 до 4294967295");
    // The speaker is repaired first, so the blob in text is the one fault left for the message to
    // name.
    sql("UPDATE phrases SET speaker = 0; UPDATE phrases SET text = x'00' WHERE id = 1;");
    EXPECT_EQ(store.phrases(id).error().message(), "столбец text: тип «двоичные данные» вместо «текст»");
}

TEST_F(StoreRead, FilesLinksAndTheirJson) {
    Store store = open();
    const auto a = must(store.add("А", "/a.mp3", Asr::v4));
    const auto b = must(store.add("Б", "/b.mp3", Asr::v4));
    const Files none = must(store.files(a));
    EXPECT_FALSE(none.audio || none.text || none.text_hash);
    EXPECT_EQ(orvel::json_text(none), R"({"audio":null,"text":null})");
    must(store.set_files(a, {"/музыка/А.m4a", "/музыка/А.txt", std::string(64, 'f')}));
    // A second call replaces the whole set: the audio path and the hash given before are gone, not
    // kept.
    must(store.set_files(a, {std::nullopt, "/музыка/А.txt", std::nullopt}));
    // The byte FF can't occur in UTF-8. It comes back from the store as U+FFFD, the bytes EF BF
    // BD, while turning the raw path into JSON throws.
    must(store.set_files(b, {std::filesystem::path("/bad\xff.m4a"), std::nullopt, std::nullopt}));
    const Files files = must(store.files(a));
    EXPECT_EQ(orvel::json_text(files), R"({"audio":null,"text":"/музыка/А.txt"})");
    EXPECT_EQ(files.text_hash, std::nullopt);
    const auto linked = must(store.linked_files());
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[1].first, b);
    EXPECT_EQ(linked[1].second.audio, "/bad\xEF\xBF\xBD.m4a");
    EXPECT_THROW(orvel::json_text(Files{std::filesystem::path("/bad\xff"), std::nullopt, std::nullopt}), std::invalid_argument);
}

TEST_F(StoreRead, SettingsAndSpeakers) {
    Store store = open();
    EXPECT_EQ(must(store.setting("folder")), std::nullopt);
    must(store.set_setting("folder", "/один"));
    must(store.set_setting("folder", "/два"));
    EXPECT_EQ(must(store.setting("folder")), "/два");
    EXPECT_EQ(number("SELECT count(*) FROM settings"), 1);
    const auto id = must(store.add("А", "/a.mp3", Asr::v4));
    must(store.set_names(id, {{7, "Я"}, {0, "Собеседник"}}));
    const auto names = must(store.speakers(id));
    EXPECT_EQ(names.begin()->first, 0u);
    EXPECT_EQ(names.name(7), "Я");
    // An empty set of names removes those stored before.
    must(store.set_names(id, {}));
    EXPECT_TRUE(must(store.speakers(id)).empty());
}

TEST_F(StoreRead, UnsavedRecordingsOnceDoneUntilSaved) {
    Store store = open();
    const auto recording = must(store.add_recording("Запись", Asr::multi));
    must(store.add("Файл", "/a.mp3", Asr::v4));
    EXPECT_TRUE(must(store.unsaved()).empty());
    must(store.finish_recording(recording, 1000));
    must(store.take_queued());
    must(store.finish(recording, {}, {}));
    must(store.take_queued());
    // Item 2 is the imported file. It is finished as well but stays out of the unsaved list, which
    // holds recordings only.
    must(store.finish(2, {}, {}));
    EXPECT_EQ(must(store.unsaved()), std::vector<std::int64_t>{recording});
    must(store.set_saved(recording));
    EXPECT_TRUE(must(store.unsaved()).empty());
}

TEST_F(StoreRead, SearchResultJson) {
    // The total may exceed the hits carried, here 12 against one. The range 0 to 3 counts letters:
    // "дом" takes six bytes in UTF-8.
    const orvel::Found found{4, {{{9, 0, 500, std::nullopt, "дом"}, {{0, 3}}}}, 12};
    EXPECT_EQ(orvel::json_text(found),
              R"({"id":4,"hits":[{"id":9,"start":0,"end":500,"speaker":null,"text":"дом","ranges":[[0,3]]}],"total":12})");
}

}  // namespace
