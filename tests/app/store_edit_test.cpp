/*
 * Checks how a finished transcript is edited: its phrases, its speaker names and merges, its
 * title, and the JSON forms the edits are read from. SetUp stores two finished items in a new
 * database; a test then edits the first through the Store and reads it back as a compact string or
 * a speaker map. The second item shows whether an edit leaks out of the item it names. The JSON
 * test calls the readers directly and leaves the stored rows alone.
 */
#include "store_fixture.h"

namespace {

using orvel::Asr;
using orvel::PhraseEdit;
using orvel::SpeakerEdit;
using orvel::Speakers;
using orvel::Store;
using orvel::test::must;

// Tests name phrases by row id, which follows insertion order in a new database: the first item
// gets phrases 1 to 5 and the second gets 6. Changing the order or number of phrases in SetUp
// shifts the ids used in the edit lists.
class StoreEdit : public orvel::test::StoreTest {
protected:
    void SetUp() override {
        store.emplace(open());
        id = must(store->add("Встреча", "/a.mp3", Asr::v4));
        // An item has to be claimed before it can be finished. Claiming right after each add means
        // the queue holds just that item, so the claim cannot land on the other one.
        must(store->take_queued());
        must(store->finish(id,
                           {{0, 1, 0, "ноль"}, {1, 2, 1, "один"}, {2, 3, 2, "два"}, {3, 4, 3, "три"},
                            {4, 5, std::nullopt, "никто"}},
                           {{0, "Анна"}, {1, "Борис"}, {2, "Вера"}}));
        other = must(store->add("Чужой", "/b.mp3", Asr::v4));
        must(store->take_queued());
        must(store->finish(other, {{0, 1, 0, "чужая"}}, {}));
    }

    // Phrases as "speaker:text" in order, "-" for no speaker.
    std::string phrases(std::int64_t item) {
        std::string out;
        for (const auto & p : must(store->phrases(item))) {
            if (!out.empty()) out += ' ';
            out += (p.speaker ? std::to_string(*p.speaker) : "-") + ":" + p.text;
        }
        return out;
    }

    // Filled by SetUp, since a Store comes from open(). As a member of the derived class it is
    // destroyed before the fixture's dir, so the database is closed first.
    std::optional<Store> store;
    std::int64_t id = 0;
    std::int64_t other = 0;
};

TEST_F(StoreEdit, PhraseTextIsCleanedAndBlankTextDeletes) {
    // An absent field leaves that part of the phrase alone, so phrase 4 stays "3:три" and phrase 3
    // keeps its text while moving from speaker 2 to 0. In phrase 1 the run of tab, no-break space
    // and space becomes one space and the ends are cut, giving "два слова". Phrase 6 is skipped
    // without an error, because it belongs to the other item.
    must(store->edit_phrases(id, {
                                     {1, "  два\t\u00a0 слова\n ", std::nullopt},
                                     {2, " \u3000\t", 0u},  // deleted; its speaker is ignored
                                     {3, std::nullopt, 0u},
                                     {4, std::nullopt, std::nullopt},
                                     {6, "не моя", std::nullopt},  // a phrase of another item
                                 }));
    EXPECT_EQ(phrases(id), "0:два слова 0:два 3:три -:никто");
    EXPECT_EQ(phrases(other), "0:чужая");
}

TEST_F(StoreEdit, FailingEditListChangesNothing) {
    must(store->edit_phrases(id, {{1, "новое", std::nullopt}}));
    // RAISE(ABORT) undoes only the statement that hit the trigger. The change to phrase 2, made
    // earlier in the same list, goes away only if the store wraps the whole list in one
    // transaction and rolls it back. Phrase 1 keeps "новое" because its edit was a separate,
    // finished call.
    sql("CREATE TRIGGER no_three BEFORE UPDATE ON phrases WHEN new.text = 'три!' BEGIN SELECT RAISE(ABORT, 'нельзя'); END;");
    auto edited = store->edit_phrases(id, {{2, "другое", std::nullopt}, {4, "три!", std::nullopt}});
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), "нельзя");
    EXPECT_EQ(phrases(id), "0:новое 1:один 2:два 3:три -:никто");
}

TEST_F(StoreEdit, SpeakersMergeAlongTheirChain) {
    // Speaker 2 goes into 1 and 1 goes into 0, so both end at 0, not at the speaker named in their
    // own edit. A merged speaker loses its name, and the name sent along with the merge is
    // dropped. Speaker 3 has phrases but no stored name, so it is missing from the map.
    must(store->edit_speakers(id, {{1, "Игнор", 0u}, {2, "", 1u}}));
    EXPECT_EQ(phrases(id), "0:ноль 0:один 0:два 3:три -:никто");
    EXPECT_EQ(must(store->speakers(id)), (Speakers{{0, "Анна"}}));
}

TEST_F(StoreEdit, CircularMergesAreRefusedWhole) {
    // The first list pairs a valid rename with the loop 1 to 2 to 1, and the rename must not
    // survive the refusal. The second is the shortest loop, a speaker merged into itself. Both run
    // against the same store, so the second also relies on the first having changed nothing.
    for (const auto & edits : {std::vector<SpeakerEdit>{{0, "Новая", std::nullopt}, {1, "", 2u}, {2, "", 1u}},
                               std::vector<SpeakerEdit>{{3, "", 3u}}}) {
        auto edited = store->edit_speakers(id, edits);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().message(), "дикторы объединены по кругу");
        EXPECT_EQ(phrases(id), "0:ноль 1:один 2:два 3:три -:никто");
        EXPECT_EQ(must(store->speakers(id)), (Speakers{{0, "Анна"}, {1, "Борис"}, {2, "Вера"}}));
    }
}

TEST_F(StoreEdit, SpeakerNamesAreTrimmedAndBlankMeansDefault) {
    // A blank name removes the stored row, so speaker 0 drops out of the map. Speaker 3 had no row
    // and gains one, while speaker 2 is not in the list and keeps its name.
    must(store->edit_speakers(id, {{0, "   ", std::nullopt}, {1, " Борис Петрович\t", std::nullopt},
                                   {3, "Дина", std::nullopt}}));
    EXPECT_EQ(must(store->speakers(id)), (Speakers{{1, "Борис Петрович"}, {2, "Вера"}, {3, "Дина"}}));
}

TEST_F(StoreEdit, LaterMergeOfOneSpeakerDecides) {
    must(store->edit_speakers(id, {{3, "", 0u}, {3, "", 2u}}));
    EXPECT_EQ(phrases(id), "0:ноль 1:один 2:два 2:три -:никто");
}

TEST_F(StoreEdit, RenameTrimsAndRefusesBlank) {
    must(store->rename(id, "  Новое название \t"));
    EXPECT_EQ(must(store->summary(id))->title, "Новое название");
    auto renamed = store->rename(id, "  \t ");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), "название не может быть пустым");
    EXPECT_EQ(must(store->summary(id))->title, "Новое название");
    // Renaming an unknown id is a success that does nothing; only a blank title is an error.
    must(store->rename(999, "Никто"));
}

TEST_F(StoreEdit, EditsReadFromObjectsAndArrays) {
    // The readers get a parsed value, not the text, yet their errors give a line and column, so
    // positions and repeated keys have to outlive parsing.
    const auto parsed = [](std::string_view text) { return orvel::json::parse(text).value(); };
    const auto phrase = orvel::read_phrase_edit(parsed(R"({"id": 5, "text": "т", "extra": 1})")).value();
    EXPECT_EQ(phrase.id, 5);
    EXPECT_EQ(phrase.text, "т");
    EXPECT_EQ(phrase.speaker, std::nullopt);
    // The array form is positional: id, text, speaker. A null there means the same as a key left
    // out of the object form.
    const auto listed = orvel::read_phrase_edit(parsed(R"([7, null, 2])")).value();
    EXPECT_EQ(listed.id, 7);
    EXPECT_EQ(listed.text, std::nullopt);
    EXPECT_EQ(listed.speaker, 2u);
    const auto speaker = orvel::read_speaker_edit(parsed(R"([1, " Имя ", null])")).value();
    EXPECT_EQ(speaker.id, 1u);
    // Reading keeps the spaces around a name; trimming happens later, in edit_speakers.
    EXPECT_EQ(speaker.name, " Имя ");
    EXPECT_EQ(speaker.into, std::nullopt);
    // Speaker 0 is a real merge target and must stay distinct from an absent one.
    EXPECT_EQ(orvel::read_speaker_edit(parsed(R"({"id": 1, "name": "", "into": 0})")).value().into, 0u);

    // The column is that of the last character of the offending token, or of the closing bracket
    // when something is missing. In the duplicate case the second "id" key spans columns 24 to 27,
    // so 27 is reported.
    const std::pair<const char *, const char *> bad_speakers[] = {
        {R"([7])", "invalid length 1, expected struct SpeakerEdit with 3 elements at line 1 column 3"},
        {R"([7,null,null,9])", "invalid length 4, expected struct SpeakerEdit with 3 elements at line 1 column 15"},
        {R"({"id": 1, "name": "x", "id": 2})", "duplicate field `id` at line 1 column 27"},
        {R"({"id": 1})", "missing field `name` at line 1 column 9"},
        {R"({"name": "x"})", "missing field `id` at line 1 column 13"},
        {R"({"id": -1, "name": "x"})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"id": 1, "name": "x", "into": -2})", "invalid value: integer `-2`, expected u32 at line 1 column 33"},
        {R"({"id": 1.5, "name": "x"})", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
        {R"("x")", "invalid type: string \"x\", expected struct SpeakerEdit at line 1 column 3"},
    };
    for (const auto & [text, message] : bad_speakers) {
        const auto edit = orvel::read_speaker_edit(parsed(text));
        ASSERT_FALSE(edit) << text;
        EXPECT_EQ(edit.error().message(), message) << text;
    }
    // Only the id is required here, whereas a speaker edit in object form also needs its name. The
    // id is a signed 64-bit number and the speaker an unsigned 32-bit one, which the expected
    // types in the messages reflect.
    const std::pair<const char *, const char *> bad_phrases[] = {
        {R"([7])", "invalid length 1, expected struct PhraseEdit with 3 elements at line 1 column 3"},
        {R"([7,null,null,9])", "invalid length 4, expected struct PhraseEdit with 3 elements at line 1 column 15"},
        {R"({"id": 1, "text": "x", "text": "y"})", "duplicate field `text` at line 1 column 29"},
        {R"({"text": "x"})", "missing field `id` at line 1 column 13"},
        {R"({"id": 1, "speaker": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {R"({"id": "1"})", "invalid type: string \"1\", expected i64 at line 1 column 10"},
    };
    for (const auto & [text, message] : bad_phrases) {
        const auto edit = orvel::read_phrase_edit(parsed(text));
        ASSERT_FALSE(edit) << text;
        EXPECT_EQ(edit.error().message(), message) << text;
    }
}

}  // namespace
