#include "app/library/records.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace orvel {

namespace {

constexpr std::array<std::string_view, 6> status_names{"recording", "queued", "running", "done", "failed", "canceled"};

template <class T>
nlohmann::ordered_json or_null(const std::optional<T> & value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

constexpr std::array<json::Field, 3> phrase_edit_fields{{{"id"}, {"text", true}, {"speaker", true}}};
constexpr std::array<json::Field, 3> speaker_edit_fields{{{"id"}, {"name"}, {"into", true}}};
constexpr json::Shape phrase_edit_shape{"struct PhraseEdit", phrase_edit_fields};
constexpr json::Shape speaker_edit_shape{"struct SpeakerEdit", speaker_edit_fields};

}  // namespace

std::optional<Status> Status::from_name(std::string_view name) {
    const auto it = std::ranges::find(status_names, name);
    if (it == status_names.end()) return std::nullopt;
    return Status(static_cast<Value>(it - status_names.begin()));
}

std::string_view Status::name() const { return status_names[value_]; }

nlohmann::ordered_json path_json(const std::optional<std::filesystem::path> & path) {
    if (path && !utf8::valid(path->native())) throw std::invalid_argument("path contains invalid UTF-8 characters");
    return path ? nlohmann::ordered_json(path->native()) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json & out, Status status) { out = status.name(); }

void to_json(nlohmann::ordered_json & out, const Summary & s) {
    out = nlohmann::ordered_json{{"id", s.id},
                                 {"title", s.title},
                                 {"source", s.source},
                                 {"model", s.model},
                                 {"status", s.status},
                                 {"error", or_null(s.error)},
                                 {"durationMs", s.duration_ms},
                                 {"createdAt", s.created_at}};
}

void to_json(nlohmann::ordered_json & out, const Phrase & p) {
    out = nlohmann::ordered_json{{"id", p.id}, {"start", p.start}, {"end", p.end}, {"speaker", or_null(p.speaker)}, {"text", p.text}};
}

void to_json(nlohmann::ordered_json & out, const Files & files) {
    out = nlohmann::ordered_json{{"audio", path_json(files.audio)}, {"text", path_json(files.text)}};
}

void to_json(nlohmann::ordered_json & out, const Range & range) { out = nlohmann::ordered_json::array({range.from, range.to}); }

void to_json(nlohmann::ordered_json & out, const Hit & hit) {
    to_json(out, hit.phrase);
    out["ranges"] = hit.ranges;
}

void to_json(nlohmann::ordered_json & out, const Found & found) {
    out = nlohmann::ordered_json{{"id", found.id}, {"hits", found.hits}, {"total", found.total}};
}

Result<PhraseEdit> read_phrase_edit(const json::Value & value) {
    auto record = json::Record::read(value, phrase_edit_shape);
    if (!record) return failure(record);
    PhraseEdit edit{record->get(0, json::read_i64), record->maybe(1, json::read_string), record->maybe(2, json::read_u32)};
    return std::move(*record).result(std::move(edit));
}

Result<SpeakerEdit> read_speaker_edit(const json::Value & value) {
    auto record = json::Record::read(value, speaker_edit_shape);
    if (!record) return failure(record);
    SpeakerEdit edit{record->get(0, json::read_u32), record->get(1, json::read_string), record->maybe(2, json::read_u32)};
    return std::move(*record).result(std::move(edit));
}

namespace store {

Result<Phrase> phrase(const db::Statement & row) {
    auto id = row.integer(0);
    auto start = row.integer(1);
    auto end = row.integer(2);
    auto speaker = row.maybe_index(3);
    auto text = row.text(4);
    if (auto e = first_error(id, start, end, speaker, text)) return fail(std::move(*e));
    return Phrase{*id, *start, *end, *speaker, std::move(*text)};
}

}  // namespace store
}  // namespace orvel
