// GigaAM recognition end to end on the production-size synthetic `v4`
// (Q8_0): real-time factor of transcribe_run on 10 s and 120 s of audio at 1
// and 8 threads, and the encoder's achieved GFLOP/s as a share of the
// machine's matrix-product limit measured in the same run.
#include "arch/gigaam/encoder.h"
#include "arch/gigaam/run.h"
#include "matmul_limit.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace synth = orvel::test::gigaam;
using transcribe::gigaam::GigaamModel;

// Matrix-product work of one encoder pass over n_mel frames.
double encoder_flops(const GigaamModel & m, int n_mel) {
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init({64u << 20, nullptr, true}), ggml_free);
    const auto b = transcribe::gigaam::build_encoder_graph(ctx.get(), m.weights, m.hparams, n_mel, "CPU", 1, false);
    if (b.graph == nullptr) return 0.0;
    double flops = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(b.graph); ++i) {
        const ggml_tensor * t = ggml_graph_node(b.graph, i);
        if (t->op != GGML_OP_MUL_MAT) continue;
        flops += 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    }
    return flops;
}

// The work of a whole run: one pass, or one per long-audio window.
double run_flops(const GigaamModel & m, int n_mel) {
    const int n = (n_mel - 1) / 4 + 1;
    const std::vector<int> plan = transcribe::gigaam::plan_windows(n, std::max(m.hparams.max_downsampling, 1));
    if (plan.size() <= 2) return encoder_flops(m, n_mel);
    double flops = 0.0;
    for (size_t i = 0; i + 1 < plan.size(); ++i) {
        const int v = std::max(plan[i] - 50, 0) / m.hparams.max_downsampling * m.hparams.max_downsampling;
        const int frames = plan[i + 1] + 50 >= n ? n_mel - 4 * v : 4 * (std::min(plan[i + 1] + 50, n) - v);
        flops += encoder_flops(m, frames);
    }
    return flops;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    const auto path = dir / "v4.gguf";
    synth::write(synth::v4(), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & gigaam = dynamic_cast<const GigaamModel &>(*model);
    const int d = gigaam.hparams.d_model, ff = 4 * d;

    std::printf("GigaAM v4 (synthetic, Q8_0), transcribe_run with token timestamps\n");
    std::printf("%8s %8s %10s %10s %8s %8s %8s %10s %10s %7s\n", "audio s", "threads", "run s", "RTF", "mel s", "enc s",
                "dec s", "enc GF/s", "limit GF/s", "ratio");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // The limit: the encoder's largest product (d x 4d over one window of frames), Q8_0 weights.
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, ff}, 625);
        ggml_backend_free(cpu);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        for (const double seconds : {10.0, 120.0}) {
            const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
            transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);  // warm-up
            // Figures of the fastest of two runs.
            double best = 1e30, encode = 0.0, mel = 0.0, decode = 0.0;
            for (int rep = 0; rep < 2; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (s >= best) continue;
                best = s;
                mel = static_cast<double>(session->mel_us) / 1e6;
                encode = static_cast<double>(session->encode_us) / 1e6;
                decode = static_cast<double>(session->decode_us) / 1e6;
            }
            const int n_mel = static_cast<int>(
                (pcm.size() - static_cast<size_t>(gigaam.hparams.frontend.win_length)) / gigaam.hparams.frontend.hop_length + 1);
            const double gflops = run_flops(gigaam, n_mel) / encode / 1e9;
            std::printf("%8.0f %8d %10.3f %10.4f %8.3f %8.3f %8.3f %10.1f %10.1f %7.2f\n", seconds, threads, best,
                        best / seconds, mel, encode, decode, gflops, limit, gflops / limit);
        }
        transcribe_session_free(session);
    }
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    transcribe_model_free(model);
    return 0;
}
