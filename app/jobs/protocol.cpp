/*
 * Turns the job and event records into single-line JSON and back, and moves those lines and the
 * raw samples over C streams. Parsing goes through parse_with, which builds a value tree and hands
 * it to a reader that picks the record's fields out by position in the key tables below. Writing
 * spells the same keys as literals in the serialize overloads, so a renamed key has to change in
 * both places. Parse failures travel back as a Result, while the stream readers return nothing
 * both at the end of input and on a read error.
 */
#include "app/jobs/protocol.h"

#include "common/utf8.h"
#include "core/json.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <memory>
#include <utility>

namespace orvel::worker {

namespace {

using json::Value;

// Merges several lambdas into one callable for std::visit. None of the lambdas passed here is
// generic, so a new variant alternative without its own handler fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang before 17 deduces no aggregate's arguments

// Every name of the two choices, in value order, for reading and for messages.
const std::array<std::string_view, 3> quality_names{media::quality_name(Quality::copy), media::quality_name(Quality::original),
                                                   media::quality_name(Quality::call)};
// The position of a name is the case number in read_event and the index into its table of expected
// texts, so the three must be reordered together.
constexpr std::array<std::string_view, 4> event_names{"audio", "progress", "done", "failed"};
// "failed" sits at 2 here but at 3 in event_names, so an index from one table means nothing in the
// other.
constexpr std::array<std::string_view, 3> live_event_names{"ready", "heard", "failed"};

// The readers fetch fields by position in these tables: record->get(1, ...) in read_job is
// "quality". Moving an entry without moving its get() would read a key with the wrong reader.
constexpr std::array<json::Field, 5> job_fields{{{"source"}, {"quality"}, {"audio"}, {"models"}, {"model"}}};
constexpr std::array<json::Field, 3> live_job_fields{{{"models"}, {"model"}, {"call"}}};
constexpr std::array<json::Field, 2> audio_fields{{{"duration_ms"}, {"peaks"}}};
constexpr std::array<json::Field, 2> heard_fields{{{"done"}, {"draft"}}};
constexpr json::Shape job_shape{"struct Job", job_fields};
constexpr json::Shape live_job_shape{"struct LiveJob", live_job_fields};
constexpr json::Shape audio_shape{"struct variant Event::Audio", audio_fields};
constexpr json::Shape heard_shape{"struct variant LiveEvent::Heard", heard_fields};

constexpr std::string_view not_utf8 = "path contains invalid UTF-8 characters";

void write_path(json::Writer & out, const std::filesystem::path & path) { out.string(path.native()); }

void write_segments(json::Writer & out, const std::vector<Segment> & segments) {
    out.begin_array();
    for (const Segment & segment : segments) write_segment(out, segment);
    out.end_array();
}

Result<std::filesystem::path> read_path(const Value & value) {
    if (value.kind != Value::Kind::string) return fail(json::invalid_type(value, "path string"));
    return std::filesystem::path(value.text);
}

Result<Quality> read_quality(const Value & value) {
    auto index = json::read_name(value, quality_names, "enum Quality");
    if (!index) return failure(index);
    // The position found in quality_names becomes the enumerator directly, so position 1 gives the
    // enumerator whose value is 1.
    return static_cast<Quality>(*index);
}

Result<std::vector<Segment>> read_segments(const Value & value) { return json::read_array(value, read_segment); }

// The variant's index and the value it carries (nothing for a bare name): an externally tagged
// enumeration is a name alone or an object with exactly one key.
Result<std::pair<std::size_t, const Value *>> read_variant(const Value & value, std::span<const std::string_view> names,
                                                           std::string_view what) {
    if (value.kind == Value::Kind::string) {
        auto index = json::read_name(value, names, what);
        if (!index) return failure(index);
        // The null pointer marks a bare name; the callers test it before they dereference the
        // body.
        return std::pair<std::size_t, const Value *>(*index, nullptr);
    }
    if (value.kind != Value::Kind::object) return fail(json::invalid_type(value, what));
    // Exactly one key is needed because the key is what selects the variant:
    // {"done":[],"progress":1} is refused with "found 2", and {} with "found 0".
    if (value.members.size() != 1)
        return fail(json::error_at(value.end, "expected a map with one key for " + std::string(what) + ", found " +
                                                  std::to_string(value.members.size())));
    const json::Member & member = value.members.front();
    // The returned pointer refers into the caller's value tree and is good only while that tree
    // lives.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == member.key) return std::pair(i, &member.value);
    return fail(json::unknown_variant(member.key_end, member.key, names));
}

// A variant that carries data, given by its bare name.
Error unit_given(const Value & value, std::string_view expected) {
    return json::error_at(value.end, "invalid type: unit variant, expected " + std::string(expected));
}

Result<Job> read_job(const Value & value) {
    auto record = json::Record::read(value, job_shape);
    if (!record) return failure(record);
    // Braced initialisers run left to right, so the fields are read in the order of job_fields.
    // The record itself is asked for the outcome at the end, through result().
    Job job{record->get(0, read_path), record->get(1, read_quality), record->get(2, read_path), record->get(3, read_path),
            record->get(4, read_asr)};
    return std::move(*record).result(std::move(job));
}

Result<LiveJob> read_live_job(const Value & value) {
    auto record = json::Record::read(value, live_job_shape);
    if (!record) return failure(record);
    LiveJob job{record->get(0, read_path), record->get(1, read_asr), record->get(2, json::read_bool)};
    return std::move(*record).result(std::move(job));
}

Result<Event> read_event(const Value & value) {
    auto variant = read_variant(value, event_names, "enum Event");
    if (!variant) return failure(variant);
    const auto [index, body] = *variant;
    // What a bare name should have been, by variant index. Every event carries data, so the line
    // "done" alone fails with "invalid type: unit variant, expected newtype variant".
    constexpr std::array<std::string_view, 4> expected{audio_shape.name, "newtype variant", "newtype variant",
                                                       "newtype variant"};
    // Past this check the body is known to be there, which is why the cases below dereference it
    // freely.
    if (!body) return fail(unit_given(value, expected[index]));
    switch (index) {
    case 0: {
        auto record = json::Record::read(*body, audio_shape);
        if (!record) return failure(record);
        Audio audio{record->get(0, json::read_i64), record->get(1, [](const Value & peaks) {
                        return json::read_array(peaks, json::read_u8);
                    })};
        return std::move(*record).result(std::move(audio));
    }
    case 1: {
        auto fraction = json::read_f32(*body);
        if (!fraction) return failure(fraction);
        return Progress{*fraction};
    }
    case 2: {
        auto segments = read_segments(*body);
        if (!segments) return failure(segments);
        return Done{std::move(*segments)};
    }
    // Only index 3, "failed", can arrive here, since read_variant returns positions within the
    // four names.
    default: {
        auto text = json::read_string(*body);
        if (!text) return failure(text);
        return Failed{std::move(*text)};
    }
    }
}

Result<LiveEvent> read_live_event(const Value & value) {
    auto variant = read_variant(value, live_event_names, "enum LiveEvent");
    if (!variant) return failure(variant);
    const auto [index, body] = *variant;
    constexpr std::array<std::string_view, 3> expected{"unit variant LiveEvent::Ready", heard_shape.name, "newtype variant"};
    if (index == 0) {
        // Ready carries no data, so both "ready" and {"ready":null} are accepted, and a body of
        // any other kind is an error.
        if (body && body->kind != Value::Kind::null) return fail(json::invalid_type(*body, expected[0]));
        return Ready{};
    }
    if (!body) return fail(unit_given(value, expected[index]));
    if (index == 2) {
        auto text = json::read_string(*body);
        if (!text) return failure(text);
        return Failed{std::move(*text)};
    }
    // Index 1, "heard", is all that is left here. Both of its lists go through the same segment
    // reader.
    auto record = json::Record::read(*body, heard_shape);
    if (!record) return failure(record);
    Heard heard{record->get(0, read_segments), record->get(1, read_segments)};
    return std::move(*record).result(std::move(heard));
}

// The tree lives in this frame, so a reader may hold pointers into it while it runs but must
// return a record that owns its data.
template <class Read>
auto parse_with(std::string_view line, Read read) -> decltype(read(std::declval<const Value &>())) {
    auto root = json::parse(line);
    if (!root) return failure(root);
    return read(*root);
}

void write_failed(json::Writer & out, const Failed & failed) {
    out.begin_object().key("failed").string(failed.text).end_object();
}

}  // namespace

Result<std::string> serialize(const Job & job) {
    // All three paths are checked before anything is written, so a failure never leaves a partial
    // record.
    for (const auto * path : {&job.source, &job.audio, &job.models})
        if (!utf8::valid(path->native())) return fail(std::string(not_utf8));
    json::Writer out;
    out.begin_object().key("source");
    write_path(out, job.source);
    out.key("quality").string(media::quality_name(job.quality)).key("audio");
    write_path(out, job.audio);
    out.key("models");
    write_path(out, job.models);
    out.key("model").string(job.model.id()).end_object();
    return out.text();
}

Result<std::string> serialize(const LiveJob & job) {
    if (!utf8::valid(job.models.native())) return fail(std::string(not_utf8));
    json::Writer out;
    out.begin_object().key("models");
    write_path(out, job.models);
    out.key("model").string(job.model.id()).key("call").boolean(job.call).end_object();
    return out.text();
}

// Events hold no paths, the one thing that makes serialising a job fail, so the text is returned
// without a Result.
std::string serialize(const Event & event) {
    json::Writer out;
    std::visit(Overloaded{
                   [&](const Audio & audio) {
                       // Gives, for a length of 1500 and two peaks,
                       // {"audio":{"duration_ms":1500,"peaks":[0,255]}}; the two end_object calls
                       // close the inner record and then the tag around it.
                       out.begin_object().key("audio").begin_object().key("duration_ms").integer(audio.duration_ms);
                       out.key("peaks").begin_array();
                       for (const std::uint8_t peak : audio.peaks) out.integer(peak);
                       out.end_array().end_object().end_object();
                   },
                   [&](const Progress & progress) {
                       out.begin_object().key("progress").number(progress.fraction).end_object();
                   },
                   [&](const Done & done) {
                       out.begin_object().key("done");
                       write_segments(out, done.segments);
                       out.end_object();
                   },
                   [&](const Failed & failed) { write_failed(out, failed); },
               },
               event);
    return out.text();
}

std::string serialize(const LiveEvent & event) {
    json::Writer out;
    std::visit(Overloaded{
                   [&](const Ready &) { out.string("ready"); },
                   [&](const Heard & heard) {
                       out.begin_object().key("heard").begin_object().key("done");
                       write_segments(out, heard.done);
                       out.key("draft");
                       write_segments(out, heard.draft);
                       out.end_object().end_object();
                   },
                   [&](const Failed & failed) { write_failed(out, failed); },
               },
               event);
    return out.text();
}

Result<Job> parse_job(std::string_view line) { return parse_with(line, read_job); }
Result<LiveJob> parse_live_job(std::string_view line) { return parse_with(line, read_live_job); }
Result<Event> parse_event(std::string_view line) { return parse_with(line, read_event); }
Result<LiveEvent> parse_live_event(std::string_view line) { return parse_with(line, read_live_event); }

// The text must hold no line feed of its own, as read_line would split the record there.
void write_line(std::FILE * out, std::string_view json) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json).push_back('\n');
    // The lock spans both the write and the flush, so lines from several threads cannot mix. The
    // stdio calls inside take the same lock again, which is allowed because it is recursive.
    flockfile(out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    funlockfile(out);
}

std::optional<std::string> read_line(std::FILE * in) {
    char * buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, in);
    // getline may have allocated the buffer even when it fails, so ownership is taken before the
    // length is looked at.
    const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    if (length < 0) return std::nullopt;
    // Built from the length rather than up to a terminator, so a zero byte inside the line does
    // not cut it short.
    std::string line(buffer, static_cast<std::size_t>(length));
    // The line feed has to go first for the carriage return to be last: "a\r\n" becomes "a". An
    // empty line yields an empty string, which is distinct from the nothing returned at the end.
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::string sample_bytes(std::span<const float> samples) {
    std::string out;
    out.reserve(samples.size() * sizeof(float));
    for (const float sample : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(sample);
        // Lowest byte first, whatever the machine's own byte order: 1.0f has the bits 0x3F800000
        // and is sent as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return out;
}

std::optional<std::vector<float>> read_block(std::FILE * in) {
    std::array<unsigned char, block_bytes> bytes{};
    // fread blocks until the whole block has arrived, so a short count means the stream ended or
    // failed, and the samples already read are dropped.
    if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) return std::nullopt;
    std::vector<float> block(block_samples);
    for (std::size_t i = 0; i < block_samples; ++i) {
        const unsigned char * b = &bytes[i * sizeof(float)];
        // The inverse of sample_bytes. Each byte is widened to 32 unsigned bits before its shift,
        // because a plain unsigned char would be promoted to int and a top byte of 0x80 or more,
        // as in negative samples, would land in the sign bit.
        block[i] = std::bit_cast<float>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                        static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
    }
    return block;
}

}  // namespace orvel::worker
