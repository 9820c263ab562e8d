// The records folder kept in step with a real store: copies, links, exports and tidying.
#include "app/records_folder/folder.h"
#include "folder_kit.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::test;

// The tests change titles, phrases and settings through `store` and then call the Folder that
// shares it. The records folder itself is not there until a write or create makes it, or the test
// does, and some tests rely on its absence.
class FolderTest : public RecordsTest {
protected:
    void SetUp() override {
        // Has to come first, as it sets `records`, which the Folder is built from below.
        RecordsTest::SetUp();
        store = std::make_shared<Store>(open());
        folder_ = std::make_unique<Folder>(records, store);
    }

    // A recording the queue has transcribed, and its stored compressed audio.
    std::int64_t finished(const std::string & title) {
        // The item goes through the store's steps in order: recorded for 2000 ms, taken from the
        // queue, finished with two phrases. An item that the test left in the queue earlier could
        // be handed out instead of this one, which the check on the id would show.
        const auto id = must(store->add_recording(title, Asr::v4));
        must(store->finish_recording(id, 2000));
        EXPECT_EQ(must(store->take_queued())->id, id);
        EXPECT_TRUE(must(store->finish(id, {{0, 900, 0, "Добрый день"}, {900, 2000, 1, "Здравствуйте"}}, {})));
        // The id in the bytes tells the copies of two items apart.
        put(audio(id), "звук " + std::to_string(id));
        return id;
    }

    // The item needs at least one phrase, since front() is taken without a check. The edit changes
    // the store alone; update then brings the document into step.
    void edit_first_phrase(std::int64_t id, const std::string & text) {
        const auto phrases = must(store->phrases(id));
        must(store->edit_phrases(id, {{phrases.front().id, text, std::nullopt}}));
        must(folder_->update(id));
    }

    std::shared_ptr<Store> store;
    std::unique_ptr<Folder> folder_;
};

// The path given to the constructor and the txt format hold until a setting replaces them.
TEST_F(FolderTest, SettingsAndTheirDefaults) {
    auto settings = must(folder_->settings());
    EXPECT_EQ(settings.path, records);
    EXPECT_EQ(settings.format, Format::txt);
    must(store->set_setting("folder_format", "docx"));
    // A stored format that is not known falls back to txt and raises no error.
    EXPECT_EQ(must(folder_->settings()).format, Format::txt);
    must(store->set_setting("folder_format", "md"));
    must(store->set_setting("folder", (dir / "Мои записи").string()));
    settings = must(folder_->settings());
    EXPECT_EQ(settings.path, dir / "Мои записи");
    EXPECT_EQ(settings.format, Format::md);
    EXPECT_EQ(orvel::json_text(settings),
              R"({"path":")" + (dir / "Мои записи").string() + R"(","format":"md"})");

    EXPECT_EQ(must(folder_->create()), dir / "Мои записи");
    EXPECT_TRUE(fs::is_directory(dir / "Мои записи"));
    EXPECT_TRUE(folder_->create());  // already there
    put(dir / "файл", "");
    must(store->set_setting("folder", (dir / "файл").string()));
    const auto blocked = folder_->create();
    ASSERT_FALSE(blocked);
    // A plain file stands where the folder should be. The outer context names that path, so the
    // user can see which setting is at fault.
    EXPECT_EQ(blocked.error().chain()[0], "папка записей " + (dir / "файл").string() + " недоступна");
}

TEST_F(FolderTest, DefaultPathFollowsTheEnvironment) {
    using orvel::test::ScopedEnv;
    // Each lookup below depends on the ones ahead of it finding nothing, so the test begins with
    // none of the four variables set, whatever the machine has.
    const ScopedEnv data("MURMO_DATA_DIR", std::nullopt), music("XDG_MUSIC_DIR", std::nullopt),
        home("HOME", std::nullopt), config("XDG_CONFIG_HOME", std::nullopt);
    ::setenv("MURMO_DATA_DIR", "/data", 1);
    // MURMO_DATA_DIR comes first and beats even the folder passed in.
    EXPECT_EQ(folder::default_path("/ignored"), "/data/Orvel");
    ::unsetenv("MURMO_DATA_DIR");
    ::setenv("XDG_MUSIC_DIR", "/музыка", 1);
    EXPECT_EQ(folder::default_path("/data"), "/музыка/Orvel");
    ::unsetenv("XDG_MUSIC_DIR");
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // There is no user-dirs.dirs yet, so the choice is Music under HOME, although that folder does
    // not exist.
    EXPECT_EQ(folder::default_path("/data"), dir / "Music/Orvel");
    fs::create_directory(dir / "config");
    put(dir / "config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Моя \\\"музыка\\\"\"\n");
    // $HOME is expanded, the escaped quotes become plain ones, and the comment line in the file is
    // passed over.
    EXPECT_EQ(folder::default_path("/data"), dir / "Моя \"музыка\"/Orvel");
    ::unsetenv("HOME");
    // Without HOME the argument serves at last, although user-dirs.dirs is still in place.
    EXPECT_EQ(folder::default_path("/data"), "/data/Orvel");
}

TEST_F(FolderTest, AFinishedRecordingGetsItsCopies) {
    must(store->set_setting("folder_format", "md"));
    const auto id = finished("Встреча");
    // A finished recording without copies is listed as unsaved, and a successful write takes it
    // off that list.
    ASSERT_EQ(must(store->unsaved()), std::vector<std::int64_t>{id});

    const Files links = must(folder_->write(id, audio(id)));
    EXPECT_EQ(listing(records), (std::set<std::string>{"Встреча.m4a", "Встреча.md"}));
    EXPECT_EQ(read(records / "Встреча.m4a"), read(audio(id)));
    const std::string doc = read(records / "Встреча.md");
    // The file holds exactly what document() returns, byte for byte, which is what lets a hash
    // tell our text from an edited one.
    EXPECT_EQ(doc, must(orvel::document(*store, id, Format::md)).text);
    EXPECT_TRUE(doc.starts_with("# Встреча\n"));

    const Files stored = must(store->files(id));
    EXPECT_EQ(stored.audio, records / "Встреча.m4a");
    EXPECT_EQ(stored.text, records / "Встреча.md");
    EXPECT_EQ(stored.text_hash, folder::hash(doc));
    EXPECT_EQ(links.text_hash, stored.text_hash);
    EXPECT_TRUE(must(store->unsaved()).empty());

    // A second write finds everything in place.
    must(folder_->write(id, audio(id)));
    // The item's own files do not count as taken; otherwise a second pair named "Встреча 2" would
    // appear here.
    EXPECT_EQ(listing(records), (std::set<std::string>{"Встреча.m4a", "Встреча.md"}));
}

TEST_F(FolderTest, ALongTitleInAThreeByteScriptIsSavedEvenWhenItsNameIsTaken) {
    std::string title;
    for (int i = 0; i < 100; ++i) title += "会";
    // The 100 three-byte characters are cut to 79, which is 237 bytes. With " 2" and ".json" the
    // name comes to 244, within the 255 bytes of a Linux file name. A stem cut at 255 itself would
    // leave no room for either.
    const std::string stem = folder::file_name(title);
    ASSERT_TRUE(title.starts_with(stem));
    fs::create_directory(records);
    put(records / (stem + ".m4a"), "чужой");  // so the item's name takes a number
    must(store->set_setting("folder_format", "json"));
    const auto id = finished(title);
    const Files links = must(folder_->write(id, audio(id)));
    EXPECT_EQ(links.audio, records / (stem + " 2.m4a"));
    // The number goes to both copies, though just the .m4a name was taken: the pair shares one
    // stem.
    EXPECT_EQ(links.text, records / (stem + " 2.json"));
    EXPECT_TRUE(must(store->unsaved()).empty());
}

TEST_F(FolderTest, AFolderWhosePathIsNotUtf8IsRefusedAndNothingIsWritten) {
    // A default folder from an environment whose bytes are not UTF-8.
    const fs::path odd = dir / "Муз\xff";
    // This test needs a Folder of its own, as the fixture's has a valid path. No "folder" setting
    // is stored, so the default given here is the one used.
    Folder refusing(odd, store);
    const auto id = finished("Встреча");
    const auto written = refusing.write(id, audio(id));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "папка записей " + odd.string() + " недоступна: путь к папке не в Unicode");
    EXPECT_FALSE(fs::exists(odd));
    // The refusal leaves the stored links empty, so the item stays on the unsaved list and can
    // still be written once the folder is a usable one.
    const Files links = must(store->files(id));
    EXPECT_FALSE(links.audio || links.text);
    EXPECT_EQ(must(store->unsaved()), std::vector<std::int64_t>{id});
    EXPECT_FALSE(refusing.create());
}

TEST_F(FolderTest, ARenameFollowsTheTitle) {
    must(store->set_setting("folder_format", "md"));
    const auto id = finished("Встреча");
    fs::create_directories(records);
    put(records / "Итоги.txt", "чужой");  // only the names of our two extensions count
    must(folder_->write(id, audio(id)));

    must(store->rename(id, "Итоги"));
    // One update does both parts: it moves the two files to the new name and rewrites the
    // document, whose heading carries the title. The stored hash has to follow the text, or the
    // next update would take the document for one the user edited.
    must(folder_->update(id));
    EXPECT_EQ(listing(records), (std::set<std::string>{"Итоги.m4a", "Итоги.md", "Итоги.txt"}));
    const std::string doc = read(records / "Итоги.md");
    EXPECT_TRUE(doc.starts_with("# Итоги\n")) << doc;
    const Files stored = must(store->files(id));
    EXPECT_EQ(stored.audio, records / "Итоги.m4a");
    EXPECT_EQ(stored.text, records / "Итоги.md");
    EXPECT_EQ(stored.text_hash, folder::hash(doc));
}

TEST_F(FolderTest, ADocumentTheUserEditedStaysTheirs) {
    const auto id = finished("Встреча");
    must(folder_->write(id, audio(id)));
    // This is the hash of the last text the program wrote. A file that no longer matches it is how
    // an edit by the user is noticed.
    const auto hash = must(store->files(id)).text_hash;
    const std::string ours = read(records / "Встреча.txt");
    put(records / "Встреча.txt", "мои заметки");

    edit_first_phrase(id, "Добрый вечер");
    EXPECT_EQ(read(records / "Встреча.txt"), "мои заметки");
    // Storing the hash of the user's text instead would make it look like ours, and the next
    // update would write over it.
    EXPECT_EQ(must(store->files(id)).text_hash, hash);

    // A rename still moves the user's document along with the audio, but leaves its contents
    // alone.
    must(store->rename(id, "Итоги"));
    must(folder_->update(id));
    EXPECT_EQ(listing(records), (std::set<std::string>{"Итоги.m4a", "Итоги.txt"}));
    EXPECT_EQ(read(records / "Итоги.txt"), "мои заметки");
    EXPECT_EQ(must(store->files(id)).text_hash, hash);

    // Back to exactly what we wrote: ours again.
    put(records / "Итоги.txt", ours);
    must(folder_->update(id));
    const std::string now = read(records / "Итоги.txt");
    EXPECT_EQ(now, must(orvel::document(*store, id, Format::txt)).text);
    // `ours` was rendered before the phrase was edited, so the difference shows that the edit held
    // back until now has arrived.
    EXPECT_NE(now, ours);
    EXPECT_EQ(must(store->files(id)).text_hash, folder::hash(now));
}

TEST_F(FolderTest, EditsDoNotBringBackADeletedDocument) {
    const auto id = finished("Встреча");
    must(folder_->write(id, audio(id)));
    const auto hash = must(store->files(id)).text_hash;
    fs::remove(records / "Встреча.txt");

    edit_first_phrase(id, "Добрый вечер");
    EXPECT_EQ(listing(records), std::set<std::string>{"Встреча.m4a"});
    Files stored = must(store->files(id));
    // The lost file costs the item its text link, while the hash of the last written text stays.
    EXPECT_EQ(stored.text, std::nullopt);
    EXPECT_EQ(stored.text_hash, hash);

    // Revealing writes a fresh one.
    must(folder_->write(id, audio(id)));
    stored = must(store->files(id));
    EXPECT_EQ(stored.text, records / "Встреча.txt");
    EXPECT_EQ(stored.text_hash, folder::hash(read(records / "Встреча.txt")));
    // The fresh document contains the phrase edited in the meantime, hence another hash.
    EXPECT_NE(stored.text_hash, hash);

    // Both copies gone: edits make nothing, a reveal makes the pair.
    fs::remove(records / "Встреча.txt");
    fs::remove(records / "Встреча.m4a");
    edit_first_phrase(id, "Доброе утро");
    EXPECT_TRUE(listing(records).empty());
    must(folder_->write(id, audio(id)));
    EXPECT_EQ(listing(records), (std::set<std::string>{"Встреча.m4a", "Встреча.txt"}));
}

TEST_F(FolderTest, AFormatChangeReachesOnlyNewDocuments) {
    must(store->set_setting("folder_format", "md"));
    const auto first = finished("Итоги");
    must(folder_->write(first, audio(first)));
    must(store->set_setting("folder_format", "txt"));

    // update goes by the extension of the document already linked; the setting counts when a
    // document is first made. Otherwise a .txt would appear in place of the .md or beside it.
    edit_first_phrase(first, "Добрый вечер");
    EXPECT_EQ(read(records / "Итоги.md"), must(orvel::document(*store, first, Format::md)).text);
    const auto second = finished("Новая");
    must(folder_->write(second, audio(second)));
    EXPECT_EQ(listing(records), (std::set<std::string>{"Итоги.m4a", "Итоги.md", "Новая.m4a", "Новая.txt"}));
}

TEST_F(FolderTest, ItemsWithoutCopiesOrNotDone) {
    // An imported item that was never revealed.
    const auto imported = must(store->add("Файл", "/x.mp3", Asr::v4));
    ASSERT_TRUE(must(store->take_queued()));
    ASSERT_TRUE(must(store->finish(imported, {{0, 100, 0, "текст"}}, {})));
    must(store->rename(imported, "Другое"));
    // With no links there is nothing to keep in step, so update succeeds and does not even make
    // the records folder.
    must(folder_->update(imported));
    EXPECT_FALSE(fs::exists(records));

    // A failed one gets its audio only.
    const auto failed = must(store->add("Сбой", "/y.mp3", Asr::v4));
    // This also takes the item out of the queue, so that `finished` below is not handed it in
    // place of its own.
    must(store->transition(failed, std::vector<Status>{Status::queued}, Status::failed, "ошибка"));
    put(audio(failed), "звук");
    // A failed item has no transcript to write, so its audio stands alone.
    must(folder_->write(failed, audio(failed)));
    EXPECT_EQ(listing(records), std::set<std::string>{"Сбой.m4a"});

    // A source that is not a file is no error; a removed item is left alone.
    const auto other = finished("Без звука");
    fs::remove(audio(other));
    // The missing audio does not keep the document from being written; its link is just left
    // empty.
    const Files links = must(folder_->write(other, audio(other)));
    EXPECT_EQ(links.audio, std::nullopt);
    EXPECT_EQ(links.text, records / "Без звука.txt");
    must(store->remove(other));
    // For a removed item write succeeds with empty links, while document() reports an error.
    EXPECT_EQ(must(folder_->write(other, audio(other))).text, std::nullopt);
    EXPECT_EQ(orvel::document(*store, other, Format::txt).error().message(), "запись удалена");
}

TEST_F(FolderTest, TwoItemsOfOneTitleAndTheirLinks) {
    const auto a = finished("Встреча");
    const auto b = finished("Встреча");
    must(folder_->write(a, audio(a)));
    must(folder_->write(b, audio(b)));
    EXPECT_EQ(listing(records), (std::set<std::string>{"Встреча.m4a", "Встреча.txt", "Встреча 2.m4a", "Встреча 2.txt"}));
    EXPECT_EQ(read(records / "Встреча 2.m4a"), read(audio(b)));

    // The first one moves away; the second keeps its numbered name.
    must(store->rename(a, "Итоги"));
    must(folder_->update(a));
    // The plain name is free by now, but a number that goes with the title is kept, so one item's
    // files do not move because another's did.
    must(folder_->update(b));
    EXPECT_EQ(must(store->files(b)).audio, records / "Встреча 2.m4a");

    // The user deletes the first item's copies; their names go to a new item, and with them
    // the links.
    fs::remove(records / "Итоги.m4a");
    fs::remove(records / "Итоги.txt");
    const auto c = finished("Итоги");
    // The names are free on the disk although `a` still links to them. The links have to leave
    // `a`, hash included, or two items would claim the same files and a rename of one would move
    // the other's.
    must(folder_->write(c, audio(c)));
    EXPECT_EQ(must(store->files(c)).audio, records / "Итоги.m4a");
    const Files released = must(store->files(a));
    EXPECT_FALSE(released.audio || released.text || released.text_hash);
}

TEST_F(FolderTest, ExportOverTheItemsOwnDocumentDropsItsLink) {
    const auto id = finished("Встреча");
    must(folder_->write(id, audio(id)));
    // The "." makes the path differ in spelling from the stored link, so the match cannot rest on
    // comparing the two as they are written.
    const fs::path doc = records / "." / "Встреча.txt";
    must(folder_->export_text(doc, "экспорт"));
    EXPECT_EQ(read(doc), "экспорт");
    Files stored = must(store->files(id));
    EXPECT_EQ(stored.text, std::nullopt);
    // Unlike after a deletion by the user, the hash goes as well: the file is now an export and no
    // longer the item's document.
    EXPECT_EQ(stored.text_hash, std::nullopt);
    EXPECT_EQ(stored.audio, records / "Встреча.m4a");

    // Over a link to the copy: the link is replaced, the copy stays ours.
    fs::create_symlink(records / "Встреча.m4a", dir / "link.m4a");
    // The export puts a new file in the link's place instead of writing through it, so the copy it
    // pointed at is untouched.
    must(folder_->export_audio(dir / "link.m4a", audio(id)));
    EXPECT_FALSE(fs::is_symlink(dir / "link.m4a"));
    EXPECT_EQ(must(store->files(id)).audio, records / "Встреча.m4a");
    // Given the copy's own path, the item does lose its audio link, even though the exported bytes
    // are the item's own.
    must(folder_->export_audio(records / "Встреча.m4a", audio(id)));
    EXPECT_EQ(must(store->files(id)).audio, std::nullopt);
    EXPECT_EQ(listing(records), (std::set<std::string>{"Встреча.m4a", "Встреча.txt"}));

    const auto failed = folder_->export_text(dir / "no/such/x.txt", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain()[0], "не удалось сохранить " + (dir / "no/such/x.txt").string());
}

TEST_F(FolderTest, TidyRemovesOnlyOurLeftovers) {
    EXPECT_FALSE(folder_->tidy());  // nothing to list yet
    fs::create_directories(records);
    // The prefix and the suffix together mark a leftover, not the numbers between them:
    // ".orvel-812-3.part" and ".orvel-.part" both go, while a name with just one of the two marks
    // stays.
    for (const char * name : {".orvel-812-3.part", ".orvel-notes.txt", "notes.part", ".orvel-.part", "Встреча.m4a"}) {
        put(records / name, "x");
    }
    // This name has both marks but is not valid UTF-8, and it is left alone.
    put(records / ".orvel-\xff.part", "x");
    // A save of this process may be under way while it tidies.
    const std::string saving = ".orvel-" + std::to_string(::getpid()) + "-0.part";
    put(records / saving, "x");
    must(folder_->tidy());
    EXPECT_EQ(listing(records),
              (std::set<std::string>{".orvel-notes.txt", "notes.part", "Встреча.m4a", ".orvel-\xff.part", saving}));
}

// Each case leaves the folder and the store as a kill at one step of a change would, with the
// intended links stored; start-up then agrees with the files.
TEST_F(FolderTest, StartFinishesOrUndoesWhatAKillInterrupted) {
    const auto id = finished("Встреча");
    must(folder_->write(id, audio(id)));
    const Files written = must(store->files(id));
    const std::string text = read(*written.text);
    const auto at = [&](const char * name) { return records / name; };
    // Its hash differs from that of the item's own document. It serves as the new version in some
    // cases and as a stranger's file in another.
    const std::string other = "Итоги совещания\n";

    struct Case {
        const char * name;
        std::function<Files()> interrupt;  // the intended links, after the partial change
        std::optional<fs::path> audio;
        std::optional<fs::path> text;
        std::string hash_of;  // the document text whose hash is stored
    };
    // Recovery settles audio and text separately. A file found at its intended new name is linked
    // there; if the move has not begun, the old link holds. Where the document's path stays the
    // same, its contents decide: text matching the intended hash gets that hash stored, and text
    // still matching the old one keeps the old.
    const std::vector<Case> cases = {
        {"moved under both names", [&] {
             // Two names for one file is the state of a move between making the new name and
             // removing the old. Recovery finishes it by dropping the old name.
             fs::create_hard_link(*written.audio, at("Итоги.m4a"));
             return Files{at("Итоги.m4a"), written.text, written.text_hash};
         }, at("Итоги.m4a"), written.text, text},
        {"move not begun", [&] { return Files{at("Итоги.m4a"), written.text, written.text_hash}; },
         written.audio, written.text, text},
        {"moved, links not stored", [&] {
             fs::rename(*written.text, at("Итоги.txt"));
             return Files{written.audio, at("Итоги.txt"), written.text_hash};
         }, written.audio, at("Итоги.txt"), text},
        {"replaced, hash not stored", [&] {
             // The file already hashes to the intended value, so the replacement took place and
             // just the stored hash lags behind.
             put(*written.text, other);
             return Files{written.audio, written.text, folder::hash(other)};
         }, written.audio, written.text, other},
        {"replace not begun", [&] { return Files{written.audio, written.text, folder::hash(other)}; },
         written.audio, written.text, text},
        {"created, not linked", [&] {
             // The stored links lose their text first, as they stood before the document was
             // created. The file then appears with the intended contents, so recovery can link it.
             fs::remove(*written.text);
             must(store->set_files(id, {written.audio, std::nullopt, std::nullopt}));
             put(*written.text, text);
             return Files{written.audio, written.text, written.text_hash};
         }, written.audio, written.text, text},
        {"someone else's file at the new name", [&] {
             // The stored links are as in the case before, but the contents do not match the
             // intended hash. The file is therefore neither linked nor removed.
             fs::remove(*written.text);
             must(store->set_files(id, {written.audio, std::nullopt, std::nullopt}));
             put(*written.text, other);
             return Files{written.audio, written.text, written.text_hash};
         }, written.audio, std::nullopt, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const Files intended = c.interrupt();
        // The intention is recorded apart from the links themselves. recover has to clear that
        // record as well, whichever way the case ends.
        must(store->intend_files(id, intended));
        ASSERT_EQ(must(store->intended_files()).size(), 1u);
        must(folder_->recover());
        const Files now = must(store->files(id));
        EXPECT_EQ(now.audio, c.audio);
        EXPECT_EQ(now.text, c.text);
        // An empty `hash_of` stands for no stored hash, as when no document is linked.
        EXPECT_EQ(now.text_hash, c.hash_of.empty() ? std::nullopt : std::optional(folder::hash(c.hash_of)));
        EXPECT_TRUE(must(store->intended_files()).empty());
        std::set<std::string> names;
        // The expected names are built from the links, so an old name left behind, as could happen
        // in the first case, would fail the comparison.
        for (const auto & path : {now.audio, now.text}) {
            if (path) names.insert(path->filename().string());
        }
        if (!now.text) names.insert(written.text->filename().string());  // the stranger's file stays
        EXPECT_EQ(listing(records), names);

        // Back to the written state for the next case.
        for (const auto & name : listing(records)) fs::remove(records / name);
        // These are not the bytes the audio had at first, which makes no difference, since the
        // links hold a hash for the document alone.
        put(*written.audio, "звук");
        put(*written.text, text);
        // Restoring the files is not enough, because the cases change the stored links too.
        must(store->set_files(id, written));
    }

    // A document the program replaced before the kill stays its own: the next edit reaches it.
    put(*written.text, other);
    must(store->intend_files(id, Files{written.audio, written.text, folder::hash(other)}));
    must(folder_->recover());
    // update rewrites a document just when its hash equals the stored one, so this edit can arrive
    // only if recovery stored the hash of the replaced text.
    edit_first_phrase(id, "Поправлено");
    EXPECT_NE(read(*written.text).find("Поправлено"), std::string::npos);
}

// An export killed mid-write leaves its temporary file beside the target; the next start
// removes it, and only those of that process.
TEST_F(FolderTest, StartRemovesWhatAKilledExportLeft) {
    // tidy fails when the records folder is missing, so it has to exist even though this test is
    // about another folder.
    fs::create_directories(records);
    const fs::path chosen = dir / "Документы";
    fs::create_directories(chosen);
    // The record below names process 999999, so both of its files go, whatever their counter. The
    // one from process 12 stays, as no record speaks of that process.
    for (const char * name : {".orvel-999999-0.part", ".orvel-999999-7.part", ".orvel-12-0.part", "Отчёт.txt"}) {
        put(chosen / name, "x");
    }
    must(store->add_export(chosen, 999999));
    // A folder that is gone must not make tidy fail. Its record is cleared too, or it would come
    // up again at every start.
    must(store->add_export(dir / "нет такой", 999998));
    must(folder_->tidy());
    EXPECT_EQ(listing(chosen), (std::set<std::string>{".orvel-12-0.part", "Отчёт.txt"}));
    EXPECT_TRUE(must(store->exports()).empty());

    // A finished export leaves no record behind.
    must(folder_->export_text(chosen / "Отчёт.txt", "текст"));
    EXPECT_TRUE(must(store->exports()).empty());
    EXPECT_EQ(read(chosen / "Отчёт.txt"), "текст");
}

}  // namespace
