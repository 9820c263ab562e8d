// Environment switches and tensor dumps.
#include "base/dump.h"
#include "base/env.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using orvel::test::in_fresh_process;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;
namespace fs = std::filesystem;

// Reads the raw bytes, without newline translation. A file that can't be opened gives an empty
// string, so a missing dump fails the comparisons that look for content.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Env, FlagRule) {
    const ScopedEnv guard("ORVEL_TEST_SWITCH", std::nullopt);
    const std::vector<std::pair<const char *, bool>> cases = {
        {"", false}, {"0", false}, {"00", false}, {"0yes", false}, {"1", true}, {"yes", true}, {"false", true}};
    // The cases fit a rule on the first character alone: an empty value or a leading 0 is off and
    // anything else is on, which is why "0yes" is off while the word "false" is on.
    for (const auto & [value, want] : cases) {
        setenv("ORVEL_TEST_SWITCH", value, 1);
        EXPECT_EQ(transcribe::env::flag("ORVEL_TEST_SWITCH"), want) << '"' << value << '"';
    }
    setenv("ORVEL_TEST_SWITCH", "", 1);
    // A variable set to the empty string reads as a null pointer, not as "".
    EXPECT_EQ(transcribe::env::str("ORVEL_TEST_SWITCH"), nullptr);
    setenv("ORVEL_TEST_SWITCH", "abc", 1);
    EXPECT_STREQ(transcribe::env::str("ORVEL_TEST_SWITCH"), "abc");
    unsetenv("ORVEL_TEST_SWITCH");
    EXPECT_FALSE(transcribe::env::flag("ORVEL_TEST_SWITCH"));
}

TEST(Env, FlashOverrides) {
    const ScopedEnv no("TRANSCRIBE_NO_FLASH", std::nullopt), force("TRANSCRIBE_FORCE_FLASH", std::nullopt);
    struct Case { const char * no; const char * force; bool start; bool want; };
    // Where an override should act, the start value is the opposite of the wanted one, so a call
    // that did nothing would fail. Force wins when both are set, and a NO_FLASH of "0" leaves the
    // start value alone.
    const std::vector<Case> cases = {
        {"1", "1", false, true}, {"1", nullptr, true, false}, {"0", nullptr, true, true}, {nullptr, "yes", false, true}};
    for (const auto & c : cases) {
        c.no ? setenv("TRANSCRIBE_NO_FLASH", c.no, 1) : unsetenv("TRANSCRIBE_NO_FLASH");
        c.force ? setenv("TRANSCRIBE_FORCE_FLASH", c.force, 1) : unsetenv("TRANSCRIBE_FORCE_FLASH");
        bool a = c.start, b = c.start;
        transcribe::flash::apply_env_overrides(a, b);
        EXPECT_EQ(a, c.want);
        EXPECT_EQ(b, c.want);
    }
}

// Dumping is read once per process, so each setting is tried in a fresh one.
TEST(Dump, OffWithoutDirectory) {
    in_fresh_process([] {
        TempDir dir;
        setenv("TRANSCRIBE_DUMP_DIR", "", 1);
        transcribe::debug::init();
        const float v[2] = {1, 2};
        const int64_t n = 2;
        transcribe::debug::dump_host_f32("x", v, 2, &n, 1);
        EXPECT_FALSE(transcribe::debug::enabled());
        EXPECT_TRUE(fs::is_empty(dir.path()));
    });
}

// Every enabled case of one process.
void files_and_their_description() {
    TempDir dir;
    // Must come before init(), which settles for the whole process whether dumps are written.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    transcribe::debug::init();
    ASSERT_TRUE(transcribe::debug::enabled());

    // no_alloc is false, so tensor data lives inside this 4 MiB arena and can be filled directly
    // through t->data.
    const ggml_context_ptr owner(ggml_init(ggml_init_params{4 * 1024 * 1024, nullptr, false}));
    ggml_context * ctx = owner.get();
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 512);
    auto * data = static_cast<float *>(t->data);
    // Cycles through -3 to 3, so both extremes are exact. 40960 values are 5851 full cycles, each
    // summing to 0, plus -3, -2 and -1, so the mean is -6 / 40960 = -0.000146484375 and not simply
    // zero.
    for (int i = 0; i < 80 * 512; ++i) data[i] = static_cast<float>(i % 7) - 3.0f;
    EXPECT_EQ(transcribe::debug::mark_tensor_for_dump(t), t);
    // The output flag keeps ggml's graph allocator from reusing the tensor's memory for later
    // nodes, so its values are still there after the compute.
    EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
    transcribe::debug::dump_tensor("enc", t, "encoder");

    // 80 * 512 floats of 4 bytes, with no header in front.
    EXPECT_EQ(fs::file_size(dir / "enc.f32"), 163840u);
    // Bytes 4 to 7 are the second value as it lies in memory.
    EXPECT_EQ(slurp(dir / "enc.f32").substr(4, 4), std::string(reinterpret_cast<const char *>(data + 1), 4));
    const std::string json = slurp(dir / "enc.json");
    const double mean = [&] {
        double s = 0;
        for (int i = 0; i < 80 * 512; ++i) s += data[i];
        return s / (80 * 512);
    }();
    char mean_text[32];
    std::snprintf(mean_text, sizeof mean_text, "%.9g", mean);
    // ggml lists the fastest dimension first, here 80 then 512; the description reverses this to
    // row-major order, [512, 80].
    EXPECT_EQ(json, std::string("{\n  \"name\": \"enc\",\n  \"stage\": \"encoder\",\n  \"shape\": [512, 80],\n"
                                "  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n  \"min\": -3,\n  \"max\": 3,\n"
                                "  \"mean\": ") + mean_text + ",\n  \"source\": { \"kind\": \"cpp\" }\n}\n");

    // A NaN is skipped by the extremes and poisons the mean.
    ggml_tensor * v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 1, 1);
    auto * vd = static_cast<float *>(v->data);
    // The extremes come from 1.5 and -2 alone, while the mean is NaN and is written as null
    // because JSON has no NaN.
    vd[0] = 1.5f, vd[1] = NAN, vd[2] = -2.0f;
    transcribe::debug::dump_tensor("nan", v);
    const std::string nan_json = slurp(dir / "nan.json");
    // Trailing dimensions of 1 are dropped, so 3 x 1 x 1 is described as [3].
    EXPECT_NE(nan_json.find("\"shape\": [3],\n"), std::string::npos) << nan_json;
    EXPECT_NE(nan_json.find("\"min\": -2,\n  \"max\": 1.5,\n  \"mean\": null,"), std::string::npos) << nan_json;
    // No stage was given for this dump, so the key is left out altogether.
    EXPECT_EQ(nan_json.find("stage"), std::string::npos);

    // Only the innermost prefix names a dump; host dumps carry it in the JSON too.
    transcribe::debug::push_name_prefix("outer_");
    transcribe::debug::push_name_prefix("inner_");
    const float host[6] = {1, 2, 3, 4, 5, 6};
    const int64_t shape[2] = {2, 3};
    // A host shape is already in row-major order and is written as given, unlike a tensor's.
    transcribe::debug::dump_host_f32("h", host, 6, shape, 2);
    transcribe::debug::dump_tensor("t", v);
    EXPECT_TRUE(fs::exists(dir / "inner_h.f32"));
    EXPECT_NE(slurp(dir / "inner_h.json").find("\"name\": \"inner_h\",\n"), std::string::npos);
    EXPECT_NE(slurp(dir / "inner_h.json").find("\"shape\": [2, 3],"), std::string::npos);
    EXPECT_NE(slurp(dir / "inner_t.json").find("\"name\": \"t\",\n"), std::string::npos);
    transcribe::debug::pop_name_prefix();
    transcribe::debug::pop_name_prefix();
    // One pop more than there were pushes: popping with no prefix left has to be harmless.
    transcribe::debug::pop_name_prefix();

    // Refused dumps write nothing.
    const size_t before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    // Products of 4 and 0 against the 6 values passed; a shape has to account for every value.
    const int64_t bad_shape[2] = {2, 2};
    const int64_t zero_shape[2] = {0, 6};
    transcribe::debug::dump_host_f32("../escape", host, 6, shape, 2);
    transcribe::debug::dump_host_f32("a/b", host, 6, shape, 2);
    transcribe::debug::dump_host_f32("tab\t", host, 6, shape, 2);
    transcribe::debug::dump_host_f32("wrong", host, 6, bad_shape, 2);
    transcribe::debug::dump_host_f32("zero", host, 6, zero_shape, 2);
    transcribe::debug::dump_host_f32("noshape", host, 6, nullptr, 0);
    transcribe::debug::dump_host_f32("empty", host, 0, shape, 2);
    transcribe::debug::dump_tensor("null", nullptr);
    // The tensor dump takes F32 only, so an integer tensor is refused and not converted.
    transcribe::debug::dump_tensor("i32", ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4));
    transcribe::debug::dump_tensor(nullptr, v);
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())), before);
    // The count above sees only the dump directory, so a name that climbs out of it is looked for
    // in the parent.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.f32"));
}

TEST(Dump, FilesAndTheirDescription) { in_fresh_process(files_and_their_description); }

}  // namespace
