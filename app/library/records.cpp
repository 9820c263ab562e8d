/*
 * Writes library records as JSON and reads edits from JSON and phrases from database rows. The
 * writers build on each other: a hit uses the same field writer as a plain phrase, so both carry
 * the same phrase keys. Edits are read by position, and those positions come from the field tables
 * at the top. Unreadable input comes back as a failed Result, while a path that is not UTF-8
 * throws.
 */
#include "app/library/records.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace orvel {

namespace {

// The order must match the values of Status: from_name("done") finds position 3 and makes value 3
// of it, and name() reads entry 3 back.
constexpr std::array<std::string_view, 6> status_names{"recording", "queued", "running", "done", "failed", "canceled"};

// read_phrase_edit asks for these by position: 0 is id, 1 text, 2 speaker. Those marked true are
// read with maybe, the others with get, so a reordering here has to be repeated there.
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

void write_path(json::Writer & out, const std::optional<std::filesystem::path> & path) {
    if (!path) {
        out.null();
        return;
    }
    // A Linux file name may hold bytes that are not UTF-8, which JSON text cannot. When this
    // throws for one of the Files, its key is already written, so the output so far is incomplete.
    if (!utf8::valid(path->native())) throw std::invalid_argument("path contains invalid UTF-8 characters");
    out.string(path->native());
}

// Leaves out the braces, so that a caller can put further keys into the same object.
void write_fields(json::Writer & out, const Summary & s) {
    out.key("id").integer(s.id).key("title").string(s.title).key("source").string(s.source);
    out.key("model").string(s.model.id()).key("status").string(s.status.name()).key("error");
    // The key is written either way, so a reader finds null rather than a missing field.
    if (s.error) out.string(*s.error);
    else out.null();
    out.key("durationMs").integer(s.duration_ms).key("createdAt").integer(s.created_at);
}

void write(json::Writer & out, const Summary & s) {
    out.begin_object();
    write_fields(out, s);
    out.end_object();
}

namespace {

void write_phrase_fields(json::Writer & out, const Phrase & p) {
    out.key("id").integer(p.id).key("start").integer(p.start).key("end").integer(p.end).key("speaker");
    if (p.speaker) out.integer(*p.speaker);
    else out.null();
    out.key("text").string(p.text);
}

}  // namespace

void write(json::Writer & out, const Phrase & p) {
    out.begin_object();
    write_phrase_fields(out, p);
    out.end_object();
}

void write(json::Writer & out, const Files & files) {
    out.begin_object().key("audio");
    write_path(out, files.audio);
    out.key("text");
    write_path(out, files.text);
    out.end_object();
}

void write(json::Writer & out, const Range & range) {
    // A pair, not an object: from 3 and to 7 give [3,7].
    out.begin_array().integer(range.from).integer(range.to).end_array();
}

void write(json::Writer & out, const Hit & hit) {
    out.begin_object();
    write_phrase_fields(out, hit.phrase);
    out.key("ranges");
    write(out, hit.ranges);
    out.end_object();
}

void write(json::Writer & out, const Found & found) {
    out.begin_object().key("id").integer(found.id).key("hits");
    write(out, found.hits);
    // The total is a number of its own, not the length of the hits array.
    out.key("total").integer(static_cast<std::int64_t>(found.total)).end_object();
}

Result<PhraseEdit> read_phrase_edit(const json::Value & value) {
    auto record = json::Record::read(value, phrase_edit_shape);
    if (!record) return failure(record);
    // Braces evaluate from left to right, so the fields are read in table order. The edit leaves
    // only through result(), which decides between it and an error.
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

// Expects the query to select id, start, end, speaker and text as columns 0 to 4, and a row to be
// ready. A NULL speaker is an empty optional; NULL in another column is an error.
Result<Phrase> phrase(const db::Statement & row) {
    auto id = row.integer(0);
    auto start = row.integer(1);
    auto end = row.integer(2);
    auto speaker = row.maybe_index(3);
    auto text = row.text(4);
    // The values below may be dereferenced only because this check has passed for all five.
    if (auto e = first_error(id, start, end, speaker, text)) return fail(std::move(*e));
    return Phrase{*id, *start, *end, *speaker, std::move(*text)};
}

}  // namespace store
}  // namespace orvel
