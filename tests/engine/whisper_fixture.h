// Synthetic Whisper and Smart Turn files loaded through the interface, the
// writer kept for the reference, and a harness that computes one graph of the
// family's builders on the model's CPU back end.
#pragma once

#include "arch/whisper/graphs.h"
#include "arch/whisper/whisper.h"
#include "base/loader.h"
#include "log_lines.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/whisper_model.h"
#include "whisper_reference.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel::test {

using WriterEdit = std::function<void(GgufWriter &)>;

// A file written from a model description (then edited), loaded with the given parameters.
template <class Spec>
struct LoadedFile {
    LoadedFile(const Spec & spec, void (*meta)(GgufWriter &, const Spec &), int64_t (*tensors)(GgufWriter &, const Spec &),
               const WriterEdit & edit = {}, const transcribe_model_load_params * params = nullptr)
        : writer(std::make_unique<GgufWriter>(7)) {
        meta(*writer, spec);
        tensors(*writer, spec);
        if (edit) edit(*writer);
        const auto path = writer->write(dir / "m.gguf");
        LogLines lines;
        transcribe_model * m = nullptr;
        status = transcribe_model_load_file(path.c_str(), params, &m);
        model.reset(m);
        log = lines.all();
    }

    TempDir dir;
    std::unique_ptr<GgufWriter> writer;
    transcribe_status status = TRANSCRIBE_OK;
    transcribe::ModelPtr model;
    std::string log;
};

struct WhisperFile : LoadedFile<whisper::Spec> {
    explicit WhisperFile(const whisper::Spec & spec, const WriterEdit & edit = {},
                         const transcribe_model_load_params * params = nullptr)
        : LoadedFile(spec, whisper::add_metadata, whisper::add_tensors, edit, params), spec(spec) {}

    transcribe::whisper::WhisperModel & whisper() const {
        return dynamic_cast<transcribe::whisper::WhisperModel &>(*model);
    }
    WhisperDims dims() const {
        return {spec.d_model, spec.n_mels,     spec.enc_layers, spec.enc_heads, spec.enc_ffn,
                spec.dec_layers, spec.dec_heads, spec.dec_ffn,    spec.n_vocab};
    }

    whisper::Spec spec;
};

namespace whisper {

// The tiny models' multilingual vocabulary, and its words and timestamps for scripts.
inline const Vocabulary & vocab() {
    static const Vocabulary v = vocabulary(51865);
    return v;
}
inline int32_t word(int k) { return vocab().word(k); }
inline int32_t ts(double seconds) { return vocab().ts(static_cast<int32_t>(std::lround(seconds / 0.02))); }

// A tiny model whose greedy decoding follows the tokens after a prompt of prompt_length.
inline Spec scripted(int32_t prompt_length, const std::vector<int32_t> & tokens) {
    Spec spec = tiny();
    spec.script = follow(prompt_length, tokens);
    return spec;
}

// A tone under a slow swell; other pitches give other clips.
inline std::vector<float> audio(double seconds, float pitch = 0.03f) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0.2f * std::sin(pitch * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
    return s;
}

}  // namespace whisper

// A test suite that shares one tiny model loaded once.
class TinyWhisperSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        file_ = new WhisperFile(whisper::tiny());
        ASSERT_EQ(file_->status, TRANSCRIBE_OK) << file_->log;
    }
    static void TearDownTestSuite() {
        delete file_;
        file_ = nullptr;
    }

    static inline WhisperFile * file_ = nullptr;
};

// Builds graphs in a fresh metadata context and computes them on the model's
// CPU back end; the weights and caches live in buffers of their own.
class GraphRun {
public:
    explicit GraphRun(transcribe_model & model, int threads = 4)
        : backend_(model.primary_backend),
          ctx_(ggml_init({size_t{64} << 20, nullptr, true})),
          alloc_(ggml_gallocr_new(ggml_backend_get_default_buffer_type(model.primary_backend))) {
        ggml_backend_cpu_set_n_threads(backend_, threads);
    }
    ~GraphRun() {
        ggml_gallocr_free(alloc_);
        ggml_free(ctx_);
    }
    GraphRun(const GraphRun &) = delete;
    GraphRun & operator=(const GraphRun &) = delete;

    ggml_context * ctx() const { return ctx_; }

    // Allocates the graph, lets `fill` write its inputs, computes.
    void compute(ggml_cgraph * graph, const std::function<void()> & fill) {
        ASSERT_NE(graph, nullptr);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc_, graph));
        fill();
        ASSERT_EQ(ggml_backend_graph_compute(backend_, graph), GGML_STATUS_SUCCESS);
    }

    // A new context for the next graph (the tensors of earlier ones stay valid until then).
    void fresh() {
        ggml_free(ctx_);
        ctx_ = ggml_init({size_t{64} << 20, nullptr, true});
    }

private:
    ggml_backend_t backend_;
    ggml_context * ctx_;
    ggml_gallocr_t alloc_;
};

template <class T>
void set(ggml_tensor * t, const std::vector<T> & values) {
    ASSERT_EQ(ggml_nbytes(t), values.size() * sizeof(T)) << t->name;
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

inline std::vector<float> get(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// Seeded values in [-scale, scale].
inline std::vector<float> noise(size_t n, float scale, uint32_t seed) {
    std::vector<float> v(n);
    for (float & x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

}  // namespace orvel::test
