// Audio-language-model batches: 4 and 8 utterances of 10 s through the
// operations table's batch run against the same utterances one run after
// another, at 8 threads, for synthetic Q8_0 files of the Qwen3-ASR 0.6B and
// FunASR-Nano classes. The end token never wins and the repetition guard is
// off, so every stream decodes its whole budget (256 tokens for 10 s).
// Printed: the serial and batched seconds, batched / serial throughput, and
// the batched step latency beside what one step's matrix products over all
// streams take at the machine's matrix-product limit, measured in the same
// run. `--small` runs the tests' tiny shapes instead, to check the program.
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/internal.h"
#include "decoder_perf.h"
#include "matmul_limit.h"
#include "support/funasr_nano_model.h"
#include "support/qwen3_asr_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fn = transcribe::funasr_nano;
namespace q3 = transcribe::qwen3_asr;

constexpr int kThreads = 8;
constexpr int kSteps = 255;  // the budget's tokens after the prefill's first one
constexpr double kSeconds = 10.0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool finished(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED; }

// One family's file, its step's matrix products, and the rows of both batch sizes.
template <class Model>
int bench_family(const char * title, const std::filesystem::path & path, ggml_type matrices) {
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("%s: load failed\n", title);
        return 1;
    }
    const auto & hp = dynamic_cast<const Model &>(*model).hparams;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    std::printf("%s, %d threads, whole budgets decoded\n", title, kThreads);
    std::printf("%7s %9s %10s %9s %9s %9s %7s\n", "streams", "serial s", "batched s", "speed-up", "ms/step",
                "limit ms", "ratio");
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);
    for (const int n : {4, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, kThreads);
        const double limit = orvel::bench::matmul_gflops(cpu, matrices, {hp.dec_hidden, hp.dec_intermediate}, n);
        ggml_backend_free(cpu);
        const double at_limit = orvel::bench::step_flops(hp) * n / (limit * 1e9) * 1e3;

        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            if (!finished(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr))) {
                std::printf("run failed\n");
                return 1;
            }
        const double serial = seconds_since(t0);

        const std::vector<const float *> ptrs(static_cast<size_t>(n), pcm.data());
        const std::vector<int> counts(static_cast<size_t>(n), static_cast<int>(pcm.size()));
        session->results.clear();
        t0 = std::chrono::steady_clock::now();
        const transcribe_status st = model->ops->run_batch(session, ptrs.data(), counts.data(), n, nullptr);
        const double batched = seconds_since(t0);
        if (st != TRANSCRIBE_OK || session->results.size() != static_cast<size_t>(n)) {
            std::printf("batch failed (%d)\n", static_cast<int>(st));
            return 1;
        }
        // Each set holds an even share of the step loop.
        const double step_ms = static_cast<double>(session->results.front().decode_us) * n / 1e3 / kSteps;
        std::printf("%7d %9.2f %10.2f %9.2f %9.2f %9.2f %7.2f\n", n, serial, batched, serial / batched, step_ms,
                    at_limit, at_limit / step_ms);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    const orvel::test::TempDir dir;
    int status = 0;
    {
        const auto path = orvel::test::write_qwen3_asr(small ? orvel::test::Qwen3AsrSpec{} : orvel::test::qwen3_asr_production(),
                                                       dir / "qwen3_asr.gguf");
        status |= bench_family<q3::QwenAsrModel>(small ? "Qwen3-ASR (tiny)" : "Qwen3-ASR 0.6B class (synthetic, Q8_0)",
                                                   path, small ? GGML_TYPE_F32 : GGML_TYPE_Q8_0);
        std::filesystem::remove(path);
    }
    {
        orvel::test::GgufWriter writer;
        writer.keep_values(false);
        orvel::test::write_funasr_nano(writer, small ? orvel::test::FunAsrNanoSpec{} : orvel::test::funasr_nano_production());
        const auto path = writer.write(dir / "funasr_nano.gguf");
        status |= bench_family<fn::FunAsrNanoModel>(small ? "FunASR-Nano (tiny)" : "FunASR-Nano class (synthetic, Q8_0)",
                                                      path, small ? GGML_TYPE_F32 : GGML_TYPE_Q8_0);
    }
    return status;
}
