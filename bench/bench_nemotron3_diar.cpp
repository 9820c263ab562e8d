// Offline diarisation with a production-size synthetic Nemotron-3 model
// (about 117 M parameters, Q8_0 matrices) on 1, 10 and 60 minutes of audio:
// real-time factor, time per chunk against the chunk's products at ggml's
// Q8_0 rate (our int8 product runs them faster, so below 1 is expected) and
// against the same steady chunk in PyTorch (bench/nemotron_torch.py, float32
// and int8 dynamic quantisation, same file, same run), and the peak memory of
// each run with what the run itself added to it (both must stay flat as the
// recording grows).
#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "matmul_limit.h"
#include "nemotron_production.h"
#include "torch_anchor.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr int kThreads = 8;

// Starts a new peak from what is in use now: the heap freed after writing the
// model file goes back to the system first, so that it neither counts nor hides growth.
void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main() {
    transcribe_log_set(nullptr, nullptr);
    const orvel::test::NemotronSpec spec = orvel::bench::nemotron_production();
    orvel::test::TempDir dir;
    std::string path;
    {
        orvel::test::GgufWriter w;
        orvel::test::write_nemotron(w, spec);
        path = w.write(dir / "nemotron.gguf").string();
    }
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("the synthetic model did not load\n");
        return 1;
    }
    transcribe_diarize_session_params sp;
    transcribe_diarize_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_diarize_session * session = nullptr;
    transcribe_diarize_session_init(model, &sp, &session);
    std::printf("synthetic Nemotron-3 diariser: %.1f M parameters, %d threads\n", orvel::bench::nemotron_parameters(spec) / 1e6, kThreads);

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(size_t{16000} * 3600);
    for (float & x : audio) x = noise(rng);

    // A steady chunk: 340 frames and 40 of context after a full cache and FIFO.
    const int64_t t_cat = 264 + 40 + 380, D = spec.d_model;
    const double flops = 2.0 * static_cast<double>(orvel::bench::nemotron_parameters(spec) * t_cat) +
                         4.0 * spec.n_layers * static_cast<double>(t_cat * t_cat * D);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, kThreads);
    const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {768, 3072}, t_cat);
    ggml_backend_free(cpu);
    const double ideal_ms = flops / (limit * 1e9) * 1e3;
    // The same chunk in PyTorch; a chunk moves on by 340 encoder frames of 80 ms.
    constexpr double kChunkSeconds = 340 * 8 * 160 / 16000.0;
    orvel::bench::TorchTimes anchor;
    if (orvel::bench::torch_available())
        anchor = orvel::bench::run_torch("nemotron_torch.py " + path + " --cached 304 --chunk 380 --threads " +
                                         std::to_string(kThreads));
    for (const char * mode : {"fp32", "int8"}) {
        const auto it = anchor.find({mode, kThreads, t_cat});
        if (it == anchor.end()) {
            std::printf("PyTorch %s: not measured (scripts/setup --bench installs python3-torch)\n", mode);
            continue;
        }
        std::printf("PyTorch %s, one steady chunk: %.1f ms, real-time factor %.4f\n", mode, it->second * 1e3,
                    it->second / kChunkSeconds);
    }

    for (int minutes : {1, 10, 60}) {
        const int n = 16000 * 60 * minutes;
        reset_peak_rss();
        const long before_kb = peak_rss_kb();
        const auto t0 = std::chrono::steady_clock::now();
        transcribe_diarize_run(session, audio.data(), n, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t chunks = (int64_t{n} / 160 + 340 * 8 - 1) / (340 * 8);
        const double per_chunk = seconds * 1e3 / static_cast<double>(chunks);
        const long peak_kb = peak_rss_kb();
        std::printf("%2d min: real-time factor %.4f, %.1f ms per chunk (%.2f x its products at ggml's Q8_0 rate, %.1f ms), "
                    "peak memory %.1f MB (the run added %.1f MB to the audio and the model), %d segments\n",
                    minutes, seconds / (60.0 * minutes), per_chunk, per_chunk / ideal_ms, ideal_ms, peak_kb / 1024.0,
                    (peak_kb - before_kb) / 1024.0, transcribe_diarize_n_segments(session));
    }
    transcribe_diarize_session_free(session);
    transcribe_model_free(model);
    return 0;
}
