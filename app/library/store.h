// The library database: items, their phrases and speaker names, records-folder links and
// settings. The only code that runs SQL.
#pragma once

#include "app/library/database.h"
#include "app/library/records.h"
#include "core/error.h"
#include "core/models.h"
#include "core/transcript.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

class Query;

class Store {
public:
    // Opens or creates the database, migrates it to the current schema and sets unfinished
    // items back to queued. ":memory:" gives a private database without a reader connection.
    static Result<Store> open(const std::filesystem::path & path);

    Store(Store &&) noexcept;
    Store & operator=(Store &&) noexcept;
    ~Store();

    // Life cycle.
    Result<std::int64_t> add(std::string_view title, std::string_view source, Asr model);
    Result<std::int64_t> add_recording(std::string_view title, Asr model);
    Result<> finish_recording(std::int64_t id, std::int64_t duration_ms);
    // A recording that could not be finished: failed with `error`, its audio kept for a retry.
    // On a full disk it is tried once more in the room of the reserve file that opening keeps
    // beside the database ("{database}-reserve", 4 MiB, when there is room for it).
    Result<> fail_recording(std::int64_t id, std::int64_t duration_ms, std::string_view error);
    // Claims the oldest queued item as running, reading every item older than that one.
    Result<std::optional<Summary>> take_queued();
    // The bytes free on the database's disk; nothing for a memory database or when the system
    // cannot tell.
    std::optional<std::uint64_t> room() const;
    // Moves the item to `to` only from one of `from`; whether a row changed.
    Result<bool> transition(std::int64_t id, std::span<const Status> from, Status to,
                            std::optional<std::string_view> error);
    // Stores the final transcript of a running item; false (nothing stored) when it no longer runs.
    Result<bool> finish(std::int64_t id, const std::vector<Segment> & segments, const Speakers & names);
    Result<std::vector<Phrase>> append_phrases(std::int64_t id, const std::vector<Segment> & segments);
    Result<> set_audio(std::int64_t id, std::int64_t duration_ms, std::span<const std::uint8_t> peaks);
    Result<> set_peaks(std::int64_t id, std::span<const std::uint8_t> peaks);
    Result<> remove(std::int64_t id);

    // Editing; each list is applied entirely or not at all.
    Result<> edit_phrases(std::int64_t id, const std::vector<PhraseEdit> & edits);
    Result<> edit_speakers(std::int64_t id, const std::vector<SpeakerEdit> & edits);
    Result<> rename(std::int64_t id, std::string_view title);
    Result<> set_names(std::int64_t id, const Speakers & names);

    // Reading.
    Result<std::vector<Summary>> list();
    Result<std::optional<Summary>> summary(std::int64_t id);
    Result<std::vector<Phrase>> phrases(std::int64_t id);
    Result<Speakers> speakers(std::int64_t id);
    Result<std::optional<std::vector<std::uint8_t>>> peaks(std::int64_t id);
    Result<Files> files(std::int64_t id);
    Result<> set_files(std::int64_t id, const Files & files);
    Result<std::vector<std::pair<std::int64_t, Files>>> linked_files();
    // The links a change of the records folder is about to give the item, stored before the
    // folder changes; none withdraws them. `set_files` withdraws them too.
    Result<> intend_files(std::int64_t id, const std::optional<Files> & next);
    // Every item with intended links: its id, its stored links and the intended ones.
    Result<std::vector<Intent>> intended_files();
    // Folders where an export of the process `pid` writes its temporary file, recorded while
    // it runs so that the next start can remove what a kill left there.
    Result<> add_export(const std::filesystem::path & dir, std::int64_t pid);
    Result<> remove_export(const std::filesystem::path & dir, std::int64_t pid);
    Result<std::vector<std::pair<std::filesystem::path, std::int64_t>>> exports();
    Result<std::vector<std::int64_t>> unsaved();
    // Marks the item's copies as still to be written, until `set_saved`.
    Result<> set_unsaved(std::int64_t id);
    Result<> set_saved(std::int64_t id);
    Result<std::optional<std::string>> setting(std::string_view key);
    Result<> set_setting(std::string_view key, std::string_view value);

    // Search over all titles and phrases on the reader connection (the writer when there is
    // none), newest item first with at most `limit` hits each. `current` is asked at every
    // row: none as soon as it says no.
    Result<std::optional<std::vector<Found>>> search(Query & query, std::size_t limit,
                                                     const std::function<bool()> & current);
    // None once `counter` no longer holds this search's `number`: a newer search has started.
    Result<std::optional<std::vector<Found>>> search(Query & query, std::size_t limit,
                                                     const std::atomic<std::uint64_t> & counter, std::uint64_t number);

private:
    struct Connections;
    explicit Store(std::unique_ptr<Connections> connections);

    // Runs `body` on the writer connection with the writer mutex held.
    template <class F>
    auto writing(F && body);

    std::unique_ptr<Connections> connections_;
};

namespace store {

// Inside an open transaction.
Result<std::vector<Phrase>> insert_phrases(db::Connection & db, std::int64_t id, const std::vector<Segment> & segments);
Result<> replace_names(db::Connection & db, std::int64_t id, const Speakers & names);

}  // namespace store
}  // namespace orvel
