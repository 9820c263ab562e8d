// The decoder's key/value cache on the CPU back end and the host rules
// around it: capacity, prefill masks and the prefill chunk length.
#include "blocks/kv_cache.h"
#include "log_lines.h"
#include "support/scoped_env.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace lm = transcribe::causal_lm;
using orvel::test::LogLines;

// GoogleTest builds a new fixture for each test, so each has its own CPU back end. Caches are
// locals of the test body and release their buffers before the destructor frees the back end.
class KvCacheTest : public testing::Test {
protected:
    ~KvCacheTest() override { ggml_backend_free(backend_); }

    // The byte count assumes four-byte floats, so this suits F32 tensors and not the F16 ones.
    static std::vector<float> read(const ggml_tensor * t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    ggml_backend_t backend_ = ggml_backend_cpu_init();
};

// Sizes step through 1024, 2048 and 4096, then go up in multiples of 4096: 4097 becomes 8192. The
// limit is applied last, so the result can be smaller than what is needed: 12000 rounds up to
// 12288 but gives 9000 under that limit. A limit of zero or less gives 0.
TEST(PickKvCacheContext, StepsThenMultiplesOf4096UnderTheLimit) {
    struct Case {
        int32_t needed, limit, want;
    };
    for (const Case & c : {Case{3000, 100000, 4096}, Case{5000, 100000, 8192}, Case{700, 512, 512}, Case{10, 0, 0},
                           Case{10, -1, 0}, Case{1, 100000, 1024}, Case{1024, 100000, 1024}, Case{1025, 100000, 2048},
                           Case{4096, 100000, 4096}, Case{4097, 100000, 8192}, Case{12000, 9000, 9000}})
        EXPECT_EQ(lm::pick_kv_cache_context(c.needed, c.limit), c.want) << c.needed << " under " << c.limit;
}

// A mask value is added to an attention score, so 0 lets a position through and minus infinity
// removes it. With two past positions, row 0 sees columns 0 to 2 and row 2 sees 0 to 4; the
// remaining columns are blocked.
TEST(FillPrefillChunkMask, EachRowSeesThePastAndItselfOnly) {
    // Starting from 1.0, which is neither allowed result, exposes any cell that the fill skips.
    std::vector<ggml_fp16_t> mask(8 * 3, ggml_fp32_to_fp16(1.0f));
    ASSERT_TRUE(lm::fill_prefill_chunk_mask(mask.data(), 8, 3, 2));
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 8; ++col) {
            const float v = ggml_fp16_to_fp32(mask[static_cast<size_t>(row) * 8 + col]);
            if (col <= 2 + row)
                EXPECT_EQ(v, 0.0f) << row << "," << col;
            else
                EXPECT_TRUE(std::isinf(v) && v < 0) << row << "," << col;
        }

    struct Bad {
        bool null;
        int32_t n_kv, chunk, past;
    };
    // The last row is the capacity rule: 2 past positions plus a chunk of 7 need 9 columns and
    // there are 8.
    for (const Bad & b : {Bad{true, 8, 3, 2}, Bad{false, 0, 1, 0}, Bad{false, 8, 0, 2}, Bad{false, 8, 3, -1},
                          Bad{false, 8, 7, 2}}) {
        LogLines log;
        EXPECT_FALSE(lm::fill_prefill_chunk_mask(b.null ? nullptr : mask.data(), b.n_kv, b.chunk, b.past));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_ERROR);
        EXPECT_EQ(log.lines[0], "causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(b.n_kv) +
                                    " T_chunk=" + std::to_string(b.chunk) + " n_past=" + std::to_string(b.past) + ")");
    }
}

// Unset and empty both mean the default without a message. Other values must be a whole number in
// range: "12abc" is refused as a whole and not read as 12.
TEST(PrefillChunkSize, TheSwitchWithin1To32768ElseAWarningAnd2048) {
    struct Case {
        std::optional<std::string> value;
        int32_t want;
        bool warns;
    };
    for (const Case & c : {Case{std::nullopt, 2048, false}, Case{"", 2048, false}, Case{"512", 512, false},
                           Case{"1", 1, false}, Case{"32768", 32768, false}, Case{"0", 2048, true},
                           Case{"40000", 2048, true}, Case{"-4", 2048, true}, Case{"12abc", 2048, true}}) {
        // The nine values are tried in one process, so prefill_chunk_size has to read the variable
        // at each call. A value remembered from the first call would fail the later rows.
        const orvel::test::ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", c.value);
        LogLines log;
        EXPECT_EQ(lm::prefill_chunk_size(), c.want) << c.value.value_or("(unset)");
        if (!c.warns) {
            EXPECT_TRUE(log.lines.empty()) << log.all();
            continue;
        }
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_WARN);
        // Reading *c.value is valid here because the unset row does not warn and has already left
        // through the continue above.
        EXPECT_EQ(log.lines[0], "TRANSCRIBE_PREFILL_CHUNK=" + *c.value + " out of range (1..32768) — using 2048");
    }
}

// The sizes are 16 positions, 2 heads of 4 values and 3 layers, so each tensor has 384 elements.
// Keys and values share one buffer owned by the cache, and five streams multiply the element count
// to 1920.
TEST_F(KvCacheTest, OneFlatZeroedBufferPerCache) {
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, backend_, 16, 2, 4, 3, lm::KV_F32));
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v");
    EXPECT_EQ(ggml_nelements(cache.k), 16 * 2 * 4 * 3);
    EXPECT_EQ(cache.k->buffer, cache.buffer.get());
    EXPECT_EQ(cache.v->buffer, cache.buffer.get());
    // New memory has to read as zeros, so unfilled positions hold a known value.
    EXPECT_EQ(read(cache.v), std::vector<float>(16 * 8 * 3, 0.0f));
    EXPECT_EQ(cache.n_ctx, 16);
    EXPECT_EQ(cache.n_streams, 1u);
    EXPECT_EQ(cache.n_keys, 0);

    lm::KvCache batched;
    ASSERT_TRUE(lm::kv_init_batched(batched, backend_, 16, 2, 4, 3, 5, lm::KV_F16));
    EXPECT_STREQ(ggml_get_name(batched.k), "kv_self_k_batched");
    EXPECT_EQ(batched.k->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_nelements(batched.v), 16 * 2 * 4 * 3 * 5);
    EXPECT_EQ(batched.n_streams, 5u);

    // A batch of one is the same as an unbatched cache, down to the tensor name.
    lm::KvCache one;
    ASSERT_TRUE(lm::kv_init_batched(one, backend_, 16, 2, 4, 3, 1, lm::KV_F32));
    EXPECT_STREQ(ggml_get_name(one.k), "kv_self_k");
    EXPECT_EQ(one.n_streams, 1u);

    // free also resets the counters, so a released cache cannot pass for one with capacity.
    batched.free();
    EXPECT_EQ(batched.k, nullptr);
    EXPECT_EQ(batched.buffer.get(), nullptr);
    EXPECT_EQ(batched.n_ctx, 0);
    EXPECT_EQ(batched.n_streams, 0u);
}

// The cache is allocated before the bad call, and the refusal leaves it empty: init gives up the
// old tensors even when it fails. kv_grow behaves differently and keeps them.
TEST_F(KvCacheTest, InitRefusalsLeaveTheCacheUnallocated) {
    struct Case {
        bool batched;
        int32_t n_ctx, type;
        const char * message;
    };
    for (const Case & c : {Case{false, 16, 2, "causal_lm kv_init: unsupported kv_type=2"},
                           Case{true, 16, -1, "causal_lm kv_init_batched: unsupported kv_type=-1"},
                           Case{false, 0, lm::KV_F32,
                                "causal_lm kv_init: bad geometry (n_ctx=0 kv_heads=2 head_dim=4 layers=3 streams=1)"}}) {
        lm::KvCache cache;
        ASSERT_TRUE(lm::kv_init(cache, backend_, 8, 2, 4, 3, lm::KV_F32));
        LogLines log;
        EXPECT_FALSE(c.batched ? lm::kv_init_batched(cache, backend_, c.n_ctx, 2, 4, 3, 4, c.type)
                               : lm::kv_init(cache, backend_, c.n_ctx, 2, 4, 3, c.type));
        EXPECT_EQ(log.lines, std::vector<std::string>{c.message});
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.buffer.get(), nullptr);
        EXPECT_EQ(cache.n_ctx, 0);
    }
}

// Layers lie one after another, each taking n_ctx * 6 floats. Growing from 4 to 8 positions moves
// layer 1 from offset 24 to 48, so each layer must be copied separately; one flat copy would put
// layer 1 inside layer 0's new space.
TEST_F(KvCacheTest, GrowKeepsEveryLayersFilledPositionsAndTheCounters) {
    constexpr int kOld = 4, kNew = 8, kH = 6, kLayers = 2;  // 2 kv heads of 3
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, backend_, kOld, 2, 3, kLayers, lm::KV_F32));
    std::vector<float> keys(kOld * kH * kLayers), values(keys.size());
    // Values are the negated keys and none is zero, so swapped tensors, misplaced layers and
    // uncopied cells all show up.
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = float(i + 1), values[i] = -float(i + 1);
    ggml_backend_tensor_set(cache.k, keys.data(), 0, keys.size() * sizeof(float));
    ggml_backend_tensor_set(cache.v, values.data(), 0, values.size() * sizeof(float));
    // Three of the four positions count as filled. The fourth holds data too, but it must come out
    // as zeros after growing.
    cache.n_keys = 3;
    cache.n_values = 3;

    ASSERT_TRUE(lm::kv_grow(cache, backend_, kNew, 2, 3, kLayers));
    EXPECT_EQ(cache.n_ctx, kNew);
    EXPECT_EQ(cache.n_keys, 3);
    EXPECT_EQ(cache.n_values, 3);
    std::vector<float> want_k(kNew * kH * kLayers, 0.0f), want_v(want_k.size(), 0.0f);
    for (int l = 0; l < kLayers; ++l)
        for (int i = 0; i < 3 * kH; ++i) {  // the three filled positions, not the fourth
            want_k[static_cast<size_t>(l * kNew * kH + i)] = keys[static_cast<size_t>(l * kOld * kH + i)];
            want_v[static_cast<size_t>(l * kNew * kH + i)] = values[static_cast<size_t>(l * kOld * kH + i)];
        }
    EXPECT_EQ(read(cache.k), want_k);
    EXPECT_EQ(read(cache.v), want_v);
}

// Growing to the same or a smaller size, or growing a batched or unallocated cache, returns false
// without a message. A layout that does not match the cache is also refused, but with an error
// line.
TEST_F(KvCacheTest, GrowRefusalsChangeNothing) {
    lm::KvCache cache, batched, empty;
    ASSERT_TRUE(lm::kv_init(cache, backend_, 8, 2, 4, 2, lm::KV_F16));
    ASSERT_TRUE(lm::kv_init_batched(batched, backend_, 8, 2, 4, 2, 3, lm::KV_F16));
    cache.n_keys = cache.n_values = 5;
    const ggml_tensor * k = cache.k;
    LogLines log;
    EXPECT_FALSE(lm::kv_grow(cache, backend_, 8, 2, 4, 2));
    EXPECT_FALSE(lm::kv_grow(cache, backend_, 4, 2, 4, 2));
    EXPECT_FALSE(lm::kv_grow(batched, backend_, 16, 2, 4, 2));
    EXPECT_FALSE(lm::kv_grow(empty, backend_, 16, 2, 4, 2));
    EXPECT_TRUE(log.lines.empty()) << log.all();
    // Four heads of 4 make 16 values a position, while the cache was built with 2 * 4 = 8. Copying
    // with the wrong stride would mix up the layers.
    EXPECT_FALSE(lm::kv_grow(cache, backend_, 16, 4, 4, 2)) << "another layout than the cache holds";
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "causal_lm kv_grow: the cache does not hold 2 layers of 16 values a position"});
    EXPECT_EQ(cache.k, k);
    EXPECT_EQ(cache.n_ctx, 8);
    EXPECT_EQ(cache.n_keys, 5);
    EXPECT_EQ(batched.n_ctx, 8);
    EXPECT_EQ(empty.k, nullptr);

    // After all the refusals the cache can still grow, even by a single position.
    ASSERT_TRUE(lm::kv_grow(cache, backend_, 9, 2, 4, 2));
    EXPECT_EQ(cache.k->type, GGML_TYPE_F16) << "the type is kept";
    EXPECT_EQ(cache.n_ctx, 9);
}

}  // namespace
