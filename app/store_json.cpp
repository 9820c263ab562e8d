// The library's records as the front end reads them, and the edits it sends.
#include "app/store.h"

#include "common/utf8.h"

#include <limits>
#include <stdexcept>

namespace orvel {

namespace {

// A nullopt becomes an explicit JSON null, so the key stays in the object instead of disappearing.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T> & value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Checked here because a JSON string takes the bytes as they are, and bad UTF-8 would by default
// only throw later, when the document is dumped.
nlohmann::ordered_json utf8_path(const std::optional<std::filesystem::path> & path) {
    if (path && !utf8::valid(path->native())) throw std::invalid_argument("path contains invalid UTF-8 characters");
    return path ? nlohmann::ordered_json(path->native()) : nlohmann::ordered_json(nullptr);
}

// A required field: the object's key, or the array's element at `index`.
const nlohmann::json & field(const nlohmann::json & in, const char * key, std::size_t index) {
    // The result refers into `in`, so it is valid only as long as `in` is. A null that is present
    // counts as found and is left to the caller's type check.
    if (in.is_array()) {
        if (index >= in.size()) throw std::invalid_argument(std::string("missing field `") + key + "`");
        return in[index];
    }
    const auto it = in.find(key);
    if (it == in.end()) throw std::invalid_argument(std::string("missing field `") + key + "`");
    return *it;
}

// An optional field: absent and null both give nothing.
const nlohmann::json * maybe_field(const nlohmann::json & in, const char * key, std::size_t index) {
    const nlohmann::json * value = nullptr;
    if (in.is_array()) {
        if (index < in.size()) value = &in[index];
    } else if (const auto it = in.find(key); it != in.end()) {
        value = &*it;
    }
    // Folding null into absence lets an array skip a middle value: in `[7, null, 2]` index 1 gives
    // nothing and index 2 still gives 2.
    return value && !value->is_null() ? value : nullptr;
}

std::uint32_t unsigned_value(const nlohmann::json & value, const char * key) {
    // The type test comes first, since reading a negative number as 64-bit unsigned would wrap.
    // 4294967295 passes; 4294967296, -1 and 1.0 throw.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument(std::string("field `") + key + "`: expected an unsigned integer, got " + value.dump());
    }
    return value.get<std::uint32_t>();
}

// Run before any field lookup, so that a bare number or string is reported as the wrong kind of
// value and not as a missing field.
void expect_record(const nlohmann::json & in) {
    if (!in.is_object() && !in.is_array()) throw std::invalid_argument("expected an object or an array, got " + in.dump());
}

}  // namespace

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

// `text_hash` is left out on purpose; it stays on this side.
void to_json(nlohmann::ordered_json & out, const Files & files) {
    out = nlohmann::ordered_json{{"audio", utf8_path(files.audio)}, {"text", utf8_path(files.text)}};
}

// A pair without keys: from 3, to 7 becomes `[3,7]`.
void to_json(nlohmann::ordered_json & out, const Range & range) { out = nlohmann::ordered_json::array({range.from, range.to}); }

void to_json(nlohmann::ordered_json & out, const Hit & hit) {
    // Must come first, because it replaces `out` as a whole; `ranges` then joins the phrase's own
    // keys in one flat object.
    to_json(out, hit.phrase);
    out["ranges"] = hit.ranges;
}

void to_json(nlohmann::ordered_json & out, const Found & found) {
    out = nlohmann::ordered_json{{"id", found.id}, {"hits", found.hits}, {"total", found.total}};
}

void from_json(const nlohmann::json & in, PhraseEdit & edit) {
    expect_record(in);
    const nlohmann::json & id = field(in, "id", 0);
    if (!id.is_number_integer()) throw std::invalid_argument("field `id`: expected an integer, got " + id.dump());
    edit.id = id.get<std::int64_t>();
    const auto * text = maybe_field(in, "text", 1);
    // An empty string stays a present value, distinct from nothing: it asks for the phrase to be
    // deleted. A value that is not a string makes `get` throw.
    edit.text = text ? std::optional(text->get<std::string>()) : std::nullopt;
    const auto * speaker = maybe_field(in, "speaker", 2);
    edit.speaker = speaker ? std::optional(unsigned_value(*speaker, "speaker")) : std::nullopt;
}

void from_json(const nlohmann::json & in, SpeakerEdit & edit) {
    expect_record(in);
    edit.id = unsigned_value(field(in, "id", 0), "id");
    // Required, unlike `into`: null throws here, while an empty name is accepted and means the
    // default name. `[1, ""]` reads as speaker 1, empty name, no `into`.
    edit.name = field(in, "name", 1).get<std::string>();
    const auto * into = maybe_field(in, "into", 2);
    edit.into = into ? std::optional(unsigned_value(*into, "into")) : std::nullopt;
}

}  // namespace orvel
