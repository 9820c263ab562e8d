// Moonshine streaming: a synthetic Q8_0 file of the benchmark geometry
// (frame_len 80, width 320, 6 + 6 layers of 8 heads, 4096 positions, 32,768
// tokens) fed 20 s of audio in 100 ms pieces through the stream slots, at 1
// and 8 threads: compute time per second of audio (must stay below 1 for a
// live stream) with its encoder and decoder shares, the audio still pending after each piece (the latency the
// lookahead and the commits add), and the offline real-time factor of the
// same audio. The decoder is scripted to write 30 tokens, so every partial
// decode carries real work.
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "support/moonshine_streaming_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine_streaming;

constexpr int kTokens = 30;
constexpr double kSeconds = 20.0;
constexpr int kPiece = 1600;  // 100 ms

synth::Spec scripted(synth::Spec spec) {
    int32_t from = spec.start;
    for (int32_t i = 0; i < kTokens; ++i) from = spec.script[from] = 3 + i;
    spec.script[from] = spec.eos;
    return spec;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    const auto path = dir / "moonshine_streaming.gguf";
    synth::write(scripted(synth::base()), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const transcribe::ArchOps & ops = *model->ops;
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);
    std::printf("Moonshine streaming benchmark geometry (synthetic, Q8_0, %d tokens), %.0f s in 100 ms pieces\n",
                kTokens, kSeconds);
    std::printf("%8s %12s %12s %12s %14s %14s %12s\n", "threads", "compute/s", "encode/s", "decode/s", "pending avg ms",
                "pending max ms", "offline RTF");
    for (const int threads : {1, 8}) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        transcribe_run_params run;
        transcribe_run_params_init(&run);
        const transcribe_stream_params stream{sizeof(transcribe_stream_params), nullptr};
        if (ops.stream_begin(session, &run, &stream) != TRANSCRIBE_OK) return 1;
        transcribe_stream_update update{sizeof update, 0, 0, 0, 0, 0};
        double pending_sum = 0.0;
        int64_t pending_max = 0;
        int pieces = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < pcm.size(); at += kPiece, ++pieces) {
            const int n = static_cast<int>(std::min<size_t>(kPiece, pcm.size() - at));
            if (ops.stream_feed(session, pcm.data() + at, n, &update) != TRANSCRIBE_OK) {
                std::printf("feed failed\n");
                return 1;
            }
            pending_sum += static_cast<double>(update.pending_ms);
            pending_max = std::max(pending_max, update.pending_ms);
        }
        if (ops.stream_finalize(session, &update) != TRANSCRIBE_OK) return 1;
        const double streamed = seconds_since(t0);
        // Where the stream's time went: the encoder slices, and everything after them.
        const double encode = static_cast<double>(session->encode_us) / 1e6 / kSeconds;
        const double decode = static_cast<double>(session->decode_us) / 1e6 / kSeconds;
        const auto t1 = std::chrono::steady_clock::now();
        if (transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr) != TRANSCRIBE_OK) return 1;
        const double offline = seconds_since(t1);
        std::printf("%8d %12.4f %12.4f %12.4f %14.1f %14lld %12.4f\n", threads, streamed / kSeconds, encode, decode,
                    pending_sum / pieces,
                    static_cast<long long>(pending_max), offline / kSeconds);
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
