// The SAVA streaming step: a stream's state (kept on the device between
// steps), the graph that advances one stream by up to 64 frames or many
// streams by one frame each, and the host front end that feeds it.
#pragma once

#include "arch/sava/sava.h"
#include "base/internal.h"
#include "base/session.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace transcribe::sava {

struct SsmState {
    ggml_tensor * conv = nullptr;  // [K - 1, C]: the last K - 1 steps of the convolution input
    ggml_tensor * scan = nullptr;  // [N, P, H, 1]
};

struct AttnState {
    ggml_tensor * k = nullptr;  // [H_kv d, capacity]: a ring of keys by position
    ggml_tensor * v = nullptr;  // [H_kv d, capacity]
    int32_t capacity = 0;       // window + 64: a step writes at most 64 new keys
    int32_t window = 0;
};

// A tensor observed for dumps: one column per frame.
struct Tap {
    std::string name;
    const char * stage;
    ggml_tensor * tensor;
};

struct GraphTensors {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel = nullptr;
    ggml_tensor * energy = nullptr;
    ggml_tensor * selector = nullptr;
    ggml_tensor * rope_cos = nullptr;
    ggml_tensor * rope_sin = nullptr;
    std::vector<ggml_tensor *> rows;   // attention a, stream s at a * S + s
    std::vector<ggml_tensor *> masks;  // likewise
    ggml_tensor * vad_logits = nullptr;
    ggml_tensor * la_logits = nullptr;
    ggml_tensor * turn_logits = nullptr;
    std::vector<Tap> taps;  // while dumping
};

// A step's graph, kept while the same streams step by the same frame count.
struct StepGraph {
    StepGraph() = default;
    StepGraph(const StepGraph &) = delete;
    StepGraph & operator=(const StepGraph &) = delete;

    void release();

    SafeSchedPtr sched;
    int32_t sched_nodes = 0;
    ggml_context_ptr ctx;
    std::vector<uint64_t> stream_ids;
    int32_t columns = 0;
    int32_t frames_per_stream = 0;
    int32_t frames = 0;
    GraphTensors t;
    std::vector<float> mel, energy, rope_cos, rope_sin, mask, vad, la, turn;
    std::vector<int64_t> rows;
};

// Per-frame values kept while tensor dumping is on, by name.
struct DumpTrace {
    struct Series {
        const char * stage;
        int64_t width;
        std::vector<float> values;
    };
    void add(const std::string & name, const char * stage, int64_t width, const float * values, int64_t frames);
    void clear();
    std::map<std::string, Series> series;
    int64_t frames = 0;
};

struct Stream {
    Stream();
    Stream(const Stream &) = delete;
    Stream & operator=(const Stream &) = delete;

    const uint64_t id;
    ggml_context_ptr state_ctx;
    SafeBufferPtr state_buffer;  // declared after its context: freed before it
    ggml_tensor * prev_features = nullptr;  // [D_f]
    ggml_tensor * prev_speech = nullptr;    // [1]
    std::vector<SsmState> ssm;              // one per Mamba layer
    std::vector<AttnState> attn;            // trunk attention layers, then the two heads
    std::vector<float> audio_context;
    int64_t position = 0;  // frames since the last reset
    std::vector<double> work, frame, re, im, fft_scratch, power;
    StepGraph graph;
    DumpTrace trace;
};

transcribe_status stream_reset(Stream & stream, const Model & m);
transcribe_status ensure_state(Stream & stream, const Model & m);

// Advances S streams by e frames each (S > 1: e = 1). pcm[s] holds e frames
// of stream s; speech_out and turn_out, where given, e values per stream.
transcribe_status step(StepGraph & g, const Model & m, Stream * const * streams, SessionCore * const * sessions, int S,
                       int e, int n_threads, const float * const * pcm, float * turn_out, float * speech_out);

// A real-input transform of n samples (n divides n_fft) taken `stride` apart,
// over the model's tables: radix 2 down to odd lengths, which are summed directly.
void fft(const Model & m, const double * x, int n, int stride, double * re, double * im, double * scratch);
// The mel rows and the log energy of one frame; the context moves on.
void frame_features(Stream & s, const Model & m, const float * pcm, float * mel, float * energy);

}  // namespace transcribe::sava
