// Moonshine transcription end to end: the real-time factor of transcribe_run
// on 5 s and 20 s of audio for a synthetic Q8_0 file of the base geometry
// (the stem of kernels 127, 7, 3; width 288; 6 + 6 layers of 8 heads; 32,768
// tokens), at 1 and 8 threads. The decoder is scripted to write 60 tokens,
// so the figures carry the real decoding work; its time per token stands
// beside what the token's matrix products take at the machine's
// matrix-product limit, measured in the same run.
#include "arch/moonshine/moonshine.h"
#include "matmul_limit.h"
#include "support/moonshine_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine;
namespace ms = transcribe::moonshine;

constexpr int kTokens = 60;

synth::Spec scripted(synth::Spec spec) {
    int32_t from = spec.start;
    for (int32_t i = 0; i < kTokens; ++i) {
        spec.script[from] = 3 + i;
        from = 3 + i;
    }
    spec.script[from] = spec.eos;
    return spec;
}

double step_flops(const ms::MoonshineHParams & hp) {
    const double d = hp.dec_d_model, ffn = hp.dec_ffn_dim;
    // Self attention q, k, v, out; cross attention q, out; the gated feed-forward; the head.
    return 2.0 * (hp.dec_n_layers * (6.0 * d * d + 3.0 * d * ffn) + d * hp.vocab_size);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    const auto path = dir / "moonshine.gguf";
    synth::write(scripted(synth::base()), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & m = dynamic_cast<const ms::MoonshineModel &>(*model);
    const int d = m.hparams.dec_d_model;
    std::printf("Moonshine base geometry (synthetic, Q8_0, %d tokens), transcribe_run\n", kTokens);
    std::printf("%8s %8s %8s %8s %8s %8s %9s %9s %7s\n", "audio s", "threads", "run s", "RTF", "enc s", "dec s",
                "ms/token", "limit ms", "ratio");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, 4 * d}, 1);
        ggml_backend_free(cpu);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        for (const double seconds : {5.0, 20.0}) {
            const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
            const auto t0 = std::chrono::steady_clock::now();
            if (transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr) != TRANSCRIBE_OK) {
                std::printf("run failed\n");
                break;
            }
            const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double enc = static_cast<double>(session->encode_us) / 1e6;
            const double dec = static_cast<double>(session->decode_us) / 1e6;
            const double per_token = dec * 1e3 / (kTokens + 1);
            const double at_limit = step_flops(m.hparams) / (limit * 1e9) * 1e3;
            std::printf("%8.0f %8d %8.2f %8.4f %8.3f %8.3f %9.2f %9.2f %7.2f\n", seconds, threads, run, run / seconds,
                        enc, dec, per_token, at_limit, at_limit / per_token);
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
