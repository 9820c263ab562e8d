// Whisper transcription end to end: the real-time factor of transcribe_run
// on 30 s and 120 s of audio, for synthetic Q8_0 files of the base class
// (6 + 6 layers of 512) and the large class (32 + 4 layers of 1280, 128
// mels), at 1 and 8 threads. The decoder is scripted to write 100 tokens in
// every window, so the figures carry the real decoding work. The time is
// split into mel, encoder and decoder; the decoder's time per token stands
// beside what the token's matrix products would take at the machine's
// matrix-product limit, measured in the same run.
#include "arch/whisper/run.h"
#include "arch/whisper/whisper.h"
#include "matmul_limit.h"
#include "support/temp_dir.h"
#include "support/whisper_model.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
namespace w = transcribe::whisper;

constexpr int kTokensPerWindow = 100;

// 100 distinct text tokens spread over the vocabulary (so that their bytes do
// not compress and no window falls back to sampling), then the end.
synth::Spec scripted(synth::Spec spec) {
    const synth::Vocabulary v = synth::vocabulary(spec.n_vocab);
    std::vector<int32_t> ids(static_cast<size_t>(v.eot - 300));
    std::iota(ids.begin(), ids.end(), 300);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
    ids.resize(kTokensPerWindow);
    ids.push_back(v.eot);
    spec.script = synth::follow(4, ids);  // sot, en, transcribe, notimestamps
    return spec;
}

double step_flops(const w::WhisperHParams & hp) {
    const double d = hp.dec_d_model, ffn = hp.dec_ffn_dim;
    // Self attention q, k, v, out; cross attention q, out; the feed-forward; the head.
    return 2.0 * (hp.dec_n_layers * (6.0 * d * d + 2.0 * d * ffn) + d * hp.vocab_size);
}

void bench(const char * label, const synth::Spec & spec, const orvel::test::TempDir & dir) {
    const auto path = dir / "whisper.gguf";
    synth::write(scripted(spec), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("%s: load failed\n", label);
        return;
    }
    const auto & m = dynamic_cast<const w::WhisperModel &>(*model);
    const int d = m.hparams.dec_d_model;
    std::printf("\n%s (synthetic, Q8_0, %d tokens per window), transcribe_run without timestamps\n", label,
                kTokensPerWindow);
    std::printf("%8s %8s %8s %8s %8s %8s %8s %9s %9s %7s\n", "audio s", "threads", "run s", "RTF", "mel s", "enc s",
                "dec s", "ms/token", "limit ms", "ratio");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, 4 * d}, 1);
        ggml_backend_free(cpu);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return;
        auto & s = dynamic_cast<w::WhisperSession &>(*session);
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.language = "en";
        rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        for (const double seconds : {30.0, 120.0}) {
            const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
            const auto t0 = std::chrono::steady_clock::now();
            if (transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp) != TRANSCRIBE_OK) {
                std::printf("run failed\n");
                break;
            }
            const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const w::WhisperPerf & p = s.perf;
            const double enc = static_cast<double>(p.enc_build.us + p.enc_alloc.us + p.enc_compute.us + p.enc_get.us) / 1e6;
            const double mel = static_cast<double>(s.mel_us) / 1e6;
            const double dec = run - mel - enc;
            const int64_t tokens = p.step_compute.n + static_cast<int64_t>(s.traces.size());
            const double per_token = tokens > 0 ? dec * 1e3 / static_cast<double>(tokens) : 0.0;
            const double at_limit = step_flops(m.hparams) / (limit * 1e9) * 1e3;
            std::printf("%8.0f %8d %8.2f %8.4f %8.3f %8.3f %8.3f %9.2f %9.2f %7.2f\n", seconds, threads, run,
                        run / seconds, mel, enc, dec, per_token, at_limit, at_limit / per_token);
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    bench("Whisper base class", synth::base(), dir);
    bench("Whisper large class", synth::large(), dir);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
