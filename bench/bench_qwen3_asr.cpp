// Qwen3-ASR end to end: transcribe_run on 10 s and 60 s of audio for a
// synthetic Q8_0 file of the 0.6B class (18 encoder blocks of 896, 28 decoder
// blocks of 1024, 151,936 pieces) at 8 threads. The end token never wins and
// the repetition guard is off, so every run decodes its whole budget. Printed:
// the real-time factor, encoder milliseconds per audio second, prefill tokens
// per second and the step latency, beside what one step's matrix products
// take at the machine's matrix-product limit, measured in the same run.
#include "arch/qwen3_asr/qwen3_asr.h"
#include "decoder_perf.h"
#include "matmul_limit.h"
#include "support/qwen3_asr_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace q3 = transcribe::qwen3_asr;

constexpr int kThreads = 8;

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    orvel::bench::DecoderPerf perf{"qwen3_asr"};
    transcribe_log_set(orvel::bench::keep_decoder_perf, &perf);
    const orvel::test::TempDir dir;
    const auto path = orvel::test::write_qwen3_asr(orvel::test::qwen3_asr_production(), dir / "qwen3_asr.gguf");
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const q3::QwenAsrHParams & hp = dynamic_cast<const q3::QwenAsrModel &>(*model).hparams;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, kThreads);
    const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {hp.dec_hidden, hp.dec_intermediate}, 1);
    ggml_backend_free(cpu);
    const double at_limit = orvel::bench::step_flops(hp) / (limit * 1e9) * 1e3;

    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    const auto & s = dynamic_cast<const q3::QwenAsrSession &>(*session);
    std::printf("Qwen3-ASR 0.6B class (synthetic, Q8_0), %d threads, whole budgets decoded\n", kThreads);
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
        const int prompt = static_cast<int>(s.enc_out.size() / static_cast<size_t>(hp.dec_hidden)) + 15;
        std::printf("%8.0f %8.2f %8.4f %10.1f %9d %10.0f %7d %9.2f %9.2f %7.2f\n", seconds, run, run / seconds,
                    static_cast<double>(s.encode_us) / 1e3 / seconds, prompt, prompt / (perf.prefill_ms / 1e3),
                    perf.steps, perf.per_step_ms, at_limit, at_limit / perf.per_step_ms);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
