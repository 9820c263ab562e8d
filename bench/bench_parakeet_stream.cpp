// Parakeet streaming at the 0.6 B geometry (synthetic, Q8_0, RNN-T head):
// cache-aware chunks of 14 encoder frames behind a left context of 70, with
// the chunk graph reused and rebuilt for every chunk, against the one-shot
// run of the same audio; and buffered windows of 32 | 16 | 8 frames.
#include "arch/parakeet/parakeet.h"
#include "support/parakeet_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace pk = transcribe::parakeet;
namespace synth = orvel::test::parakeet;

constexpr int kThreads = 8;
constexpr double kSeconds = 10.0;

synth::Spec streaming(const char * style) {
    synth::Spec s = synth::production();
    s.head = "rnnt";
    s.style = style;
    s.conv_left = s.conv_kernel - 1;
    s.conv_right = 0;
    if (std::string(style) == "chunked_limited") {
        s.att_left = 70;
        s.att_right = 13;
        s.pre_encode_cache = 9;
        s.drop_pre_encoded = 2;
        s.first_chunk_frames = 1;
    } else {
        s.att_left = 32;
        s.att_right = 8;
        s.chunk_left = {32};
        s.chunk_chunk = {16};
        s.chunk_right = {8};
    }
    return s;
}

struct Loaded {
    orvel::test::TempDir dir;
    transcribe_model * model = nullptr;
    transcribe_session * session = nullptr;

    explicit Loaded(const synth::Spec & spec) {
        const auto path = dir / "m.gguf";
        synth::write(spec, path);
        if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return;
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.n_threads = kThreads;
        transcribe_session_init(model, &p, &session);
    }
    ~Loaded() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    pk::ParakeetSession & s() { return dynamic_cast<pk::ParakeetSession &>(*session); }
};

// The whole stream in pieces of `piece` samples; seconds of the feeds and
// finalize. Without reuse the chunk graph is dropped before every feed.
double stream_seconds(Loaded & l, const std::vector<float> & pcm, size_t piece, bool reuse, int & chunks) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    if (pk::arch.stream_begin(l.session, &params, nullptr) != TRANSCRIBE_OK) return -1.0;
    const int64_t t0 = ggml_time_us();
    for (size_t at = 0; at < pcm.size(); at += piece) {
        if (!reuse) l.s().stream_graph.invalidate();
        const size_t n = std::min(piece, pcm.size() - at);
        if (pk::arch.stream_feed(l.session, pcm.data() + at, static_cast<int>(n), nullptr) != TRANSCRIBE_OK) return -1.0;
    }
    if (pk::arch.stream_finalize(l.session, nullptr) != TRANSCRIBE_OK) return -1.0;
    chunks = l.s().caches.chunk_index;
    return static_cast<double>(ggml_time_us() - t0) / 1e6;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ggml_time_init();
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);

    {
        Loaded l(streaming("chunked_limited"));
        if (l.session == nullptr) {
            std::printf("load failed\n");
            return 1;
        }
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        const int64_t t0 = ggml_time_us();
        if (transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &params) != TRANSCRIBE_OK) return 1;
        const double one_shot = static_cast<double>(ggml_time_us() - t0) / 1e6;
        const double chunk_s = 14 * 0.08;
        const size_t piece = static_cast<size_t>(chunk_s * 16000);
        std::printf("Parakeet cache-aware stream, 0.6B geometry, %d threads, %.0f s of audio, chunks of %.2f s\n", kThreads,
                    kSeconds, chunk_s);
        std::printf("%10s %8s %12s %18s %14s %12s\n", "graphs", "chunks", "stream s", "chunk s / chunk", "one-shot s",
                    "ratio");
        for (const bool reuse : {true, false}) {
            int chunks = 0;
            stream_seconds(l, pcm, piece, reuse, chunks);  // warm-up
            const double total = stream_seconds(l, pcm, piece, reuse, chunks);
            if (total < 0.0 || chunks < 1) return 1;
            std::printf("%10s %8d %12.3f %18.3f %14.3f %12.2f\n", reuse ? "reused" : "rebuilt", chunks, total,
                        total / chunks / chunk_s, one_shot, total / one_shot);
        }
    }
    {
        Loaded l(streaming("chunked_limited_with_rc"));
        if (l.session == nullptr) return 1;
        transcribe_run_params params;
        transcribe_run_params_init(&params);
        if (pk::arch.stream_begin(l.session, &params, nullptr) != TRANSCRIBE_OK) return 1;
        const int64_t t0 = ggml_time_us();
        if (pk::arch.stream_feed(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr) != TRANSCRIBE_OK) return 1;
        const double total = static_cast<double>(ggml_time_us() - t0) / 1e6;
        const int windows = l.s().buffered.chunk_index;
        const double chunk_s = 16 * 0.08;
        std::printf("Parakeet buffered stream, windows of 32 | 16 | 8 frames: %d windows, %.3f s each, %.3f of the chunk\n",
                    windows, total / windows, total / windows / chunk_s);
    }
    return 0;
}
