// The library database: items, their phrases and speaker names, records-folder links and
// settings. The only code that runs SQL.
#pragma once

#include "app/database.h"
#include "core/error.h"
#include "core/json.h"
#include "core/models.h"
#include "core/transcript.h"

#include <nlohmann/json.hpp>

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

// Life-cycle state of an item; its name is what the database and the front end carry.
class Status {
public:
    enum Value : std::uint8_t { recording, queued, running, done, failed, canceled };

    constexpr Status() = default;
    constexpr Status(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static std::optional<Status> from_name(std::string_view name);
    std::string_view name() const;

private:
    Value value_ = failed;
};

struct Summary {
    std::int64_t id = 0;
    std::string title;
    std::string source;  // empty for a recording
    Asr model;
    Status status;
    std::optional<std::string> error;
    std::int64_t duration_ms = 0;
    std::int64_t created_at = 0;  // ms since the Unix epoch
};

struct Phrase {
    std::int64_t id = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::uint32_t> speaker;
    std::string text;
};

// The copies of an item in the records folder.
struct Files {
    std::optional<std::filesystem::path> audio;
    std::optional<std::filesystem::path> text;
    std::optional<std::string> text_hash;  // SHA-256 of the document as last written; not sent
};

// A match inside a text: UTF-16 offsets, `to` exclusive.
struct Range {
    std::uint32_t from = 0;
    std::uint32_t to = 0;

    bool operator==(const Range &) const = default;
};

struct Hit {
    Phrase phrase;
    std::vector<Range> ranges;
};

struct Found {
    std::int64_t id = 0;
    std::vector<Hit> hits;
    std::uint64_t total = 0;
};

struct PhraseEdit {
    std::int64_t id = 0;
    std::optional<std::string> text;  // empty after clean-up: delete the phrase
    std::optional<std::uint32_t> speaker;
};

struct SpeakerEdit {
    std::uint32_t id = 0;
    std::string name;  // empty after trimming: back to the default name
    std::optional<std::uint32_t> into;
};

// Front-end JSON: camel-case keys in declaration order.
void to_json(nlohmann::ordered_json & out, Status status);
void to_json(nlohmann::ordered_json & out, const Summary & summary);
void to_json(nlohmann::ordered_json & out, const Phrase & phrase);
// Throws when a path is not valid UTF-8.
void to_json(nlohmann::ordered_json & out, const Files & files);
void to_json(nlohmann::ordered_json & out, const Range & range);
void to_json(nlohmann::ordered_json & out, const Hit & hit);
void to_json(nlohmann::ordered_json & out, const Found & found);
// The edits the front end sends, read as every record is (json::Record): objects by key
// (other keys skipped) or arrays of exactly the three values in field order.
Result<PhraseEdit> read_phrase_edit(const json::Value & value);
Result<SpeakerEdit> read_speaker_edit(const json::Value & value);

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
    // Claims the oldest queued item as running.
    Result<std::optional<Summary>> take_queued();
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
    Result<std::vector<std::int64_t>> unsaved();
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

// A row of id, start_ms, end_ms, speaker, text.
Result<Phrase> phrase(const db::Statement & row);

// Inside an open transaction.
Result<std::vector<Phrase>> insert_phrases(db::Connection & db, std::int64_t id, const std::vector<Segment> & segments);
Result<> replace_names(db::Connection & db, std::int64_t id, const Speakers & names);

}  // namespace store
}  // namespace orvel
