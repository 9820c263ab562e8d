// The decoder-only blocks on a tiny random decoder (CPU back end, real
// scheduler) against a double-precision loop of the same blocks and against
// each other: prefill and steps, chunks, flash and softmax, batched streams.
#include "blocks/causal_lm.h"
#include "graph_kit.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "tiny_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace lm = transcribe::causal_lm;
using namespace orvel::test;  // the graph harness, the tiny decoder

// A linear congruential generator on uint64_t, whose overflow wraps by definition, so a seed gives
// the same values on each run. The top 53 bits over 2^53 lie in [0, 1) and are stretched to [-1,
// 1). Each value passes through float before it is stored as double, so the float graph and the
// double reference start from identical numbers.
Vec hidden_inputs(int tokens, int d, uint64_t seed = 99) {
    Vec x(static_cast<size_t>(tokens) * d);
    for (double & v : x) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<double>(seed >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    }
    return x;
}

// Copies tokens [from, to) out of x, where a token is d consecutive values. With d = 16, from = 2
// and to = 5 this takes values 32 to 79; from == to gives an empty vector.
Vec columns(const Vec & x, int d, int from, int to) {
    return Vec(x.begin() + static_cast<std::ptrdiff_t>(from) * d, x.begin() + static_cast<std::ptrdiff_t>(to) * d);
}

// span(4, 3) is 4, 5, 6: the positions of three tokens that follow four cached ones.
std::vector<int32_t> span(int from, int count) {
    std::vector<int32_t> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The same numbers widened to 64 bits, because the blocks take cache rows as an i64 tensor and
// positions as an i32 one.
std::vector<int64_t> span64(int from, int count) {
    const std::vector<int32_t> v = span(from, count);
    return {v.begin(), v.end()};
}

// Positions 0..T-1 of one stream through every block.
std::vector<float> prefill(TinyDecoder & m, const lm::KvCache & cache, const Vec & x, int tokens, bool flash,
                           bool last_only = false, int stream = 0) {
    // The graph lasts for this call, while the cache belongs to the caller. Keys and values
    // written here are what a later step_n on the same cache attends to.
    DecoderGraph dg(m);
    ggml_tensor * h = dg.f32({m.config.d, tokens}, x);
    ggml_tensor * positions = dg.i32(span(0, tokens));
    // The mask is tokens by tokens, with no columns for earlier cache rows, so a prefill starts
    // its stream at position 0. Continuing a stream is the work of step_n.
    ggml_tensor * mask = dg.mask({tokens, tokens}, causal(tokens));
    for (int l = 0; l < m.config.layers; ++l) {
        lm::BlockOpts opts;
        opts.flash_attn = flash;
        // Dropping all but the last position is left to the final block. An earlier block has to
        // hand every token on, since the next one still computes keys and values for all of them
        // and its mask and positions are sized for the full count.
        opts.last_only = last_only && l == m.config.layers - 1;
        opts.stream = stream;
        // Taken from the cache rather than assumed to be 1, because block_prefill refuses a stream
        // count that does not match the cache; the refusal test below shows that case.
        opts.n_streams = static_cast<int32_t>(cache.n_streams);
        h = lm::block_prefill(dg.builder(), dg.graph(), h, m.view(l), m.params(), cache, l, tokens, mask, positions,
                              opts);
        // A refused block ends in an empty vector, which a caller can tell from real output by its
        // size.
        if (!h) return {};
    }
    return dg.compute(h);
}

// T tokens after n_past cached ones, attending over n_kv cache positions.
std::vector<float> step_n(TinyDecoder & m, const lm::KvCache & cache, const Vec & x, int tokens, int n_past, int n_kv,
                          bool flash) {
    DecoderGraph dg(m);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * tokens);
    // EXPECT, not ASSERT, because googletest's ASSERT macros return without a value and this
    // function returns a vector. With n_past = 4 and four tokens, the first row opens cache
    // positions 0 to 4 and the last one 0 to 7; the rest up to n_kv stay hidden.
    EXPECT_TRUE(lm::fill_prefill_chunk_mask(mask.data(), n_kv, tokens, n_past));
    ggml_tensor * h = dg.f32({m.config.d, tokens}, x);
    ggml_tensor * positions = dg.i32(span(n_past, tokens));
    // Positions and rows hold the same numbers here because a single stream is stored without
    // gaps: token n is rotated for position n and written to cache row n.
    ggml_tensor * rows = dg.i64(span64(n_past, tokens));
    ggml_tensor * m16 = dg.f16({n_kv, tokens}, mask);
    for (int l = 0; l < m.config.layers; ++l) {
        // One token takes the single-step block and more take the multi-token one, so the caller's
        // token count decides which of the two is under test. The chunks of 4, 4 and 2 in
        // ChunkedPrefillEqualsWhole all go through block_step_n.
        h = tokens == 1 ? lm::block_step(dg.builder(), dg.graph(), h, m.view(l), m.params(), cache, l, n_kv, m16,
                                         positions, rows, flash)
                        : lm::block_step_n(dg.builder(), dg.graph(), h, m.view(l), m.params(), cache, l, tokens, n_kv,
                                           m16, positions, rows, flash);
        if (!h) return {};
    }
    return dg.compute(h);
}

// One row of the prefill table: the attention path, the optional parts of the block, the storage
// types, and the error those types allow.
struct PrefillCase {
    const char * name;
    bool flash, qk_norm, ffn_scale;
    ggml_type wtype;
    int32_t kv_type;
    // Largest accepted difference from the double reference. It has to grow with the coarsest type
    // in the row.
    double tolerance;
};

// The F32 rows are held to 1e-4. The two rows with F16 weights or an F16 cache get 1e-2, since a
// half float keeps 11 significant bits and its rounding error passes through every block.
const PrefillCase kPrefillCases[] = {
    {"softmax", false, true, true, GGML_TYPE_F32, lm::KV_F32, 1e-4},
    {"flash", true, true, true, GGML_TYPE_F32, lm::KV_F32, 1e-4},
    {"without_head_norms_or_scale", false, false, false, GGML_TYPE_F32, lm::KV_F32, 1e-4},
    {"f16_weights", false, true, true, GGML_TYPE_F16, lm::KV_F32, 1e-2},
    {"f16_cache_flash", true, true, true, GGML_TYPE_F32, lm::KV_F16, 1e-2},
};

class CausalLmPrefill : public testing::TestWithParam<PrefillCase> {};

// Builds a decoder to the row's settings, runs seven tokens through the graph and compares every
// output position with the double-precision loop over the same model.
TEST_P(CausalLmPrefill, MatchesTheReference) {
    const PrefillCase & tc = GetParam();
    DecoderConfig config;
    config.qk_norm = tc.qk_norm;
    config.ffn_scale = tc.ffn_scale;
    config.wtype = tc.wtype;
    TinyDecoder m(config);
    lm::KvCache cache;
    // Eight positions for seven tokens, so the prompt does not fill the cache and the block has to
    // work with a capacity that differs from its token count.
    ASSERT_TRUE(lm::kv_init(cache, m.backend, 8, config.kv_heads, config.head_dim, config.layers, tc.kv_type));
    constexpr int kT = 7;
    const Vec x = hidden_inputs(kT, config.d);
    EXPECT_LT(max_diff(prefill(m, cache, x, kT, tc.flash), m.reference(x, kT)), tc.tolerance);
}

// googletest builds test names from these strings, so each has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, CausalLmPrefill, testing::ValuesIn(kPrefillCases),
                         [](const testing::TestParamInfo<PrefillCase> & p) { return std::string(p.param.name); });

// Token 6 is computed twice, as the last of a seven-token prefill and as a single step after a
// six-token one. Agreement shows that the cache rows, the rotation and the mask of the step
// continue the prefill exactly.
TEST(CausalLmBlocks, PrefillThenOneStepEqualsALongerPrefill) {
    for (bool flash : {false, true}) {
        TinyDecoder m({});
        const DecoderConfig & c = m.config;
        constexpr int kT = 6, kCapacity = 16;
        const Vec x = hidden_inputs(kT + 1, c.d);
        // Two caches, so that the stepped one does not yet hold token 6 when the step runs. With a
        // shared cache, a step that failed to write its own row would still find the right values
        // there.
        lm::KvCache whole, stepped;
        ASSERT_TRUE(lm::kv_init(whole, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
        ASSERT_TRUE(lm::kv_init(stepped, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
        const std::vector<float> longer = prefill(m, whole, x, kT + 1, flash);
        // The final d values are the output of the last token, the one position the step can be
        // compared with.
        const std::vector<float> last(longer.end() - c.d, longer.end());

        // Run for what it leaves in the cache; its output is dropped. The check for an empty
        // result stops the test before the step reads rows that were not written.
        ASSERT_FALSE(prefill(m, stepped, columns(x, c.d, 0, kT), kT, flash).empty());
        // The step attends over the whole capacity; its mask hides what is not written.
        const std::vector<float> step = step_n(m, stepped, columns(x, c.d, kT, kT + 1), 1, kT, kCapacity, flash);
        EXPECT_LT(max_diff(step, last), 1e-4) << (flash ? "flash" : "softmax");

        lm::KvCache tail;
        ASSERT_TRUE(lm::kv_init(tail, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
        // The same seven tokens with last_only set, in a third cache. The size is asserted before
        // the values, so a block that still returned all seven positions is reported as such.
        const std::vector<float> last_only = prefill(m, tail, x, kT + 1, flash, true);
        ASSERT_EQ(last_only.size(), static_cast<size_t>(c.d)) << "only the last position leaves the last block";
        EXPECT_LT(max_diff(last_only, last), 1e-5);
    }
}

// Ten tokens in one prefill against the same ten in pieces that build on each other through the
// cache. Every position is compared, not just the last.
TEST(CausalLmBlocks, ChunkedPrefillEqualsWhole) {
    for (bool flash : {false, true}) {
        TinyDecoder m({});
        const DecoderConfig & c = m.config;
        // The capacity is two above the token count, so rows 10 and 11 stay unwritten and the
        // chunk masks have to keep them out of the attention.
        constexpr int kT = 10, kChunk = 4, kCapacity = 12;
        const Vec x = hidden_inputs(kT, c.d);
        lm::KvCache whole, chunked;
        ASSERT_TRUE(lm::kv_init(whole, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
        ASSERT_TRUE(lm::kv_init(chunked, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
        const std::vector<float> all = prefill(m, whole, x, kT, flash);
        std::vector<float> pieces;
        // Gives from = 0, 4, 8 with n = 4, 4, 2, so a short last chunk is covered too. The order
        // matters: each chunk attends to the rows the previous ones wrote, and from doubles as the
        // count of cached tokens.
        for (int from = 0; from < kT; from += kChunk) {
            const int n = std::min(kChunk, kT - from);
            const std::vector<float> part = step_n(m, chunked, columns(x, c.d, from, from + n), n, from, kCapacity, flash);
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_LT(max_diff(pieces, all), 1e-4) << (flash ? "flash" : "softmax");
    }
}

// Both attention paths over the same weights and input. Each has its own cache, so the result does
// not depend on which argument of max_diff is evaluated first, an order C++ leaves open.
TEST(CausalLmBlocks, FlashEqualsSoftmax) {
    TinyDecoder m({});
    const DecoderConfig & c = m.config;
    lm::KvCache a, b;
    ASSERT_TRUE(lm::kv_init(a, m.backend, 16, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
    ASSERT_TRUE(lm::kv_init(b, m.backend, 16, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
    const Vec x = hidden_inputs(13, c.d);
    EXPECT_LT(max_diff(prefill(m, a, x, 13, true), prefill(m, b, x, 13, false)), 1e-5);
}

TEST(CausalLmBlocks, BatchedStreamsEqualSingleStreams) {
    TinyDecoder m({});
    const DecoderConfig & c = m.config;
    constexpr int kS = 3, kCapacity = 8;
    // Different lengths put the next token of each stream at a different position, 5, 3 and 4.
    // With equal lengths, a step that used one position for all streams would still pass.
    const std::vector<int> lengths = {5, 3, 4};
    std::vector<Vec> inputs;
    // Each input has one token more than its prompt; that last column feeds the batched step. The
    // seeds 100, 101 and 102 keep the streams distinct, so values leaking between them change the
    // result.
    for (int s = 0; s < kS; ++s) inputs.push_back(hidden_inputs(lengths[static_cast<size_t>(s)] + 1, c.d, 100 + s));

    // Each stream's prompt into its own slice of one batched cache, then one
    // batched step at each stream's own position.
    lm::KvCache batched;
    ASSERT_TRUE(lm::kv_init_batched(batched, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, kS, lm::KV_F32));
    std::vector<std::vector<float>> prompt_out;
    for (int s = 0; s < kS; ++s) {
        const int n = lengths[static_cast<size_t>(s)];
        // The prompts go in one at a time, each with its stream index, so the batched step
        // afterwards depends on every prefill having kept to its own slice.
        prompt_out.push_back(prefill(m, batched, columns(inputs[static_cast<size_t>(s)], c.d, 0, n), n, true, false, s));
    }
    std::vector<float> stepped;
    {
        DecoderGraph dg(m);
        Vec x;
        // One row of kCapacity flags per stream, laid out row after row. All start hidden, and the
        // loop opens what each stream has cached.
        std::vector<bool> visible(static_cast<size_t>(kCapacity) * kS, false);
        std::vector<int32_t> positions;
        for (int s = 0; s < kS; ++s) {
            const int n = lengths[static_cast<size_t>(s)];
            const Vec last = columns(inputs[static_cast<size_t>(s)], c.d, n, n + 1);
            x.insert(x.end(), last.begin(), last.end());
            positions.push_back(n);
            // Up to and including n: the n prompt rows plus the row the step itself writes. Stream
            // 1 has n = 3 and opens flags 8 to 11 of the flat vector.
            for (int k = 0; k <= n; ++k) visible[static_cast<size_t>(s) * kCapacity + k] = true;
        }
        // The second dimension counts streams, not tokens: each column is the next token of one
        // stream.
        ggml_tensor * h = dg.f32({c.d, kS}, x);
        ggml_tensor * pos = dg.i32(positions);
        // Rows are counted within a stream, so the positions serve unchanged and no stream offset
        // is added.
        ggml_tensor * rows = dg.i64({positions.begin(), positions.end()});
        ggml_tensor * mask = dg.mask({kCapacity, kS}, visible);
        for (int l = 0; l < c.layers; ++l)
            h = lm::block_step_batched(dg.builder(), dg.graph(), h, m.view(l), m.params(), batched, l, kCapacity, kS,
                                       mask, pos, rows, true);
        ASSERT_NE(h, nullptr);
        stepped = dg.compute(h);
    }

    for (int s = 0; s < kS; ++s) {
        const int n = lengths[static_cast<size_t>(s)];
        lm::KvCache single;
        ASSERT_TRUE(lm::kv_init(single, m.backend, kCapacity, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
        const Vec & x = inputs[static_cast<size_t>(s)];
        // This prefill also fills the single cache that step_n reads just below, so it has to stay
        // ahead of that call.
        EXPECT_LT(max_diff(prompt_out[static_cast<size_t>(s)], prefill(m, single, columns(x, c.d, 0, n), n, true)), 1e-6)
            << "stream " << s;
        const std::vector<float> one = step_n(m, single, columns(x, c.d, n, n + 1), 1, n, kCapacity, true);
        // Stream s owns d consecutive values of the batched output, in the order the inputs were
        // joined above.
        const std::vector<float> mine(stepped.begin() + s * c.d, stepped.begin() + (s + 1) * c.d);
        EXPECT_LT(max_diff(mine, one), 1e-5) << "stream " << s;
    }
}

// Three prompts of equal length in one graph, against one prefill per stream. Both the outputs and
// the cached keys have to agree.
TEST(CausalLmBlocks, BatchedPrefillEqualsOnePrefillPerStream) {
    TinyDecoder m({});
    const DecoderConfig & c = m.config;
    constexpr int kS = 3, kT = 5;
    const Vec x = hidden_inputs(kT * kS, c.d);  // stream by stream
    lm::KvCache batched, each;
    ASSERT_TRUE(lm::kv_init_batched(batched, m.backend, 8, c.kv_heads, c.head_dim, c.layers, kS, lm::KV_F32));
    // Has the batched layout as well, though it is filled stream by stream, so the two key tensors
    // can be compared element for element at the end.
    ASSERT_TRUE(lm::kv_init_batched(each, m.backend, 8, c.kv_heads, c.head_dim, c.layers, kS, lm::KV_F32));
    DecoderGraph dg(m);
    std::vector<int32_t> positions;
    // Positions restart at 0 for each stream: 0 to 4 three times over, 15 entries in the order of
    // the tokens in x.
    for (int s = 0; s < kS; ++s)
        for (int t = 0; t < kT; ++t) positions.push_back(t);
    ggml_tensor * h = dg.f32({c.d, kT, kS}, x);
    ggml_tensor * pos = dg.i32(positions);
    ggml_tensor * rows = dg.i64({positions.begin(), positions.end()});
    // One 5 by 5 mask serves all streams, which works because their prompts have the same length.
    ggml_tensor * mask = dg.mask({kT, kT}, causal(kT));
    for (int l = 0; l < c.layers; ++l)
        h = lm::block_prefill_batched(dg.builder(), dg.graph(), h, m.view(l), m.params(), batched, l, kT, kS, mask, pos,
                                      rows, true);
    ASSERT_NE(h, nullptr);
    const std::vector<float> got = dg.compute(h);
    for (int s = 0; s < kS; ++s) {
        const std::vector<float> one = prefill(m, each, columns(x, c.d, s * kT, (s + 1) * kT), kT, true, false, s);
        EXPECT_LT(max_diff(std::vector<float>(got.begin() + s * kT * c.d, got.begin() + (s + 1) * kT * c.d), one), 1e-6)
            << "stream " << s;
    }
    // Both caches hold the same keys.
    std::vector<float> k1(static_cast<size_t>(ggml_nelements(batched.k))), k2(k1.size());
    // Reading with sizeof(float) rests on both caches being KV_F32. The comparison spans all 8
    // rows of each stream, also the three that five tokens leave unfilled, so the caches have to
    // start out with equal contents.
    ggml_backend_tensor_get(batched.k, k1.data(), 0, k1.size() * sizeof(float));
    ggml_backend_tensor_get(each.k, k2.data(), 0, k2.size() * sizeof(float));
    EXPECT_LT(max_diff(k1, k2), 1e-6);
}

// Each builder gets one argument it can't accept and has to return null and log exactly one line.
// No graph is computed here, so the tensors matter for their shapes and not their values.
TEST(CausalLmBlocks, RefusalsReturnNullWithTheirMessage) {
    TinyDecoder m({});
    const DecoderConfig & c = m.config;
    lm::KvCache cache, batched;
    ASSERT_TRUE(lm::kv_init(cache, m.backend, 8, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
    ASSERT_TRUE(lm::kv_init_batched(batched, m.backend, 8, c.kv_heads, c.head_dim, c.layers, 2, lm::KV_F32));
    DecoderGraph dg(m);
    ggml_tensor * x1 = dg.f32({c.d, 2}, hidden_inputs(2, c.d));
    ggml_tensor * x2 = dg.f32({c.d, 1, 2}, hidden_inputs(2, c.d));
    ggml_tensor * x0 = dg.f32({c.d, 1}, hidden_inputs(1, c.d));
    ggml_tensor * pos = dg.i32({0, 0});
    ggml_tensor * pos0 = dg.i32({0});
    ggml_tensor * rows = dg.i64({0, 0});
    ggml_tensor * mask = dg.mask({8, 2}, std::vector<bool>(16, true));
    const lm::BlockParams p = m.params();
    lm::BlockOpts wrong_streams;
    // Two streams against a cache made for one, which is what the last refusal in the table is
    // about.
    wrong_streams.n_streams = 2;
    struct Refusal {
        // The call is wrapped so that it runs inside the loop, while that round's LogLines is
        // collecting, and not when the table is built.
        std::function<ggml_tensor *()> build;
        const char * message;
    };
    // The block_step_n row passes c.layers as the layer index, one past the last valid one. The
    // layer=2 in its message therefore depends on the default decoder having two layers.
    const Refusal refusals[] = {
        {[&] { return lm::block_step_batched(dg.builder(), dg.graph(), x1, m.view(0), p, batched, 0, 8, 2, mask, pos,
                                             rows, false); },
         "causal_lm block_step_batched: non-flash path unsupported"},
        {[&] { return lm::block_prefill_batched(dg.builder(), dg.graph(), x2, m.view(0), p, batched, 0, 1, 2, mask,
                                                pos, rows, false); },
         "causal_lm block_prefill_batched: non-flash unsupported"},
        {[&] { return lm::block_step_n(dg.builder(), dg.graph(), x1, m.view(0), p, cache, c.layers, 2, 8, mask, pos,
                                       rows, false); },
         "causal_lm block_step_n: shape does not fit the cache (layer=2 tokens=2 streams=1 n_kv=8; cache n_ctx=8 "
         "streams=1)"},
        {[&] { return lm::block_step_batched(dg.builder(), dg.graph(), x1, m.view(0), p, cache, 0, 8, 2, mask, pos,
                                             rows, true); },
         "causal_lm block_step_batched: shape does not fit the cache (layer=0 tokens=1 streams=2 n_kv=8; cache "
         "n_ctx=8 streams=1)"},
        {[&] { return lm::block_step(dg.builder(), dg.graph(), x0, m.view(0), p, cache, 0, 8, mask, pos0, nullptr,
                                     false); },
         "causal_lm block_step: shape does not fit the cache (layer=0 tokens=1 streams=1 n_kv=8; cache n_ctx=8 "
         "streams=1)"},
        {[&] { return lm::block_prefill(dg.builder(), dg.graph(), x1, m.view(0), p, cache, 0, 2, mask, pos,
                                        wrong_streams); },
         "causal_lm block_prefill: shape does not fit the cache (layer=0 tokens=2 streams=0 n_kv=2; cache n_ctx=8 "
         "streams=1)"},
    };
    for (const Refusal & r : refusals) {
        // A new collector for each refusal, because the check below compares the whole list: a
        // second line, or one left from the previous round, would fail it.
        LogLines log;
        EXPECT_EQ(r.build(), nullptr);
        EXPECT_EQ(log.lines, std::vector<std::string>{r.message});
    }
}

// The same two blocks written with torch's own operations.
TEST(CausalLmBlocks, MatchesATorchReference) {
    TinyDecoder m({});
    const DecoderConfig & c = m.config;
    constexpr int kT = 9;
    const Vec x = hidden_inputs(kT, c.d);
    TempDir dir;
    // Joins the parts into one headerless float32 file. Values are narrowed from double, so they
    // have to be exact as floats for the 1e-9 comparison at the end to hold. The temporary stream
    // is closed at the end of the statement, before the script starts.
    const auto write_f32 = [&](const char * name, const std::vector<const Vec *> & parts) {
        std::vector<float> all;
        for (const Vec * p : parts) all.insert(all.end(), p->begin(), p->end());
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
    };
    std::vector<const Vec *> weights;
    // The file carries no names or shapes, so this order, layer by layer, is all that identifies a
    // tensor. A change here needs the same change in the reader.
    for (const TinyDecoder::Layer & l : m.layers)
        for (const Weight * w : {&l.attn_norm, &l.ffn_norm, &l.q, &l.k, &l.v, &l.o, &l.q_norm, &l.k_norm, &l.gate_up,
                                 &l.down, &l.scale})
            weights.push_back(&w->v);
    write_f32("weights.f32", weights);
    write_f32("x.f32", {&x});
    const lm::BlockParams p = m.params();
    // Both switches are written as constants and have to agree with the default DecoderConfig.
    // Streams print six significant digits by default, so eps and base have to survive that
    // rounding.
    std::ofstream(dir / "config.json") << "{\"d\":" << c.d << ",\"heads\":" << c.heads << ",\"kv_heads\":" << c.kv_heads
                                       << ",\"head_dim\":" << c.head_dim << ",\"ff\":" << c.ff << ",\"layers\":" << c.layers
                                       << ",\"tokens\":" << kT << ",\"eps\":" << p.rms_eps << ",\"base\":" << p.rope_freq_base
                                       << ",\"qk_norm\":true,\"ffn_scale\":true}";
    const std::string command = std::string("/usr/bin/python3 ") + ORVEL_SOURCE_DIR +
                                "/tests/engine/causal_lm_reference.py " + dir.path().string() + " 2>&1";
    FILE * pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    // Keeps the first line of output, which is either the notice that torch is absent or the start
    // of an error. pclose then waits for the script to end, so out.f64 is read only after that.
    const bool answered = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    // Tested before the exit status, so a machine without torch skips the test whatever code the
    // script ends with.
    if (answered && std::string(line) == "no torch\n") GTEST_SKIP() << "python3-torch is not installed";
    ASSERT_EQ(status, 0) << line;
    // Starts as zeros; a missing or short file leaves zeros behind, and these show up as
    // differences in the comparisons.
    Vec want(static_cast<size_t>(kT) * c.d);
    std::ifstream(dir / "out.f64", std::ios::binary)
        .read(reinterpret_cast<char *>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(double)));

    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, m.backend, 16, c.kv_heads, c.head_dim, c.layers, lm::KV_F32));
    EXPECT_LT(max_diff(prefill(m, cache, x, kT, false), want), 1e-4);
    const Vec loop = m.reference(x, kT);
    double apart = 0;
    // Both sides are double here, hence a bound far below what float arithmetic reaches. It ties
    // the loop used by the other tests to an independent implementation.
    for (size_t i = 0; i < want.size(); ++i) apart = std::max(apart, std::abs(want[i] - loop[i]));
    EXPECT_LT(apart, 1e-9) << "the two references agree";
}

}  // namespace
