// Moonshine graphs against a double-precision network: the stem's frame
// counts, the encoder, the cached decoder and the reusable step graph, with
// and without flash attention and head padding; the builders' refusals.
#include "arch/moonshine/moonshine.h"
#include "blocks/moonshine/graphs.h"
#include "log_lines.h"
#include "model_kit.h"
#include "moonshine_reference.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine;
namespace ms = transcribe::moonshine;
using synth::Vec;

// A synthetic file loaded through the interface, with the values it was written from.
struct Written {
    // The writer receives the keys and tensors before the file is written and loaded, and it stays
    // alive so that synth::Reference can read the same values back. A constructor cannot use
    // ASSERT, so a failed load is only recorded here and each test checks `model` for null itself.
    explicit Written(const synth::Spec & s) : spec(s) {
        synth::add_metadata(w, spec);
        synth::add_tensors(w, spec);
        EXPECT_EQ(orvel::test::load_model(w.write(dir / "m.gguf"), model), TRANSCRIBE_OK);
    }
    // Needs a loaded model, since it dereferences the holder. The cast throws std::bad_cast if the
    // loader chose another model class.
    const ms::MoonshineModel & m() const { return dynamic_cast<const ms::MoonshineModel &>(*model); }

    // Members are destroyed in reverse order, so the model is freed before the directory that
    // holds its file.
    synth::Spec spec;
    orvel::test::GgufWriter w{5};
    orvel::test::TempDir dir;
    orvel::test::ModelHolder model;
};

// One graph computed on the CPU back end.
class CpuGraph {
public:
    // With no_alloc set, the 8 MiB hold tensor and graph descriptions but no tensor data. The data
    // gets its memory in compute().
    CpuGraph() : ctx_(ggml_init({8u << 20, nullptr, true})) {}
    // The allocator exists only once compute() has run; a graph that was refused or merely built
    // leaves it null.
    ~CpuGraph() {
        if (alloc_) ggml_gallocr_free(alloc_);
        ggml_free(ctx_);
    }
    CpuGraph(const CpuGraph &) = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;

    ggml_context * ctx() const { return ctx_; }
    // Call once per object, as the destructor frees a single allocator. `fill` has to run between
    // allocation and computation: before the allocation the input tensors have no memory to write
    // to, and afterwards the values would come too late.
    void compute(ggml_backend_t cpu, ggml_cgraph * graph, const std::function<void()> & fill) {
        alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc_, graph));
        fill();
        ggml_backend_cpu_set_n_threads(cpu, 4);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    }

private:
    ggml_context * ctx_;
    ggml_gallocr_t alloc_ = nullptr;
};

// For F32 tensors only, since the byte count assumes four bytes per element. Call it while the
// CpuGraph that computed `t` is alive, because the allocator owned there holds the data.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// T must be the tensor's own element type, as nothing is converted and the byte count comes from
// the vector: int32_t for ids, int64_t for kv_idx, ggml_fp16_t for the step graphs' masks and
// float for audio.
template <class T>
void set(ggml_tensor * t, const std::vector<T> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// A size mismatch fails the test, yet the loop stops at the shorter length, so it never reads past
// either vector.
double max_diff(const std::vector<float> & got, const Vec & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    return worst;
}

// The seed is fixed, so runs repeat exactly and a shorter signal is a prefix of a longer one:
// noise(600) equals the first 600 samples of noise(900).
std::vector<float> noise(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t x = 99;
    for (float & v : pcm) {
        x = x * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives
        // [0, 1), and the shift gives [-0.5, 0.5).
        v = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    }
    return pcm;
}

// Tests declare this first, so it is destroyed last, after the graphs and caches that were
// allocated on it.
struct Backend {
    Backend() : cpu(ggml_backend_cpu_init()) {}
    ~Backend() { ggml_backend_free(cpu); }
    Backend(const Backend &) = delete;
    Backend & operator=(const Backend &) = delete;
    ggml_backend_t cpu;
};

// The encoder output of the graph for the samples.
std::vector<float> encode(const Written & f, ggml_backend_t cpu, const std::vector<float> & pcm, bool flash, int & frames) {
    CpuGraph cg;
    const ms::MoonshineEncoderGraph g =
        ms::build_encoder_graph(cg.ctx(), f.m().weights, f.m().hparams, static_cast<int>(pcm.size()), flash);
    EXPECT_NE(g.graph, nullptr);
    // The failure is already recorded. An empty result lets the caller go on to its comparison,
    // with `frames` left as it was.
    if (g.graph == nullptr) return {};
    // The graph does not number its frames itself; rotary positions 0 to n_enc_frames - 1 are an
    // input.
    std::vector<int32_t> pos(static_cast<size_t>(g.n_enc_frames));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    cg.compute(cpu, g.graph, [&] {
        set(g.audio, pcm);
        set(g.pos_ids, pos);
    });
    frames = g.n_enc_frames;
    return read(g.out);
}

// Four networks: the tiny one, one that rotates the whole head, and a pair that differs only in
// head padding. The reference's attention works on the plain head width, so padding a head of 48
// to 64 must leave the results unchanged.
std::vector<synth::Spec> specs() {
    synth::Spec padded = synth::tiny();
    padded.d_model = 96;  // heads of 48
    padded.pad_head_dim = 64;
    synth::Spec unpadded = padded;
    unpadded.pad_head_dim = 0;
    synth::Spec full = synth::tiny();
    full.rotary_factor = 1.0f;
    return {synth::tiny(), full, padded, unpadded};
}

TEST(MoonshineGraphs, StemFrameCounts) {
    ms::MoonshineHParams hp;
    hp.conv_stem_kernel_sizes = {127, 7, 3};
    hp.conv_stem_strides = {64, 3, 2};
    // Each layer gives (n - kernel) / stride + 1 frames, rounded down: (16000 - 127) / 64 + 1 =
    // 249, then (249 - 7) / 3 + 1 = 81, then (81 - 3) / 2 + 1 = 40.
    EXPECT_EQ(ms::stem_frames(hp, 16000), (std::array<int64_t, 3>{249, 81, 40}));
    EXPECT_LE(ms::stem_frames(hp, 126)[2], 0);
    EXPECT_EQ(ms::stem_frames(hp, 127)[2], 0);  // one frame after the first kernel is too few for the second
    orvel::test::LogLines log;
    CpuGraph cg;
    // Empty weights are enough here, because the graph has to be refused for its sample count.
    EXPECT_EQ(ms::build_encoder_graph(cg.ctx(), {}, hp, 126, false).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine encoder: input too short (n_samples=126 produces T_enc<=0)")) << log.all();
}

TEST(MoonshineGraphs, EncoderMatchesReference) {
    Backend be;
    const std::vector<float> pcm = noise(1000);
    for (const synth::Spec & spec : specs()) {
        Written f(spec);
        ASSERT_NE(f.model, nullptr);
        int want_frames = 0;
        // Computed once per network, outside the flash loop, so both attention paths are held to
        // the same numbers.
        const Vec want = synth::Reference(f.w, spec).encoder(pcm, want_frames);
        for (const bool flash : {false, true}) {
            int frames = 0;
            const std::vector<float> got = encode(f, be.cpu, pcm, flash, frames);
            EXPECT_EQ(frames, want_frames);
            EXPECT_LT(max_diff(got, want), 1e-4) << "width " << spec.d_model << " pad " << spec.pad_head_dim
                                                  << " flash " << flash;
        }
    }
}

TEST(MoonshineGraphs, DecoderAndStepMatchReference) {
    Backend be;
    const std::vector<float> pcm = noise(900);
    const std::vector<int> tokens = {1, 7, 12, 5, 30};
    for (const synth::Spec & spec : specs()) {
        Written f(spec);
        ASSERT_NE(f.model, nullptr);
        const ms::MoonshineModel & m = f.m();
        int frames = 0;
        const synth::Reference ref(f.w, spec);
        // The decoder graphs get the reference's encoder output, narrowed to float, so an error in
        // the encoder graph cannot show up here.
        const Vec enc = ref.encoder(pcm, frames);
        const Vec logits = ref.decoder(enc, frames, tokens);
        const int V = spec.vocab_size, n = static_cast<int>(tokens.size());
        const std::vector<float> enc_f(enc.begin(), enc.end());
        for (const bool flash : {false, true}) {
            SCOPED_TRACE(testing::Message() << "width " << spec.d_model << " pad " << spec.pad_head_dim << " flash " << flash);
            ms::MoonshineKvCache kv;
            ASSERT_TRUE(ms::kv_cache_init(kv, be.cpu, 16, frames, spec.d_model, spec.dec_layers, 0));
            {
                // This has to come before any decoder graph, which takes no encoder output and
                // finds the cross keys and values in `kv`. They outlast this block because the
                // cache, not the CpuGraph, stores them.
                CpuGraph cg;
                const ms::MoonshineCrossKvGraph g = ms::build_cross_kv_graph(cg.ctx(), m.weights, m.hparams, kv, frames);
                ASSERT_NE(g.graph, nullptr);
                cg.compute(be.cpu, g.graph, [&] { set(g.encoder_out, enc_f); });
            }
            // The first n - 1 tokens at once: log-probabilities under the causal mask.
            {
                CpuGraph cg;
                const ms::MoonshineDecoderGraph g =
                    ms::build_decoder_graph_kv(cg.ctx(), m.weights, m.hparams, kv, n - 1, 0, frames, false, flash);
                ASSERT_NE(g.graph, nullptr);
                ASSERT_NE(g.causal_mask, nullptr);
                EXPECT_EQ(g.causal_mask->ne[0], n - 1);
                EXPECT_EQ(g.causal_mask->ne[1], n - 1);
                // Row i belongs to the querying token and column j to the key. Adding 0 keeps a
                // score, and -INFINITY gives it no weight after the softmax. With n = 5 the mask
                // is 4 x 4, and entry 1 * 4 + 2 = 6 hides token 2 from token 1.
                std::vector<float> mask(static_cast<size_t>((n - 1) * (n - 1)), 0.0f);
                for (int i = 0; i < n - 1; ++i)
                    for (int j = i + 1; j < n - 1; ++j) mask[static_cast<size_t>(i * (n - 1) + j)] = -INFINITY;
                // The position list is written out for n - 1 = 4 tokens and has to change along
                // with `tokens`.
                cg.compute(be.cpu, g.graph, [&] {
                    set(g.token_ids, std::vector<int32_t>(tokens.begin(), tokens.end() - 1));
                    set(g.pos_ids, std::vector<int32_t>{0, 1, 2, 3});
                    set(g.causal_mask, mask);
                });
                Vec want;
                for (int i = 0; i < n - 1; ++i) {
                    const auto row = logits.begin() + static_cast<ptrdiff_t>(i) * V;
                    // Log-softmax with the largest logit taken out first, so no exponential
                    // exceeds 1 and the sum is at least 1. Logits 2 and 0 give top = 2, sum =
                    // 1.135 and the results -0.127 and -2.127.
                    const double top = *std::max_element(row, row + V);
                    double sum = 0;
                    for (int v = 0; v < V; ++v) sum += std::exp(row[v] - top);
                    for (int v = 0; v < V; ++v) want.push_back(row[v] - top - std::log(sum));
                }
                EXPECT_LT(max_diff(read(g.out), want), 1e-4);
            }
            // The last token against the cache: raw logits and their argmax, no mask.
            {
                // Depends on the block above, whose computation left positions 0 to 3 in the
                // cache. One token at position 4 may see everything stored so far, so the builder
                // gives no mask.
                CpuGraph cg;
                const ms::MoonshineDecoderGraph g =
                    ms::build_decoder_graph_kv(cg.ctx(), m.weights, m.hparams, kv, 1, n - 1, frames, true, flash);
                ASSERT_NE(g.graph, nullptr);
                EXPECT_EQ(g.causal_mask, nullptr);
                cg.compute(be.cpu, g.graph, [&] {
                    set(g.token_ids, std::vector<int32_t>{tokens.back()});
                    set(g.pos_ids, std::vector<int32_t>{n - 1});
                });
                EXPECT_LT(max_diff(read(g.out), Vec(logits.end() - V, logits.end())), 1e-4);
            }
            // The reusable step graph from an empty cache, one position after another.
            ASSERT_TRUE(ms::kv_cache_init(kv, be.cpu, 16, frames, spec.d_model, spec.dec_layers, 0));
            {
                // The cross part is filled again for the newly initialised cache, since the step
                // graph reads it from there.
                CpuGraph cg;
                const ms::MoonshineCrossKvGraph g = ms::build_cross_kv_graph(cg.ctx(), m.weights, m.hparams, kv, frames);
                cg.compute(be.cpu, g.graph, [&] { set(g.encoder_out, enc_f); });
            }
            CpuGraph cg;
            const ms::MoonshineStepGraph g = ms::build_step_graph(cg.ctx(), m.weights, m.hparams, kv, 8, frames, flash);
            ASSERT_NE(g.graph, nullptr);
            // Allocated by hand rather than through CpuGraph::compute, because one allocated graph
            // is computed once per token with new inputs.
            ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be.cpu));
            ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
            // One half-precision entry for each of the 8 cache slots, all closed at first so that
            // slots not yet written get no weight.
            std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
            for (int p = 0; p < n; ++p) {
                // Opens one more slot per step and never closes one: at p = 2 the mask is three
                // zeros followed by five -INFINITY. The same p is the token's rotary position and
                // the slot its keys and values go to.
                mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
                set(g.token_id, std::vector<int32_t>{tokens[static_cast<size_t>(p)]});
                set(g.pos_id, std::vector<int32_t>{p});
                set(g.kv_idx, std::vector<int64_t>{p});
                set(g.mask, mask);
                ASSERT_EQ(ggml_backend_graph_compute(be.cpu, g.graph), GGML_STATUS_SUCCESS);
                // No argmax is negative, so -1 cannot pass for a result.
                int32_t got = -1;
                ggml_backend_tensor_get(g.argmax, &got, 0, sizeof got);
                const auto row = logits.begin() + static_cast<ptrdiff_t>(p) * V;
                EXPECT_EQ(got, std::max_element(row, row + V) - row) << "position " << p;
            }
            ggml_gallocr_free(alloc);
        }
    }
}

// Two streams of different lengths through the batched cross fill and step
// graph: each stream's choices are its own utterance's.
TEST(MoonshineGraphs, BatchedStepMatchesReference) {
    Backend be;
    const synth::Spec spec = synth::tiny();
    Written f(spec);
    ASSERT_NE(f.model, nullptr);
    const ms::MoonshineModel & m = f.m();
    const synth::Reference ref(f.w, spec);
    // Different lengths give different frame counts, so the shorter stream needs padding and a
    // mask.
    const std::vector<std::vector<float>> pcm = {noise(900), noise(600)};
    const std::vector<int> tokens = {1, 7, 12, 5};
    std::vector<Vec> enc(2), logits(2);
    std::vector<int> frames(2);
    for (size_t s = 0; s < 2; ++s) {
        enc[s] = ref.encoder(pcm[s], frames[s]);
        logits[s] = ref.decoder(enc[s], frames[s], tokens);
    }
    const int t_max = std::max(frames[0], frames[1]), d = spec.d_model, V = spec.vocab_size, B = 2;
    ms::MoonshineKvCache kv;
    ASSERT_TRUE(ms::kv_cache_init_batched(kv, be.cpu, 8, t_max, d, spec.dec_layers, B, 0));
    {
        CpuGraph cg;
        const ms::MoonshineCrossKvGraph g = ms::build_cross_kv_graph_batched(cg.ctx(), m.weights, m.hparams, kv, t_max, B);
        ASSERT_NE(g.graph, nullptr);
        // Each stream takes d * t_max values, starting at s * d * t_max. The shorter one keeps
        // zeros in its tail, which the cross mask hides later.
        std::vector<float> input(static_cast<size_t>(d * t_max * B), 0.0f);
        for (size_t s = 0; s < 2; ++s)
            std::copy(enc[s].begin(), enc[s].end(), input.begin() + static_cast<ptrdiff_t>(s) * d * t_max);
        cg.compute(be.cpu, g.graph, [&] { set(g.encoder_out, input); });
    }
    CpuGraph cg;
    const ms::MoonshineBatchedStepGraph g =
        ms::build_step_graph_batched(cg.ctx(), m.weights, m.hparams, kv, 8, t_max, B, true);
    ASSERT_NE(g.graph, nullptr);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be.cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    // One row of t_max entries per stream, open for that stream's real frames. Frame counts of 5
    // and 3 would give five zeros, then three zeros and two -INFINITY. Without it the shorter
    // stream would also attend its padding.
    std::vector<ggml_fp16_t> cross(static_cast<size_t>(t_max * B), ggml_fp32_to_fp16(-INFINITY));
    for (int s = 0; s < B; ++s)
        std::fill_n(cross.begin() + s * t_max, frames[static_cast<size_t>(s)], ggml_fp32_to_fp16(0.0f));
    set(g.cross_mask, cross);
    std::vector<ggml_fp16_t> self(static_cast<size_t>(8 * B), ggml_fp32_to_fp16(-INFINITY));
    for (int p = 0; p < static_cast<int>(tokens.size()); ++p) {
        // Stream 0 owns entries 0 to 7 and stream 1 entries 8 to 15, so step p = 1 opens 1 and 9.
        self[static_cast<size_t>(p)] = self[static_cast<size_t>(8 + p)] = ggml_fp32_to_fp16(0.0f);
        set(g.self_mask, self);
        set(g.token_ids, std::vector<int32_t>(2, tokens[static_cast<size_t>(p)]));
        set(g.pos_ids, std::vector<int32_t>(2, p));
        set(g.kv_idx, std::vector<int64_t>(2, p));
        ASSERT_EQ(ggml_backend_graph_compute(be.cpu, g.graph), GGML_STATUS_SUCCESS);
        std::vector<int32_t> got(2, -1);
        ggml_backend_tensor_get(g.argmax, got.data(), 0, 2 * sizeof(int32_t));
        // Both streams are fed the same given tokens, not their own choices, so they differ only
        // in the encoder output. Each is compared with a reference run on its audio alone, which
        // would expose values leaking between streams.
        for (size_t s = 0; s < 2; ++s) {
            const auto row = logits[s].begin() + static_cast<ptrdiff_t>(p) * V;
            EXPECT_EQ(got[s], std::max_element(row, row + V) - row) << "stream " << s << " position " << p;
        }
    }
    ggml_gallocr_free(alloc);
}

TEST(MoonshineGraphs, BuildersRefuseWhatDoesNotFit) {
    Backend be;
    Written f(synth::tiny());
    ASSERT_NE(f.model, nullptr);
    const ms::MoonshineModel & m = f.m();
    ms::MoonshineKvCache kv;
    orvel::test::LogLines log;
    // The last argument is the kv_type: 1 and 0 are accepted and 2 is refused. The third call
    // makes a usable cache again for the builders below.
    ASSERT_TRUE(ms::kv_cache_init(kv, be.cpu, 16, 10, 32, 2, 1));
    EXPECT_FALSE(ms::kv_cache_init(kv, be.cpu, 16, 10, 32, 2, 2));
    ASSERT_TRUE(ms::kv_cache_init(kv, be.cpu, 16, 10, 32, 2, 0));
    CpuGraph cg;
    // The limit is inclusive: a step graph over all 16 cache positions is built, one over 17 is
    // not.
    EXPECT_EQ(ms::build_step_graph(cg.ctx(), m.weights, m.hparams, kv, 17, 10, true).graph, nullptr);
    EXPECT_NE(ms::build_step_graph(cg.ctx(), m.weights, m.hparams, kv, 16, 10, true).graph, nullptr);
    // Two new tokens after 15 cached ones need 2 + 15 = 17 positions, one more than the cache has.
    EXPECT_EQ(ms::build_decoder_graph_kv(cg.ctx(), m.weights, m.hparams, kv, 2, 15, 10, false, true).graph, nullptr);
    // The size of 16 fits, so it is the missing flash attention that the log line below must name.
    EXPECT_EQ(ms::build_step_graph_batched(cg.ctx(), m.weights, m.hparams, kv, 16, 10, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine kv_cache: unsupported kv_type=2 (only F16/F32)")) << log.all();
    EXPECT_TRUE(log.has("moonshine step: max_n_kv=17 exceeds kv_cache.n_ctx=16")) << log.all();
    EXPECT_TRUE(log.has("moonshine decoder_kv: n_kv=17 exceeds n_ctx=16")) << log.all();
    EXPECT_TRUE(log.has("moonshine step(batched): requires flash path")) << log.all();
}

}  // namespace
