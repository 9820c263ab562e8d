/*
 * Pins down the text exchanged with the worker: jobs and events written as one line of JSON each,
 * and live samples as raw blocks after the job line. Written lines are compared byte for byte with
 * fixed strings. Accepted input is mostly checked by parsing it, writing it again and comparing
 * that with the canonical line. Refused input is compared by its full message, line and column
 * included, so a change in wording or position fails too. The last tests cover the framing on
 * in-memory streams, without starting a process.
 */
#include "app/jobs/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using namespace orvel::worker;
using orvel::Asr;
using orvel::Segment;

// The reference job: written in the golden lines, and the value that the accepted spellings in
// JobReading must come back to.
const Job job12{"/data/audio/12.wav", Quality::original, "/data/audio/12.m4a", "/data/models", Asr::v4};

// Works for the result of any of the parsers and serialisers here. An unexpected success becomes
// "(parsed)", so it shows as a plain mismatch instead of reading an error that is not there.
std::string error_of(const auto & result) { return result ? std::string("(parsed)") : result.error().message(); }

TEST(WorkerProtocol, GoldenLines) {
    // The quotes inside the text must come out escaped, while the Cyrillic letters stay as they
    // are.
    const Segment spoken{1500, 3200, 1, "Да, \"так\""};
    // An absent speaker is written as null; the key is not left out.
    const Segment anonymous{0, 40, std::nullopt, ""};
    // Keys have a fixed order. A float is written with the shortest digits that identify it, so
    // 0.05f gives 0.05 and not the longer digits of its double value, and whole numbers keep their
    // .0. JSON has no NaN or infinity, so both become null.
    const std::pair<std::string, std::string> cases[] = {
        {serialize(job12).value(),
         R"({"source":"/data/audio/12.wav","quality":"original","audio":"/data/audio/12.m4a","models":"/data/models","model":"v4"})"},
        {serialize(LiveJob{"/data/models", Asr::multi, true}).value(), R"({"models":"/data/models","model":"multi","call":true})"},
        {serialize(Event{Audio{61000, {0, 255, 7}}}), R"({"audio":{"duration_ms":61000,"peaks":[0,255,7]}})"},
        {serialize(Event{Audio{0, {}}}), R"({"audio":{"duration_ms":0,"peaks":[]}})"},
        {serialize(Event{Progress{0.05f}}), R"({"progress":0.05})"},
        {serialize(Event{Progress{1.0f}}), R"({"progress":1.0})"},
        {serialize(Event{Progress{0.0f}}), R"({"progress":0.0})"},
        {serialize(Event{Progress{std::nanf("")}}), R"({"progress":null})"},
        {serialize(Event{Progress{std::numeric_limits<float>::infinity()}}), R"({"progress":null})"},
        {serialize(Event{Done{{spoken, anonymous}}}),
         R"({"done":[{"start":1500,"end":3200,"speaker":1,"text":"Да, \"так\""},{"start":0,"end":40,"speaker":null,"text":""}]})"},
        {serialize(Event{Failed{"не удалось: нет"}}), R"({"failed":"не удалось: нет"})"},
        {serialize(LiveEvent{Ready{}}), R"("ready")"},
        {serialize(LiveEvent{Heard{}}), R"({"heard":{"done":[],"draft":[]}})"},
        {serialize(LiveEvent{Heard{{spoken}, {anonymous}}}),
         R"({"heard":{"done":[{"start":1500,"end":3200,"speaker":1,"text":"Да, \"так\""}],"draft":[{"start":0,"end":40,"speaker":null,"text":""}]}})"},
        {serialize(LiveEvent{Failed{"x"}}), R"({"failed":"x"})"},
    };
    for (const auto & [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(WorkerProtocol, PathsThatAreNotUtf8CannotBeWritten) {
    Job job = job12;
    // The byte 0xFF cannot occur in UTF-8. Writing the job fails instead of replacing the byte,
    // which would name a different file.
    job.audio = "/data/audio/\xFF.m4a";
    EXPECT_EQ(error_of(serialize(job)), "path contains invalid UTF-8 characters");
    // 0xC3 opens a two-byte character, but the letter after it is no continuation byte. The
    // literal is split because d and e are hex digits and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(error_of(serialize(LiveJob{"/mo\xC3" "dels", Asr::v4, false})), "path contains invalid UTF-8 characters");
}

TEST(WorkerProtocol, JobReading) {
    // The column is where the parser stood when it gave up. A repeated key is reported at its
    // closing quote, character 23 in the second case. The object followed by {} also lacks four
    // fields, yet the extra text is what gets reported. Variant names are case-sensitive: Copy and
    // V4 are refused.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"source":"/s","quality":"copy","audio":"/a","models":"/m"})",
         "missing field `model` at line 1 column 59"},
        {R"({"source":"/s","source":"/t","quality":"copy","audio":"/a","models":"/m","model":"v4"})",
         "duplicate field `source` at line 1 column 23"},
        {R"({"source":"/s","quality":"Copy","audio":"/a","models":"/m","model":"v4"})",
         "unknown variant `Copy`, expected one of `copy`, `original`, `call` at line 1 column 31"},
        {R"({"source":"/s","quality":"copy","audio":"/a","models":"/m","model":"V4"})",
         "unknown variant `V4`, expected one of `multi`, `v4` at line 1 column 71"},
        {R"({"source":12,"quality":"copy","audio":"/a","models":"/m","model":"v4"})",
         "invalid type: integer `12`, expected path string at line 1 column 12"},
        {R"("job")", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
        {R"(["/s","copy","/a","/m"])", "invalid length 4, expected struct Job with 5 elements at line 1 column 23"},
        {R"({"source":"/s"} {})", "trailing characters at line 1 column 17"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto & [line, message] : failures) EXPECT_EQ(error_of(parse_job(line)), message) << line;

    // Fields may come in any order, unknown ones are skipped even when they contain a nested
    // "source", and blanks or a carriage return around the value are ignored. An array is read by
    // position, in the order in which the fields are written.
    const std::string accepted[] = {
        R"({"source":"/data/audio/12.wav","quality":"original","audio":"/data/audio/12.m4a","models":"/data/models","model":"v4"})",
        R"(  {"model":"v4","extra":[1,{"source":null}],"models":"/data/models","audio":"/data/audio/12.m4a",)"
        R"( "quality":"original","source":"/data/audio/12.wav"} )" "\r",
        R"(["/data/audio/12.wav","original","/data/audio/12.m4a","/data/models","v4"])",
    };
    for (const std::string & line : accepted) {
        const auto job = parse_job(line);
        ASSERT_TRUE(job) << job.error().message();
        // Comparing the written lines covers the five fields at once.
        EXPECT_EQ(serialize(*job).value(), serialize(job12).value()) << line;
    }
}

TEST(WorkerProtocol, LiveJobReading) {
    const auto job = parse_live_job(R"({"call":false,"model":"multi","models":"/m"})");
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->models, "/m");
    EXPECT_EQ(job->model, Asr::multi);
    EXPECT_FALSE(job->call);
    // In array form the order is models, model, call.
    EXPECT_TRUE(parse_live_job(R"(["/m","v4",true])").value().call);
    // Numbers are not taken for booleans, so 1 is refused and not read as true.
    EXPECT_EQ(error_of(parse_live_job(R"({"models":"/m","model":"v4","call":1})")),
              "invalid type: integer `1`, expected a boolean at line 1 column 36");
    EXPECT_EQ(error_of(parse_live_job(R"({"models":"/m","model":"v4"})")), "missing field `call` at line 1 column 28");
}

TEST(WorkerProtocol, EventReading) {
    const auto progress = parse_event(R"({"progress":0.15})");
    ASSERT_TRUE(progress) << progress.error().message();
    EXPECT_EQ(std::get<Progress>(*progress).fraction, 0.15f);
    // The parser does not check the range: a whole number is accepted as a fraction, and so is one
    // below zero.
    EXPECT_EQ(std::get<Progress>(parse_event(R"( {"progress":-1} )").value()).fraction, -1.0f);

    // Accepted lines read back to the canonical line.
    const std::pair<std::string, std::string> accepted[] = {
        {R"({"audio":{"peaks":[3,255],"extra":true,"duration_ms":-5}})", R"({"audio":{"duration_ms":-5,"peaks":[3,255]}})"},
        {R"({"audio":[7,[]]})", R"({"audio":{"duration_ms":7,"peaks":[]}})"},
        {R"({"done":[[0,10,null,"а"],{"text":"б","end":2,"start":1},{"start":3,"end":4,"speaker":2,"text":""}]})",
         R"({"done":[{"start":0,"end":10,"speaker":null,"text":"а"},{"start":1,"end":2,"speaker":null,"text":"б"},)"
         R"({"start":3,"end":4,"speaker":2,"text":""}]})"},
        {R"({"failed":"\u0437\u0430\u0434\u0430\u043d\u0438\u0435"})", R"({"failed":"задание"})"},
    };
    for (const auto & [line, canonical] : accepted) {
        const auto event = parse_event(line);
        ASSERT_TRUE(event) << line << ": " << event.error().message();
        EXPECT_EQ(serialize(*event), canonical);
    }

    // Numbers that do not fit are refused, not wrapped: a peak of 256 does not become 0, and a
    // speaker of -1 is an error although a negative duration is accepted above. Speaker may be
    // absent, but giving it twice is an error.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"progress":null})", "invalid type: null, expected f32 at line 1 column 16"},
        {R"("progress")", "invalid type: unit variant, expected newtype variant at line 1 column 10"},
        {R"("audio")", "invalid type: unit variant, expected struct variant Event::Audio at line 1 column 7"},
        {R"({"progress":0.5,"failed":"x"})", "expected a map with one key for enum Event, found 2 at line 1 column 29"},
        {R"({"finished":[]})", "unknown variant `finished`, expected one of `audio`, `progress`, `done`, `failed` at line 1 column 11"},
        {R"({"audio":{"duration_ms":1}})", "missing field `peaks` at line 1 column 26"},
        {R"({"audio":{"duration_ms":1.5,"peaks":[]}})", "invalid type: floating point `1.5`, expected i64 at line 1 column 27"},
        {R"({"audio":{"duration_ms":1,"peaks":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 38"},
        {R"({"audio":[1]})", "invalid length 1, expected struct variant Event::Audio with 2 elements at line 1 column 12"},
        {R"({"done":[{"start":0,"end":1,"speaker":0,"speaker":1,"text":""}]})",
         "duplicate field `speaker` at line 1 column 49"},
        {R"({"done":[{"start":0,"end":1,"speaker":-1,"text":""}]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 40"},
        {R"({"done":[{"start":0,"speaker":1,"text":""}]})", "missing field `end` at line 1 column 42"},
        {R"({"done":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"({"failed":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"([])", "invalid type: sequence, expected enum Event at line 1 column 2"},
    };
    for (const auto & [line, message] : failures) EXPECT_EQ(error_of(parse_event(line)), message) << line;

    // What the writer makes of a progress that is not finite is not an event.
    EXPECT_FALSE(parse_event(serialize(Event{Progress{std::nanf("")}})));
}

TEST(WorkerProtocol, LiveEventReading) {
    // Ready carries no data, so the bare name and an object holding null mean the same.
    for (const char * line : {R"("ready")", R"({"ready":null})", R"( "ready" )"}) {
        const auto event = parse_live_event(line);
        ASSERT_TRUE(event) << line << ": " << event.error().message();
        EXPECT_TRUE(std::holds_alternative<Ready>(*event));
    }
    // Speaker 0 is a real speaker and must not turn into null. The draft comes first in the input
    // but second in the canonical line.
    const auto heard = parse_live_event(R"({"heard":{"draft":[[5,6,0,"б"]],"done":[]}})");
    ASSERT_TRUE(heard) << heard.error().message();
    EXPECT_EQ(serialize(*heard), R"({"heard":{"done":[],"draft":[{"start":5,"end":6,"speaker":0,"text":"б"}]}})");
    EXPECT_EQ(std::get<Failed>(parse_live_event(R"({"failed":"x"})").value()).text, "x");

    // Ready accepts no value but null, while heard and failed cannot stand as bare names because
    // they carry data.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"ready":1})", "invalid type: integer `1`, expected unit variant LiveEvent::Ready at line 1 column 10"},
        {R"("heard")", "invalid type: unit variant, expected struct variant LiveEvent::Heard at line 1 column 7"},
        {R"("failed")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"({"heard":{"done":[]}})", "missing field `draft` at line 1 column 20"},
        {R"("Ready")", "unknown variant `Ready`, expected one of `ready`, `heard`, `failed` at line 1 column 7"},
    };
    for (const auto & [line, message] : failures) EXPECT_EQ(error_of(parse_live_event(line)), message) << line;
}

TEST(WorkerProtocol, FailedTextRoundTripsOnOneLine) {
    // Holds what could break a one-line format: quotes, a backslash, line feeds, a carriage
    // return, a tab and a control character.
    const std::string text = "задание: \"a\\b\"\nвторая строка\r\n\tконец \x01 ✓";
    for (const std::string & line : {serialize(Event{Failed{text}}), serialize(LiveEvent{Failed{text}})}) {
        // The reader cuts the stream at line feeds, so a raw one inside the text would split the
        // event in two.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    // The text must survive the round trip unchanged, control character included.
    EXPECT_EQ(std::get<Failed>(parse_event(serialize(Event{Failed{text}})).value()).text, text);
    EXPECT_EQ(std::get<Failed>(parse_live_event(serialize(LiveEvent{Failed{text}})).value()).text, text);
}

// A read-only FILE over a string in memory, so the stream readers can be tested without a pipe or
// a file on disk.
struct Stream {
    explicit Stream(const std::string & bytes) : data(bytes), file(fmemopen(data.data(), data.size(), "r")) {}
    ~Stream() { std::fclose(file); }
    // Must stay declared before file: members are initialised in this order, and fmemopen is given
    // the buffer of data. The string must not change while the stream is open.
    std::string data;
    std::FILE * file;
};

TEST(WorkerProtocol, LinesAreFramedByOneLineFeed) {
    char * buffer = nullptr;
    std::size_t size = 0;
    std::FILE * out = open_memstream(&buffer, &size);
    write_line(out, R"({"progress":0.5})");
    write_line(out, R"("ready")");
    // open_memstream sets buffer and size when the stream is flushed or closed, so neither may be
    // read before this.
    std::fclose(out);
    // The buffer comes from malloc and belongs to the caller, hence free and not delete.
    const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    EXPECT_EQ(std::string(buffer, size), "{\"progress\":0.5}\n\"ready\"\n");

    // A carriage return before the line feed is dropped, an empty line is an empty string, and a
    // last line without a line feed is still delivered. Only the end of the stream gives nullopt,
    // so the two must not be confused.
    Stream in("first\nsecond\r\n\nlast");
    for (const char * expected : {"first", "second", "", "last"}) EXPECT_EQ(read_line(in.file), expected);
    EXPECT_EQ(read_line(in.file), std::nullopt);
}

TEST(WorkerProtocol, SampleStreamIsLittleEndianInWholeBlocks) {
    // 1.0f is 0x3F800000 and goes out lowest byte first, as 00 00 80 3f. The length 8 is given
    // because the bytes include zeros, at which a plain literal would end.
    EXPECT_EQ(sample_bytes(std::vector<float>{1.0f, -0.5f}), std::string("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8));

    // One and a half blocks: the first read gets a full block, the second finds only half of one.
    std::vector<float> samples(block_samples + block_samples / 2);
    // Steps of 1/1024 are exact in float and no two samples are equal, so a block that starts a
    // byte or a sample off would not match.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1024.0f - 1.0f;
    // The job line and the samples share one stream: reading the line must leave the bytes after it.
    Stream in(R"({"models":"/m","model":"v4","call":false})" "\n" + sample_bytes(samples));
    EXPECT_TRUE(parse_live_job(read_line(in.file).value()));
    const auto block = read_block(in.file);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, std::vector<float>(samples.begin(), samples.begin() + block_samples));
    EXPECT_EQ(read_block(in.file), std::nullopt) << "a partial block is never delivered";
}

}  // namespace
