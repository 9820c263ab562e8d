// Canary-Qwen end to end: transcribe_run on 10 s and 60 s of audio for a
// synthetic Q8_0 file of the 2.5B geometry (32 encoder blocks of 1024, 28
// decoder blocks of 2048, 151,936 pieces) at 8 threads. The end token never
// wins and the repetition guard is off, so every run decodes its whole
// budget. Printed: the real-time factor, encoder milliseconds per audio
// second, prefill tokens per second and the step latency, beside what one
// step's matrix products take at the machine's matrix-product limit,
// measured in the same run.
#include "arch/canary_qwen/canary_qwen.h"
#include "matmul_limit.h"
#include "support/canary_qwen_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace cq = transcribe::canary_qwen;

constexpr int kThreads = 8;

struct Perf {
    int prompt = 0, steps = 0;
    double prefill_ms = 0.0, per_step_ms = 0.0;
};

void keep_perf(transcribe_log_level, const char * text, void * user) {
    auto * p = static_cast<Perf *>(user);
    int n_kv = 0, flash = 0;
    std::sscanf(text, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", &p->prompt, &n_kv, &p->steps,
                &flash);
    std::sscanf(text, "[profile_decode] prefill_compute=%lf ms", &p->prefill_ms);
    std::sscanf(text, "[profile_decode] per-step compute ms: mean=%lf", &p->per_step_ms);
}

// The matrix products of one step: the projections, the feed-forward and the head.
double step_flops(const cq::CanaryQwenHParams & hp) {
    const double h = hp.dec_hidden, q = double{1} * hp.dec_n_heads * hp.dec_head_dim,
                 kv = double{1} * hp.dec_n_kv_heads * hp.dec_head_dim, f = hp.dec_intermediate;
    return 2.0 * (hp.dec_n_layers * (h * (q + 2 * kv) + q * h + 3 * h * f) + h * hp.dec_vocab_size);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    Perf perf;
    transcribe_log_set(keep_perf, &perf);
    const orvel::test::TempDir dir;
    const auto path = orvel::test::write_canary_qwen(orvel::test::canary_qwen_production(), dir / "canary_qwen.gguf");
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const cq::CanaryQwenHParams & hp = dynamic_cast<const cq::CanaryQwenModel &>(*model).hparams;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, kThreads);
    const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {hp.dec_hidden, hp.dec_intermediate}, 1);
    ggml_backend_free(cpu);
    const double at_limit = step_flops(hp) / (limit * 1e9) * 1e3;

    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    const auto & s = dynamic_cast<const cq::CanaryQwenSession &>(*session);
    std::printf("Canary-Qwen 2.5B geometry (synthetic, Q8_0), %d threads, whole budgets decoded\n", kThreads);
    std::printf("%8s %8s %8s %10s %9s %10s %7s %9s %9s %7s\n", "audio s", "run s", "RTF", "enc ms/s", "prompt",
                "prefill/s", "steps", "ms/step", "limit ms", "ratio");
    for (const double seconds : {10.0, 60.0}) {
        const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
            std::printf("run failed (%d)\n", static_cast<int>(st));
            break;
        }
        std::printf("%8.0f %8.2f %8.4f %10.1f %9d %10.0f %7d %9.2f %9.2f %7.2f\n", seconds, run, run / seconds,
                    static_cast<double>(s.encode_us) / 1e3 / seconds, perf.prompt,
                    perf.prompt / (perf.prefill_ms / 1e3), perf.steps, perf.per_step_ms, at_limit,
                    at_limit / perf.per_step_ms);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
