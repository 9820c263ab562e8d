// The Sortformer graphs against a float64 numpy reference: the transformer
// block, the head, and one chunk's main graph over speaker cache, FIFO and
// chunk frames with the conformer layers.
#include "blocks/sortformer/head.h"
#include "blocks/sortformer/stream.h"
#include "sortformer_fixture.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <random>

namespace {

using namespace orvel::test;
namespace sf = transcribe::sortformer;

// Each input has a fixed seed, so a failure can be repeated. The scale is the standard deviation
// of the values.
std::vector<float> random_rows(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, scale);
    std::vector<float> v(n);
    for (float & x : v) x = g(rng);
    return v;
}

// Computes out over one input on the model's CPU back end.
std::vector<float> compute(const LoadedSortformer & m, ggml_context * ctx, ggml_tensor * in, ggml_tensor * out,
                           const std::vector<float> & rows) {
    // Only what out depends on enters the graph, so one context can hold several independent
    // graphs that are computed one after another.
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_backend_t backend = m.get().plan.primary;
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, graph));
    // The context was made without tensor data, so the input has memory only once the allocator
    // has placed the graph. Writing the rows any earlier would have no buffer to go to.
    ggml_backend_tensor_set(in, rows.data(), 0, rows.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
    // Freeing the allocator releases the buffers behind in and out, so the result has to be copied
    // out first.
    ggml_gallocr_free(alloc);
    return values;
}

TEST(SortformerGraph, TransformerBlockAndHeadMatchTheReference) {
    SortformerSpec spec;
    spec.tf_layers = 2;
    spec.weight_scale = 0.3f;
    LoadedSortformer m(spec);
    ASSERT_TRUE(m.model);
    // D and E repeat the synthetic model's transformer and encoder widths, and change together
    // with them.
    const int T = 7, D = 8, E = 16;
    // The 16 MiB hold tensor and graph metadata only; the last argument turns off data allocation,
    // which compute() does later.
    const ggml_context_ptr ctx(ggml_init({size_t{16} << 20, nullptr, true}));
    transcribe::Graph g(ctx.get());

    const std::vector<float> x = random_rows(size_t{T} * D, 1);
    ggml_tensor * in = g.input(GGML_TYPE_F32, "x", D, T);
    ggml_tensor * block = sf::tf_block(g, m.get().head.blocks[0], in, D, 2, T);
    expect_close(compute(m, ctx.get(), in, block, x), reference(m, spec, "tf_block", x, D, size_t{T} * D), 1e-4);

    // The head is fed rows of encoder width E, not D, and returns four speaker probabilities per
    // frame: 7 x 4 = 28 values.
    const std::vector<float> e = random_rows(size_t{T} * E, 2);
    ggml_tensor * enc = g.input(GGML_TYPE_F32, "e", E, T);
    ggml_tensor * probs = sf::build_head(g, m.get().hparams, m.get().head, enc);
    expect_close(compute(m, ctx.get(), enc, probs, e), reference(m, spec, "head", e, E, size_t{T} * 4), 1e-4);
}

// A chunk behind three cache frames and two FIFO frames: the probabilities of
// all N frames from the scaled concatenation.
TEST(SortformerGraph, ChunkOverCacheAndFifoMatchesTheReference) {
    SortformerSpec spec;
    spec.enc_layers = 2;
    spec.weight_scale = 0.2f;
    LoadedSortformer m(spec);
    ASSERT_TRUE(m.model);
    const sf::SortformerModel & model = m.get();
    const int E = 16, M = 16, S = 4;
    sf::DiarStreamScratch scratch;
    scratch.reset(E);
    // State is filled in by hand as if earlier chunks had run. The frame counters must agree with
    // the vector sizes: 3 x 16 cache values with 3 x 4 probabilities, and 2 x 16 FIFO values with
    // 2 x 4.
    scratch.state.spkcache = random_rows(3 * E, 3);
    scratch.state.spkcache_frames = 3;
    scratch.state.spkcache_preds_valid = true;
    scratch.state.spkcache_preds.assign(3 * S, 0.7f);
    scratch.state.fifo = random_rows(2 * E, 4);
    scratch.state.fifo_preds.assign(2 * S, 0.6f);
    scratch.state.fifo_frames = 2;
    std::vector<ggml_backend_t> backends = model.plan.backends;
    // A null buffer type list gives each back end its default one, and 8192 is the graph size the
    // scheduler reserves for.
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
    ASSERT_NE(sched, nullptr);
    // 48 mel frames at a subsampling of 8 give the 6 new frames counted in N below.
    const std::vector<float> mel = random_rows(size_t{48} * M, 5);
    sf::SortformerStreamParams p = sf::resolve_stream_params(model.hparams, 0);
    // The FIFO then has room for 2 + 6 = 8 frames, so nothing moves to the cache and the counts
    // checked at the end stay simple.
    p.fifo_len = 100;
    const sf::DiarMelView view{mel.data(), M, 0, 48, true};
    // The total equals the end of the view, so the stream is closed at frame 48 and the chunk need
    // not wait for right context.
    ASSERT_EQ(sf::diar_stream_advance(scratch, model.net(), sched, 1, p, view, 48, nullptr), TRANSCRIBE_OK);
    ggml_backend_sched_free(sched);
    EXPECT_EQ(scratch.chunk_index, 1);
    // Cache, FIFO and new frames make 11 rows, that is 176 values in concat and 44 probabilities.
    const int N = 3 + 2 + 6;
    ASSERT_EQ(scratch.concat.size(), size_t{N} * E);
    // The reference starts from the concatenated rows kept in the scratch, so the comparison
    // covers the layers after them and not the mel subsampling before.
    const std::vector<double> want = reference(m, spec, "chunk", scratch.concat, E, size_t{N} * S);
    expect_close(scratch.concat_probs, want, 1e-4);
    // The chunk's six new frames joined the FIFO and the output.
    EXPECT_EQ(scratch.state.fifo_frames, 8);
    // Only the new frames are output; those of the cache and the FIFO are scored again but not
    // emitted twice.
    EXPECT_EQ(scratch.state.out_frames, 6);
}

TEST(SortformerStream, ChunkWindows) {
    struct Case {
        const char * what;
        int64_t next_frame;
        int32_t chunk_index;
        int64_t total, view_end;
        int32_t chunk, left, right;
        bool ready;
        sf::DiarChunkWindow want;
    };
    // Windows are in mel frames and contexts in subsampled ones, 8 to 1. The second chunk covers
    // 48 to 48 + 6 x 8 = 96, reaches back 8 to 40 and forward 7 x 8 to 152. A total of -1 means
    // the end is not known yet, so the view must reach 152. Near a known end the window is cut:
    // with 53 frames the first chunk has 5 left over, which count as one right context frame.
    const Case cases[] = {
        {"first chunk, contexts 1 and 7", 0, 0, 1000, 1000, 6, 1, 7, true, {0, 104, 48, 0, 7, 0}},
        {"second chunk", 48, 1, 1000, 1000, 6, 1, 7, true, {40, 152, 96, 1, 7, 0}},
        {"open end, context arrived", 48, 1, -1, 152, 6, 1, 7, true, {40, 152, 96, 1, 7, 0}},
        {"open end, one frame short", 48, 1, -1, 151, 6, 1, 7, false, {}},
        {"ends 5 before the total", 0, 0, 53, 53, 6, 1, 7, true, {0, 53, 48, 0, 1, 0}},
        {"the last chunk", 48, 1, 53, 53, 6, 1, 7, true, {40, 53, 53, 1, 0, 0}},
        {"finished", 53, 2, 53, 53, 6, 1, 7, false, {}},
        {"left context at the start", 4, 1, 1000, 1000, 6, 1, 1, true, {0, 60, 52, 1, 1, 0}},
    };
    for (const Case & c : cases) {
        sf::DiarStreamScratch sc;
        sc.next_frame = c.next_frame;
        sc.chunk_index = c.chunk_index;
        sf::SortformerStreamParams p;
        p.chunk_len = c.chunk;
        p.chunk_left_context = c.left;
        p.chunk_right_context = c.right;
        // The mel pointer is null because the window is worked out from frame numbers alone.
        const sf::DiarMelView view{nullptr, 16, 0, c.view_end, true};
        sf::DiarChunkWindow w;
        EXPECT_EQ(sf::next_chunk_window(sc, p, 8, view, c.total, w), c.ready) << c.what;
        // A window that is not ready has no expected content, so the row's empty want is not
        // compared.
        if (!c.ready) continue;
        EXPECT_EQ(std::make_tuple(w.start, w.end, w.next, w.L, w.R, w.drop),
                  std::make_tuple(c.want.start, c.want.end, c.want.next, c.want.L, c.want.R, c.want.drop))
            << c.what;
    }
    // Fixed mel chunks: the first covers its own length, later ones reach back and drop.
    sf::DiarStreamScratch sc;
    sf::SortformerStreamParams p;
    // A later fixed chunk starts 9 frames before its position and ends 6 x 8 after it: from 20
    // that gives 11 to 68. The 2 dropped frames belong to the part reached back for, so the first
    // chunk drops none.
    p.chunk_len = 6;
    p.first_chunk_frames = 20;
    p.pre_encode_cache_frames = 9;
    p.drop_pre_encoded = 2;
    const sf::DiarMelView view{nullptr, 16, 0, 100, true};
    sf::DiarChunkWindow w;
    ASSERT_TRUE(sf::next_chunk_window(sc, p, 8, view, 100, w));
    EXPECT_EQ(std::make_tuple(w.start, w.end, w.next, w.drop), std::make_tuple(0, 20, 20, 0));
    // Asking for a window does not move the stream, so the test sets the position the first chunk
    // would have left.
    sc.next_frame = 20;
    sc.chunk_index = 1;
    ASSERT_TRUE(sf::next_chunk_window(sc, p, 8, view, 100, w));
    EXPECT_EQ(std::make_tuple(w.start, w.end, w.next, w.drop), std::make_tuple(11, 68, 68, 2));
}

TEST(SortformerStream, AdvanceRefusesAndSkips) {
    LoadedSortformer m;
    ASSERT_TRUE(m.model);
    const sf::SortformerModel & model = m.get();
    std::vector<ggml_backend_t> backends = model.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
    ASSERT_NE(sched, nullptr);
    const std::vector<float> mel = random_rows(size_t{200} * 16, 6);
    const sf::DiarMelView view{mel.data(), 16, 0, 200, true};
    sf::DiarStreamScratch sc;
    // The scratch is shared by all the refusals below and stays at frame 0 throughout.
    sc.reset(16);
    struct Case {
        const char * what;
        std::function<void(sf::SortformerStreamParams &)> edit;
        int64_t total;
    };
    const Case refused[] = {
        {"negative left context", [](sf::SortformerStreamParams & p) { p.chunk_left_context = -1; }, 200},
        {"negative FIFO", [](sf::SortformerStreamParams & p) { p.fifo_len = -1; }, 200},
        {"cache length 0", [](sf::SortformerStreamParams & p) { p.spkcache_len = 0; }, 200},
        {"update period 0", [](sf::SortformerStreamParams & p) { p.spkcache_update_period = 0; }, 200},
        {"chunk 0", [](sf::SortformerStreamParams & p) { p.chunk_len = 0; }, 200},
        {"fixed chunks with a context", [](sf::SortformerStreamParams & p) { p.first_chunk_frames = 16; }, 200},
        {"fixed chunks, open end",
         [](sf::SortformerStreamParams & p) {
             // The contexts are cleared so that the open end is the only reason left to refuse;
             // the case before this one is refused for its contexts.
             p.first_chunk_frames = 16;
             p.chunk_left_context = p.chunk_right_context = 0;
         },
         -1},
    };
    for (const Case & c : refused) {
        // Fresh parameters for every row keep one row's edit from causing the next row's refusal.
        sf::SortformerStreamParams p;
        c.edit(p);
        EXPECT_EQ(sf::diar_stream_advance(sc, model.net(), sched, 1, p, view, c.total, nullptr),
                  TRANSCRIBE_ERR_INVALID_ARGUMENT)
            << c.what;
        // A refused call must not consume input.
        EXPECT_EQ(sc.next_frame, 0) << c.what;
    }
    // Nothing ready: an open end short of the first chunk's right context.
    sf::SortformerStreamParams p;
    // Six subsampled frames take 48 mel frames, and one frame of right context would need the view
    // to reach 56. Waiting for more input is reported as OK, with the chunk index unchanged.
    p.chunk_len = 6;
    const sf::DiarMelView short_view{mel.data(), 16, 0, 55, true};
    EXPECT_EQ(sf::diar_stream_advance(sc, model.net(), sched, 1, p, short_view, -1, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(sc.chunk_index, 0);
    // A window the view no longer holds.
    sc.next_frame = 48;
    // The data pointer moves along with the first frame number, so the view is consistent in
    // itself. It only lacks the frames before 48 that the left context asks for.
    const sf::DiarMelView late{mel.data() + 48 * 16, 16, 48, 200, true};
    EXPECT_EQ(sf::diar_stream_advance(sc, model.net(), sched, 1, p, late, 200, nullptr),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Fixed chunks dropping every subsampled frame of the later chunks: they
    // advance without output.
    sc.reset(16);
    // The first chunk takes mel frames 0 to 16 and gives 2 frames. The second takes 16 to 64, and
    // all 6 of its frames are dropped. One call runs both chunks, and the position still has to
    // reach 64 or the stream would never end.
    p.chunk_left_context = p.chunk_right_context = 0;
    p.first_chunk_frames = 16;
    p.drop_pre_encoded = 6;
    ASSERT_EQ(sf::diar_stream_advance(sc, model.net(), sched, 1, p, view, 64, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(sc.chunk_index, 2);
    EXPECT_EQ(sc.next_frame, 64);
    EXPECT_EQ(sc.state.out_frames, 2);  // the first chunk's two frames only
    ggml_backend_sched_free(sched);
}

}  // namespace
