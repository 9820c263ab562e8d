// Moonshine streaming graphs against a double-precision network: the window
// masks and frame counts, the sliding-window encoder (flash or not, heads
// narrower than the width, padded heads), the adapter with and without its
// projection, the decoder with its own head, and the streamed cross keys and
// values against the whole-utterance pass. Graphs run on a session's scratch.
#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "loaded_model.h"
#include "log_lines.h"
#include "moonshine_reference.h"
#include "moonshine_streaming_reference.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine_streaming;
namespace mss = transcribe::moonshine_streaming;
namespace ms = transcribe::moonshine;
using orvel::test::max_diff;
using orvel::test::Vec;

// A synthetic file loaded with a session, and the values it was written from.
struct Written {
    // The writer is filled first, then written out and loaded, and it stays in w because the
    // reference networks read their weights from it. ASSERT cannot be used in a constructor, so a
    // failed load is recorded here and each test asserts the status again before going on.
    explicit Written(const synth::Spec & s) : spec(s) {
        synth::add_metadata(w, spec);
        synth::add_tensors(w, spec);
        loaded = std::make_unique<Loaded>([&](const std::filesystem::path & p) { w.write(p); }, 4);
        EXPECT_EQ(loaded->status, TRANSCRIBE_OK);
    }
    const mss::MoonshineStreamingModel & m() { return loaded->model(); }
    mss::MoonshineStreamingSession & s() { return loaded->session(); }

    using Loaded = orvel::test::LoadedModel<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>;
    synth::Spec spec;
    orvel::test::GgufWriter w{5};
    std::unique_ptr<Loaded> loaded;
};

// Repeatable noise from a linear congruential generator that wraps at 32 bits. The shift keeps the
// top 24 bits, which a float holds exactly, and dividing by 2^24 then taking 0.5 away gives values
// from -0.5 up to, but not including, 0.5.
std::vector<float> noise(int n, uint32_t seed = 99) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t x = seed;
    for (float & v : pcm) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    }
    return pcm;
}

// Copies a tensor from its backend to host memory in storage order. The byte count assumes
// four-byte floats, so the tensor must be F32; the cross caches compared below are read this way
// too.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The graph allocated on the session's scheduler, its inputs filled, computed.
void run_graph(Written & f, ggml_cgraph * graph, const std::function<void()> & fill) {
    // A failed ASSERT leaves this helper and not the calling test, which goes on and records its
    // own failures.
    ASSERT_NE(graph, nullptr);
    ASSERT_TRUE(transcribe::alloc_sched_graph(f.s().sched, graph, "test", 0, 0));
    // The inputs have no memory until the scheduler has allocated the graph, so filling comes
    // after the allocation and before the compute.
    fill();
    ASSERT_TRUE(mss::compute(f.s(), graph));
}

// Called before graphs are built, since the builders place their tensors in the session's
// graph_ctx. Callers fetch that pointer after this call and not before it.
void fresh_context(Written & f) {
    ASSERT_EQ(mss::ensure_compute_ctx(f.s(), f.m(), 16u << 20, "oom"), TRANSCRIBE_OK);
}

TEST(MoonshineStreamingGraphs, MasksFramesAndDumpedBlocks) {
    const float inf = INFINITY;
    // Both window sizes count the query's own frame: key k is visible to query q when -left < k -
    // q < right. With left 2 and right 1, row 1 sees frames 0 and 1; with left 1 and right 2 it
    // sees frames 1 and 2.
    struct MaskCase {
        int left, right;
        std::vector<float> want;  // 3 x 3, row = query
    };
    const MaskCase masks[] = {
        {1, 1, {0, -inf, -inf, -inf, 0, -inf, -inf, -inf, 0}},
        {2, 1, {0, -inf, -inf, 0, 0, -inf, -inf, 0, 0}},
        {1, 2, {0, 0, -inf, -inf, 0, 0, -inf, -inf, 0}},
    };
    for (const MaskCase & c : masks) {
        // Filled with 1, a value no mask holds, so that an entry the builder leaves unwritten
        // shows up.
        std::vector<float> got(9, 1.0f);
        mss::build_sliding_window_mask(3, c.left, c.right, got.data());
        EXPECT_EQ(got, c.want) << c.left << ", " << c.right;
    }
    mss::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    EXPECT_EQ(mss::encoder_t_enc(hp, 400), 2);  // 5 raw frames -> 3 -> 2
    // 79 samples do not fill one frame of 80 and give nothing, while 80 give one raw frame, which
    // stays one through both halvings because they round up.
    EXPECT_EQ(mss::encoder_t_enc(hp, 79), 0);
    EXPECT_EQ(mss::encoder_t_enc(hp, 80), 1);
    EXPECT_EQ(mss::encoder_t_enc(hp, 0), 0);
    std::vector<int> dumped;
    for (int i = 0; i < 12; ++i)
        if (mss::dump_block_index(i, 12)) dumped.push_back(i);
    // Of twelve blocks five are chosen, the first and the last among them; with eight blocks each
    // one is.
    EXPECT_EQ(dumped, (std::vector<int>{0, 3, 6, 8, 11}));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(mss::dump_block_index(i, 8));
}

TEST(MoonshineStreamingGraphs, EncoderMatchesReference) {
    synth::Spec wider = synth::tiny();
    wider.enc_d = 48;  // two heads of 16 in a width of 48
    // Without a projection the adapter needs equal widths, so the decoder follows the encoder to
    // 48. Its heads must fill its width exactly, hence three heads of 16.
    wider.dec_d = 48;
    wider.dec_heads = 3;
    synth::Spec padded = synth::tiny();
    padded.enc_d = padded.dec_d = 96;
    // Two heads of 48 fill the width of 96, and each is padded to 64.
    padded.enc_head_dim = 48;
    padded.pad_head_dim = 64;
    synth::Spec one_sided = synth::tiny();
    // One pair for each layer, left then right: the first layer sees its own frame and three
    // before it, the second its own frame and two after it. A swap of the two sides would show
    // here.
    one_sided.windows = {4, 1, 1, 3};
    // 592 samples in frames of 16; the two halvings round up, 37 -> 19 -> 10.
    const std::vector<float> pcm = noise(16 * 37);  // 37 raw frames -> 10 encoder frames
    for (const synth::Spec & spec : {synth::tiny(), wider, padded, one_sided}) {
        Written f(spec);
        ASSERT_EQ(f.loaded->status, TRANSCRIBE_OK);
        int want_frames = 0;
        // Computed once for each spec, as the flash setting may change how attention is evaluated
        // but not its result beyond the tolerance.
        const Vec want = synth::Reference(f.w, spec).encoder(pcm, want_frames);
        ASSERT_EQ(want_frames, 10);
        for (const bool flash : {false, true}) {
            f.s().flash_encoder = flash;
            std::vector<float> got;
            int32_t frames = 0;
            ASSERT_EQ(mss::encode_window_to_host(f.s(), f.m(), pcm.data(), static_cast<int>(pcm.size()), false, got, frames),
                      TRANSCRIBE_OK);
            EXPECT_EQ(frames, want_frames);
            EXPECT_LT(max_diff(got, want), 1e-4)
                << "width " << spec.enc_d << " pad " << spec.pad_head_dim << " flash " << flash;
        }
    }
}

TEST(MoonshineStreamingGraphs, AdapterMatchesReference) {
    synth::Spec projected = synth::tiny();
    projected.adapter_proj = true;
    // The encoder stays at 32, so the projection has to widen the frames to 64.
    projected.dec_d = 64;
    for (const synth::Spec & spec : {synth::tiny(), projected}) {
        Written f(spec);
        ASSERT_EQ(f.loaded->status, TRANSCRIBE_OK);
        // Six frames of noise go straight into the adapter, so an error here cannot come from the
        // encoder.
        const std::vector<float> frames = noise(spec.enc_d * 6);
        const Vec enc(frames.begin(), frames.end());
        std::vector<float> got;
        // Six frames starting at position 5, so they take entries 5 to 10 of the position table. A
        // start other than 0 shows whether the offset is applied.
        ASSERT_EQ(mss::apply_adapter_window(f.s(), f.m(), frames.data(), 6, 5, false, got), TRANSCRIBE_OK);
        EXPECT_LT(max_diff(got, synth::Reference(f.w, spec).adapter(enc, 6, 5)), 1e-5) << "projection " << spec.adapter_proj;
        orvel::test::LogLines log;
        // The start is 64 - 5 = 59, and six frames end at 65, one past the table. The range in the
        // message is half open.
        EXPECT_EQ(mss::apply_adapter_window(f.s(), f.m(), frames.data(), 6, spec.max_positions - 5, false, got),
                  TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.has("moonshine_streaming adapter: frames [59, 65) exceed the 64-entry position table")) << log.all();
    }
}

// The adapted frames of an utterance, computed by the session.
std::vector<float> adapted_frames(Written & f, const std::vector<float> & pcm, int32_t & frames) {
    // Runs the encoder and feeds its frames to the adapter from position 0. The frame count comes
    // back through the argument, since callers need it to size the cross cache. EXPECT is used
    // because ASSERT cannot leave a function that returns a value.
    std::vector<float> enc, out;
    EXPECT_EQ(mss::encode_window_to_host(f.s(), f.m(), pcm.data(), static_cast<int>(pcm.size()), false, enc, frames),
              TRANSCRIBE_OK);
    EXPECT_EQ(mss::apply_adapter_window(f.s(), f.m(), enc.data(), frames, 0, false, out), TRANSCRIBE_OK);
    return out;
}

// The graph's result is what it writes into the cross part of the session's cache. The cache must
// already be sized for this frame count, so callers run ensure_kv_cache_for_T first.
void fill_cross_whole(Written & f, const std::vector<float> & adapted, int32_t frames) {
    fresh_context(f);
    const ms::MoonshineCrossKvGraph g =
        ms::build_cross_kv_graph(f.s().graph_ctx.get(), mss::decoder_view(f.m()), f.s().kv, frames);
    run_graph(f, g.graph, [&] { ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float)); });
}

TEST(MoonshineStreamingGraphs, DecoderWithItsOwnHeadMatchesReference) {
    const synth::Spec spec = synth::tiny();
    Written f(spec);
    ASSERT_EQ(f.loaded->status, TRANSCRIBE_OK);
    int32_t frames = 0;
    const std::vector<float> adapted = adapted_frames(f, noise(16 * 37), frames);
    // A fixed sequence is fed whatever the model would predict, so the logits of all five
    // positions can be compared one by one.
    const std::vector<int> tokens = {1, 7, 12, 5, 30};
    // The reference recomputes the sequence without a cache and takes its output matrix from
    // dec.lm_head.weight, not from the token table. Agreement therefore covers both the cached
    // keys and values and the separate head.
    const Vec logits = orvel::test::moonshine::Reference(f.w, spec.decoder(), "dec.lm_head.weight")
                           .decoder(Vec(adapted.begin(), adapted.end()), frames, tokens);
    const int V = spec.vocab_size;
    for (const bool flash : {false, true}) {
        ASSERT_EQ(mss::ensure_kv_cache_for_T(f.s(), f.m(), frames), TRANSCRIBE_OK);
        // The cross part has to be filled before the first step, as each decoder step attends to
        // it.
        fill_cross_whole(f, adapted, frames);
        for (int p = 0; p < static_cast<int>(tokens.size()); ++p) {
            // One token is fed a step and its position p is an argument of the builder, so each
            // step needs its own graph.
            fresh_context(f);
            const ms::MoonshineDecoderGraph g = ms::build_decoder_graph_kv(
                f.s().graph_ctx.get(), mss::decoder_view(f.m()), f.s().kv, 1, p, frames, true, flash);
            run_graph(f, g.graph, [&] {
                const int32_t token = tokens[static_cast<size_t>(p)];
                ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
                ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof p);
            });
            // Set after the compute, when the cells of position p have been written: p + 1 cells
            // are then in use.
            f.s().kv.set_used(p + 1);
            // The reference holds V logits a position, one after another; with V = 40, position 2
            // is the range from 80 up to 120.
            EXPECT_LT(max_diff(read(g.out), Vec(logits.begin() + p * V, logits.begin() + (p + 1) * V)), 1e-4)
                << "position " << p << " flash " << flash;
        }
    }
    // The last position of the cache builds; one past it does not.
    orvel::test::LogLines log;
    const int n_ctx = f.s().kv.n_ctx();
    fresh_context(f);
    EXPECT_NE(ms::build_decoder_graph_kv(f.s().graph_ctx.get(), mss::decoder_view(f.m()), f.s().kv, 1, n_ctx - 1,
                                         frames, true, true)
                  .graph,
              nullptr);
    // One token at position 64 would need 65 cells where the cache has 64, while position 63 above
    // needs exactly 64. These graphs are built and not computed, so the cache contents do not
    // matter.
    EXPECT_EQ(ms::build_decoder_graph_kv(f.s().graph_ctx.get(), mss::decoder_view(f.m()), f.s().kv, 1, n_ctx, frames,
                                         true, true)
                  .graph,
              nullptr);
    EXPECT_TRUE(log.has("moonshine_streaming decoder_kv: n_kv=65 exceeds n_ctx=64")) << log.all();
}

// Frames projected piece by piece and committed fill the cross part as the
// whole-utterance pass does.
TEST(MoonshineStreamingGraphs, ProjectionAndCommitFillTheCrossCacheLikeTheWholePass) {
    const synth::Spec spec = synth::tiny();
    Written f(spec);
    ASSERT_EQ(f.loaded->status, TRANSCRIBE_OK);
    int32_t frames = 0;
    const std::vector<float> adapted = adapted_frames(f, noise(16 * 37), frames);
    ASSERT_EQ(mss::ensure_kv_cache_for_T(f.s(), f.m(), frames), TRANSCRIBE_OK);
    fill_cross_whole(f, adapted, frames);
    // Copied to the host now, because the cache is freed and filled again further down.
    const std::vector<float> whole_k = read(f.s().kv.cross.k), whole_v = read(f.s().kv.cross.v);

    const size_t d = static_cast<size_t>(spec.dec_d), layers = static_cast<size_t>(spec.dec_layers);
    std::vector<std::vector<float>> k(layers), v(layers);
    // Ten frames in two uneven pieces, 3 and then 7, so the join does not fall in the middle.
    for (const auto & [first, count] : {std::pair{0, 3}, std::pair{3, frames - 3}}) {
        fresh_context(f);
        const mss::CrossKVProjectionBuild g =
            mss::build_cross_kv_projection_graph(f.s().graph_ctx.get(), f.m().weights, f.m().hparams, count);
        run_graph(f, g.graph, [&] {
            // The piece starts first * d values into the adapted frames; the second one skips 3 *
            // d.
            ggml_backend_tensor_set(g.input, adapted.data() + static_cast<size_t>(first) * d, 0,
                                    static_cast<size_t>(count) * d * sizeof(float));
        });
        for (size_t l = 0; l < layers; ++l) {
            // Read back before the next piece's graph takes over the scheduler. Frames lie one
            // after another in these tensors, so appending the pieces in order gives a layer's
            // whole keys and values.
            const std::vector<float> pk = read(g.k[l]), pv = read(g.v[l]);
            k[l].insert(k[l].end(), pk.begin(), pk.end());
            v[l].insert(v[l].end(), pv.begin(), pv.end());
        }
    }
    // Drops the cache the whole pass filled, so that the comparison below rests on what the commit
    // graph writes and not on values left from before.
    f.s().kv.free();
    ASSERT_EQ(mss::ensure_kv_cache_for_T(f.s(), f.m(), frames), TRANSCRIBE_OK);
    fresh_context(f);
    const mss::CrossKVCommitBuild c = mss::build_cross_kv_commit_graph(f.s().graph_ctx.get(), f.m().hparams, f.s().kv, frames);
    // The fill below indexes the inputs by layer, so their number is checked first.
    ASSERT_EQ(c.k_in.size(), layers);
    run_graph(f, c.graph, [&] {
        for (size_t l = 0; l < layers; ++l) {
            ggml_backend_tensor_set(c.k_in[l], k[l].data(), 0, k[l].size() * sizeof(float));
            ggml_backend_tensor_set(c.v_in[l], v[l].data(), 0, v[l].size() * sizeof(float));
        }
    });
    EXPECT_LT(max_diff(read(f.s().kv.cross.k), whole_k), 1e-6);
    EXPECT_LT(max_diff(read(f.s().kv.cross.v), whole_v), 1e-6);

    orvel::test::LogLines log;
    // A cache that was never sized has no tensors to commit into; the builder answers with a null
    // graph and a log line.
    ms::MoonshineKvCache empty;
    EXPECT_EQ(mss::build_cross_kv_commit_graph(f.s().graph_ctx.get(), f.m().hparams, empty, frames).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine_streaming cross_kv_commit: invalid arg")) << log.all();
    EXPECT_TRUE(log.has("cache=null)")) << log.all();
}

TEST(MoonshineStreamingGraphs, BuildersRefuseWhatDoesNotFit) {
    synth::Spec spec = synth::tiny();
    Written f(spec);
    ASSERT_EQ(f.loaded->status, TRANSCRIBE_OK);
    orvel::test::LogLines log;
    fresh_context(f);
    ggml_context * ctx = f.s().graph_ctx.get();
    // Frames are 16 samples here: 15 give no frame, 40 are two and a half frames and are refused
    // instead of being padded, and 48 make three whole frames and build.
    EXPECT_EQ(mss::build_encoder_graph(ctx, f.m().weights, f.m().hparams, 15, false).graph, nullptr);
    EXPECT_EQ(mss::build_encoder_graph(ctx, f.m().weights, f.m().hparams, 40, false).graph, nullptr);
    EXPECT_NE(mss::build_encoder_graph(ctx, f.m().weights, f.m().hparams, 48, false).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine_streaming encoder: input too short (n_samples=15 → T_enc=0)")) << log.all();
    EXPECT_TRUE(log.has("moonshine_streaming encoder: n_samples=40 not a multiple of frame_len=16 (caller must right-pad "
                        "before calling)"))
        << log.all();
    mss::MoonshineStreamingHParams wide = f.m().hparams;
    // Only this copy of the parameters is changed. The builder compares the two widths, 32 and 64,
    // and refuses because no projection is announced to join them.
    wide.dec_d_model = 64;
    EXPECT_EQ(mss::build_adapter_graph(ctx, f.m().weights, wide, 4).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine_streaming adapter: enc_h (32) != dec_h (64) but adapter_has_proj=false")) << log.all();
}

}  // namespace
