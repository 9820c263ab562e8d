// The library's records as the store keeps them and the front end reads them, and the edits
// it sends.
#pragma once

#include "app/library/database.h"
#include "core/error.h"
#include "core/json.h"
#include "core/models.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvel {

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

// Links of an item that a change of the records folder meant to store.
struct Intent {
    std::int64_t id = 0;
    Files stored;
    Files next;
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

// A path as a JSON string, null when absent; throws std::invalid_argument when it is not valid
// UTF-8, since a path the page cannot give back must not reach it repaired.
void write_path(json::Writer & out, const std::optional<std::filesystem::path> & path);
// Front-end JSON: camel-case keys in declaration order.
void write(json::Writer & out, const Summary & summary);
// A summary's members alone, for records that carry more.
void write_fields(json::Writer & out, const Summary & summary);
void write(json::Writer & out, const Phrase & phrase);
// Throws as write_path does.
void write(json::Writer & out, const Files & files);
void write(json::Writer & out, const Range & range);
void write(json::Writer & out, const Hit & hit);
void write(json::Writer & out, const Found & found);

// A list of numbers or of records with a write of their own.
template <class T>
void write(json::Writer & out, const std::vector<T> & items) {
    out.begin_array();
    for (const T & item : items) {
        if constexpr (std::is_integral_v<T>) {
            out.integer(static_cast<std::int64_t>(item));
        } else {
            write(out, item);
        }
    }
    out.end_array();
}

// The JSON text of anything with a write.
template <class T>
std::string json_text(const T & value) {
    json::Writer out;
    write(out, value);
    return out.text();
}
// The edits the front end sends, read as every record is (json::Record): objects by key
// (other keys skipped) or arrays of exactly the three values in field order.
Result<PhraseEdit> read_phrase_edit(const json::Value & value);
Result<SpeakerEdit> read_speaker_edit(const json::Value & value);

namespace store {

// A row of id, start_ms, end_ms, speaker, text.
Result<Phrase> phrase(const db::Statement & row);

}  // namespace store
}  // namespace orvel
