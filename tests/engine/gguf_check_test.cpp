// Crafted GGUF files are refused with status 4 before ggml's reader sees
// them; each case here would crash or stall that reader, or lies about sizes.
#include "base/gguf_check.h"
#include "log_lines.h"
#include "raw_gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::Raw;
using orvel::test::write_bytes;
using orvel::test::TempDir;

// Goes through the public entry point, so the tests see the status a caller gets. The model is
// handed back whatever that status is.
transcribe_status load(const std::string & path) {
    transcribe_model * model = nullptr;
    const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    transcribe_model_free(model);
    return status;
}

// The header announces one tensor and one key, so a case that builds on this has to add exactly
// one tensor to be consistent.
Raw arch_only() { return Raw().header(1, 1).kv_str("general.architecture", "gigaam"); }

TEST(GgufCheck, CraftedFilesAreRefused) {
    TempDir dir;
    // The last member is a fragment of the expected log message.
    struct Case { std::string name; std::string bytes; std::string why; };
    // Each case has one thing wrong, often by the smallest step: 16 floats need 64 bytes and get
    // 63, a row of 33 doesn't divide into blocks of 32, and a name of 64 characters leaves no room
    // for the terminator in ggml's 64-byte field. The huge counts, such as 2^40 x 2^40 elements,
    // would overflow 64-bit arithmetic if multiplied unchecked.
    const std::vector<Case> cases = {
        {"empty key", Raw().header(0, 1).kv_str("", "x").bytes, "is empty"},
        {"alignment as string", Raw().header(0, 1).kv_str("general.alignment", "32").bytes, "not a uint32"},
        {"alignment 3", Raw().header(0, 1).str("general.alignment").put<int32_t>(4).put<uint32_t>(3).bytes,
         "not a power of 2"},
        {"alignment array",
         Raw().header(0, 1).str("general.alignment").put<int32_t>(9).put<int32_t>(4).put<uint64_t>(1).put<uint32_t>(32).bytes,
         "not a uint32"},
        {"zero dimension", arch_only().tensor("w", {4, 0}, 0, 0).pad().bytes, "dimension 1 has size 0"},
        {"negative dimension", arch_only().tensor("w", {-4}, 0, 0).pad().bytes, "dimension 0 has size -4"},
        {"five dimensions", arch_only().tensor("w", {1, 1, 1, 1, 1}, 0, 0).pad().bytes, "5 dimensions"},
        {"removed type", arch_only().tensor("w", {32}, 4, 0).pad().data(64).bytes, "removed type 4"},
        {"type out of range", arch_only().tensor("w", {32}, 9999, 0).pad().data(64).bytes, "invalid type 9999"},
        {"row not a block", arch_only().tensor("w", {33}, 2, 0).pad().data(64).bytes, "not a multiple"},
        {"huge shape", arch_only().tensor("w", {1ll << 40, 1ll << 40}, 0, 0).pad().bytes, "overflows"},
        {"data past the end", arch_only().tensor("w", {16}, 0, 0).pad().data(63).bytes, "runs past the end"},
        {"offset gap", arch_only().tensor("w", {16}, 0, 32).pad().data(128).bytes, "expected 0"},
        {"long name", arch_only().tensor(std::string(64, 'n'), {1}, 0, 0).pad().data(4).bytes, "too long"},
        {"huge key count", Raw().header(0, 1ll << 40).bytes, "key/value count"},
        {"negative tensor count", Raw().header(-1, 0).bytes, "tensor count"},
        {"huge string", Raw().header(0, 1).str("k").put<int32_t>(8).put<uint64_t>(1ull << 62).bytes, "past the end"},
        {"huge array", Raw().header(0, 1).str("k").put<int32_t>(9).put<int32_t>(5).put<uint64_t>(1ull << 61).bytes,
         "past the end"},
        {"nested array", Raw().header(0, 1).str("k").put<int32_t>(9).put<int32_t>(9).put<uint64_t>(0).bytes,
         "element type 9"},
        {"bad value type", Raw().header(0, 1).str("k").put<int32_t>(13).put<uint64_t>(0).bytes, "value type 13"},
        {"version 1", Raw().put<uint32_t>(0x46554747).put<uint32_t>(1).put<int64_t>(0).put<int64_t>(0).bytes,
         "version 1"},
    };
    for (const auto & c : cases) {
        // A new collector for each case, so a message from an earlier one can't satisfy the check.
        LogLines log;
        EXPECT_EQ(load(write_bytes(dir.path(), "crafted.gguf", c.bytes)), TRANSCRIBE_ERR_GGUF) << c.name;
        // The status is the same for all cases. The reason has to match too, or a file refused for
        // something else would pass unnoticed.
        EXPECT_TRUE(log.has("malformed GGUF file: ") && log.has(c.why)) << c.name << "\n" << log.all();
    }
}

TEST(GgufCheck, WellFormedFilesPass) {
    TempDir dir;
    // The byte builder agrees with ggml's writer about what is well formed.
    const std::string raw = arch_only().tensor("w", {16}, 0, 0).pad().data(64).bytes;
    std::string error;
    // Called directly, so the verdict doesn't depend on whether the file would also make a usable
    // model.
    EXPECT_TRUE(transcribe::check_gguf_structure(write_bytes(dir.path(), "raw.gguf", raw).c_str(), error)) << error;

    GgufWriter w;
    w.str("general.architecture", "orvel_no_such_family").strs("vocab", {"a", "b"});
    // The sizes force padding between tensors: three rows of 64 values in Q8_0 take 3 x 2 x 34 =
    // 204 bytes, and five F16 values take 10. The check has to count that padding when it compares
    // offsets.
    w.tensor("a", {64, 3}, GGML_TYPE_Q8_0).tensor("b", {5}, GGML_TYPE_F16).tensor("c", {7, 2, 3});
    const auto path = w.write(dir / "kit.gguf");
    EXPECT_TRUE(transcribe::check_gguf_structure(path.c_str(), error)) << error;
    // Status unsupported instead of malformed shows that the load got past the structure check and
    // stopped at the unknown family.
    EXPECT_EQ(load(path.string()), TRANSCRIBE_ERR_UNSUPPORTED_ARCH);
}

TEST(GgufCheck, EveryTruncationIsRefused) {
    TempDir dir;
    GgufWriter w;
    w.str("general.architecture", "gigaam").strs("langs", {"en", "ru"}).f32s("f", {1, 2});
    // The last tensor ends the file: no padding that a cut could remove harmlessly.
    w.tensor("b", {32}, GGML_TYPE_Q8_0).tensor("a", {8, 2});
    const std::string whole = [&] {
        // Binary mode keeps the bytes as written, with no newline translation on any platform.
        std::ifstream in(w.write(dir / "whole.gguf"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    transcribe_log_set(nullptr, nullptr);
    // Starts at 4 bytes, which leaves the magic whole, and stops one byte short of the complete
    // file. The cuts thus fall in the header, inside keys and strings, in the tensor list and in
    // the data.
    for (size_t n = 4; n < whole.size(); ++n)
        ASSERT_EQ(load(write_bytes(dir.path(), "cut.gguf", whole.substr(0, n))), TRANSCRIBE_ERR_GGUF) << n << " of " << whole.size();
}

}  // namespace
