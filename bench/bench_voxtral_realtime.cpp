// Voxtral Realtime end to end: transcribe_run on 30 s of audio for a
// synthetic Q8_0 file of the voxtral-mini-4b-realtime-2602 geometry (32
// encoder blocks of 1280, 26 decoder blocks of 3072, 131,072 pieces) at 8
// threads, greedy (depth 0) and speculative (depth 1). The end token never
// wins, so every run decodes one token per audio position. Printed: the
// real-time factor, decoder graphs computed per generated token and the
// milliseconds per decoder graph, beside what one step's matrix products take
// at the machine's matrix-product limit, measured in the same run. Then a
// stream of 10 minutes fed a second at a time (one pass per feed): the mean
// and longest pass against the 1000 ms interval, and the process's peak
// resident memory after 1, 5 and 10 minutes. Last, the throughput of four
// clips (6, 8, 10 and 12 s) through the batch run against the same clips run
// one after another.
//
// `bench_voxtral_realtime small` runs only the batch line, on a file of a
// smaller geometry (8 encoder blocks of 512, 8 decoder blocks of 1024, 32,768
// pieces): the production-size batch needs several GB beside the model.
#include "api/registry.h"
#include "arch/voxtral_realtime/stream.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "batch_vs_serial.h"
#include "matmul_limit.h"
#include "support/temp_dir.h"
#include "support/voxtral_realtime_model.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace vr = transcribe::voxtral_realtime;

constexpr int kThreads = 8;

// The matrix products of one step: the projections, the feed-forward and the head.
double step_flops(const vr::HParams & hp) {
    const double h = hp.dec_hidden, q = double{1} * hp.dec_n_heads * hp.dec_head_dim,
                 kv = double{1} * hp.dec_n_kv_heads * hp.dec_head_dim, f = hp.dec_intermediate;
    return 2.0 * (hp.dec_n_layers * (h * (q + 2 * kv) + q * h + 3 * h * f) + h * hp.dec_vocab_size);
}

// VmHWM of /proc/self/status in MiB.
double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

void bench_stream(transcribe_session * session) {
    const transcribe::ArchOps & ops = *transcribe::find_arch("voxtral_realtime");
    if (ops.stream_begin(session, nullptr, nullptr) != TRANSCRIBE_OK) {
        std::printf("stream_begin failed\n");
        return;
    }
    const std::vector<float> second = orvel::bench::synthetic_audio(1.0);
    std::printf("\nstream fed 1 s at a time (interval 1000 ms)\n%8s %12s %12s %10s\n", "minutes", "mean pass ms",
                "max pass ms", "peak MiB");
    double total_ms = 0.0, longest_ms = 0.0;
    for (int s = 1; s <= 600; ++s) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ops.stream_feed(session, second.data(), static_cast<int>(second.size()), nullptr) != TRANSCRIBE_OK) {
            std::printf("stream_feed failed at %d s\n", s);
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        total_ms += ms;
        longest_ms = std::max(longest_ms, ms);
        if (s == 60 || s == 300 || s == 600)
            std::printf("%8d %12.1f %12.1f %10.0f\n", s / 60, total_ms / s, longest_ms, peak_mib());
    }
    ops.stream_reset(session);
}

// Four clips of 6 to 12 s through the batch run against one run each, on a
// session of its own.
bool bench_batch(transcribe_model * model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return false;
    std::vector<std::vector<float>> four;
    for (const double seconds : {6.0, 8.0, 10.0, 12.0}) four.push_back(orvel::bench::synthetic_audio(seconds));
    std::printf("\n");
    const bool ok = orvel::bench::print_batch_vs_serial(session, vr::arch, four, kThreads);
    transcribe_session_free(session);
    return ok;
}

// The smaller geometry of "small".
orvel::test::VoxtralRealtimeSpec small_geometry() {
    orvel::test::VoxtralRealtimeSpec s = orvel::test::voxtral_realtime_production();
    s.enc_layers = 8;
    s.d_model = 512;
    s.enc_heads = 8;
    s.ffn_dim = 2048;
    s.vocab = orvel::test::voxtral_realtime_vocab(32768);
    s.decoder.layers = 8;
    s.decoder.hidden = 1024;
    s.decoder.intermediate = 3072;
    s.decoder.heads = 8;
    s.decoder.kv_heads = 4;
    s.decoder.never = s.vocab.eos;
    return s;
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool small = argc > 1 && std::string(argv[1]) == "small";
    const orvel::test::TempDir dir;
    const auto path = orvel::test::write_voxtral_realtime(
        small ? small_geometry() : orvel::test::voxtral_realtime_production(), dir / "vr.gguf");
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    if (small) {
        std::printf("Voxtral Realtime, smaller geometry (synthetic, Q8_0)\n");
        const bool ok = bench_batch(model);
        transcribe_model_free(model);
        return ok ? 0 : 1;
    }
    const vr::HParams & hp = dynamic_cast<const vr::Model &>(*model).hparams;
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
    const auto & s = dynamic_cast<const vr::Session &>(*session);
    std::printf("Voxtral Realtime 4B geometry (synthetic, Q8_0), %d threads, 30 s of audio\n", kThreads);
    std::printf("%6s %8s %8s %10s %12s %10s %9s %7s\n", "depth", "run s", "RTF", "enc ms/s", "graphs/token",
                "ms/graph", "limit ms", "ratio");
    const double seconds = 30.0;
    const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
    for (const int32_t depth : {0, 1}) {
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.family_option = depth;
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != TRANSCRIBE_OK) {
            std::printf("run failed (%d)\n", static_cast<int>(st));
            break;
        }
        const size_t rows = s.audio_embeds.size() / static_cast<size_t>(hp.dec_hidden);
        const double tokens = static_cast<double>(rows - static_cast<size_t>(depth)) - 62.0;
        const double per_graph = static_cast<double>(s.decode_us) / 1e3 / static_cast<double>(s.graphs_computed);
        std::printf("%6d %8.2f %8.4f %10.1f %12.3f %10.2f %9.2f %7.2f\n", depth, run, run / seconds,
                    static_cast<double>(s.encode_us) / 1e3 / seconds,
                    static_cast<double>(s.graphs_computed) / tokens, per_graph, at_limit, at_limit / per_graph);
    }
    bench_stream(session);
    transcribe_session_free(session);
    const bool batched = bench_batch(model);
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return batched ? 0 : 1;
}
