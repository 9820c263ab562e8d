// Weight placement: mapped, copied, converted and misaligned tensors, the
// checked lookups and readers, and the pointwise-weight promotion.
#include "base/loader.h"
#include "base/weights.h"
#include "log_lines.h"
#include "raw_gguf.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::Raw;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;
using namespace transcribe;

// A model file, its metadata and a weight context declared against it.
class Weights : public ::testing::Test {
protected:
    // A failed ASSERT in this helper returns from the helper alone, so the test goes on with
    // whatever was set up by then.
    void open(const std::string & path) {
        path_ = path;
        // Reads the metadata alone: with no_alloc set and no context to fill, the tensor data
        // stays in the file until load().
        gguf_.reset(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
        ASSERT_TRUE(gguf_);
        // Room for 16 tensor headers and no data. With no_alloc set, a declared tensor has no
        // memory of its own until the load places it. A test that declares more than 16 needs a
        // larger context.
        ctx_.reset(ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true}));
        ASSERT_EQ(load_common::init_backends(1, nullptr, "test", plan_), TRANSCRIBE_OK);
    }
    // Tensors a (F32 64x8), b (F16 32) and c (F32 3x5).
    void open_kit() {
        w_.str("general.architecture", "t");
        w_.tensor("a", {64, 8}).tensor("b", {32}, GGML_TYPE_F16).tensor("c", {3, 5});
        open(w_.write(dir_ / "w.gguf").string());
    }
    // Gives the tensor a name, type and shape only. The loader looks it up in the file by that
    // name, so declarations must come after open() and before load().
    ggml_tensor * declare(const char * name, ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor * t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name);
        return t;
    }
    transcribe_status load(const transcribe_model_load_params * params = nullptr) {
        return load_common::load_weights(path_.c_str(), gguf_.get(), ctx_.get(), plan_, params, "test", storage_);
    }
    // Returns the tensor as floats whatever its type: F32 is read directly, other types are read
    // raw and converted through ggml's type traits. The read goes through the backend, so the
    // tensor must already have a buffer.
    std::vector<float> values(const ggml_tensor * t) {
        std::vector<float> v(ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        } else {
            std::vector<uint8_t> raw(ggml_nbytes(t));
            ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
            ggml_get_type_traits(t->type)->to_float(raw.data(), v.data(), ggml_nelements(t));
        }
        return v;
    }

    // Members are destroyed in reverse order: the weight storage goes first, then the backends,
    // the context and the metadata, and the directory object last. Keep storage_ at the end so
    // that its buffers never outlive the plan they were made with.
    TempDir dir_;
    std::string path_;
    gguf_context_ptr gguf_;
    GgufWriter w_;
    ggml_context_ptr ctx_;
    BackendPlan plan_;
    load_common::WeightStorage storage_;
};

TEST_F(Weights, MappedByDefault) {
    open_kit();
    ggml_tensor * a = declare("a", GGML_TYPE_F32, {64, 8});
    ggml_tensor * b = declare("b", GGML_TYPE_F16, {32});
    LogLines log;
    ASSERT_EQ(load(), TRANSCRIBE_OK);
    EXPECT_TRUE(storage_.is_mapped(a));
    EXPECT_TRUE(storage_.is_mapped(b));
    EXPECT_EQ(storage_.copied_buffer, nullptr);
    EXPECT_EQ(values(a), w_.values("a"));
    ASSERT_EQ(log.lines.size(), 1u);
    // Finding the text at position 0 makes this a prefix check, which leaves the device name after
    // it open. The two tensors take 2048 + 64 bytes, which rounds to 0.0 MiB.
    EXPECT_EQ(log.lines[0].rfind("test: weights memory-mapped: 0.0 MiB in ", 0), 0u) << log.lines[0];
}

TEST_F(Weights, CopiedWhenMappingIsOff) {
    open_kit();
    ggml_tensor * a = declare("a", GGML_TYPE_F32, {64, 8});
    ggml_tensor * b = declare("b", GGML_TYPE_F16, {32});
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.no_mmap = true;
    LogLines log;
    ASSERT_EQ(load(&params), TRANSCRIBE_OK);
    EXPECT_EQ(storage_.mapped_buffer, nullptr);
    // Comparing buffer pointers proves where the tensor lives, which equal values alone would not.
    EXPECT_EQ(a->buffer, storage_.copied_buffer.get());
    EXPECT_EQ(values(a), w_.values("a"));

    // Byte for byte what the file holds.
    std::vector<uint8_t> got(ggml_nbytes(b)), want(ggml_nbytes(b));
    ggml_backend_tensor_get(b, got.data(), 0, got.size());
    std::ifstream in(path_, std::ios::binary);
    // A tensor's offset counts from the start of the data section, so its place in the file is the
    // sum of both offsets.
    in.seekg(static_cast<std::streamoff>(gguf_get_data_offset(gguf_.get()) +
                                         gguf_get_tensor_offset(gguf_.get(), gguf_find_tensor(gguf_.get(), "b"))));
    in.read(reinterpret_cast<char *>(want.data()), static_cast<std::streamsize>(want.size()));
    EXPECT_EQ(got, want);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "test: weights copied: 0.0 MiB in CPU (memory mapping disabled)");
}

TEST_F(Weights, EnvironmentSwitchFollowsTheFlagRule) {
    open_kit();
    declare("a", GGML_TYPE_F32, {64, 8});
    // A variable that is set but holds "0" must leave mapping on. load() passes no parameters
    // here, so the environment alone decides.
    const ScopedEnv guard("TRANSCRIBE_NO_MMAP", "0");
    {
        LogLines log;
        ASSERT_EQ(load(), TRANSCRIBE_OK);
        EXPECT_TRUE(log.has("weights memory-mapped")) << log.all();
    }
    // Storage that already holds weights refuses another allocation, and the old tensors are bound
    // to the first load's buffer. A second load therefore needs empty storage, a new context and
    // new declarations.
    storage_.reset();
    ctx_.reset(ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true}));
    declare("a", GGML_TYPE_F32, {64, 8});
    setenv("TRANSCRIBE_NO_MMAP", "1", 1);
    LogLines log;
    ASSERT_EQ(load(), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("(memory mapping disabled)")) << log.all();
}

TEST_F(Weights, StoredF16DeclaredF32IsConvertedAtLoad) {
    open_kit();
    ggml_tensor * a = declare("a", GGML_TYPE_F32, {64, 8});
    ggml_tensor * b = declare("b", GGML_TYPE_F32, {32});
    LogLines log;
    ASSERT_EQ(load(), TRANSCRIBE_OK);
    EXPECT_TRUE(storage_.is_mapped(a));
    // One load can fill both buffers: a stays mapped, while b needs memory of its own because its
    // bytes change.
    EXPECT_EQ(b->buffer, storage_.copied_buffer.get());
    const auto got = values(b);
    const auto & want = w_.values("b");
    // The file holds half floats, so the values come back rounded. For magnitudes below 4 the
    // rounding error is at most 2^-10, about 0.00098, which stays inside the tolerance.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;
    EXPECT_TRUE(log.has("; 1 tensors (0.0 MiB) copied (converted at load)")) << log.all();
}

TEST_F(Weights, MisalignedFileIsCopied) {
    // An 8-byte alignment puts the data section off the buffer's 32-byte grid.
    Raw raw;
    // Lengthens the name by one character per try until the padded header is no multiple of 32. If
    // the first try gives 160 bytes, a later one gives 168 and the loop ends. The empty() test
    // forces the first try, as 0 % 32 is 0.
    for (size_t filler = 0; raw.bytes.empty() || raw.bytes.size() % 32 == 0; ++filler) {
        raw = Raw();
        raw.header(1, 2).str("general.alignment").put<int32_t>(GGUF_TYPE_UINT32).put<uint32_t>(8);
        raw.kv_str("general.name", std::string(filler, 'x')).tensor("w", {4}, GGML_TYPE_F32, 0).pad(8);
    }
    const float v[4] = {1, -2, 3.5f, 4};
    // The tensor has offset 0, so its data must start exactly where the padded header ends.
    raw.bytes.append(reinterpret_cast<const char *>(v), sizeof v);
    const auto path = (dir_ / "mis.gguf").string();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // open() reads them.
    std::ofstream(path, std::ios::binary) << raw.bytes;
    open(path);
    ggml_tensor * t = declare("w", GGML_TYPE_F32, {4});
    LogLines log;
    ASSERT_EQ(load(), TRANSCRIBE_OK);
    EXPECT_EQ(values(t), std::vector<float>(v, v + 4));
    EXPECT_EQ(log.lines.back(), "test: weights copied: 0.0 MiB in CPU (tensors misaligned in the file)");
}

TEST_F(Weights, MissingOrMismatchedTensorsFail) {
    open_kit();
    declare("ghost", GGML_TYPE_F32, {4});
    LogLines log;
    EXPECT_EQ(load(), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("test: tensor \"ghost\" not in gguf data")) << log.all();

    storage_.reset();
    ctx_.reset(ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true}));
    // 5 * 3 * 2 floats make 120 bytes, against 3 * 5 floats or 60 bytes in the file.
    declare("c", GGML_TYPE_F32, {5, 3, 2});  // declares more than the file holds
    EXPECT_EQ(load(), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("test: tensor \"c\" holds 60 bytes in the file, 120 declared")) << log.all();

    // There is no reset this time: the allocation must be refused because the storage is still in
    // use from the load before.
    declare("d", GGML_TYPE_F32, {2});
    EXPECT_EQ(load_common::allocate_copied_weights(ctx_.get(), plan_, "test", storage_), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("test: weight storage already allocated or no primary backend"));
}

TEST(MappedFile, FailuresExplainThemselves) {
    TempDir dir;
    std::ofstream(dir / "empty");
    MappedFile file;
    std::string error;
    EXPECT_FALSE(file.open((dir / "empty").c_str(), &error));
    EXPECT_EQ(error, "not a non-empty regular file");
    // A directory is refused with the same message as an empty file.
    EXPECT_FALSE(file.open(dir.path().c_str(), &error));
    EXPECT_EQ(error, "not a non-empty regular file");
    EXPECT_FALSE(file.open((dir / "absent").c_str(), &error));
    EXPECT_EQ(error, "open failed: No such file or directory");
    // The same object went through three failures and must still be empty.
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0);
}

TEST_F(Weights, F32TablesAndCheckedLookups) {
    open_kit();
    std::vector<float> out = {1};
    LogLines log;
    // The results tell the cases apart: 1 for an absent tensor, 2 for a wrong type, 3 for a wrong
    // element count and 0 for success. Absence logs nothing, so a caller can treat the tensor as
    // optional.
    EXPECT_EQ(load_common::read_f32_tensor_checked(gguf_.get(), path_.c_str(), "absent", 0, "test", out), 1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(load_common::read_f32_tensor_checked(gguf_.get(), path_.c_str(), "b", 0, "test", out), 2);
    EXPECT_TRUE(log.has("test: tensor \"b\" has type 1, expected F32 (0)"));
    EXPECT_EQ(load_common::read_f32_tensor_checked(gguf_.get(), path_.c_str(), "c", 16, "test", out), 3);
    EXPECT_TRUE(log.has("test: tensor \"c\" has 15 elements, expected 16"));
    EXPECT_EQ(load_common::read_f32_tensor_checked(gguf_.get(), path_.c_str(), "c", 15, "test", out), 0);
    // The vector started with one element, so equality also shows that a read replaces the
    // contents and does not append.
    EXPECT_EQ(out, w_.values("c"));

    // These two are never loaded: the lookup judges the declared name, type and shape and needs no
    // data.
    declare("v", GGML_TYPE_F32, {512});
    declare("m", GGML_TYPE_F16, {512, 2});
    EXPECT_NE(weights::find_tensor(ctx_.get(), "v", {GGML_TYPE_F32}, {512}, "test"), nullptr);
    struct Case { const char * name; std::vector<ggml_type> types; std::vector<int64_t> ne; const char * line; };
    // Dimensions beyond the expected list must be 1, so {512} does not match a 512x2 tensor. An
    // empty type list accepts no type, and an empty shape is refused as a bad argument.
    const std::vector<Case> cases = {
        {"none", {GGML_TYPE_F32}, {1}, "test: missing tensor \"none\""},
        {"m", {GGML_TYPE_F16}, {512}, "test: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
        {"m", {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {512, 2}, "test: tensor \"m\" type mismatch: expected one of {f32,q8_0}, got f16"},
        {"m", {GGML_TYPE_F16}, {512, 3}, "test: tensor \"m\" shape mismatch: expected ne[1]=3, got 2"},
        {"m", {GGML_TYPE_F16}, {}, "test: bad expected_ne size 0 for \"m\""},
        {"m", {}, {512, 2}, "test: tensor \"m\" type mismatch: expected one of {}, got f16"},
    };
    for (const auto & c : cases) {
        // A new capture for each case keeps the count at exactly one line.
        LogLines lines;
        EXPECT_EQ(weights::find_tensor(ctx_.get(), c.name, c.types, c.ne, "test"), nullptr) << c.line;
        ASSERT_EQ(lines.lines.size(), 1u);
        EXPECT_EQ(lines.lines[0], c.line);
    }
}

TEST_F(Weights, PointwiseWeightsPromotedOnCpu) {
    open_kit();
    ggml_tensor * b = declare("b", GGML_TYPE_F16, {32});
    ASSERT_EQ(load(), TRANSCRIBE_OK);
    ggml_tensor * field = b;
    // These two own the promoted tensor and its data, so they must live as long as field is read.
    ggml_context_ptr extra_ctx;
    SafeBufferPtr extra;
    LogLines log;
    // Each pair holds the address of a model's pointer and the tensor it points to. The call
    // redirects the pointer to an F32 copy and leaves the original in place, so both can be
    // compared below.
    ASSERT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan_, {{&field, b}}, "test", extra_ctx, extra),
              TRANSCRIBE_OK);
    ASSERT_NE(field, b);
    EXPECT_EQ(field->type, GGML_TYPE_F32);
    EXPECT_STREQ(field->name, "b");
    // Every half float has an exact F32 value, so this comparison needs no tolerance.
    EXPECT_EQ(values(field), values(b));
    EXPECT_TRUE(log.has("test: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
}

}  // namespace
