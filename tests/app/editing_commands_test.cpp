// The editing, export and records-folder commands through the dispatcher: the store first and
// the copies after it, the save and folder dialogs they show, and what they write or reveal.
#include "app/records_folder/folder.h"
#include "commands_kit.h"
#include "folder_kit.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace orvel;
using namespace orvel::test;
namespace fs = std::filesystem;

// Sends JSON commands through call() and then checks three places: the store, the records folder
// on disk, and what the shell recorded of dialogs, openings and reveals. An item starts in the
// store with its audio, and gets copies in the records folder when a test asks for them; the store
// keeps the paths of those copies and the hash of the text one. A dialog takes the path handed to
// shell->answer beforehand; with no answer waiting it counts as cancelled, and the command replies
// false.
class EditingCommands : public CommandsTest {
protected:
    // A finished item with its stored audio and, when asked, its copies in the records folder.
    std::int64_t item_with_audio(std::string_view title, bool copies) {
        // Speaker 1 is left without a name, so a test can give one and look for it in the
        // document.
        const auto id = finished(title, {{0, 1500, 0, "Привет"}, {1500, 3000, 1, "Пока"}}, Speakers{{0, "Анна"}});
        tone(item(id, ".m4a"));
        if (copies) must(the_app().folder->write(id, item(id, ".m4a")));
        return id;
    }

    // Reads the path the store holds now, so it follows the copy through renames. An item without
    // a text copy makes value() throw.
    std::string text_copy(std::int64_t id) { return read(must(store->files(id)).text.value()); }
};

TEST_F(EditingCommands, EditsChangeTheStoreAndTheCopiesThatExistOnly) {
    // The first item of a fresh store, hence the literal id 1 in the next call.
    const auto bare = item_with_audio("Без копий", false);
    EXPECT_EQ(call("rename", R"({"id":1,"title":"Новое"})"), "null");
    EXPECT_EQ(must(store->summary(bare))->title, "Новое");
    // An edit of an item without copies must not even create the folder.
    EXPECT_FALSE(fs::exists(records()));

    const auto kept = item_with_audio("Встреча", true);
    const std::string id = std::to_string(kept);
    EXPECT_EQ(call("rename", R"({"id":)" + id + R"(,"title":"Итоги"})"), "null");
    // The listing is compared whole, so a copy left behind under the old title would fail here
    // too.
    EXPECT_EQ(listing(records()), (std::set<std::string>{"Итоги.m4a", "Итоги.txt"}));
    // Phrase ids run on across items: the first item took 1 and 2, so 3 is this item's first
    // phrase.
    EXPECT_EQ(call("edit_phrases", R"({"id":)" + id + R"(,"edits":[{"id":3,"text":"Здравствуйте","speaker":null}]})"),
              "null");
    EXPECT_NE(text_copy(kept).find("Здравствуйте"), std::string::npos);
    EXPECT_EQ(call("edit_speakers", R"({"id":)" + id + R"(,"edits":[{"id":1,"name":"Борис","into":null}]})"), "null");
    EXPECT_NE(text_copy(kept).find("Борис"), std::string::npos);

    // The store refuses before the folder is touched.
    EXPECT_EQ(call("edit_speakers", R"({"id":)" + id + R"(,"edits":[{"id":0,"name":"","into":1},{"id":1,"name":"","into":0}]})"),
              "error: дикторы объединены по кругу");
    // Column 26 is the closing quote of "3" in the whole arguments, {"id":2,"edits":[{"id":"3"}]}.
    // An item id of two digits would shift it by one.
    EXPECT_EQ(call("edit_phrases", R"({"id":)" + id + R"(,"edits":[{"id":"3"}]})"),
              "error: invalid args `edits` for command `edit_phrases`: invalid type: string \"3\", expected i64 at line 1 "
              "column 26");
}

TEST_F(EditingCommands, ARenameTheCopiesCannotFollowStandsInTheLibrary) {
    const auto id = item_with_audio("Встреча", true);
    // An append-only folder accepts new entries but lets none be renamed or removed, so the move
    // of the audio copy fails while the store can still be written.
    const AppendOnly stuck(records());
    if (!stuck.set()) GTEST_SKIP() << "the file system cannot make a folder append-only here";
    const std::string reply = call("rename", R"({"id":)" + std::to_string(id) + R"(,"title":"Итоги"})");
    // Just the start is compared, since the system's own reason follows the path.
    EXPECT_TRUE(reply.starts_with("error: правка сохранена в программе, но не в файле: не удалось сохранить " +
                                  (records() / "Итоги.m4a").string()))
        << reply;
    EXPECT_NE(call("get", R"({"id":)" + std::to_string(id) + "}").find(R"("title":"Итоги")"), std::string::npos);
}

// A change of the copies that a kill cut short, found by the first command of the next start
// before the queue thread has tidied anything: the command finishes the change, then its own.
TEST_F(EditingCommands, ARenameAtOnceFinishesTheChangeAKillLeft) {
    struct Case {
        const char * killed;
        // Leaves item `id` as a kill did: the change stored as intended, the folder part way.
        std::function<void(std::int64_t id, const Files & links)> leave;
        const char * kept;  // a word the document must still hold
    };
    const Case cases[] = {
        {"a rename, its document moved but not yet linked",
         [&](std::int64_t id, const Files & links) {
             // Changes the title in the store alone, as the command does before it turns to the
             // copies.
             must(store->rename(id, "Итоги"));
             Files moved = links;
             moved.audio = records() / "Итоги.m4a";
             fs::rename(*links.audio, *moved.audio);
             // The audio's move is complete: the file is at its new path and the store says so.
             // For the document the intention is stored first and the file moved after it, but
             // set_files is not called again, so the store's link still names the old path.
             must(store->set_files(id, moved));
             moved.text = records() / "Итоги.txt";
             must(store->intend_files(id, moved));
             fs::rename(*links.text, *moved.text);
         },
         "Анна"},
        {"a speaker's new name, its document written but its hash not yet stored",
         [&](std::int64_t id, const Files & links) {
             must(store->edit_speakers(id, {{0, "Борис", std::nullopt}}));
             // Rendered after the speaker's edit, so the text already holds the new name, as does
             // the hash made from it.
             const std::string text = must(document(*store, id, Format::txt)).text;
             Files written = links;
             written.text_hash = folder::hash(text);
             // From here the store holds two hashes: the old text's with the files and the new
             // text's with the intention. Once the document is written, it matches the intended
             // one alone.
             must(store->intend_files(id, written));
             put(*links.text, text);
         },
         "Борис"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.killed);
        // Together with the removal of the item at the end of the loop, this lets the second case
        // start from an empty folder, so the whole listing can be compared again.
        fs::remove_all(records());
        const auto id = item_with_audio("Встреча", true);
        c.leave(id, must(store->files(id)));

        // The object is left open here; the calls below add their own fields and the closing
        // brace.
        const std::string arguments = R"({"id":)" + std::to_string(id);
        // План is neither the old title nor the one the kill interrupted, so the copies reach it
        // only if the command finds them where the kill left them.
        EXPECT_EQ(call("rename", arguments + R"(,"title":"План"})"), "null");
        const Files links = must(store->files(id));
        EXPECT_EQ(links.audio, records() / "План.m4a");
        EXPECT_EQ(links.text, records() / "План.txt");
        EXPECT_EQ(listing(records()), (std::set<std::string>{"План.m4a", "План.txt"}));
        ASSERT_TRUE(links.text && fs::exists(*links.text));
        // The stored hash must be that of the bytes on disk, or the document would no longer be
        // known as the program's own.
        EXPECT_EQ(links.text_hash, must(folder::file_hash(*links.text)));
        EXPECT_NE(read(*links.text).find(c.kept), std::string::npos);
        // A finished change leaves no intention behind for a later start to pick up.
        EXPECT_TRUE(must(store->intended_files()).empty());
        // The document is still the program's own: the next edit reaches it.
        const auto phrases = must(store->phrases(id));
        // The phrase id is read from the store because it differs between the two cases.
        EXPECT_EQ(call("edit_phrases", arguments + R"(,"edits":[{"id":)" + std::to_string(phrases.front().id) +
                                           R"(,"text":"Здравствуйте","speaker":null}]})"),
                  "null");
        EXPECT_NE(read(records() / "План.txt").find("Здравствуйте"), std::string::npos);
        must(store->remove(id));
    }
}

TEST_F(EditingCommands, ExportProposesTheTitlesFileNameAndWritesWhatIsChosen) {
    // The slash and the colon cannot stay in a proposed file name: a/b: c becomes a_b- c.
    finished("a/b: c", {{0, 1500, 0, "Привет"}});
    // No answer is waiting, so the dialog is cancelled. It is still recorded, and is the first of
    // the two checked below.
    EXPECT_EQ(call("export", R"({"id":1,"format":"txt"})"), "false");
    const fs::path target = dir / "вывод.json";
    shell->answer({target});
    EXPECT_EQ(call("export", R"({"id":1,"format":"json"})"), "true");
    EXPECT_EQ(read(target), must(document(*store, 1, Format::json)).text);

    const auto asked = shell->asked();
    ASSERT_EQ(asked.size(), 2u);
    const std::pair<std::string, std::string> proposed[] = {{"a_b- c.txt", "TXT"}, {"a_b- c.json", "JSON"}};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].kind, "save_file");
        EXPECT_EQ(asked[i].request.title, "");
        EXPECT_EQ(asked[i].request.file_name, proposed[i].first);
        ASSERT_EQ(asked[i].request.filters.size(), 1u);
        EXPECT_EQ(asked[i].request.filters[0].name, proposed[i].second);
        // The filter takes the extension without its dot: .txt gives txt.
        EXPECT_EQ(asked[i].request.filters[0].extensions, std::vector<std::string>{fs::path(proposed[i].first).extension().string().substr(1)});
    }
    // The cancelled export wrote nothing under the name it proposed.
    EXPECT_EQ(listing(dir.path()).count("a_b- c.txt"), 0u);

    EXPECT_EQ(call("export", R"({"id":9,"format":"txt"})"), "error: запись удалена");
    EXPECT_EQ(call("export_audio", R"({"id":9})"), "error: запись удалена");
    // Still two: a deleted item is refused before a dialog is shown.
    EXPECT_EQ(shell->asked().size(), 2u);
}

TEST_F(EditingCommands, ExportAudioCopiesTheStoredAudioAsItIs) {
    // Has neither a title nor stored audio. The dialog is answered, so the failure comes from the
    // copying, and the proposed name falls back to Запись.
    const auto recorded = finished("");
    const fs::path missing = dir / "нет.m4a";
    shell->answer({missing});
    const std::string reply = call("export_audio", R"({"id":)" + std::to_string(recorded) + "}");
    EXPECT_TRUE(reply.starts_with("error: не удалось сохранить " + missing.string() + ": ")) << reply;
    // A failed export must not leave an empty file at the chosen path.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(shell->asked().back().request.file_name, "Запись.m4a");
    EXPECT_EQ(shell->asked().back().request.filters[0].name, "M4A");

    const auto id = item_with_audio("Тон", false);
    EXPECT_EQ(call("export_audio", R"({"id":)" + std::to_string(id) + "}"), "false");
    const fs::path target = dir / "тон.m4a";
    shell->answer({target});
    EXPECT_EQ(call("export_audio", R"({"id":)" + std::to_string(id) + "}"), "true");
    EXPECT_EQ(read(target), read(item(id, ".m4a")));
}

// A pipe where the stored audio belongs is refused at once: the export waited on it for good,
// and with it every later save, export and rename of the folder.
TEST_F(EditingCommands, ExportAudioRefusesAPipeForTheStoredAudio) {
    const auto id = finished("Тон");
    // The target gets a folder to itself, so that the last check sees any partial file left there.
    const fs::path pipe = item(id, ".m4a"), chosen = dir / "выгрузки";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(chosen);
    shell->answer({chosen / "тон.m4a"});
    // Started without waiting for the reply, because opening a pipe to read blocks until a writer
    // appears and would hang the test.
    auto reply = begin("export_audio", R"({"id":)" + std::to_string(id) + "}");
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the export waits on the pipe";
        // A writer that comes and goes ends the wait, so that the test can end.
        const Fd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(reply.get(), "error: не удалось сохранить " + (chosen / "тон.m4a").string() + ": вместо файла именованный канал");
    EXPECT_TRUE(listing(chosen).empty());
}

// A save dialog never opens in the process's working folder (the source checkout under ./run):
// first in the user's Documents folder (else the home folder), then where the last export went,
// text or audio, while that folder is there.
TEST_F(EditingCommands, ExportDialogsOpenWhereTheLastExportWent) {
    const fs::path documents = dir / "Документы", home = dir / "дом", chosen = dir / "выгрузки";
    fs::create_directories(documents);
    fs::create_directories(home);
    fs::create_directories(chosen);
    // Both variables point into the test's folder, so the user's real Documents and home play no
    // part.
    const ScopedEnv named("XDG_DOCUMENTS_DIR", documents.string());
    const ScopedEnv at_home("HOME", home.string());
    const std::string id = std::to_string(item_with_audio("Тон", false));
    const std::string text = R"({"id":)" + id + R"(,"format":"txt"})", audio = R"({"id":)" + id + "}";
    auto opened_in = [&] { return shell->asked().back().request.directory; };

    EXPECT_EQ(call("export", text), "false");
    EXPECT_EQ(opened_in(), documents) << "cancelled: nothing remembered";
    EXPECT_EQ(call("export_audio", audio), "false");
    EXPECT_EQ(opened_in(), documents);
    // The folder is remembered from an audio export and then used by a text one: the two share one
    // memory.
    shell->answer({chosen / "тон.m4a"});
    EXPECT_EQ(call("export_audio", audio), "true");
    EXPECT_EQ(call("export", text), "false");
    EXPECT_EQ(opened_in(), chosen);

    // The remembered folder is gone, so the dialog falls back to Documents, and to the home folder
    // once that is gone as well.
    fs::remove_all(chosen);
    EXPECT_EQ(call("export", text), "false");
    EXPECT_EQ(opened_in(), documents);
    fs::remove_all(documents);
    EXPECT_EQ(call("export", text), "false");
    EXPECT_EQ(opened_in(), home);

    // A last folder that cannot be read is as none.
    fs::create_directories(documents);
    // The stored value becomes a blob of one zero byte. The export must go on to its dialog, not
    // reply with an error.
    sql("UPDATE settings SET value = x'00' WHERE name = 'export_folder'");
    EXPECT_EQ(call("export", text), "false");
    EXPECT_EQ(opened_in(), documents);
}

using FolderCommands = EditingCommands;

TEST_F(FolderCommands, SettingsChangeByTheDialogAndTheFormat) {
    const std::string fresh = R"({"path":")" + records().string() + R"(","format":"txt"})";
    EXPECT_EQ(call("folder"), fresh);
    EXPECT_EQ(call("choose_folder"), "false");
    EXPECT_EQ(call("folder"), fresh);

    // The records folder was never made: the dialog starts at the nearest folder that exists.
    fs::create_directories(dir / "выбор");
    // The chosen folder does not exist and is not made, so the third dialog starts at its parent,
    // выбор.
    shell->answer({dir / "выбор" / "глубже"});
    EXPECT_EQ(call("choose_folder"), "true");
    shell->answer({dir / "другая"});
    EXPECT_EQ(call("choose_folder"), "true");
    const auto asked = shell->asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].kind, "choose_folder");
    EXPECT_EQ(asked[0].request.title, "Папка для записей");
    EXPECT_EQ(asked[0].request.directory, dir.path());
    EXPECT_EQ(asked[2].request.directory, dir / "выбор");
    EXPECT_FALSE(fs::exists(dir / "другая")) << "choosing creates nothing";

    // The byte 0xff cannot occur in UTF-8, so this path has no JSON form. It is refused, and the
    // earlier choice другая stays, as the folder command shows below.
    shell->answer({fs::path("/tmp/\xff")});
    EXPECT_EQ(call("choose_folder"), "error: путь к папке не в Unicode");
    EXPECT_EQ(call("set_folder_format", R"({"format":"md"})"), "null");
    EXPECT_EQ(call("folder"), R"({"path":")" + (dir / "другая").string() + R"(","format":"md"})");
    // Column 15 is the closing quote of "doc".
    EXPECT_EQ(call("set_folder_format", R"({"format":"doc"})"),
              "error: invalid args `format` for command `set_folder_format`: unknown variant `doc`, expected one of "
              "`txt`, `md`, `srt`, `vtt`, `json` at line 1 column 15");
}

TEST_F(FolderCommands, OpenFolderMakesTheFolderAgain) {
    EXPECT_EQ(call("open_folder"), "null");
    EXPECT_TRUE(fs::is_directory(records()));
    fs::remove_all(records());
    EXPECT_EQ(call("open_folder"), "null");
    EXPECT_TRUE(fs::is_directory(records()));
    EXPECT_EQ(shell->opened(), (std::vector{records(), records()}));

    // The stream is a temporary, closed at the end of the statement. Choosing a plain file is
    // accepted, as choosing does not look at what is there; opening fails, since no folder can be
    // made in its place.
    std::ofstream(dir / "файл") << "x";
    shell->answer({dir / "файл"});
    ASSERT_EQ(call("choose_folder"), "true");
    EXPECT_TRUE(call("open_folder").starts_with("error: папка записей " + (dir / "файл").string() + " недоступна"));
}

TEST_F(FolderCommands, RevealWritesTheCopiesOnlyWhenThereAreNone) {
    const auto id = item_with_audio("Импорт", false);
    const std::string arguments = R"({"id":)" + std::to_string(id) + "}";
    const std::vector both{records() / "Импорт.m4a", records() / "Импорт.txt"};
    EXPECT_EQ(call("reveal_files", arguments), "null");
    EXPECT_EQ(listing(records()), (std::set<std::string>{"Импорт.m4a", "Импорт.txt"}));
    // With a copy left, nothing is written: the one there is shown.
    fs::remove(both[0]);
    EXPECT_EQ(call("reveal_files", arguments), "null");
    EXPECT_EQ(listing(records()), std::set<std::string>{"Импорт.txt"});
    fs::remove(both[1]);
    EXPECT_EQ(call("reveal_files", arguments), "null");
    EXPECT_EQ(listing(records()), (std::set<std::string>{"Импорт.m4a", "Импорт.txt"}));
    // One reveal for each call, the middle one with the document alone, since the removed audio
    // copy was not written again.
    EXPECT_EQ(shell->revealed(), (std::vector{both, std::vector{both[1]}, both}));

    // No stored audio and no document yet: nothing to show.
    const auto queued = must(store->add("ждёт", "/x.wav", Asr::v4));
    // A queued item is no error: the shell is still asked to reveal, with an empty list.
    EXPECT_EQ(call("reveal_files", R"({"id":)" + std::to_string(queued) + "}"), "null");
    EXPECT_EQ(shell->revealed().back(), std::vector<fs::path>{});
}

}  // namespace
