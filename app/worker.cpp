/*
 * Turns jobs and events into single JSON lines and back, and carries lines and raw samples over C
 * streams. A line is parsed into a tree, which one reader per type walks by position in a field or
 * name table, so the tables and the readers must change together. Readers and path writing report
 * errors by throwing, and parse_with and serialize_with turn that into a Result. Sample blocks are
 * raw little-endian floats, written by sample_bytes and taken apart again by read_block.
 */
#include "app/worker.h"

#include "core/json.h"
#include "common/utf8.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <memory>
#include <utility>

namespace orvel::worker {

namespace {

using json::Value;

// Readers and writers below stop at the first error; it travels up as this and becomes the
// result at the public entry.
struct Failure {
    Error error;
};

// Unwraps a result so that readers can nest calls without testing each one. Call it only beneath
// parse_with or serialize_with, since nothing else here catches Failure.
template <class T>
T need(Result<T> result) {
    if (!result) throw Failure{std::move(result.error())};
    return std::move(*result);
}

// The result type follows from the reader: read_job gives Result<Job>. The parsed tree dies on
// return, so a reader must hand back data of its own, not pointers into root.
template <class Read>
auto parse_with(std::string_view line, Read read) -> Result<decltype(read(std::declval<const Value &>()))> {
    try {
        const Value root = need(json::parse(line));
        return read(root);
    } catch (Failure & failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// Runs the writer on a fresh buffer; if it throws midway, the half-written text is dropped with
// the buffer and only the error is returned.
template <class Write>
Result<std::string> serialize_with(Write write) {
    try {
        json::Writer out;
        write(out);
        return out.text();
    } catch (Failure & failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// Joins several lambdas into one callable for std::visit. A variant alternative that no lambda
// accepts fails to compile, so a new event type can't be forgotten in the serializers.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Every name of the two choices, in value order, for reading and for messages.
const std::array<std::string_view, 3> quality_names{media::quality_name(Quality::copy), media::quality_name(Quality::original),
                                                   media::quality_name(Quality::call)};
const std::array<std::string_view, 2> asr_names{Asr(Asr::multi).id(), Asr(Asr::v4).id()};
// The positions are the indices read_event switches on and looks up in its `expected` table, so
// all three must keep the same order.
constexpr std::array<std::string_view, 4> event_names{"audio", "progress", "done", "failed"};
constexpr std::array<std::string_view, 3> live_event_names{"ready", "heard", "failed"};

// Readers address fields by position here: in read_job, fields[0] is the source and fields[4] the
// model. Inserting a name in the middle shifts every later index.
constexpr std::array<json::Field, 5> job_fields{{{"source"}, {"quality"}, {"audio"}, {"models"}, {"model"}}};
constexpr std::array<json::Field, 3> live_job_fields{{{"models"}, {"model"}, {"call"}}};
constexpr std::array<json::Field, 2> audio_fields{{{"duration_ms"}, {"peaks"}}};
constexpr std::array<json::Field, 2> heard_fields{{{"done"}, {"draft"}}};
// "speaker" is the one entry with the flag set, and the one whose pointer read_segment tests
// before use.
constexpr std::array<json::Field, 4> segment_fields{{{"start"}, {"end"}, {"speaker", true}, {"text"}}};

void write_path(json::Writer & out, const std::filesystem::path & path) {
    // JSON text has to be Unicode while a file name can be any bytes. Such a path is refused,
    // because a replaced character would name a different file.
    if (!utf8::valid(path.native())) throw Failure{Error("path contains invalid UTF-8 characters")};
    out.string(path.native());
}

void write_segments(json::Writer & out, const std::vector<Segment> & segments) {
    out.begin_array();
    for (const Segment & segment : segments) write_segment(out, segment);
    out.end_array();
}

// Checks the JSON kind only; an empty string or a path to nothing passes.
std::filesystem::path read_path(const Value & value) {
    if (value.kind != Value::Kind::string) throw Failure{json::invalid_type(value, "path string")};
    return value.text;
}

// read_name has already limited the name to asr_names, whose entries come from Asr::id(), so
// from_id is dereferenced without a test.
Asr read_asr(const Value & value) { return *Asr::from_id(asr_names[need(json::read_name(value, asr_names, "enum Asr"))]); }

// The first bad item throws and discards the whole list; an empty array gives an empty vector.
template <class T, class Read>
std::vector<T> read_list(const Value & value, Read read) {
    if (value.kind != Value::Kind::array) throw Failure{json::invalid_type(value, "a sequence")};
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const Value & item : value.items) out.push_back(read(item));
    return out;
}

Segment read_segment(const Value & value) {
    const auto fields = need(json::read_fields(value, "struct Segment", segment_fields));
    Segment segment;
    segment.start = need(json::read_i64(*fields[0]));
    segment.end = need(json::read_i64(*fields[1]));
    // A missing speaker and an explicit null both leave the member at its default; anything else
    // must be a valid u32.
    if (fields[2] && fields[2]->kind != Value::Kind::null) segment.speaker = need(json::read_u32(*fields[2]));
    segment.text = need(json::read_string(*fields[3]));
    return segment;
}

std::vector<Segment> read_segments(const Value & value) { return read_list<Segment>(value, read_segment); }

// The variant's index and the value it carries (nothing for a bare name): an externally tagged
// enumeration is a name alone or an object with exactly one key.
std::pair<std::size_t, const Value *> read_variant(const Value & value, std::span<const std::string_view> names,
                                                   std::string_view what) {
    if (value.kind == Value::Kind::string) return {need(json::read_name(value, names, what)), nullptr};
    if (value.kind != Value::Kind::object) throw Failure{json::invalid_type(value, what)};
    // {} fails here with "found 0", and two keys fail with "found 2", so front() below has exactly
    // one member to take.
    if (value.members.size() != 1)
        throw Failure{json::error_at(value.end, "expected a map with one key for " + std::string(what) + ", found " +
                                                    std::to_string(value.members.size()))};
    const json::Member & member = value.members.front();
    // The index returned is the position in `names`, which the callers use to select the type.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == member.key) return {i, &member.value};
    throw Failure{json::unknown_variant(member.key_end, member.key, names)};
}

// A variant that carries data, given by its bare name.
[[noreturn]] void unit_given(const Value & value, std::string_view expected) {
    throw Failure{json::error_at(value.end, "invalid type: unit variant, expected " + std::string(expected))};
}

Job read_job(const Value & value) {
    const auto fields = need(json::read_fields(value, "struct Job", job_fields));
    Job job;
    job.source = read_path(*fields[0]);
    // The index is cast straight to the enum, so quality_names has to follow the numeric values of
    // Quality.
    job.quality = static_cast<Quality>(need(json::read_name(*fields[1], quality_names, "enum Quality")));
    job.audio = read_path(*fields[2]);
    job.models = read_path(*fields[3]);
    job.model = read_asr(*fields[4]);
    return job;
}

LiveJob read_live_job(const Value & value) {
    const auto fields = need(json::read_fields(value, "struct LiveJob", live_job_fields));
    LiveJob job;
    job.models = read_path(*fields[0]);
    job.model = read_asr(*fields[1]);
    job.call = need(json::read_bool(*fields[2]));
    return job;
}

Event read_event(const Value & value) {
    const auto [index, body] = read_variant(value, event_names, "enum Event");
    constexpr std::array<std::string_view, 4> expected{"struct variant Event::Audio", "newtype variant", "newtype variant",
                                                       "newtype variant"};
    // Every event carries data, so a bare "done" is rejected with "expected newtype variant". Past
    // this line body is not null and the cases dereference it freely.
    if (!body) unit_given(value, expected[index]);
    switch (index) {
    case 0: {
        const auto fields = need(json::read_fields(*body, expected[0], audio_fields));
        // Braces evaluate left to right, so a bad duration is reported before a bad peak. Each
        // peak must fit in 0 to 255.
        return Audio{need(json::read_i64(*fields[0])),
                     read_list<std::uint8_t>(*fields[1], [](const Value & peak) { return need(json::read_u8(peak)); })};
    }
    case 1: return Progress{need(json::read_f32(*body))};
    case 2: return Done{read_segments(*body)};
    // Index 3, "failed": read_variant returns no index outside event_names.
    default: return Failed{need(json::read_string(*body))};
    }
}

LiveEvent read_live_event(const Value & value) {
    const auto [index, body] = read_variant(value, live_event_names, "enum LiveEvent");
    constexpr std::array<std::string_view, 3> expected{"unit variant LiveEvent::Ready", "struct variant LiveEvent::Heard",
                                                       "newtype variant"};
    if (index == 0) {
        // Both "ready" and {"ready": null} are accepted; any other value under the key is an
        // error.
        if (body && body->kind != Value::Kind::null) throw Failure{json::invalid_type(*body, expected[0])};
        return Ready{};
    }
    if (!body) unit_given(value, expected[index]);
    // Taken out before the field reading below, which then serves "heard" alone.
    if (index == 2) return Failed{need(json::read_string(*body))};
    const auto fields = need(json::read_fields(*body, expected[1], heard_fields));
    Heard heard;
    heard.done = read_segments(*fields[0]);
    heard.draft = read_segments(*fields[1]);
    return heard;
}

// Shared by both event kinds, so a failure has the same form in either stream: {"failed": "text"}.
void write_failed(json::Writer & out, const Failed & failed) {
    out.begin_object().key("failed").string(failed.text).end_object();
}

}  // namespace

// Fails only through write_path. The call chain breaks around each path because write_path takes
// the writer itself, which keeps its place in the object between calls.
Result<std::string> serialize(const Job & job) {
    return serialize_with([&](json::Writer & out) {
        out.begin_object().key("source");
        write_path(out, job.source);
        out.key("quality").string(media::quality_name(job.quality)).key("audio");
        write_path(out, job.audio);
        out.key("models");
        write_path(out, job.models);
        out.key("model").string(job.model.id()).end_object();
    });
}

Result<std::string> serialize(const LiveJob & job) {
    return serialize_with([&](json::Writer & out) {
        out.begin_object().key("models");
        write_path(out, job.models);
        out.key("model").string(job.model.id()).key("call").boolean(job.call).end_object();
    });
}

// Returns a plain string, unlike the job overloads, since events hold no paths to refuse.
std::string serialize(const Event & event) {
    json::Writer out;
    std::visit(Overloaded{
                   [&](const Audio & audio) {
                       // Audio{1500, {0, 255}} becomes {"audio": {"duration_ms": 1500, "peaks":
                       // [0, 255]}}; the two closing end_object calls match the inner and the
                       // outer object.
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
    // Ready has no data and goes out as the bare string "ready", which read_variant reads back
    // with a null value pointer.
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

// The text and its line feed go out under one hold of the stream lock, so lines from different
// threads don't mix. The batch worker's stop takes the same lock before exiting. Without the flush
// a line could sit in the buffer while the reader waits for it.
void write_line(std::FILE * out, std::string_view json) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json).push_back('\n');
    flockfile(out);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    funlockfile(out);
}

// End of input and a read error both give nothing; a caller that must tell them apart checks
// ferror.
std::optional<std::string> read_line(std::FILE * in) {
    char * buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = getline(&buffer, &capacity, in);
    // getline may allocate even when it fails, so the buffer gets its owner before the length is
    // tested.
    const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    if (length < 0) return std::nullopt;
    std::string line(buffer, static_cast<std::size_t>(length));
    // "a\r\n" becomes "a", and a last line without a line feed is returned whole. The line feed
    // must go first, or the carriage return before it would not be at the end.
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::string sample_bytes(std::span<const float> samples) {
    std::string out;
    out.reserve(samples.size() * sizeof(float));
    for (const float sample : samples) {
        // Shifting the value gives the low byte first on any host: 1.0f is 0x3F800000 and is
        // written as 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(sample);
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return out;
}

std::optional<std::vector<float>> read_block(std::FILE * in) {
    std::array<unsigned char, block_bytes> bytes{};
    // Waits for a full block; a shorter tail is dropped and counts as the end.
    if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) return std::nullopt;
    std::vector<float> block(block_samples);
    for (std::size_t i = 0; i < block_samples; ++i) {
        const unsigned char * b = &bytes[i * sizeof(float)];
        // Each byte is widened to unsigned before its shift, since b[3] << 24 as a signed int
        // could reach the sign bit.
        block[i] = std::bit_cast<float>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                        static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
    }
    return block;
}

}  // namespace orvel::worker
