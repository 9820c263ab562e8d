// Thread counts, the parallel loop over indices, and the batch layouts.
#include "base/threads.h"
#include "blocks/batch_masks.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the
// expectations below usable there.
int hardware() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

TEST(ThreadCounts, RequestsOutsideTheHardwareGiveTheHardwareCount) {
    const int hw = hardware();
    // Zero, a negative count and a count above the hardware all fall back to hw; hw itself is the
    // largest request that stands.
    for (int request : {0, -3, hw, hw + 5}) EXPECT_EQ(transcribe::default_n_threads(request), hw) << request;
    // With two hardware threads or fewer, a result of 2 could not be told from the fallback or
    // would not be granted.
    if (hw > 2) {
        EXPECT_EQ(transcribe::default_n_threads(2), 2);
    }
    // Without a scheduler the chosen count still comes back. A request of 0 is capped at 8, so 16
    // hardware threads give 8 and 4 give 4, while an explicit 16 is kept even above the hardware
    // count.
    EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 0), std::min(hw, 8));
    EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 16), 16);
}

TEST(ThreadCounts, SchedulerBackendsTakeTheCount) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    // The last argument is no_alloc: the context holds only tensor and graph records, and the
    // scheduler provides the data memory.
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    // An operation that may split over any number of threads notes how many the back end ran it on.
    std::atomic<int> ran_on{0};
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_set_input(x);
    // The lambda captures nothing, so that it converts to the function pointer ggml takes, and
    // reaches the counter through the user data. Each task stores the same nth, so the order of
    // the stores does not matter.
    ggml_tensor * y = ggml_map_custom1(
        ctx, x,
        [](ggml_tensor *, const ggml_tensor *, int, int nth, void * seen) { static_cast<std::atomic<int> *>(seen)->store(nth); },
        GGML_N_TASKS_MAX, &ran_on);
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    // The count goes down and then up again, so one left over from the round before would show.
    for (int threads : {3, 1, 2}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(transcribe::configure_sched_n_threads(sched, threads), threads);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        EXPECT_EQ(ran_on.load(), threads);
        // Drops this round's allocation so that the next round can allocate the same graph again.
        ggml_backend_sched_reset(sched);
    }
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// How often each index was called.
struct Calls {
    // Atomics can be neither copied nor moved, so the vector gets its full size here and must not
    // grow later. The elements start at 0.
    explicit Calls(int n) : counts(static_cast<size_t>(n)) {}
    void hit(int i) { counts[static_cast<size_t>(i)].fetch_add(1); }
    // Plain ints can be compared with an expected vector. The tests read them after the loop has
    // returned or thrown.
    std::vector<int> all() const {
        std::vector<int> out;
        for (const auto & c : counts) out.push_back(c.load());
        return out;
    }
    std::vector<std::atomic<int>> counts;
};

TEST(ParallelForAllThreads, EveryIndexOnceAndFailuresReported) {
    // With no indices the body is not called and the result is true.
    EXPECT_TRUE(transcribe::parallel_for_all(0, 4, [](int) -> bool { throw std::logic_error("never called"); }));
    // One worker, fewer workers than indices, a request of 0, and more workers than the 10
    // indices.
    for (int threads : {1, 3, 0, 64}) {
        SCOPED_TRACE(threads);
        Calls calls(10);
        // Index 5 reports failure, which makes the whole result false, yet each index must still
        // be counted once: a false return does not stop the loop.
        EXPECT_FALSE(transcribe::parallel_for_all(10, threads, [&](int i) {
            calls.hit(i);
            return i != 5;
        }));
        EXPECT_EQ(calls.all(), std::vector<int>(10, 1));
        EXPECT_TRUE(transcribe::parallel_for_all(10, threads, [](int) { return true; }));
    }
}

TEST(ParallelForAllThreads, AThrowRethrowsAfterEveryOtherIndexRan) {
    Calls calls(40);
    EXPECT_THROW(transcribe::parallel_for_all(40, 3,
                                              [&](int i) {
                                                  // Counted before the throw, so index 4 shows up as
                                                  // called too.
                                                  calls.hit(i);
                                                  if (i == 4) throw std::runtime_error("index 4");
                                                  return true;
                                              }),
                 std::runtime_error);
    EXPECT_EQ(calls.all(), std::vector<int>(40, 1)) << "the other workers go on; all are joined before the rethrow";

    // One worker is the calling thread itself: the throw leaves at once.
    Calls alone(5);
    EXPECT_THROW(transcribe::parallel_for_all(5, 1,
                                              [&](int i) {
                                                  alone.hit(i);
                                                  if (i == 2) throw std::runtime_error("index 2");
                                                  return true;
                                              }),
                 std::runtime_error);
    // Indices run in ascending order here: 0, 1 and 2 are counted, 2 throws, and 3 and 4 are never
    // reached.
    EXPECT_EQ(alone.all(), (std::vector<int>{1, 1, 1, 0, 0}));
    // Calling an empty std::function throws, and the exception must reach the caller with its type
    // intact.
    EXPECT_THROW(transcribe::parallel_for_all(2, 2, std::function<bool(int)>()), std::bad_function_call);
}

// A B x T float tensor on the CPU back end.
class MaskTensor : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = ggml_backend_cpu_init();
        ctx_ = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
        // Five frames per row, three batch items; the tensor must exist before the next line,
        // which gives memory to the tensors already in the context.
        mask_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 5, 3);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    }
    void TearDown() override {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    std::vector<float> read() {
        std::vector<float> v(15);
        ggml_backend_tensor_get(mask_, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    ggml_backend_t backend_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ggml_tensor * mask_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(MaskTensor, KeyPaddingAndValidFrameMasks) {
    const float x = -1.0e30f;
    // Lengths 3, 5 and 0 cover a partly padded row, a full one and one that is all padding. Valid
    // frames get 0 and padded ones x.
    transcribe::fill_keypad_mask(mask_, {3, 5, 0}, 5, 3);
    EXPECT_EQ(read(), (std::vector<float>{0, 0, 0, x, x, 0, 0, 0, 0, 0, x, x, x, x, x}));
    // Reuses the tensor just filled. All 15 expected values differ from the previous ones, so an
    // entry left unwritten would show.
    transcribe::fill_valid_frame_mask(mask_, {3, 5, 0}, 5, 3);
    EXPECT_EQ(read(), (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
    // A null mask is accepted and nothing is written.
    transcribe::fill_keypad_mask(nullptr, {3}, 5, 1);
}

TEST(PackPad, UtterancesChannelsThenFrames) {
    // Two channels each; lengths 2 and 3, channel-major per utterance.
    const std::vector<std::vector<float>> features = {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}};
    // The old content must be replaced, not appended to.
    std::vector<float> out = {42};
    transcribe::pack_pad_channel_major(out, features, {2, 3}, 2, 3);
    // The first utterance's channels {1, 2} and {3, 4} each get one zero to reach 3 frames; the
    // second already has 3 and is copied whole.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));
    transcribe::pack_pad_channel_major(out, {}, {}, 2, 3);
    EXPECT_TRUE(out.empty());
}

}  // namespace
