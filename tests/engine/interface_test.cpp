// Status texts, structure rules, extensions, logging and exception containment.
#include "base/guard.h"
#include "base/log.h"
#include "base/params.h"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// Exported by ggml but declared only in its private header; used to make ggml log.
extern "C" void ggml_log_internal(enum ggml_log_level level, const char * format, ...);

namespace {

// The rows sit at the ends of the code range: 21 has a text of its own, while 22, -1 and INT32_MIN
// share one fallback text. Giving 22 a meaning of its own means changing that row too.
TEST(Status, TextsAtTheEdges) {
    const std::vector<std::pair<transcribe_status, std::string>> cases = {
        {0, "ok"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
        {22, "unknown status"},
        {-1, "unknown status"},
        {INT32_MIN, "unknown status"},
    };
    for (const auto & [status, text] : cases) EXPECT_EQ(transcribe_status_string(status), text) << status;
    EXPECT_STREQ(transcribe_version(), "0.6.0");
}

// copy_in takes the caller's struct_size as the limit of what it may read. One byte under the
// minimum is refused, the exact minimum is accepted, and members past it get defaults in the copy
// instead of the caller's values.
TEST(Structs, RunParamsCopyInHonoursTheMinimum) {
    using transcribe::copy_in;
    transcribe_run_params caller;
    transcribe_run_params_init(&caller);
    caller.task = TRANSCRIBE_TASK_TRANSLATE;
    caller.family_option = 3;
    caller.n_vocabulary = 99;        // beyond the size below: must not be read
    caller.transcript_style = 2;

    // The minimum reaches to the end of family_option, so that member is still copied while
    // n_vocabulary and transcript_style lie beyond it.
    const size_t min = TRANSCRIBE_MIN_SIZE(transcribe_run_params, family_option);
    // out is not initialised here, so the values expected below have to be put there by copy_in.
    transcribe_run_params out;
    caller.struct_size = min - 1;
    EXPECT_EQ(copy_in(&caller, out), TRANSCRIBE_ERR_STRUCT_SIZE);

    caller.struct_size = min;
    ASSERT_EQ(copy_in(&caller, out), TRANSCRIBE_OK);
    EXPECT_EQ(out.task, TRANSCRIBE_TASK_TRANSLATE);
    EXPECT_EQ(out.family_option, 3);
    // The caller holds 99 here and 2 in transcript_style, so zeros show that neither was taken
    // over.
    EXPECT_EQ(out.n_vocabulary, 0);
    EXPECT_EQ(out.transcript_style, 0);
    EXPECT_EQ(out.vocabulary, nullptr);
    EXPECT_EQ(out.prompt, nullptr);
}

// This is the opposite direction to copy_in: the library's struct is complete and the caller's is
// short. The caller's struct_size limits the write, so memory past it must stay as it was.
TEST(Structs, CopyOutWritesOnlyWhatTheCallerHas) {
    transcribe_segment full;
    transcribe_segment_init(&full);
    full.t0_ms = 10;
    full.text = "x";
    full.speaker_id = 7;

    // A caller built against an older header without speaker_id.
    transcribe_segment short_one;
    // A pattern in each byte makes an unwanted write visible: an untouched 32-bit speaker_id reads
    // back as 0x5a5a5a5a, whereas a write would leave 7.
    std::memset(&short_one, 0x5a, sizeof short_one);
    short_one.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_segment, text);
    ASSERT_EQ(transcribe::copy_out(full, &short_one), TRANSCRIBE_OK);
    // The size stays the caller's own. Copying the larger size from full would make a later call
    // believe that speaker_id exists in this struct.
    EXPECT_EQ(short_one.struct_size, TRANSCRIBE_MIN_SIZE(transcribe_segment, text));
    EXPECT_EQ(short_one.t0_ms, 10);
    EXPECT_STREQ(short_one.text, "x");
    EXPECT_EQ(short_one.speaker_id, 0x5a5a5a5a);

    // Eight bytes is below the smallest size copy_out accepts, so the call reports the size error
    // instead of filling the struct in part.
    short_one.struct_size = 8;
    EXPECT_EQ(transcribe::copy_out(full, &short_one), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST(Structs, InitDefaults) {
    transcribe_run_params r;
    // Filling with 0xff first makes the pointers non-null and the flag non-zero, so the null and
    // false defaults below must come from the init call.
    std::memset(&r, 0xff, sizeof r);
    transcribe_run_params_init(&r);
    EXPECT_EQ(r.struct_size, sizeof r);
    EXPECT_EQ(r.timestamps, TRANSCRIBE_TIMESTAMPS_AUTO);
    EXPECT_EQ(r.family_option, -1);
    EXPECT_EQ(r.language, nullptr);
    EXPECT_FALSE(r.keep_special_tokens);
    // Init accepts null and hands null back, so a caller may pass on a pointer without testing it
    // first.
    EXPECT_EQ(transcribe_run_params_init(nullptr), nullptr);

    transcribe_device_info d;
    std::memset(&d, 0xff, sizeof d);
    transcribe_device_info_init(&d);
    EXPECT_EQ(d.struct_size, sizeof d);
    EXPECT_EQ(d.name, nullptr);
    EXPECT_EQ(d.memory_total, 0u);
}

// An extension struct with one field after the common header. It is passed to the check as an
// untyped pointer, so h has to remain the first member for the size and kind to be found at the
// start.
struct ExtWithField {
    transcribe_ext_header h;
    int32_t value;
};

// The check looks at the size of the common header first, then the kind, then the size the family
// itself needs. The order decides which error a caller sees when several things are wrong at once.
TEST(Extension, OrderOfChecks) {
    const uint32_t kind = TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D');
    const unsigned char bytes[4] = {'N', '3', 'D', 'D'};
    uint32_t from_bytes;
    // Comparing through memcpy fixes the byte order in memory, with 'N' at the lowest address. On
    // a little-endian machine the number is then 0x4444334E.
    std::memcpy(&from_bytes, bytes, 4);
    EXPECT_EQ(kind, from_bytes);

    ExtWithField e{};
    e.h.kind = kind;
    struct Case { uint64_t size; uint32_t kind; transcribe_status want; };
    const std::vector<Case> cases = {
        {8, TRANSCRIBE_EXT_KIND('X', 'X', 'X', 'X'), TRANSCRIBE_ERR_STRUCT_SIZE},  // size first, even with a wrong kind
        {sizeof(transcribe_ext_header), TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N'), TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {sizeof(transcribe_ext_header), kind, TRANSCRIBE_ERR_STRUCT_SIZE},  // below the family's own size
        {sizeof(ExtWithField), kind, TRANSCRIBE_OK},
    };
    // Size and kind are both rewritten on each pass, so one object serves all the rows and nothing
    // carries over.
    for (const auto & c : cases) {
        e.h.struct_size = c.size;
        e.h.kind = c.kind;
        EXPECT_EQ(transcribe_ext_check(&e, kind, sizeof(ExtWithField)), c.want) << c.size;
    }
    // A null extension means that none was given. It passes whatever size is asked for, here 1000,
    // because there is nothing to measure.
    EXPECT_EQ(transcribe_ext_check(nullptr, kind, 1000), TRANSCRIBE_OK);
}

struct Captured {
    std::vector<std::pair<transcribe_log_level, std::string>> lines;
};

// user must be the address of a Captured that is still alive whenever a line is logged. The text
// is copied into a std::string, so the record does not depend on the logger's buffer after the
// callback returns.
void capture(transcribe_log_level level, const char * text, void * user) {
    static_cast<Captured *>(user)->lines.emplace_back(level, text);
}

// Stands in for a faulty user callback whose exception must not travel back through the logger.
void thrower(transcribe_log_level, const char *, void *) { throw std::runtime_error("callback failure"); }

// Each death test runs in a fresh process, so "no callback ever set" holds there.
class Logging : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the child instead of carrying on from a
    // fork, so a callback registered by an earlier test is not inherited. It has to be set before
    // EXPECT_EXIT starts the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The message has no newline of its own but the match expects one, so the default writer has to
// end the line itself.
TEST_F(Logging, StandardErrorBeforeAnyCallback) {
    EXPECT_EXIT(
        {
            transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "engine: %s %d", "failed", 42);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "engine: failed 42\n");
}

// Setting a null callback is not the same as never setting one: it silences both the engine's
// messages and the bridged ggml ones. The anchored END marker shows that nothing else reached
// standard error.
TEST_F(Logging, NullCallbackSilencesEverything) {
    EXPECT_EXIT(
        {
            transcribe_log_set(nullptr, nullptr);
            transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "must not appear");
            transcribe_ggml_log_bridge(GGML_LOG_LEVEL_ERROR, "nor this\n", nullptr);
            std::fprintf(stderr, "END");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^END$");
}

// The child has to reach exit(0), which an exception leaving log_msg would prevent. The lost
// message is still reported on standard error with its text.
TEST_F(Logging, ThrowingCallbackIsContained) {
    EXPECT_EXIT(
        {
            transcribe_log_set(thrower, nullptr);
            transcribe::log_msg(TRANSCRIBE_LOG_WARN, "the text");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "transcribe: log callback threw; message dropped: the text\n");
}

// Both routes share one limit: 5000 characters go in and 1023 come out, whether formatted by
// log_msg or passed through the bridge.
TEST_F(Logging, LongMessagesAreCut) {
    Captured got;
    transcribe_log_set(capture, &got);
    const std::string long_text(5000, 'a');
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
    transcribe_ggml_log_bridge(GGML_LOG_LEVEL_INFO, long_text.c_str(), nullptr);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].second.size(), 1023u);
    EXPECT_EQ(got.lines[1].second.size(), 1023u);
    // The callback still points at got, which dies at the end of this test, so it is unregistered
    // first.
    transcribe_log_set(nullptr, nullptr);
}

// The bridge removes at most one trailing newline, so "two\n\n" arrives as "two\n" and "dbg" is
// unchanged. A level outside ggml's enum, such as 7, is reported as information.
TEST_F(Logging, GgmlBridgeMapsLevelsAndDropsOneNewline) {
    Captured got;
    transcribe_log_set(capture, &got);
    struct Case { ggml_log_level in; const char * text; transcribe_log_level level; std::string want; };
    const std::vector<Case> cases = {
        {GGML_LOG_LEVEL_WARN, "warned\n", TRANSCRIBE_LOG_WARN, "warned"},
        {GGML_LOG_LEVEL_DEBUG, "dbg", TRANSCRIBE_LOG_DEBUG, "dbg"},
        {GGML_LOG_LEVEL_INFO, "two\n\n", TRANSCRIBE_LOG_INFO, "two\n"},
        {GGML_LOG_LEVEL_ERROR, "bad\n", TRANSCRIBE_LOG_ERROR, "bad"},
        {GGML_LOG_LEVEL_CONT, ".", TRANSCRIBE_LOG_CONT, "."},
        {GGML_LOG_LEVEL_NONE, "none", TRANSCRIBE_LOG_NONE, "none"},
        {static_cast<ggml_log_level>(7), "odd", TRANSCRIBE_LOG_INFO, "odd"},
    };
    for (const auto & c : cases) transcribe_ggml_log_bridge(c.in, c.text, nullptr);
    // A null text adds no line, which is why the count below still equals the number of rows.
    transcribe_ggml_log_bridge(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
    ASSERT_EQ(got.lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got.lines[i].first, cases[i].level) << i;
        EXPECT_EQ(got.lines[i].second, cases[i].want) << i;
    }
    // transcribe_log_set routes ggml's own lines through the bridge.
    got.lines.clear();
    ggml_log_internal(GGML_LOG_LEVEL_WARN, "from ggml %d\n", 1);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], std::make_pair(transcribe_log_level{TRANSCRIBE_LOG_WARN}, std::string("from ggml 1")));
    transcribe_log_set(nullptr, nullptr);
}

// guarded turns an exception into a status and an error line, while guarded_teardown has no status
// to return and leaves a warning. Running out of memory keeps its own status although
// std::bad_alloc is also a std::exception, so it must be told apart before the general case.
TEST_F(Logging, ContainmentTiers) {
    Captured got;
    transcribe_log_set(capture, &got);
    EXPECT_EQ(transcribe::guarded("entry_a", []() -> transcribe_status { throw std::bad_alloc(); }),
              TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(transcribe::guarded("entry_b", []() -> transcribe_status { throw std::runtime_error("boom"); }),
              TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(transcribe::guarded("entry_c", []() -> transcribe_status { throw 1; }), TRANSCRIBE_ERR_BACKEND);
    // A status that is returned, not thrown, passes through unchanged and logs nothing.
    EXPECT_EQ(transcribe::guarded("entry_d", []() -> transcribe_status { return 12; }), 12);
    transcribe::guarded_teardown("free_e", [] { throw std::logic_error("gone"); });
    transcribe::guarded_teardown("free_f", [] { throw 2; });
    const std::vector<std::pair<transcribe_log_level, std::string>> want = {
        {TRANSCRIBE_LOG_ERROR, "entry_a: out of memory"},
        {TRANSCRIBE_LOG_ERROR, "entry_b: caught backend exception: boom"},
        {TRANSCRIBE_LOG_ERROR, "entry_c: caught unknown backend exception"},
        {TRANSCRIBE_LOG_WARN, "free_e: caught backend exception during teardown: gone"},
        {TRANSCRIBE_LOG_WARN, "free_f: caught unknown backend exception during teardown"},
    };
    // Comparing the whole list also checks the order, and that the six earlier calls left five
    // lines.
    EXPECT_EQ(got.lines, want);
    transcribe_log_set(nullptr, nullptr);
}

}  // namespace
