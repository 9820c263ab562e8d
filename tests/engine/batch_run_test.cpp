// Batch runs: slicing an encoded batch, serial runs, and the batched greedy
// step loop on a tiny deterministic graph (each stream's next token is read
// from a one-hot table by its current token).
#include "blocks/batch_run.h"
#include "log_lines.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using transcribe::EncDecStepIO;
using Tokens = std::vector<std::vector<int32_t>>;

// Three utterances share one flat buffer with two floats each, so slices start at offsets 0, 2 and
// 4 and their first values are 10, 11 and 12. The batch totals are divided evenly: 300 / 3 gives
// 100 µs of encoding and 90 / 3 gives 30 µs of mel work per utterance, while decode time is
// whatever the callback stored.
TEST(DecodeBatchSlices, EachUtteranceGetsItsSliceAndAShareOfTheTimes) {
    transcribe_session session;
    const std::vector<float> encoded = {10, 0, 11, 0, 12, 0};
    // The callback reports through the session itself, and the batch code must copy that state
    // into results before the next utterance overwrites it. Utterance 1 returns an error here yet
    // still leaves text, so the checks below show that text and status are kept independently.
    const auto decode = [&](int i, const float * slice) {
        session.full_text = std::to_string(static_cast<int>(slice[0]));
        session.has_result = true;
        session.decode_us = 7 + i;
        return i == 1 ? TRANSCRIBE_ERR_AUDIO_TOO_SHORT : TRANSCRIBE_OK;
    };
    // One failed utterance does not fail the batch: the call returns OK and the error appears only
    // in that utterance's own set.
    ASSERT_EQ(transcribe::decode_batch_slices(session, 3, encoded.data(), 2, 300, 90, decode), TRANSCRIBE_OK);
    ASSERT_EQ(session.results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto & set = session.results[static_cast<size_t>(i)];
        EXPECT_EQ(set.full_text, std::to_string(10 + i));
        EXPECT_EQ(set.encode_us, 100);
        EXPECT_EQ(set.mel_us, 30);
        EXPECT_EQ(set.decode_us, 7 + i);
        EXPECT_EQ(set.status, i == 1 ? TRANSCRIBE_ERR_AUDIO_TOO_SHORT : TRANSCRIBE_OK);
    }

    // The abort hook is asked before each utterance.
    transcribe_session aborting;
    int polls = 0;
    // The counter goes 1, 2 across the polls, so the hook lets utterance 0 through and answers
    // true before utterance 1.
    aborting.abort_callback = [](void * p) { return ++*static_cast<int *>(p) == 2; };
    aborting.abort_user_data = &polls;
    EXPECT_EQ(transcribe::decode_batch_slices(aborting, 3, encoded.data(), 2, 300, 90,
                                              [](int, const float *) { return TRANSCRIBE_OK; }),
              TRANSCRIBE_ERR_ABORTED);
    // Only utterance 0 finished before the second poll. Utterances 1 and 2 get no set at all, not
    // an empty one.
    EXPECT_EQ(aborting.results.size(), 1u);
    EXPECT_TRUE(aborting.aborted);
}

// Covers four outcomes in one batch: success, a null audio pointer, a truncated result and a
// failure that leaves no result. Each must still produce a set at its own index, so callers can
// match results to inputs by position.
TEST(RunBatchSerial, OneSetPerUtteranceAndTruncationReported) {
    transcribe_session session;
    session.truncated = true;
    const std::vector<float> a(10, 0.0f), b(5, 0.0f), c(3, 0.0f);
    // The null entry is paired with a count of 10. Had it reached the callback, it would have come
    // back as text "10" with an OK status, so the expected empty text and nonzero status show that
    // it was turned away earlier.
    const float * pcm[] = {a.data(), nullptr, b.data(), c.data()};
    const int32_t counts[] = {10, 10, 5, 3};
    const auto run = [&](const float *, int n) {
        EXPECT_TRUE(session.full_text.empty()) << "each utterance starts from a cleared result";
        if (n == 3) return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;  // fails without a result
        session.full_text = std::to_string(n);
        session.has_result = true;
        session.mel_us = n;
        // Truncation is returned as an error status although a result exists. The text "5" must
        // therefore survive alongside the status, unlike the n == 3 case, which returns before
        // writing anything.
        return n == 5 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    };
    ASSERT_EQ(transcribe::run_batch_serial(session, pcm, counts, 4, run), TRANSCRIBE_OK);
    ASSERT_EQ(session.results.size(), 4u);
    const std::vector<transcribe_status> statuses = {0, 1, 18, 21};
    const std::vector<std::string> texts = {"10", "", "5", ""};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(session.results[i].status, statuses[i]);
        EXPECT_EQ(session.results[i].full_text, texts[i]);
    }
    EXPECT_EQ(session.results[2].mel_us, 5);
    // The utterance before this one stored 5 in mel_us and this one stored nothing, so a zero
    // shows that timings are cleared between utterances and do not leak forward.
    EXPECT_EQ(session.results[3].mel_us, 0);
    EXPECT_TRUE(session.truncated);

    // An abort from the family stops the loop after recording it.
    transcribe_session stopped;
    EXPECT_EQ(transcribe::run_batch_serial(stopped, pcm, counts, 4,
                                           [](const float *, int) { return TRANSCRIBE_ERR_ABORTED; }),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(stopped.results.size(), 1u);
    EXPECT_FALSE(stopped.truncated);
}

// The step graph: logits of stream s = table[s][token], argmax as the choice;
// the mask and the positions are copied out so the test can read what the
// last step received.
class StepFamily {
public:
    // Calls next once for every stream and token pair up front, so the function must be defined
    // for tokens a stream never reaches. Its result is used directly as an index and has to lie in
    // 0..vocab-1.
    StepFamily(int vocab, int streams, const std::function<int(int stream, int token)> & next)
        : vocab_(vocab), streams_(streams) {
        backend_ = ggml_backend_cpu_init();
        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 64, false, false);
        // The context has room for the metadata of exactly one tensor and allocates no data
        // itself; the values live in the backend buffer created below. Adding a second weight
        // tensor needs a larger size here.
        weights_ctx_ = ggml_init({ggml_tensor_overhead(), nullptr, true});
        table_ = ggml_new_tensor_3d(weights_ctx_, GGML_TYPE_F32, vocab, vocab, streams);
        weights_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, backend_);
        std::vector<float> values(static_cast<size_t>(vocab) * vocab * streams, 0.0f);
        // The first ggml dimension is contiguous, so each (stream, token) pair owns a run of vocab
        // logits. With vocab 10, stream 2, token 6 and next token 7, the one is written at (2 * 10
        // + 6) * 10 + 7 = 267.
        for (int s = 0; s < streams; ++s)
            for (int t = 0; t < vocab; ++t)
                values[(static_cast<size_t>(s) * vocab + t) * vocab + static_cast<size_t>(next(s, t))] = 1.0f;
        ggml_backend_tensor_set(table_, values.data(), 0, values.size() * sizeof(float));
    }
    // The scheduler and the weight buffer both depend on the backend, so the backend is freed
    // last. The graph context may be null if no width was ever built.
    ~StepFamily() {
        ggml_backend_sched_free(sched_);
        if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
        ggml_backend_buffer_free(weights_);
        ggml_free(weights_ctx_);
        ggml_backend_free(backend_);
    }

    // The step loop calls this whenever it needs a mask of another width. The width is recorded
    // before the simulated failure is checked, so widths also lists a request that was refused.
    transcribe_status build(int32_t width, EncDecStepIO & io) {
        widths.push_back(width);
        if (width == oom_width) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // Freeing the old context invalidates the tensors handed out by the previous build,
        // including mask_seen_ and positions_seen_. All of them are reassigned below, so the
        // readers always look at the latest graph.
        if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
        // The graph uses eleven tensors: three inputs, four for the lookup and argmax, and a
        // destination plus a result for each of the two copies. The limit of 16 leaves a little
        // room for more.
        graph_ctx_ = ggml_init({ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true});
        ggml_context * ctx = graph_ctx_;
        io.tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, streams_));
        io.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, streams_));
        io.kq_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, width, streams_));
        // ggml_get_rows pairs the table's third dimension with the second dimension of the
        // indices. Reshaping the tokens to 1 x streams makes each stream look only into its own
        // slice. The result is then flattened to vocab x streams because argmax takes a matrix.
        ggml_tensor * rows = ggml_get_rows(ctx, table_, ggml_reshape_2d(ctx, io.tokens, 1, streams_));
        io.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, rows, vocab_, streams_));
        ggml_set_output(io.argmax);
        // The allocator may reuse an input's memory once its last reader has run, so the test
        // reads a copy marked as output. The copy also converts the half-precision mask to F32,
        // which keeps negative infinity intact.
        mask_seen_ = ggml_cpy(ctx, io.kq_mask, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, streams_));
        positions_seen_ = ggml_cpy(ctx, io.positions, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, streams_));
        ggml_set_output(mask_seen_);
        ggml_set_output(positions_seen_);
        io.graph = ggml_new_graph(ctx);
        for (ggml_tensor * t : {io.argmax, mask_seen_, positions_seen_}) ggml_build_forward_expand(io.graph, t);
        // The scheduler still holds the assignments of the previous graph, so it is reset before
        // another one is allocated.
        ggml_backend_sched_reset(sched_);
        return ggml_backend_sched_alloc_graph(sched_, io.graph) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    transcribe_status run(transcribe_session & session, int32_t n_prompt, int32_t initial_width, int32_t budget,
                          int32_t capacity, const std::vector<uint8_t> & active, Tokens & out,
                          std::vector<uint8_t> * reasons) {
        out.assign(static_cast<size_t>(streams_), {});
        const std::vector<int32_t> prompt = {kPromptFirst, kPromptLast};
        return transcribe::run_batched_encdec_step_loop(
            session, sched_, [this](int32_t w, EncDecStepIO & io) { return build(w, io); }, prompt, n_prompt,
            initial_width, budget, capacity, kEnd, streams_, active, out, &steps, reasons);
    }

    // The mask row of a stream as the last step saw it: 0 for open, 1 for masked.
    std::vector<int> mask_row(int stream) const {
        const int width = static_cast<int>(mask_seen_->ne[0]);
        std::vector<float> values(static_cast<size_t>(width));
        // Rows are contiguous, so the offset is in bytes of whole rows: stream 2 at width 16
        // starts at 2 * 16 * 4 = 128.
        ggml_backend_tensor_get(mask_seen_, values.data(), static_cast<size_t>(stream) * width * sizeof(float),
                                values.size() * sizeof(float));
        std::vector<int> out;
        // Only negative infinity counts as masked; a large negative finite value would read as
        // open.
        for (float v : values) out.push_back(std::isinf(v) && v < 0 ? 1 : 0);
        return out;
    }
    std::vector<int32_t> positions_seen() const {
        std::vector<int32_t> out(static_cast<size_t>(streams_));
        ggml_backend_tensor_get(positions_seen_, out.data(), 0, out.size() * sizeof(int32_t));
        return out;
    }

    static constexpr int32_t kEnd = 0;
    static constexpr int32_t kPromptFirst = 1;
    static constexpr int32_t kPromptLast = 2;

    std::vector<int32_t> widths;
    // No requested width is negative, so -1 disables the simulated failure.
    int32_t oom_width = -1;
    int32_t steps = 0;

private:
    static ggml_tensor * input(ggml_tensor * t) {
        ggml_set_input(t);
        return t;
    }

    int vocab_;
    int streams_;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * weights_ctx_ = nullptr;
    ggml_backend_buffer_t weights_ = nullptr;
    ggml_tensor * table_ = nullptr;
    ggml_context * graph_ctx_ = nullptr;
    ggml_tensor * mask_seen_ = nullptr;
    ggml_tensor * positions_seen_ = nullptr;
};

// Stream 0 says 3, 4, 5 and ends; stream 1 is inactive; stream 2 cycles 6, 7
// without end; stream 3 repeats 8 forever.
int four_streams(int s, int t) {
    if (t == StepFamily::kPromptFirst) return 9;  // the first prompt step's choice is never taken
    switch (s) {
        case 0: return t == StepFamily::kPromptLast ? 3 : t == 3 ? 4 : t == 4 ? 5 : StepFamily::kEnd;
        // The last prompt token, 2, also falls through to 6, which starts the cycle 6, 7, 6, 7.
        case 2: return t == 6 ? 7 : 6;
        case 3: return 8;
        default: return 1;
    }
}

TEST(StepLoop, StopReasonsWidthsAndTheMaskOfTheLastStep) {
    StepFamily family(10, 4, four_streams);
    transcribe_session session;
    Tokens out;
    std::vector<uint8_t> reasons;
    ASSERT_EQ(family.run(session, 2, 2, 10, 16, {1, 0, 1, 1}, out, &reasons), TRANSCRIBE_OK);
    EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5}));
    EXPECT_TRUE(out[1].empty());
    EXPECT_EQ(out[2], (std::vector<int32_t>{6, 7, 6, 7, 6, 7, 6, 7, 6, 7})) << "the budget: 10 new tokens";
    EXPECT_EQ(out[3].size(), 10u) << "64 copies are needed before the guard stops a stream";
    // The inactive stream 1 reports STOP_END with no tokens, the same reason as a stream that
    // really ended.
    EXPECT_EQ(reasons, (std::vector<uint8_t>{transcribe::STOP_END, transcribe::STOP_END, transcribe::STOP_BUDGET,
                                             transcribe::STOP_BUDGET}));
    // The two prompt tokens fill width 2. Positions 2, 4 and 8 are the first that do not fit, and
    // each doubles the mask.
    EXPECT_EQ(family.widths, (std::vector<int32_t>{2, 4, 8, 16}));
    EXPECT_EQ(family.steps, 11) << "2 prompt steps, then positions 2..10";
    EXPECT_EQ(family.positions_seen(), (std::vector<int32_t>(4, 10)));
    std::vector<int> want(16, 1);
    // Positions 0 to 10 are open, eleven in all, and the remaining five of width 16 stay masked.
    // Finished and inactive streams get the same row, because all streams advance together.
    std::fill_n(want.begin(), 11, 0);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(family.mask_row(s), want) << "stream " << s;
}

TEST(StepLoop, TheRepetitionGuardStopsAStream) {
    StepFamily family(10, 4, four_streams);
    transcribe_session session;
    Tokens out;
    std::vector<uint8_t> reasons;
    orvel::test::LogLines log;
    // The budget of 100 and the capacity of 128 both lie beyond the 64th token, so neither can end
    // a stream before the guard does.
    ASSERT_EQ(family.run(session, 2, 8, 100, 128, {1, 0, 1, 1}, out, &reasons), TRANSCRIBE_OK);
    // The guard cuts the output back to a single copy of the repeated block, so 64 generated
    // tokens shrink to two here and to one for stream 3.
    EXPECT_EQ(out[2], (std::vector<int32_t>{6, 7}));
    EXPECT_EQ(out[3], std::vector<int32_t>{8});
    EXPECT_EQ(reasons, (std::vector<uint8_t>{transcribe::STOP_END, transcribe::STOP_END, transcribe::STOP_REPETITION,
                                             transcribe::STOP_REPETITION}));
    EXPECT_EQ(family.steps, 65) << "both caught at their 64th token, then every stream is done";
    std::vector<std::string> warnings;  // ggml's own debug lines aside
    // The first 54 characters end right after "block", so whatever follows in the message is not
    // pinned by this test.
    for (const auto & [level, text] : log.leveled())
        if (level == TRANSCRIBE_LOG_WARN) warnings.push_back(text.substr(0, 54));
    EXPECT_EQ(warnings, (std::vector<std::string>{"batched decode: output began repeating a 2-token block",
                                                  "batched decode: output began repeating a 1-token block"}));
}

TEST(StepLoop, ABudgetOfOneStopsAfterThePrompt) {
    StepFamily family(10, 4, four_streams);
    transcribe_session session;
    Tokens out;
    ASSERT_EQ(family.run(session, 2, 4, 1, 16, {1, 1, 1, 1}, out, nullptr), TRANSCRIBE_OK);
    // These are the choices made for prompt token 2 by each stream's rule. The answer to prompt
    // token 1, which is 9, must not show up.
    EXPECT_EQ(out, (Tokens{{3}, {1}, {6}, {8}}));
    EXPECT_EQ(family.steps, 2);
}

TEST(StepLoop, TheMaskDoublesUpToTheCapacity) {
    // Stream 0 walks a 150-token cycle, too long for the guard to see.
    StepFamily family(160, 1, [](int, int t) { return t < 10 || t >= 159 ? 10 : t + 1; });
    transcribe_session session;
    Tokens out;
    std::vector<uint8_t> reasons;
    orvel::test::LogLines quiet;
    ASSERT_EQ(family.run(session, 2, 64, 1000, 448, {1}, out, &reasons), TRANSCRIBE_OK);
    // Doubling 256 would give 512, so the last width is clamped to the capacity of 448.
    EXPECT_EQ(family.widths, (std::vector<int32_t>{64, 128, 256, 448}));
    EXPECT_EQ(family.steps, 448) << "generation stops when the position reaches the capacity";
    // Running into the capacity is reported with the same reason as using up the budget, although
    // the budget of 1000 was never reached.
    EXPECT_EQ(reasons, std::vector<uint8_t>{transcribe::STOP_BUDGET});
}

TEST(StepLoop, AbortAndAllocationFailureStopTheLoop) {
    StepFamily family(10, 4, four_streams);
    Tokens out;
    // The 9 is a sentinel: an unchanged vector after the abort shows that reasons are not written
    // on that path.
    std::vector<uint8_t> reasons = {9};

    transcribe_session session;
    int polls = 0;
    session.abort_callback = [](void * p) { return ++*static_cast<int *>(p) == 4; };  // before position 3
    session.abort_user_data = &polls;
    EXPECT_EQ(family.run(session, 2, 2, 10, 16, {1, 1, 1, 1}, out, &reasons), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    // Positions 0, 1 and 2 ran before the fourth poll. Position 0 yields nothing, and positions 1
    // and 2 yield 3 and 4.
    EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4})) << "what was decoded stays";
    EXPECT_EQ(reasons, std::vector<uint8_t>{9});

    transcribe_session plain;
    // Widths 2 and 4 still build, so the failure comes in the middle of decoding, when position 4
    // asks for width 8.
    family.oom_width = 8;
    orvel::test::LogLines log;
    EXPECT_EQ(family.run(plain, 2, 2, 10, 16, {1, 1, 1, 1}, out, &reasons), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    std::vector<std::string> errors;
    for (const auto & [level, text] : log.leveled())
        if (level == TRANSCRIBE_LOG_ERROR) errors.push_back(text);
    EXPECT_EQ(errors, std::vector<std::string>{"batched decode: step graph allocation failed — out of memory. "
                                               "Lower transcribe_session_params.n_ctx or the batch size."});

    // A prompt longer than the capacity would write past the mask.
    EXPECT_EQ(family.run(plain, 2, 1, 10, 1, {1, 1, 1, 1}, out, &reasons), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
