// A synthetic Cohere v2 file loaded through the interface.
#pragma once

#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/encoder.h"
#include "model_kit.h"
#include "support/cohere_v2_model.h"
#include "support/temp_dir.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace orvel::test {

// Writes the file described by a Spec, loads it and keeps the model for the life of the object.
// Check status before calling model() or text(): both dereference the holder, which needs a
// successful load.
class CohereV2Loaded {
public:
    explicit CohereV2Loaded(const cohere_v2::Spec & spec, bool metadata_only = false) {
        TempDir dir;
        status = load_model(cohere_v2::write_file(spec, dir / "m.gguf").string(), model_, metadata_only);
    }

    transcribe::cohere_v2::CohereV2Model & model() {
        // A cast to a reference: a model of another architecture throws std::bad_cast instead of
        // giving a null pointer.
        return dynamic_cast<transcribe::cohere_v2::CohereV2Model &>(*model_);
    }
    const transcribe::cohere_v2::TextProcessor & text() { return model().text; }
    transcribe_model * handle() { return model_.get(); }

    transcribe_status status = TRANSCRIBE_OK;

private:
    ModelHolder model_;
};

// Allocates a graph built by `build` in a fresh context on the model's back
// end, lets `fill` write its inputs and computes it.
class GraphRun {
public:
    // The context is created without data memory, so it has to hold only tensor headers and the
    // graph. `tensors` limits how many tensors a build may create; the 32768 is the node capacity
    // allowed for.
    GraphRun(transcribe::cohere_v2::CohereV2Model & m, size_t tensors = 65536)
        : backend_(m.plan.primary),
          ctx_(ggml_init({tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(32768, false) + 4096, nullptr,
                          true})) {}
    // The allocator owns the memory of the graph's tensors, so outputs must be read while this
    // object lives. It is null when a test only builds a graph and never computes it.
    ~GraphRun() {
        if (galloc_ != nullptr) ggml_gallocr_free(galloc_);
        ggml_free(ctx_);
    }
    // A copy would free the same context and allocator a second time.
    GraphRun(const GraphRun &) = delete;
    GraphRun & operator=(const GraphRun &) = delete;

    ggml_context * ctx() const { return ctx_; }
    // One call per object, since galloc_ holds a single allocator. Inputs have no memory until the
    // graph is allocated, so fill runs after that and before the compute.
    void compute(ggml_cgraph * graph, const std::function<void()> & fill, int threads = 4) {
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc_, graph));
        fill();
        // Valid for ggml's CPU back end only, so the model must have been loaded onto that.
        ggml_backend_cpu_set_n_threads(backend_, threads);
        ASSERT_EQ(ggml_backend_graph_compute(backend_, graph), GGML_STATUS_SUCCESS);
    }

private:
    ggml_backend_t backend_;
    ggml_context * ctx_;
    ggml_gallocr_t galloc_ = nullptr;
};

// Reads four bytes per element, so the tensor must be F32; an F16 cache tensor cannot be read this
// way.
inline std::vector<float> host_values(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Seeded values in [-scale, scale].
inline std::vector<float> seeded(size_t n, uint32_t seed, float scale = 1.0f) {
    std::vector<float> v(n);
    for (float & x : v) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
        // every platform.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^23 they cover 0 up to just under 2, so
        // 0 gives -scale, 8388608 gives 0 and 12582912 gives half of scale.
        x = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

struct EncoderOutputs {
    int32_t T = 0, V = 0;
    std::vector<float> enc_out, ctc, boundary;
    bool masks = false;  // attn_mask and conv_mask were built
    std::vector<std::vector<float>> sub_masks;  // values as filled, per slot; empty for a null slot
};

inline EncoderOutputs run_encoder(transcribe::cohere_v2::CohereV2Model & m, const transcribe::cohere_v2::EncoderConfig & cfg,
                                  const std::vector<float> & mel) {
    namespace cv = transcribe::cohere_v2;
    GraphRun run(m);
    const cv::EncoderGraph g = cv::build_encoder_graph(run.ctx(), m.weights, m.hparams, cfg);
    EncoderOutputs out;
    run.compute(g.graph, [&] {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        cv::fill_encoder_inputs(g, m.hparams);
        // Read before the compute, because the graph allocator may hand an input's memory to later
        // tensors once its last reader has run.
        for (ggml_tensor * mask : g.sub_masks)
            out.sub_masks.push_back(mask != nullptr ? host_values(mask) : std::vector<float>{});
    });
    out.T = g.n_frames_out, out.V = g.n_valid;
    out.enc_out = host_values(g.enc_out);
    // Without timestamp heads these outputs are null and the vectors stay empty.
    if (g.ctc_logits != nullptr) out.ctc = host_values(g.ctc_logits);
    if (g.boundary_logits != nullptr) out.boundary = host_values(g.boundary_logits);
    out.masks = g.attn_mask != nullptr && g.conv_mask != nullptr;
    return out;
}

}  // namespace orvel::test
