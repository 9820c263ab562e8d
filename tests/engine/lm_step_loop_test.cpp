// The batched greedy loop of the decoder-only recognisers on a real CPU
// scheduler: its stop reasons on a deterministic step graph (each stream's
// next token read from a one-hot table by its current token), and a tiny
// random decoder whose streams decode alike batched or one by one.
#include "blocks/audio_lm/step_loop.h"
#include "log_lines.h"
#include "tiny_decoder.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace lm = transcribe::causal_lm;
using Tokens = std::vector<std::vector<int32_t>>;
using orvel::test::LogLines;

// Runs run_batched_step_loop on two kinds of step graph and checks the tokens, stop reasons and
// counters it gives back. TableStep swaps the decoder for a table lookup, so a stream's output can
// be worked out by hand, and it copies the inputs of a step into tensors that can be read after
// the loop. The decoder test instead fills a KV cache through prefill, one prompt per stream, and
// decode runs the loop over that same cache. In both, StepBatchedState::first holds the token fed
// to the first step, which is not itself added to the output lists.
constexpr int32_t kEnd = 0;

// next = table[stream][token]; the mask, positions and rows each step
// received are copied out so that the test reads what the last step saw.
class TableStep {
public:
    // Builds the table and the graph once, after which run may be called repeatedly, as the abort
    // test does. next must return a token in [0, vocab), since it serves as an index into the
    // table.
    TableStep(int vocab, int streams, int max_kv, const std::function<int(int stream, int token)> & next)
        : vocab_(vocab), rows_(std::max(streams, 1)), max_kv_(max_kv) {
        backend_ = ggml_backend_cpu_init();
        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 64, false, false);
        weights_ctx_ = ggml_init({ggml_tensor_overhead(), nullptr, true});
        // Dimension 0 is the candidate next token, 1 the current token, 2 the stream, so one row
        // holds the scores for a (stream, token) pair.
        table_ = ggml_new_tensor_3d(weights_ctx_, GGML_TYPE_F32, vocab, vocab, rows_);
        weights_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, backend_);
        std::vector<float> values(static_cast<size_t>(vocab) * vocab * rows_, 0.0f);
        // With vocab 12, stream 2 on token 6 goes to 7, which sets entry (2 * 12 + 6) * 12 + 7 =
        // 367. Each row filled here has a single 1 among zeros, so the argmax meets no tie.
        for (int s = 0; s < streams; ++s)
            for (int t = 0; t < vocab; ++t)
                values[(static_cast<size_t>(s) * vocab + t) * vocab + static_cast<size_t>(next(s, t))] = 1.0f;
        ggml_backend_tensor_set(table_, values.data(), 0, values.size() * sizeof(float));

        // The context holds headers only, no tensor data. Thirteen tensors are made in it,
        // reshapes and copy targets included, so 16 leaves room for three more nodes.
        graph_ctx_ = ggml_init({ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true});
        ggml_context * ctx = graph_ctx_;
        io.tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows_));
        io.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows_));
        io.rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, rows_));
        io.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_kv, rows_));
        // ggml_get_rows wants the second dimension of the index to match the third of the table,
        // hence tokens as [1, rows]: each stream then looks up its own slice. The result [vocab,
        // 1, rows] is flattened so that argmax gives one token per stream.
        ggml_tensor * picked = ggml_get_rows(ctx, table_, ggml_reshape_2d(ctx, io.tokens, 1, rows_));
        io.next = ggml_argmax(ctx, ggml_reshape_2d(ctx, picked, vocab_, rows_));
        // The mask arrives as F16 and is widened to F32 so that open_columns can read plain
        // floats. The copies are graph nodes, so every compute refreshes them and the last step's
        // values remain.
        mask_seen_ = ggml_cpy(ctx, io.mask, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, max_kv, rows_));
        positions_seen_ = ggml_cpy(ctx, io.positions, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows_));
        rows_seen_ = ggml_cont(ctx, io.rows);
        io.graph = ggml_new_graph(ctx);
        // Marking them as outputs keeps the allocator from reusing their memory for later nodes.
        // The copies do not feed io.next, so each has to be expanded into the graph by itself or
        // it would not be computed.
        for (ggml_tensor * t : {io.next, mask_seen_, positions_seen_, rows_seen_}) {
            ggml_set_output(t);
            ggml_build_forward_expand(io.graph, t);
        }
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, io.graph));
    }
    // The scheduler uses the backend and is freed first; the backend goes last, after the buffer
    // that was allocated from it.
    ~TableStep() {
        ggml_backend_sched_free(sched_);
        ggml_free(graph_ctx_);
        ggml_backend_buffer_free(weights_);
        ggml_free(weights_ctx_);
        ggml_backend_free(backend_);
    }

    // max_kv_ is passed as the cache capacity although there is no cache here: it shows only in
    // the mask and in where a stream has to stop.
    transcribe_status run(transcribe::SessionCore & session, int32_t streams, int32_t budget,
                          const lm::StepBatchedState & state, Tokens & out, lm::StepLoopStats * stats,
                          std::vector<uint8_t> * reasons) {
        return lm::run_batched_step_loop(session, sched_, io, streams, max_kv_, kEnd, budget, state, out, stats,
                                         reasons);
    }

    // The columns of a stream's mask row the last step left open.
    std::vector<int> open_columns(int stream) const {
        std::vector<float> row(static_cast<size_t>(max_kv_));
        // Rows lie one after another: with a capacity of 10, stream 2 starts at float 20, which is
        // byte 80.
        ggml_backend_tensor_get(mask_seen_, row.data(), static_cast<size_t>(stream) * max_kv_ * sizeof(float),
                                row.size() * sizeof(float));
        std::vector<int> open;
        // An open column holds 0, which leaves an attention score unchanged when added; a column
        // with another value counts as closed.
        for (int c = 0; c < max_kv_; ++c)
            if (row[static_cast<size_t>(c)] == 0.0f) open.push_back(c);
        return open;
    }
    std::vector<int32_t> positions_seen() const { return read<int32_t>(positions_seen_); }
    std::vector<int64_t> rows_seen() const { return read<int64_t>(rows_seen_); }

    lm::StepBatchedIO io;

private:
    static ggml_tensor * input(ggml_tensor * t) {
        ggml_set_input(t);
        return t;
    }
    // The bytes are copied without conversion, so T must have the tensor's element type: int32_t
    // for positions, int64_t for rows.
    template <typename T>
    std::vector<T> read(const ggml_tensor * t) const {
        std::vector<T> v(static_cast<size_t>(rows_));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(T));
        return v;
    }

    int vocab_, rows_, max_kv_;
    ggml_backend_t backend_;
    ggml_backend_sched_t sched_;
    ggml_context * weights_ctx_;
    ggml_backend_buffer_t weights_;
    ggml_tensor * table_;
    ggml_context * graph_ctx_;
    ggml_tensor * mask_seen_;
    ggml_tensor * positions_seen_;
    ggml_tensor * rows_seen_;
};

// Includes last itself: up_to(4) is 0, 1, 2, 3, 4, the columns open to a stream at position 4.
std::vector<int> up_to(int last) {
    std::vector<int> v(static_cast<size_t>(last) + 1);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// 0: 2 -> 3 -> 4 -> end; 1 inactive; 2: 6 <-> 7 without end; 3 starts on the
// end token; 4: 8 -> 9 -> 10 -> 11 -> 9 ... from position 7, into the
// capacity of 10; 5: 5 -> end.
int six_streams(int s, int t) {
    switch (s) {
        case 0: return t == 2 ? 3 : t == 3 ? 4 : kEnd;
        case 2: return t == 6 ? 7 : 6;
        case 4: return t >= 8 && t < 11 ? t + 1 : 9;
        default: return kEnd;
    }
}

TEST(LmStepLoop, EachStreamStopsForItsReason) {
    TableStep step(12, 6, 10, six_streams);
    transcribe::SessionCore session;
    // Stream 4 feeds 8 at position 7, 9 at 8 and 10 at 9. Position 10 would lie past the cache, so
    // it stops with three tokens of its budget of five.
    const lm::StepBatchedState state{{1, 0, 1, 1, 1, 1}, {2, 1, 6, kEnd, 8, 5}, {3, -1, 0, 4, 7, 1}};
    Tokens out(6);
    out[0] = {99};  // lists are appended to
    lm::StepLoopStats stats;
    // Wrong in both length and values, so the comparison below shows that the loop replaces the
    // vector instead of adding to it.
    std::vector<uint8_t> reasons = {7, 7};
    ASSERT_EQ(step.run(session, 6, 5, state, out, &stats, &reasons), TRANSCRIBE_OK);
    // An end token produced by a step is stored, as for streams 0 and 5, but a stream whose first
    // token is already the end stores nothing, as for stream 3.
    EXPECT_EQ(out, (Tokens{{99, 3, 4, kEnd}, {}, {7, 6, 7, 6, 7}, {}, {9, 10, 11}, {kEnd}}));
    EXPECT_EQ(reasons, (std::vector<uint8_t>{transcribe::STOP_END, transcribe::STOP_END, transcribe::STOP_BUDGET,
                                             transcribe::STOP_END, transcribe::STOP_BUDGET, transcribe::STOP_END}))
        << "stream 2 at its budget, stream 4 at the capacity";
    // Stream 2 runs longest, so its five tokens set the number of steps for the whole batch.
    EXPECT_EQ(stats.steps, 5);
    EXPECT_GE(stats.elapsed_us, 0);

    // The last step: finished streams keep their last position (inside the
    // cache), the inactive one sees nothing.
    EXPECT_EQ(step.positions_seen(), (std::vector<int32_t>{6, 0, 4, 4, 9, 2}));
    // Same values as the positions, but I64. Stream 0 feeds positions 3, 4 and 5 and then rests at
    // 6; stream 4 would move on to 10 and is held at 9.
    EXPECT_EQ(step.rows_seen(), (std::vector<int64_t>{6, 0, 4, 4, 9, 2}));
    EXPECT_EQ(step.open_columns(0), up_to(6));
    EXPECT_TRUE(step.open_columns(1).empty());
    EXPECT_EQ(step.open_columns(2), up_to(4));
    EXPECT_EQ(step.open_columns(3), up_to(4));
    EXPECT_EQ(step.open_columns(4), up_to(9));
    EXPECT_EQ(step.open_columns(5), up_to(2));
}

TEST(LmStepLoop, RepeatsStopAStreamOrAreTrimmedAtTheBudget) {
    // Stream 0 repeats 8; stream 1 walks an 11-token cycle.
    const auto next = [](int s, int t) { return s == 0 ? 8 : t >= 10 && t < 20 ? t + 1 : 10; };
    // Both start at position 0 with a capacity of 300, and neither produces the end token, so only
    // the budget or the repetition guard can stop them.
    const lm::StepBatchedState state{{1, 1}, {8, 10}, {0, 0}};
    struct Case {
        int32_t budget;
        // Tokens left to stream 1. Its 40 tokens are three whole blocks of 11 and 7 more; one
        // block stays, giving 11 + 7 = 18. Its 88 tokens are eight blocks, of which 11 tokens
        // stay.
        size_t cycle_kept;
        uint8_t reason;
        // The first case looks for the line about stream 1, the second for the one about stream 0,
        // as the block lengths tell.
        const char * logged;
    };
    // Within 40 tokens the guard sees no loop, and the budget stop trims both
    // (the cycle: 40 tokens less the 22 of two repeats); within 200 it stops
    // each stream at its 64th and 88th token.
    for (const Case & c : {Case{40, 18, transcribe::STOP_BUDGET,
                                "batched decode: dropped 22 tokens of a repeating 11-token block at the budget stop"},
                           Case{200, 11, transcribe::STOP_REPETITION,
                                "batched decode: output began repeating a 1-token block"}}) {
        TableStep step(24, 2, 300, next);
        transcribe::SessionCore session;
        Tokens out(2);
        std::vector<uint8_t> reasons;
        LogLines log;
        ASSERT_EQ(step.run(session, 2, c.budget, state, out, nullptr, &reasons), TRANSCRIBE_OK);
        EXPECT_EQ(out[0], std::vector<int32_t>{8});
        EXPECT_EQ(out[1].size(), c.cycle_kept);
        EXPECT_EQ(reasons, (std::vector<uint8_t>{c.reason, c.reason}));
        EXPECT_TRUE(log.has(c.logged)) << log.all();
    }
}

TEST(LmStepLoop, AbortZeroStreamsAndShortListsEndTheLoop) {
    TableStep step(12, 6, 10, six_streams);
    const lm::StepBatchedState state{{1, 0, 1, 1, 1, 1}, {2, 1, 6, kEnd, 8, 5}, {3, -1, 0, 4, 7, 1}};
    lm::StepLoopStats stats;
    // Neither this count nor the reason below could come from a finished run, so a write on the
    // abort path would show.
    stats.steps = -1;
    std::vector<uint8_t> reasons = {9};

    transcribe::SessionCore session;
    int polls = 0;
    // True on the third poll only. Two tokens per running stream by then means two completed steps
    // before the abort.
    session.abort_callback = [](void * p) { return ++*static_cast<int *>(p) == 3; };
    session.abort_user_data = &polls;
    Tokens out(6);
    EXPECT_EQ(step.run(session, 6, 5, state, out, &stats, &reasons), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(out[2], (std::vector<int32_t>{7, 6})) << "what was decoded stays";
    EXPECT_EQ(reasons, std::vector<uint8_t>{9});
    EXPECT_EQ(stats.steps, -1);

    // No streams: nothing is written to the inputs (they keep the aborted run's values).
    transcribe::SessionCore plain;
    Tokens none;
    ASSERT_EQ(step.run(plain, 0, 5, {}, none, &stats, &reasons), TRANSCRIBE_OK);
    EXPECT_EQ(stats.steps, 1) << "the graph is computed once";
    EXPECT_TRUE(reasons.empty());

    LogLines log;
    Tokens two(2);
    // The state does hold six streams; only the token lists are short.
    EXPECT_EQ(step.run(plain, 6, 5, state, two, &stats, &reasons), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "batched decode: the step graph, the state or the token lists do not hold 6 streams"});
}

// ---- a tiny random decoder: prompts prefilled per stream, then the loop ----

constexpr int kVocab = 40, kMaxKv = 24, kBudget = 12;

struct Decoded {
    Tokens tokens;
    std::vector<uint8_t> reasons;
};

// The greedy token after a prompt written to `stream` of the cache.
int32_t prefill(orvel::test::TinyDecoder & m, const lm::KvCache & cache, const std::vector<int32_t> & prompt,
                int stream) {
    orvel::test::DecoderGraph dg(m);
    const int n = static_cast<int>(prompt.size());
    const transcribe::Graph g = dg.builder();
    ggml_tensor * h = ggml_get_rows(g.ctx, m.embed.t, dg.i32(prompt));
    std::vector<int32_t> positions(prompt.size());
    std::iota(positions.begin(), positions.end(), 0);
    ggml_tensor * pos = dg.i32(positions);
    ggml_tensor * mask = dg.mask({n, n}, orvel::test::causal(n));
    for (int l = 0; l < m.config.layers; ++l) {
        lm::BlockOpts opts;
        opts.flash_attn = true;
        // Past the last layer only the final prompt position is carried on, so the head gives a
        // single argmax and element 0 is the token after the prompt.
        opts.last_only = l == m.config.layers - 1;
        opts.stream = stream;
        opts.n_streams = static_cast<int32_t>(cache.n_streams);
        h = lm::block_prefill(g, dg.graph(), h, m.view(l), m.params(), cache, l, n, mask, pos, opts);
    }
    h = ggml_mul(g.ctx, ggml_rms_norm(g.ctx, h, 1e-6f), m.out_norm.t);
    return static_cast<int32_t>(dg.compute(ggml_argmax(g.ctx, g.matmul(m.head.t, h)))[0]);
}

Decoded decode(orvel::test::TinyDecoder & m, const std::vector<std::vector<int32_t>> & prompts) {
    const int streams = static_cast<int>(prompts.size());
    lm::KvCache cache;
    // The longest prompt has 6 tokens and the budget is 12, so at most 18 of the 24 columns are
    // needed and the capacity stops no stream.
    EXPECT_TRUE(lm::kv_init_batched(cache, m.backend, kMaxKv, m.config.kv_heads, m.config.head_dim, m.config.layers,
                                    streams, lm::KV_F32));
    lm::StepBatchedState state;
    for (int s = 0; s < streams; ++s) {
        state.active.push_back(1);
        state.first.push_back(prefill(m, cache, prompts[static_cast<size_t>(s)], s));
        // A prompt of 4 tokens fills positions 0 to 3, so its first greedy token is fed at
        // position 4.
        state.position.push_back(static_cast<int32_t>(prompts[static_cast<size_t>(s)].size()));
    }
    orvel::test::DecoderGraph dg(m);
    const transcribe::Graph g = dg.builder();
    lm::StepBatchedIO io;
    io.tokens = dg.input(GGML_TYPE_I32, {streams});
    io.positions = dg.input(GGML_TYPE_I32, {streams});
    io.rows = dg.input(GGML_TYPE_I64, {streams});
    io.mask = dg.input(GGML_TYPE_F16, {kMaxKv, streams});
    ggml_tensor * h = ggml_get_rows(g.ctx, m.embed.t, io.tokens);
    for (int l = 0; l < m.config.layers; ++l)
        h = lm::block_step_batched(g, dg.graph(), h, m.view(l), m.params(), cache, l, kMaxKv, streams, io.mask,
                                   io.positions, io.rows, true);
    // The same norm and head as in prefill; they have to stay alike, or the first token and the
    // later ones would come from different models.
    h = ggml_mul(g.ctx, ggml_rms_norm(g.ctx, h, 1e-6f), m.out_norm.t);
    io.next = ggml_argmax(g.ctx, g.matmul(m.head.t, h));
    io.graph = dg.graph();
    // The loop writes the input tensors at each step, so they need their memory before it starts.
    dg.allocate(io.next);

    Decoded d;
    d.tokens.assign(static_cast<size_t>(streams), {});
    transcribe::SessionCore session;
    LogLines quiet;
    EXPECT_EQ(lm::run_batched_step_loop(session, m.sched, io, streams, kMaxKv, kEnd, kBudget, state, d.tokens, nullptr,
                                        &d.reasons),
              TRANSCRIBE_OK);
    return d;
}

TEST(LmStepLoopDecoder, ThreeStreamsBatchedDecodeAsThreeSingleStreams) {
    orvel::test::DecoderConfig config;
    config.vocab = kVocab;
    orvel::test::TinyDecoder m(config);
    // Lengths of 4, 6 and 5 give the streams different positions and masks within one step.
    const std::vector<std::vector<int32_t>> prompts = {{3, 17, 5, 29}, {11, 2, 38, 7, 21, 16}, {30, 9, 14, 26, 1}};
    const Decoded batched = decode(m, prompts);
    for (size_t s = 0; s < prompts.size(); ++s) {
        const Decoded single = decode(m, {prompts[s]});
        EXPECT_EQ(batched.tokens[s], single.tokens[0]) << "stream " << s;
        EXPECT_EQ(batched.reasons[s], single.reasons[0]) << "stream " << s;
        // Two empty lists would compare equal and prove nothing.
        EXPECT_FALSE(single.tokens[0].empty());
    }
    // The streams differ, so a mixed-up stream would show.
    EXPECT_NE(batched.tokens[0], batched.tokens[1]);
}

}  // namespace
