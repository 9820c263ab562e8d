// Parakeet recognition end to end on the production-size synthetic TDT file
// (0.6 B geometry, Q8_0): the real-time factor of transcribe_run on 10, 60
// and 120 s at 1 and 8 threads with its mel, encoder and decoder split and
// the encoder's GFLOP/s beside the machine's matrix-product limit measured
// in the same run; ten minutes of long-form audio; eight utterances batched
// against the same eight one after another.
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/run.h"
#include "matmul_limit.h"
#include "support/parakeet_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace pk = transcribe::parakeet;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Matrix-product work of one encoder pass over n_mel frames.
double encoder_flops(const pk::ParakeetModel & m, int n_mel) {
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init({64u << 20, nullptr, true}), ggml_free);
    const pk::EncoderBuild b = pk::build_encoder_graph(ctx.get(), m.weights, m.hparams, n_mel, 0, "CPU", nullptr, 1,
                                                       false, false, 0);
    double flops = 0.0;
    for (int i = 0; b.graph != nullptr && i < ggml_graph_n_nodes(b.graph); ++i) {
        const ggml_tensor * t = ggml_graph_node(b.graph, i);
        if (t->op == GGML_OP_MUL_MAT) flops += 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    }
    return flops;
}

transcribe_session * open_session(transcribe_model * model, int threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session * session = nullptr;
    return transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK ? session : nullptr;
}

transcribe_model * load(const orvel::test::parakeet::Spec & spec, const std::filesystem::path & path) {
    orvel::test::parakeet::write(spec, path);
    transcribe_model * model = nullptr;
    return transcribe_model_load_file(path.c_str(), nullptr, &model) == TRANSCRIBE_OK ? model : nullptr;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    orvel::test::parakeet::Spec spec = orvel::test::parakeet::production();
    transcribe_model * model = load(spec, dir / "tdt.gguf");
    if (model == nullptr) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & m = dynamic_cast<const pk::ParakeetModel &>(*model);
    const int d = m.hparams.d_model;

    std::printf("Parakeet TDT 0.6B geometry (synthetic, Q8_0), transcribe_run with token timestamps\n");
    std::printf("%8s %8s %9s %8s %8s %8s %8s %10s %10s %7s\n", "audio s", "threads", "run s", "RTF", "mel s", "enc s",
                "dec s", "enc GF/s", "limit GF/s", "ratio");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, 4 * d}, 1000);
        ggml_backend_free(cpu);
        transcribe_session * session = open_session(model, threads);
        if (session == nullptr) return 1;
        for (const double seconds : {10.0, 60.0, 120.0}) {
            const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
            const int n = static_cast<int>(pcm.size());
            transcribe_run(session, pcm.data(), n, nullptr);  // warm-up
            const auto t0 = std::chrono::steady_clock::now();
            transcribe_run(session, pcm.data(), n, nullptr);
            const double run = seconds_since(t0);
            const double mel = session->mel_us / 1e6, enc = session->encode_us / 1e6, dec = session->decode_us / 1e6;
            const double gflops = encoder_flops(m, n / m.hparams.frontend.hop_length) / enc / 1e9;
            std::printf("%8.0f %8d %9.3f %8.4f %8.3f %8.3f %8.3f %10.1f %10.1f %7.2f\n", seconds, threads, run,
                        run / seconds, mel, enc, dec, gflops, limit, gflops / limit);
        }
        transcribe_session_free(session);
    }

    const int threads = 8;
    transcribe_session * session = open_session(model, threads);
    if (session == nullptr) return 1;
    std::vector<std::vector<float>> utterances;
    std::vector<const float *> pointers;
    std::vector<int> counts;
    for (int i = 0; i < 8; ++i) utterances.push_back(orvel::bench::synthetic_audio(8.0 + i));
    for (const auto & u : utterances) {
        pointers.push_back(u.data());
        counts.push_back(static_cast<int>(u.size()));
    }
    auto t0 = std::chrono::steady_clock::now();
    session->results.clear();
    pk::arch.run_batch(session, pointers.data(), counts.data(), 8, nullptr);
    const double batched = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < utterances.size(); ++i) transcribe_run(session, pointers[i], counts[i], nullptr);
    const double serial = seconds_since(t0);
    std::printf("8 utterances of 8 to 15 s, %d threads: batched %.3f s, one after another %.3f s (%.2fx)\n", threads,
                batched, serial, serial / batched);
    transcribe_session_free(session);
    transcribe_model_free(model);

    // Long form: the voice-activity head forced to speech, 30 s pieces.
    spec.vad = true;
    spec.vad_hidden = 256;
    spec.vad_kernel = 5;
    spec.vad_bias = 8.0f;
    spec.max_segment = 30.0f;
    spec.scan_block = 120.0f;
    transcribe_model * long_model = load(spec, dir / "tdt_vad.gguf");
    if (long_model == nullptr) return 1;
    session = open_session(long_model, threads);
    if (session == nullptr) return 1;
    const std::vector<float> ten_minutes = orvel::bench::synthetic_audio(600.0);
    t0 = std::chrono::steady_clock::now();
    transcribe_run(session, ten_minutes.data(), static_cast<int>(ten_minutes.size()), nullptr);
    const double long_run = seconds_since(t0);
    std::printf("10 minutes long form, %d threads: %.1f s (RTF %.4f), %d segments, mel %.1f s, enc %.1f s, dec %.1f s\n",
                threads, long_run, long_run / 600.0, transcribe_n_segments(session), session->mel_us / 1e6,
                session->encode_us / 1e6, session->decode_us / 1e6);
    transcribe_session_free(session);
    transcribe_model_free(long_model);
    return 0;
}
