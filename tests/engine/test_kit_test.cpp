// The synthetic GGUF writer round-trips through ggml's own reader.
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using orvel::test::GgufWriter;
using orvel::test::TempDir;

// Writes a file with the writer's key types and tensors in several formats, then loads it with
// ggml and compares the two sides. The writer keeps the source values of each tensor, so generated
// data can be checked after loading: bit for bit for F32, within a rounding bound for F16 and
// Q8_0. A second test checks that the seed alone decides the generated values.
TEST(TestKit, EveryKeyTypeAndTensorRoundTrips) {
    TempDir dir;
    GgufWriter w(7);
    // Values are picked to expose a wrong width or sign: 200 does not fit i8, 60000 does not fit
    // i16, 4000000000 does not fit i32, and 1e-300 would become zero as a float.
    w.u8("k.u8", 200).i8("k.i8", -100).u16("k.u16", 60000).i16("k.i16", -30000);
    w.u32("k.u32", 4000000000u).i32("k.i32", -2000000000).u64("k.u64", 1ull << 60).i64("k.i64", -(1ll << 60));
    w.f32("k.f32", 0.25f).f64("k.f64", 1e-300).boolean("k.bool", true).str("general.architecture", "тест");
    // The empty string sits in the middle so that a wrong length would shift the one after it.
    w.strs("k.strs", {"a", "", "ы"}).i32s("k.i32s", {-1, 2}).u32s("k.u32s", {7}).f32s("k.f32s", {1.5f, -2.5f});
    w.tensor("t.f32", {3, 2});
    w.tensor("t.f16", {4, 2, 2}, GGML_TYPE_F16);
    // Q8_0 packs 32 values to a block, so the row length must be a multiple of 32; 64 gives two
    // blocks a row.
    w.tensor("t.q8", {64, 3}, GGML_TYPE_Q8_0, 1.0f);
    w.tensor("t.given", {2}, std::vector<float>{1.0f, -1.0f});
    const auto path = w.write(dir / "kit.gguf");

    ggml_context * meta = nullptr;
    // With no_alloc false the tensor data is loaded into meta too, which the data pointers below
    // rely on.
    gguf_init_params params{false, &meta};
    gguf_context * g = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(g, nullptr);

    auto key = [&](const char * k) {
        const int64_t id = gguf_find_key(g, k);
        EXPECT_GE(id, 0) << k;
        return id;
    };
    EXPECT_EQ(gguf_get_val_u8(g, key("k.u8")), 200);
    EXPECT_EQ(gguf_get_val_i8(g, key("k.i8")), -100);
    EXPECT_EQ(gguf_get_val_u16(g, key("k.u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(g, key("k.i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(g, key("k.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(g, key("k.i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_u64(g, key("k.u64")), 1ull << 60);
    EXPECT_EQ(gguf_get_val_i64(g, key("k.i64")), -(1ll << 60));
    EXPECT_EQ(gguf_get_val_f32(g, key("k.f32")), 0.25f);
    EXPECT_EQ(gguf_get_val_f64(g, key("k.f64")), 1e-300);
    EXPECT_TRUE(gguf_get_val_bool(g, key("k.bool")));
    EXPECT_STREQ(gguf_get_val_str(g, key("general.architecture")), "тест");
    ASSERT_EQ(gguf_get_arr_n(g, key("k.strs")), 3u);
    EXPECT_STREQ(gguf_get_arr_str(g, key("k.strs"), 1), "");
    EXPECT_STREQ(gguf_get_arr_str(g, key("k.strs"), 2), "ы");
    EXPECT_EQ(gguf_get_arr_type(g, key("k.i32s")), GGUF_TYPE_INT32);
    EXPECT_EQ(static_cast<const int32_t *>(gguf_get_arr_data(g, key("k.i32s")))[0], -1);
    EXPECT_EQ(static_cast<const uint32_t *>(gguf_get_arr_data(g, key("k.u32s")))[0], 7u);
    EXPECT_EQ(static_cast<const float *>(gguf_get_arr_data(g, key("k.f32s")))[1], -2.5f);

    ASSERT_EQ(gguf_get_n_tensors(g), 4);
    ggml_tensor * f32 = ggml_get_tensor(meta, "t.f32");
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(f32->ne[0], 3);
    EXPECT_EQ(f32->ne[1], 2);
    EXPECT_EQ(std::memcmp(f32->data, w.values("t.f32").data(), 6 * sizeof(float)), 0);

    ggml_tensor * f16 = ggml_get_tensor(meta, "t.f16");
    ASSERT_EQ(f16->type, GGML_TYPE_F16);
    EXPECT_EQ(f16->ne[2], 2);
    const auto & v16 = w.values("t.f16");
    // Half precision rounds by at most 2^-10, about 0.00098, for magnitudes below 4, which stays
    // within the bound.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(ggml_fp16_to_fp32(static_cast<ggml_fp16_t *>(f16->data)[i]), v16[i], 1e-3);

    ggml_tensor * q8 = ggml_get_tensor(meta, "t.q8");
    ASSERT_EQ(q8->type, GGML_TYPE_Q8_0);
    std::vector<float> back(64 * 3);
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q8->data, back.data(), 64 * 3);
    const auto & vq = w.values("t.q8");
    // A block's step is its largest magnitude over 127 and rounding costs about half a step, so
    // the bound covers magnitudes up to about 2.
    for (size_t i = 0; i < back.size(); ++i) EXPECT_NEAR(back[i], vq[i], 1.0f / 127 + 1e-6) << i;

    EXPECT_EQ(static_cast<float *>(ggml_get_tensor(meta, "t.given")->data)[1], -1.0f);

    gguf_free(g);
    // The tensor context is separate from the gguf one and needs its own free.
    ggml_free(meta);
}

TEST(TestKit, SameSeedSameFile) {
    auto make = [](uint32_t seed) {
        GgufWriter w(seed);
        w.tensor("w", {8, 8});
        // The lambda returns by value, so the numbers outlive the local writer.
        return w.values("w");
    };
    EXPECT_EQ(make(5), make(5));
    EXPECT_NE(make(5), make(6));
}

}  // namespace
