// A model file written by a test kit, loaded through the interface, with a
// scheduler over its back ends and one no-allocation context at a time: for
// tests that build a family's graphs and compute them directly.
#pragma once

#include "model_kit.h"
#include "support/temp_dir.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace orvel::test {

template <class Model>
class ScheduledModel {
public:
    // `write` makes the file at the path it is given.
    explicit ScheduledModel(const std::function<void(const std::filesystem::path &)> & write) {
        TempDir dir;
        write(dir / "m.gguf");
        EXPECT_EQ(load_model(dir / "m.gguf", holder), TRANSCRIBE_OK);
        std::vector<ggml_backend_t> backends = model().plan.backends;
        sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    }
    ~ScheduledModel() {
        if (ctx != nullptr) ggml_free(ctx);
        ggml_backend_sched_free(sched);
    }
    ScheduledModel(const ScheduledModel &) = delete;
    ScheduledModel & operator=(const ScheduledModel &) = delete;

    const Model & model() const { return dynamic_cast<const Model &>(*holder); }
    // A new context for the next graph; the previous one is freed.
    ggml_context * fresh() {
        if (ctx != nullptr) ggml_free(ctx);
        ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
        return ctx;
    }
    // Allocates the graph, lets `inputs` fill it and computes it.
    void run(ggml_cgraph * graph, const std::function<void()> & inputs) {
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        inputs();
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    }

    ModelHolder holder;
    ggml_backend_sched_t sched = nullptr;
    ggml_context * ctx = nullptr;
};

}  // namespace orvel::test
