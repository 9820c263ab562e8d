/*
 * Checks what Store::open does with the file it is given: create the schema, bring an older one up
 * to version 5, or refuse it with a message that names the path. Old libraries are built with raw
 * SQL before the Store sees them, and the outcome is read back through separate connections. Where
 * a refusal must leave the file alone, its bytes are compared before and after. The last tests
 * cover which items return to the queue on reopening, and in-memory databases.
 */
#include "store_fixture.h"

#include <fstream>
#include <iterator>

namespace {

using orvel::Store;
using orvel::test::must;

// Helpers for looking at the database file from outside the Store and for building old libraries.
// Rows written through sql() are in place before the first Store::open, so that call is the one
// that migrates them.
class StoreOpen : public orvel::test::StoreTest {
protected:
    std::string schema() {
        auto db = must(orvel::db::Connection::open(file()));
        // Ordering by rowid lists objects in the order they were created. The filter leaves out
        // SQLite's own objects, such as sqlite_sequence and the automatic indexes, which have no
        // SQL text to print.
        auto rows = must(db.prepare("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"));
        std::string out;
        while (must(rows.step())) {
            out += must(rows.text(0)) + " " + must(rows.text(1)) + "\n" + must(rows.text(2)) + "\n";
        }
        return out;
    }

    // The main database file as it is on disk. Pages still waiting in a write-ahead log would not
    // show up here.
    std::string bytes() {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The tables of the first schema version, as older files hold them.
    void version_1(const char * rows) {
        sql("CREATE TABLE transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,"
            " source TEXT NOT NULL, model TEXT NOT NULL, status TEXT NOT NULL, error TEXT,"
            " duration_ms INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
            "CREATE TABLE phrases (id INTEGER PRIMARY KEY, transcript_id INTEGER NOT NULL REFERENCES transcripts (id)"
            " ON DELETE CASCADE, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, speaker INTEGER, text TEXT NOT NULL);"
            "CREATE INDEX phrases_transcript ON phrases (transcript_id, start_ms);"
            "CREATE TABLE speakers (transcript_id INTEGER NOT NULL REFERENCES transcripts (id) ON DELETE CASCADE,"
            " speaker INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (transcript_id, speaker));"
            "PRAGMA user_version = 1;");
        // Runs after the tables exist and the version is set, so the batch may also alter the
        // tables or raise user_version to imitate a later schema.
        sql(rows);
    }
};

TEST_F(StoreOpen, NewFileGetsTheWholeSchemaOnce) {
    // The returned Store is a temporary and closes at the end of the statement, so the schema is
    // read from a library nobody holds open.
    open();
    const std::string created = schema();
    // SQLite keeps the text of CREATE statements, so this pins spacing and line breaks as well as
    // columns. In the files table the columns from pending onwards follow the last line break,
    // because ADD COLUMN appends its text to the stored statement. Reformatting the schema SQL
    // breaks this test even when the tables stay equivalent.
    EXPECT_EQ(created,
              "table transcripts\nCREATE TABLE transcripts (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "    title TEXT NOT NULL,\n    source TEXT NOT NULL,\n    model TEXT NOT NULL,\n"
              "    status TEXT NOT NULL,\n    error TEXT,\n    duration_ms INTEGER NOT NULL DEFAULT 0,\n"
              "    created_at INTEGER NOT NULL,\n    peaks BLOB,\n    unsaved INTEGER NOT NULL DEFAULT 0\n)\n"
              "table phrases\nCREATE TABLE phrases (\n    id INTEGER PRIMARY KEY,\n"
              "    transcript_id INTEGER NOT NULL REFERENCES transcripts (id) ON DELETE CASCADE,\n"
              "    start_ms INTEGER NOT NULL,\n    end_ms INTEGER NOT NULL,\n    speaker INTEGER,\n"
              "    text TEXT NOT NULL\n)\n"
              "index phrases_transcript\nCREATE INDEX phrases_transcript ON phrases (transcript_id, start_ms)\n"
              "table speakers\nCREATE TABLE speakers (\n"
              "    transcript_id INTEGER NOT NULL REFERENCES transcripts (id) ON DELETE CASCADE,\n"
              "    speaker INTEGER NOT NULL,\n    name TEXT NOT NULL,\n    PRIMARY KEY (transcript_id, speaker)\n)\n"
              "table settings\nCREATE TABLE settings (\n    name TEXT PRIMARY KEY,\n    value TEXT NOT NULL\n)\n"
              "table files\nCREATE TABLE files (\n"
              "    transcript_id INTEGER PRIMARY KEY REFERENCES transcripts (id) ON DELETE CASCADE,\n"
              "    audio TEXT,\n    text TEXT,\n    text_hash TEXT\n"
              ", pending INTEGER NOT NULL DEFAULT 0, next_audio TEXT, next_text TEXT, next_hash TEXT)\n"
              "table exports\nCREATE TABLE exports (\n    dir TEXT NOT NULL,\n    pid INTEGER NOT NULL,\n"
              "    PRIMARY KEY (dir, pid)\n)\n");
    EXPECT_EQ(number("PRAGMA user_version"), 5);
    // Opening a current library must run no step again: both the text and the version stay as they
    // were.
    open();
    EXPECT_EQ(schema(), created);
    EXPECT_EQ(number("PRAGMA user_version"), 5);
    auto db = must(orvel::db::Connection::open(file()));
    // WAL mode is recorded in the database file, so a new connection sees it after the Stores have
    // closed.
    auto mode = must(db.prepare("PRAGMA journal_mode"));
    must(mode.step());
    EXPECT_EQ(must(mode.text(0)), "wal");
}

TEST_F(StoreOpen, Version1MigratesWithItsRowsIntact) {
    // The values are positional and follow the eight columns of version 1. An empty source marks a
    // recording; rows 3 and 4 come from files.
    version_1("INSERT INTO transcripts VALUES (1, 'Звонок', '', 'v4', 'failed', 'сбой', 100, 7);"
              "INSERT INTO transcripts VALUES (2, 'Запись', '', 'multi', 'done', NULL, 200, 8);"
              "INSERT INTO transcripts VALUES (3, 'Файл', '/a.mp3', 'multi', 'queued', NULL, 0, 9);"
              "INSERT INTO transcripts VALUES (4, 'Идёт', '/b.mp3', 'v4', 'running', NULL, 0, 10);"
              "INSERT INTO phrases VALUES (10, 2, 0, 500, 0, 'Привет');"
              "INSERT INTO speakers VALUES (2, 0, 'Анна');");
    Store store = open();
    EXPECT_EQ(number("PRAGMA user_version"), 5);
    // Recordings not yet done are marked for the records folder; the running one waits again.
    EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || unsaved || ':' || coalesce(peaks, '-'), ' ')"
                   " FROM (SELECT * FROM transcripts ORDER BY id)"),
              "1:failed:1:- 2:done:0:- 3:queued:0:- 4:queued:0:-");
    // The old columns are run together without separators. Row 1 reads title, empty source, v4,
    // error, 100 and 7, hence "Звонокv4сбой1007".
    EXPECT_EQ(text("SELECT group_concat(title || source || model || coalesce(error, '') || duration_ms || created_at, '|')"
                   " FROM (SELECT * FROM transcripts ORDER BY id)"),
              "Звонокv4сбой1007|Записьmulti2008|Файл/a.mp3multi09|Идёт/b.mp3v4010");
    EXPECT_EQ(must(store.phrases(2)).at(0).text, "Привет");
    EXPECT_EQ(must(store.speakers(2)).at(0), "Анна");
    // The settings and files tables do not exist in version 1, so these calls show that the steps
    // adding them produced tables the Store can use.
    must(store.set_setting("folder", "/музыка"));
    must(store.set_files(2, {"/музыка/Запись.m4a", std::nullopt, std::nullopt}));
    EXPECT_EQ(must(store.files(2)).audio, "/музыка/Запись.m4a");
}

// A library of the version before keeps its links and starts with nothing left to settle.
TEST_F(StoreOpen, Version4KeepsItsLinks) {
    // Peaks is added before unsaved, so in the ten-value row below NULL is the peaks and the final
    // 0 is unsaved. The last statement replaces the version 1 set by the helper, so only the step
    // from 4 to 5 is left to run.
    version_1("ALTER TABLE transcripts ADD COLUMN peaks BLOB;"
              "CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
              "CREATE TABLE files (transcript_id INTEGER PRIMARY KEY REFERENCES transcripts (id) ON DELETE CASCADE,"
              " audio TEXT, text TEXT, text_hash TEXT);"
              "ALTER TABLE transcripts ADD COLUMN unsaved INTEGER NOT NULL DEFAULT 0;"
              "INSERT INTO transcripts VALUES (1, 'Запись', '', 'v4', 'done', NULL, 200, 8, NULL, 0);"
              "INSERT INTO files VALUES (1, '/музыка/Запись.m4a', '/музыка/Запись.txt', 'abc');"
              "PRAGMA user_version = 4;");
    Store store = open();
    EXPECT_EQ(number("PRAGMA user_version"), 5);
    const orvel::Files files = must(store.files(1));
    EXPECT_EQ(files.audio, "/музыка/Запись.m4a");
    EXPECT_EQ(files.text, "/музыка/Запись.txt");
    EXPECT_EQ(files.text_hash, "abc");
    EXPECT_TRUE(must(store.intended_files()).empty());
    EXPECT_TRUE(must(store.exports()).empty());
    // Only the audio path differs from the present links. Recording the intention makes the item
    // show up in intended_files with the new path under next.
    must(store.intend_files(1, orvel::Files{"/музыка/Итоги.m4a", files.text, files.text_hash}));
    ASSERT_EQ(must(store.intended_files()).size(), 1u);
    EXPECT_EQ(must(store.intended_files())[0].next.audio, "/музыка/Итоги.m4a");
}

TEST_F(StoreOpen, NewerOrNegativeVersionsAreRefusedUntouched) {
    for (const char * version : {"6", "-1"}) {
        // The file of the previous round is still there, and CREATE TABLE t would fail on it.
        std::filesystem::remove(file());
        sql((std::string("CREATE TABLE t (x); PRAGMA user_version = ") + version + ";").c_str());
        // Taken after the raw connection has closed. Turning on WAL mode would already change the
        // file's header, so the version has to be checked before that for the bytes to match.
        const std::string before = bytes();
        auto opened = Store::open(file());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(),
                  "база " + file().string() + ": база создана более новой версией программы (схема " + version + ")");
        EXPECT_EQ(bytes(), before);
        EXPECT_FALSE(std::filesystem::exists(file().string() + "-wal"));
    }
}

TEST_F(StoreOpen, FailingStepKeepsTheStepsBeforeIt) {
    // Step 1 to 2 commits; step 2 to 3 trips over a table that should not be there yet.
    version_1("CREATE TABLE settings (name TEXT);");
    auto opened = Store::open(file());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "база " + file().string() + ": table settings already exists");
    // Each step commits together with its version number. The step to 2 is kept, which shows in
    // the peaks column, while neither the failing step nor a later one has left a files table
    // behind. A later open would therefore continue from version 2.
    EXPECT_EQ(number("PRAGMA user_version"), 2);
    EXPECT_EQ(number("SELECT count(*) FROM pragma_table_info('transcripts') WHERE name = 'peaks'"), 1);
    EXPECT_EQ(number("SELECT count(*) FROM sqlite_master WHERE name = 'files'"), 0);
}

TEST_F(StoreOpen, UnopenableFileNamesThePath) {
    // The parent folder does not exist, and open is expected to fail instead of creating it.
    auto opened = Store::open(dir / "missing" / "murmo.db");
    ASSERT_FALSE(opened);
    // The chain runs from the outside in: first the database path, then the cause. The cause is
    // counted but its wording is not compared.
    EXPECT_EQ(opened.error().chain().at(0), "база " + (dir / "missing" / "murmo.db").string());
    EXPECT_EQ(opened.error().chain().size(), 2u);
}

// What start-up shows the user: the file, and what is wrong with it in plain words.
TEST_F(StoreOpen, AFileThatCannotServeSaysWhyInRussian) {
    // A full page of "x" lacks the header that an SQLite file starts with. The bytes are compared
    // afterwards because a damaged library must not be replaced by a new, empty one.
    std::ofstream(file(), std::ios::binary) << std::string(4096, 'x');
    const std::string damaged = bytes();
    auto opened = Store::open(file());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "база " + file().string() + ": файл повреждён или это не база Orvel");
    EXPECT_EQ(bytes(), damaged);

    std::filesystem::remove(file());
    sql("CREATE TABLE t (x);");
    // The name is an SQLite URI, and mode=ro refuses writes even for root, whom file permissions
    // would not stop. The table t makes it a valid database at version 0, which open would have to
    // write to. The message repeats the URI as it was passed in.
    const std::string read_only = "file:" + file().string() + "?mode=ro";
    opened = Store::open(read_only);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "база " + read_only + ": файл или его папка только для чтения");
}

// A library moved to another disk and linked back opens; a link in the database's own place is
// refused by name and nothing is made where it points.
TEST_F(StoreOpen, OpensThroughALinkedFolderButNeverThroughALinkedFile) {
    std::filesystem::create_directory(dir / "disk");
    std::filesystem::create_directory_symlink(dir / "disk", dir / "moved");
    // Only the folder is a link here, so the database lands in the real folder behind it.
    must(Store::open(dir / "moved" / "murmo.db"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "disk" / "murmo.db"));

    // The target does not exist. SQLite following the link would create it, so its absence
    // afterwards shows that the link was refused before anything was opened for writing.
    std::filesystem::create_symlink(dir / "theirs.db", file());
    auto opened = Store::open(file());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "база " + file().string() + ": вместо файла символическая ссылка");
    EXPECT_FALSE(std::filesystem::exists(dir / "theirs.db"));
}

TEST_F(StoreOpen, UnfinishedItemsWaitAgainAfterReopening) {
    {
        Store store = open();
        must(store.add("Файл", "/a.mp3", orvel::Asr::v4));
        must(store.add("Второй", "/b.mp3", orvel::Asr::v4));
        must(store.add_recording("Запись", orvel::Asr::multi));
        // Claims item 1, the oldest, and leaves item 2 queued. Item 4 is added and canceled
        // afterwards, so the four rows cover running, queued, recording and canceled.
        must(store.take_queued());
        must(store.add("Отменён", "/c.mp3", orvel::Asr::v4));
        must(store.transition(4, std::vector<orvel::Status>{orvel::Status::queued}, orvel::Status::canceled, {}));
        EXPECT_EQ(text("SELECT group_concat(status, ' ') FROM transcripts"), "running queued recording canceled");
    }
    // The first Store went out of scope above, so this is a fresh start. Work cut short, running
    // or recording, goes back to the queue, while the canceled item stays canceled.
    open();
    EXPECT_EQ(text("SELECT group_concat(status, ' ') FROM transcripts"), "queued queued queued canceled");
}

TEST_F(StoreOpen, MemoryDatabaseIsPrivate) {
    Store store = must(Store::open(":memory:"));
    EXPECT_EQ(must(store.add("Файл", "/a.mp3", orvel::Asr::v4)), 1);
    EXPECT_EQ(must(store.list()).size(), 1u);
    // The first Store is still open with one item, yet a second one under the same name starts
    // empty: they share nothing.
    EXPECT_EQ(must(Store::open(":memory:")).list()->size(), 0u);
    // The name must reach SQLite as its special in-memory name, not be turned into a file in the
    // working directory.
    EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

}  // namespace
