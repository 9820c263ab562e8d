// Canary transcription and translation end to end: the real-time factor of
// transcribe_run on 10 s and 60 s of audio for a synthetic Q8_0 file of the
// production class (encoder 24 x 1024, decoder 8 x 1024 with its own head,
// 16,384 tokens), at 1 and 8 threads. The decoder is scripted to write 200
// tokens, so the figures carry the real decoding work (its token table and
// head are F32, as scripted tables are written). The time is split into mel,
// encoder and decoder; the decoder's time per token stands beside what the
// token's matrix products would take at the machine's matrix-product limit,
// measured in the same run.
#include "arch/canary/canary.h"
#include "arch/canary/run.h"
#include "matmul_limit.h"
#include "support/canary_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace synth = orvel::test::canary;
namespace ca = transcribe::canary;

constexpr int kTokens = 200;

double step_flops(const ca::CanaryHParams & hp) {
    const double h = hp.net.dec_hidden, inner = hp.net.dec_inner;
    // Self attention q, k, v, out; cross attention q, out; the feed-forward; the head.
    return 2.0 * (hp.net.dec_n_layers * (6.0 * h * h + 2.0 * h * inner) + h * static_cast<double>(hp.vocab_size));
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    synth::Spec spec = synth::production();
    std::vector<int32_t> script;
    for (int i = 0; i < kTokens; ++i) script.push_back(synth::kIds.word(100 + 37 * i));
    script.push_back(synth::kIds.eos);
    spec.script = synth::follow(script, spec);
    const auto path = dir / "canary.gguf";
    synth::write(spec, path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & m = dynamic_cast<const ca::CanaryModel &>(*model);
    const int h = m.hparams.net.dec_hidden;
    std::printf("Canary production class (synthetic, Q8_0, %d scripted tokens), transcribe_run\n", kTokens);
    std::printf("%-10s %8s %8s %8s %8s %8s %8s %8s %9s %9s %7s\n", "task", "audio s", "threads", "run s", "RTF", "mel s",
                "enc s", "dec s", "ms/token", "limit ms", "ratio");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {h, 4 * h}, 1);
        ggml_backend_free(cpu);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        const auto & s = dynamic_cast<const ca::CanarySession &>(*session);
        for (const bool translate : {false, true}) {
            transcribe_run_params rp;
            transcribe_run_params_init(&rp);
            rp.task = translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
            rp.language = "en";
            rp.target_language = translate ? "de" : nullptr;
            for (const double seconds : {10.0, 60.0}) {
                const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
                const auto t0 = std::chrono::steady_clock::now();
                if (transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp) != TRANSCRIBE_OK) {
                    std::printf("run failed\n");
                    break;
                }
                const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                const double mel = static_cast<double>(s.mel_us) / 1e6, enc = static_cast<double>(s.encode_us) / 1e6,
                             dec = static_cast<double>(s.decode_us) / 1e6;
                const double per_token = dec * 1e3 / kTokens;
                const double at_limit = step_flops(m.hparams) / (limit * 1e9) * 1e3;
                std::printf("%-10s %8.0f %8d %8.2f %8.4f %8.3f %8.3f %8.3f %9.2f %9.2f %7.2f\n",
                            translate ? "translate" : "transcribe", seconds, threads, run, run / seconds, mel, enc, dec,
                            per_token, at_limit, at_limit / per_token);
            }
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
