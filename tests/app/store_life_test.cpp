/*
 * Follows items through their life in the store: queued or recording, claimed, then done, failed
 * or canceled, with retries back into the queue. Status changes are conditional: transition and
 * finish return false when the item is not in a fitting state, which is an answer and not an
 * error. Tests therefore check the returned flag as well as the rows, while must() only catches
 * real failures. Some look at the tables through a second connection for what the Store calls used
 * here do not show.
 */
#include "store_fixture.h"
#include "support/small_disk.h"

#include <fstream>

namespace {

using orvel::Asr;
using orvel::Segment;
using orvel::Speakers;
using orvel::Status;
using orvel::Store;
using orvel::test::must;

// The states an item may be in for a cancel or a retry to apply. Done is in neither list, so a
// finished item can be neither canceled nor queued again through them.
const std::vector<Status> cancel_from{Status::queued, Status::running};
const std::vector<Status> retry_from{Status::failed, Status::canceled};

class StoreLife : public orvel::test::StoreTest {
protected:
    // An item the queue has claimed, with two phrases stored live.
    std::int64_t running(Store & store) {
        const auto id = must(store.add("Файл", "/a.mp3", Asr::v4));
        // Expects the new item to be the one claimed, so the helper must be called while no older
        // item is queued.
        EXPECT_EQ(must(store.take_queued())->id, id);
        must(store.append_phrases(id, {{0, 500, 0, "живая"}, {500, 900, std::nullopt, "фраза"}}));
        return id;
    }
};

TEST_F(StoreLife, QueuedItemsAreClaimedOldestFirst) {
    Store store = open();
    // In a new database the titles match the ids 1 to 5, and the calls below use those ids.
    // Canceling 1 and removing 2 and 4 leaves 3 and 5.
    for (const char * title : {"1", "2", "3", "4", "5"}) must(store.add(title, "/x", Asr::v4));
    must(store.transition(1, cancel_from, Status::canceled, {}));
    must(store.remove(2));
    must(store.remove(4));
    must(store.transition(3, std::vector<Status>{Status::queued}, Status::failed, "старая ошибка"));
    // A retry clears the error text and keeps the item's place: 3 is queued again after 5 was
    // added, yet it is claimed before 5.
    must(store.transition(3, retry_from, Status::queued, {}));
    const auto first = must(store.take_queued());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 3);
    EXPECT_EQ(first->status, Status::running);
    EXPECT_EQ(first->error, std::nullopt);
    EXPECT_EQ(must(store.take_queued())->id, 5);
    EXPECT_FALSE(must(store.take_queued()));
}

TEST_F(StoreLife, FinishReplacesLivePhrasesAndNames) {
    Store store = open();
    const auto id = running(store);
    must(store.set_names(id, {{0, "Старое"}, {3, "Лишнее"}}));
    // The phrases are passed out of time order and must come back sorted by start, so "первая" at
    // 0 precedes "новая" at 100. Names are replaced as a set, which drops speakers 0 and 3. They
    // are stored as given, spaces included, unlike names that go through edit_speakers.
    ASSERT_TRUE(must(store.finish(id, {{100, 200, 1, "новая"}, {0, 100, std::nullopt, "первая"}}, {{1, " Борис "}})));
    const auto phrases = must(store.phrases(id));
    ASSERT_EQ(phrases.size(), 2u);
    EXPECT_EQ(phrases[0].text, "первая");
    EXPECT_EQ(phrases[1].speaker, 1u);
    EXPECT_EQ(must(store.speakers(id)), (Speakers{{1, " Борис "}}));
    EXPECT_EQ(must(store.summary(id))->status, Status::done);
    // Done is final: no second finish, no retry.
    EXPECT_FALSE(must(store.finish(id, {}, {})));
    EXPECT_FALSE(must(store.transition(id, retry_from, Status::queued, {})));
    EXPECT_EQ(must(store.phrases(id)).size(), 2u);
}

TEST_F(StoreLife, FinishOfEmptyTranscriptLeavesNoPhrases) {
    Store store = open();
    const auto id = running(store);
    // An empty result is still a result: the two live phrases must go, not stay behind as if they
    // were the transcript.
    ASSERT_TRUE(must(store.finish(id, {}, {})));
    EXPECT_TRUE(must(store.phrases(id)).empty());
    EXPECT_EQ(must(store.summary(id))->status, Status::done);
}

TEST_F(StoreLife, CancelBeforeFinishDropsTheResults) {
    Store store = open();
    const auto id = running(store);
    ASSERT_TRUE(must(store.transition(id, cancel_from, Status::canceled, {})));
    // The cancel came first, so finish reports false and writes nothing. The phrases stored live
    // stay readable, and the name passed to finish is not saved.
    EXPECT_FALSE(must(store.finish(id, {{0, 1, 0, "новое"}}, {{0, "Имя"}})));
    EXPECT_EQ(must(store.summary(id))->status, Status::canceled);
    const auto phrases = must(store.phrases(id));
    ASSERT_EQ(phrases.size(), 2u);
    EXPECT_EQ(phrases[0].text, "живая");
    EXPECT_TRUE(must(store.speakers(id)).empty());
}

TEST_F(StoreLife, FailureTextLastsUntilTheNextTransition) {
    Store store = open();
    const auto id = running(store);
    // The item is running, so a transition that expects queued is refused and the next one still
    // finds it running.
    EXPECT_FALSE(must(store.transition(id, std::vector<Status>{Status::queued}, Status::failed, "нет")));
    ASSERT_TRUE(must(store.transition(id, std::vector<Status>{Status::running}, Status::failed, "сбой ffmpeg")));
    EXPECT_EQ(must(store.summary(id))->error, "сбой ffmpeg");
    ASSERT_TRUE(must(store.transition(id, retry_from, Status::queued, {})));
    EXPECT_EQ(must(store.summary(id))->error, std::nullopt);
    // An unknown id gives false, the same answer as a state that does not fit.
    EXPECT_FALSE(must(store.transition(999, retry_from, Status::queued, {})));
}

TEST_F(StoreLife, RecordingsStartEmptyAndStopIntoTheQueue) {
    Store store = open();
    const auto id = must(store.add_recording("Запись", Asr::multi));
    auto summary = must(store.summary(id));
    EXPECT_EQ(summary->source, "");
    EXPECT_EQ(summary->status, Status::recording);
    // The time is in milliseconds. The same moment in seconds would be around 1.7 billion and fall
    // far below this bound.
    EXPECT_GT(summary->created_at, 1'600'000'000'000);
    must(store.finish_recording(id, 4200));
    must(store.finish_recording(id, 9999));  // no longer recording: left alone
    summary = must(store.summary(id));
    EXPECT_EQ(summary->status, Status::queued);
    EXPECT_EQ(summary->duration_ms, 4200);
    // A recording is marked unsaved once it reaches the queue. Row 1 is this recording, the first
    // row of a new database.
    EXPECT_EQ(number("SELECT unsaved FROM transcripts WHERE id = 1"), 1);
}

// A disk that fills while recording: the row cannot go on to the queue, and must not stay
// "recording" either. It fails with the reason and waits for a retry once there is room.
TEST_F(StoreLife, RecordingThatCannotFinishOnAFullDiskFails) {
    // 8 << 20 bytes is 8 MiB, enough for the database and its 4 MiB reserve file. Mounting can be
    // refused, and then the test is skipped, not failed.
    orvel::test::SmallDisk disk(dir / "disk", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
    Store store = must(Store::open(dir / "disk/murmo.db"));
    for (int i = 0; i < 20; ++i) must(store.add(std::string(2000, 'a'), "/x", Asr::v4));
    const auto id = must(store.add_recording("Запись", Asr::multi));
    orvel::test::fill_disk(dir / "disk");
    const auto finished = store.finish_recording(id, 4200);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "на диске нет места");
    // The disk is still full at this point, so this write must succeed where finish_recording has
    // just failed.
    must(store.fail_recording(id, 4200, "запись на диск: на диске нет места"));
    const auto failed = must(store.summary(id));
    EXPECT_EQ(failed->status, Status::failed);
    EXPECT_EQ(failed->error, "запись на диск: на диске нет места");
    EXPECT_EQ(failed->duration_ms, 4200);

    // The reserve file must be gone once the failure is on record. Opening the library again after
    // space is freed makes it anew at its full size, 4 << 20 or 4194304 bytes.
    EXPECT_FALSE(std::filesystem::exists(dir / "disk/murmo.db-reserve"));

    orvel::test::free_disk(dir / "disk");
    EXPECT_TRUE(must(store.transition(id, retry_from, Status::queued, {})));
    must(Store::open(dir / "disk/murmo.db"));
    EXPECT_EQ(std::filesystem::file_size(dir / "disk/murmo.db-reserve"), 4u << 20);
}

TEST_F(StoreLife, RemoveTakesEverythingAndIdsAreNeverReused) {
    Store store = open();
    const auto id = running(store);
    must(store.set_names(id, {{0, "Анна"}}));
    must(store.set_files(id, {"/a.m4a", "/a.txt", std::string(64, 'a')}));
    must(store.remove(id));
    // Removing an item that is already gone is not an error.
    must(store.remove(id));
    for (const char * table : {"transcripts", "phrases", "speakers", "files"}) {
        EXPECT_EQ(number(std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    // The table is empty again, yet the next id must be larger. AUTOINCREMENT gives this; a plain
    // INTEGER PRIMARY KEY would start over at 1.
    EXPECT_GT(must(store.add("Новый", "/b.mp3", Asr::v4)), id);
}

TEST_F(StoreLife, AudioAndPeaks) {
    Store store = open();
    const auto id = must(store.add("Файл", "/a.mp3", Asr::v4));
    // No peaks yet and no such item read the same: no value.
    EXPECT_EQ(must(store.peaks(id)), std::nullopt);
    EXPECT_EQ(must(store.peaks(99)), std::nullopt);
    must(store.set_audio(id, 61'000, std::vector<std::uint8_t>{0, 128, 255}));
    EXPECT_EQ(must(store.summary(id))->duration_ms, 61'000);
    EXPECT_EQ(must(store.peaks(id)), (std::vector<std::uint8_t>{0, 128, 255}));
    // Empty peaks are a stored value and must not come back as no value.
    must(store.set_peaks(id, std::vector<std::uint8_t>{}));
    EXPECT_EQ(must(store.peaks(id)), std::vector<std::uint8_t>{});
}

}  // namespace
