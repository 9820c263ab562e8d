// The Whisper graphs on synthetic Q8_0 files of the base class (6 + 6 layers
// of 512) and the large class (32 + 4 layers of 1280, 128 mels): encoder time
// per 30 s window and the time of one cached decoder step (the one-token
// graph the CPU rebuilds per token), at 1 and 8 threads, as GFLOP/s beside
// the machine's matrix-product limit measured in the same run. Then Smart
// Turn (4 layers of 384) on 8 s clips, clips per second against real time.
//
// Last, our base-class encoder beside the Whisper peer engine's own benchmark
// program on the same legacy file, medians of interleaved runs. The peer's
// program times one encode per start, so ours is timed the same way: the
// first encode of a fresh process of this benchmark that loads the same file.
// The peer is built from the sources of the pinned package that brings ggml,
// with its own defaults, into a temporary folder (kept between runs), and
// driven through its command line only; WHISPER_PEER_BENCH names an already
// built one instead.
// And the same encoder in PyTorch (bench/whisper_torch.py on the base-class
// file, float32 and int8 dynamic quantisation of the linear layers), both
// sides warm, medians of interleaved passes (ours, theirs, ours, ...).
//
//     bench_whisper_graphs [--avx2] [--peer | --torch]
//     bench_whisper_graphs --encode-once FILE THREADS    (the fresh process: prints its seconds)
//
// --peer and --torch run only that comparison; --avx2 holds our kernels to
// their AVX2 paths and PyTorch's libraries to theirs (without it PyTorch is
// held to AVX-512 where the CPU has it; the peer always runs its own build).
#include "arch/smart_turn/smart_turn.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/whisper.h"
#include "base/cpu.h"
#include "load_average.h"
#include "matmul_limit.h"
#include "product_flops.h"
#include "support/temp_dir.h"
#include "support/whisper_bin_file.h"
#include "support/whisper_model.h"
#include "synthetic_audio.h"
#include "torch_anchor.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
namespace w = transcribe::whisper;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Our int8 products are counted with ggml's: on Q8_0 weights they carry the encoder's linear layers.
double matmul_flops(ggml_cgraph * graph) {
    double flops = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) flops += orvel::bench::product_flops(ggml_graph_node(graph, i));
    return flops;
}

struct Ctx {
    Ctx() : ctx(ggml_init({size_t{64} << 20, nullptr, true}), ggml_free) {}
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx;
};

using Allocator = std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)>;

Allocator new_allocator(ggml_backend_t backend) {
    return {ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)), ggml_gallocr_free};
}

// Time of one computation of the graph that `build` makes in a fresh context, its building and allocation included.
template <class Build>
double time_once(ggml_backend_t backend, ggml_gallocr_t alloc, Build build, double & flops) {
    Ctx c;
    const auto t0 = Clock::now();
    ggml_cgraph * graph = build(c.ctx.get());
    ggml_gallocr_alloc_graph(alloc, graph);
    // Zeros are valid for every input: features, token ids, positions, masks.
    for (ggml_tensor * t = ggml_get_first_tensor(c.ctx.get()); t != nullptr; t = ggml_get_next_tensor(c.ctx.get(), t)) {
        if ((t->flags & GGML_TENSOR_FLAG_INPUT) != 0 && t->buffer != nullptr)
            ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    }
    ggml_backend_graph_compute(backend, graph);
    const double s = seconds_since(t0);
    flops = matmul_flops(graph);
    return s;
}

// Best time of `reps` computations after a warm-up.
template <class Build>
double best_time(ggml_backend_t backend, int reps, Build build, double & flops) {
    const Allocator alloc = new_allocator(backend);
    time_once(backend, alloc.get(), build, flops);
    double best = 1e30;
    for (int rep = 0; rep < reps; ++rep) best = std::min(best, time_once(backend, alloc.get(), build, flops));
    return best;
}

void bench_recogniser(const char * label, const synth::Spec & spec, const orvel::test::TempDir & dir) {
    const auto path = dir / "whisper.gguf";
    synth::write(spec, path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("%s: load failed\n", label);
        return;
    }
    const auto & m = dynamic_cast<const w::WhisperModel &>(*model);
    const int d = m.hparams.enc_d_model, t_enc = 1500, prompt = 60;
    std::printf("\n%s (synthetic, Q8_0): %d + %d layers of %d, %d mels\n", label, m.hparams.enc_n_layers,
                m.hparams.dec_n_layers, d, m.hparams.num_mel_bins);
    std::printf("%8s %10s %10s %10s %10s %10s %10s %7s\n", "threads", "enc s", "enc GF/s", "limit", "ratio", "step ms",
                "step GF/s", "ratio");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = m.primary_backend;
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, 4 * d}, t_enc);
        const double step_limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, 4 * d}, 1);

        double enc_flops = 0.0;
        const double enc_s = best_time(cpu, threads == 1 ? 1 : 2, [&](ggml_context * ctx) {
            const w::WhisperEncoderGraph g = w::build_encoder_graph(ctx, m.weights, m.hparams, 3000, true);
            return g.graph;
        }, enc_flops);

        w::WhisperKvCache cache;
        w::kv_cache_init(cache, cpu, m.hparams.max_target_positions, t_enc, d, m.hparams.dec_n_layers, GGML_TYPE_F16);
        double step_flops = 0.0;
        const double step_s = best_time(cpu, 20, [&](ggml_context * ctx) {
            const w::WhisperDecoderGraph g =
                w::build_decoder_graph_kv(ctx, m.weights, m.hparams, cache, 1, prompt, t_enc, 1, true, true);
            return g.graph;
        }, step_flops);
        const double enc_rate = enc_flops / enc_s / 1e9, step_rate = step_flops / step_s / 1e9;
        std::printf("%8d %10.3f %10.1f %10.1f %10.2f %10.2f %10.1f %7.2f\n", threads, enc_s, enc_rate, limit,
                    enc_rate / limit, step_s * 1e3, step_rate, step_rate / step_limit);
    }
    std::printf("(the step's ratio is against the one-token product of the same width)\n");
    transcribe_model_free(model);
}

void bench_turn(const orvel::test::TempDir & dir) {
    const auto path = dir / "smart_turn.gguf";
    synth::write_turn(synth::turn_v3(), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("smart turn: load failed\n");
        return;
    }
    const transcribe::TurnOps & ops = *model->ops->turn;
    const int samples = ops.info(model)->max_audio_samples;
    const std::vector<float> clip = orvel::bench::synthetic_audio(samples / 16000.0);
    std::printf("\nSmart Turn (synthetic, Q8_0): 4 layers of 384, %.0f s clips\n", samples / 16000.0);
    std::printf("%8s %10s %10s %10s\n", "threads", "ms/clip", "clips/s", "x realtime");
    for (const int threads : {1, 8}) {
        std::unique_ptr<transcribe_turn_session> s(ops.new_session());
        s->model = model;
        s->n_threads = threads;
        float p = 0.0f;
        ops.score_clip(s.get(), clip.data(), static_cast<int64_t>(clip.size()), &p);  // warm-up
        const int reps = 10;
        const auto t0 = Clock::now();
        for (int i = 0; i < reps; ++i) ops.score_clip(s.get(), clip.data(), static_cast<int64_t>(clip.size()), &p);
        const double per_clip = seconds_since(t0) / reps;
        std::printf("%8d %10.2f %10.1f %10.1f\n", threads, per_clip * 1e3, 1.0 / per_clip,
                    samples / 16000.0 / per_clip);
    }
    transcribe_model_free(model);
}

// The peer's benchmark program, built when not given; empty (with the reason
// printed) when it cannot be.
std::string peer_program() {
    if (const char * given = std::getenv("WHISPER_PEER_BENCH")) return given;
    const std::string source = ORVEL_SOURCE_DIR "/third_party/node_modules/nodejs-whisper/cpp/whisper.cpp";
    // One folder per source tree: CMake refuses a build folder configured from another.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("orvel-whisper-peer-" + std::to_string(std::hash<std::string>{}(source) % 1000000));
    const std::string log = (dir / "build.log").string();
    std::filesystem::create_directories(dir);
    const std::string build = "cmake -S '" + source + "' -B '" + dir.string() +
                              "' -G Ninja -DCMAKE_BUILD_TYPE=Release -DWHISPER_BUILD_TESTS=OFF -DWHISPER_SDL2=OFF > '" +
                              log + "' 2>&1 && cmake --build '" + dir.string() + "' --target whisper-bench >> '" + log +
                              "' 2>&1";
    std::printf("building the peer's benchmark program in %s\n", dir.c_str());
    if (std::system(build.c_str()) != 0) {
        std::printf("the peer's benchmark program did not build: see %s\n", log.c_str());
        return {};
    }
    return (dir / "bin" / "whisper-bench").string();
}

std::string shell_word(const std::string & text) { return "'" + text + "'"; }

// The lines a program prints, its standard error among them.
std::vector<std::string> output_lines(const std::string & program, const std::string & arguments) {
    const std::string command = shell_word(program) + " " + arguments + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> out(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> lines;
    char line[512];
    while (out && std::fgets(line, sizeof line, out.get()) != nullptr) lines.emplace_back(line);
    return lines;
}

// The encoder time in seconds that one run of the peer's program reports, 0 when none.
double peer_encode_s(const std::string & program, const std::filesystem::path & model, int threads) {
    double ms = 0.0;
    const std::string arguments = "-m " + shell_word(model.string()) + " -t " + std::to_string(threads);
    for (const std::string & line : output_lines(program, arguments)) {
        const char * at = std::strstr(line.c_str(), "encode time");
        if (at == nullptr) continue;
        // "... encode time = T ms / N runs ( P ms per run)": the time per run.
        const char * per = std::strstr(at, "(");
        if (per != nullptr) ms = std::atof(per + 1);
        else if (const char * eq = std::strchr(at, '=')) ms = std::atof(eq + 1);
    }
    return ms / 1e3;
}

using orvel::bench::median;
using orvel::bench::ratios;
using orvel::bench::spread;

// One 30 s window through our encoder.
auto encoder_graph(const w::WhisperModel & m) {
    return [&m](ggml_context * ctx) { return w::build_encoder_graph(ctx, m.weights, m.hparams, 3000, true).graph; };
}

// Our encoder's time on one 30 s window: a fresh graph, allocated and computed once after a warm-up.
double encoder_s(const w::WhisperModel & m) {
    double flops = 0.0;
    return best_time(m.primary_backend, 1, encoder_graph(m), flops);
}

// The fresh process of the peer comparison: loads the file and prints the seconds of its first encode.
int encode_once(const char * path, int threads) {
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path, nullptr, &model) != TRANSCRIBE_OK) return 1;
    const auto & m = dynamic_cast<const w::WhisperModel &>(*model);
    ggml_backend_cpu_set_n_threads(m.primary_backend, threads);
    double flops = 0.0;
    const Allocator alloc = new_allocator(m.primary_backend);
    std::printf("%.6f\n", time_once(m.primary_backend, alloc.get(), encoder_graph(m), flops));
    transcribe_model_free(model);
    return 0;
}

// The seconds of the first encode in a fresh process of ours, 0 when it gave none.
double cold_encode_s(const std::filesystem::path & model, int threads) {
    static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> lines =
        output_lines(self, "--encode-once " + shell_word(model.string()) + " " + std::to_string(threads));
    return lines.empty() ? 0.0 : std::atof(lines.front().c_str());
}

void bench_peer(const orvel::test::TempDir & dir) {
    const synth::Spec spec = synth::base();
    const auto gguf = dir / "base.gguf", legacy = dir / "base.bin";
    synth::write(spec, gguf);
    orvel::test::whisper_bin::Spec file = synth::legacy(spec, gguf);
    file.hparams[10] = 7;  // the header's ftype: Q8_0 matrices
    orvel::test::whisper_bin::write(file, legacy);
    std::printf("\nWhisper base class, the same legacy file (Q8_0): our encoder against the peer's benchmark program\n");
    const std::string peer = peer_program();
    if (peer.empty()) {
        std::printf("no peer to compare with\n");
        return;
    }
    std::printf("both sides cold: each time is the one encode of a fresh start of its program (loading not timed)\n");
    std::printf("%8s %10s %10s %18s %12s %12s %6s\n", "threads", "ours s", "peer s", "peer/ours", "ours max/min",
                "peer max/min", "load");
    const int runs = 5;
    for (const int threads : {1, 8}) {
        std::vector<double> ours, theirs;
        // The first round brings the file into the page cache for both and is not counted.
        for (int rep = 0; rep <= runs; ++rep) {
            const double a = cold_encode_s(legacy, threads), b = peer_encode_s(peer, legacy, threads);
            if (rep == 0 || a <= 0.0 || b <= 0.0) continue;
            ours.push_back(a);
            theirs.push_back(b);
        }
        std::printf("%8d %10.3f %10.3f %18s %12s %12s %6.1f\n", threads, median(ours), median(theirs),
                    ratios(theirs, ours).c_str(), spread(ours).c_str(), spread(theirs).c_str(),
                    orvel::bench::load_average());
    }
    std::printf("(medians of %d interleaved runs (ours, the peer's, ours, ...); peer/ours: the peer's time over ours run by\n"
                "run, median (lowest-highest), >1 = we are faster; max/min: each side's slowest run over its fastest,\n"
                "\"erratic\" past %.2f; load: the one-minute load average after the row; a run either side gave no\n"
                "time for is left out)\n",
                runs, orvel::bench::kErratic);
}

// The base-class encoder beside PyTorch's on the same GGUF file, held to one instruction set.
void bench_torch(const orvel::test::TempDir & dir, bool avx2) {
    std::printf("\nWhisper base class (synthetic, Q8_0): our encoder against the same file's encoder in PyTorch\n");
    if (!orvel::bench::torch_available()) {
        std::printf("PyTorch is not installed (scripts/setup --bench)\n");
        return;
    }
    const auto path = dir / "base.gguf";
    synth::write(synth::base(), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("our load failed\n");
        return;
    }
    const auto & m = dynamic_cast<const w::WhisperModel &>(*model);
    const std::string isa = avx2 || !transcribe::avx512f_supported() ? "avx2" : "avx512";
    std::printf("our kernels: %s\n", avx2 || !transcribe::avx512f_supported() ? "AVX2" : "AVX-512");
    const int repeats = 5;
    for (const int threads : {1, 8}) {
        ggml_backend_cpu_set_n_threads(m.primary_backend, threads);
        orvel::bench::ReferenceProcess torch("/usr/bin/python3 " ORVEL_SOURCE_DIR "/bench/whisper_torch.py " +
                                             path.string() + " --serve --threads " + std::to_string(threads) +
                                             " --isa " + isa);
        std::printf("%d threads, PyTorch held to %s: %s\n", threads, isa.c_str(), torch.line().c_str());
        std::vector<double> ours, fp32, int8;
        // The first round warms every side up and is not counted.
        for (int rep = 0; rep <= repeats; ++rep) {
            const double s = encoder_s(m);
            const double f = orvel::bench::ask_seconds(torch, "fp32");
            const double i = orvel::bench::ask_seconds(torch, "int8");
            if (rep == 0 || std::isnan(f) || std::isnan(i)) continue;
            ours.push_back(s);
            fp32.push_back(f);
            int8.push_back(i);
        }
        std::printf("%8s %10s %10s %10s %18s %18s %12s %12s %12s %6s\n", "threads", "ours ms", "f32 ms", "i8 ms",
                    "f32/ours", "i8/ours", "ours max/min", "f32 max/min", "i8 max/min", "load");
        std::printf("%8d %10.1f %10.1f %10.1f %18s %18s %12s %12s %12s %6.1f\n", threads, 1e3 * median(ours),
                    1e3 * median(fp32), 1e3 * median(int8), ratios(fp32, ours).c_str(), ratios(int8, ours).c_str(),
                    spread(ours).c_str(), spread(fp32).c_str(), spread(int8).c_str(), orvel::bench::load_average());
    }
    std::printf("(both sides warm: ours a fresh graph's computation after a warm-up one, PyTorch's passes in a running\n"
                "process after a first round; medians of %d interleaved passes; ratios: PyTorch's time over ours\n"
                "pass by pass, median (lowest-highest), >1 = we are faster; max/min: each side's slowest pass over its\n"
                "fastest, \"erratic\" past %.2f; load: the one-minute load average after the row)\n",
                repeats, orvel::bench::kErratic);
    transcribe_model_free(model);
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    if (argc == 4 && std::strcmp(argv[1], "--encode-once") == 0) return encode_once(argv[2], std::atoi(argv[3]));
    std::signal(SIGPIPE, SIG_IGN);  // a reference that died answers nothing, it does not end us
    bool avx2 = false, peer = false, torch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        avx2 = avx2 || arg == "--avx2";
        peer = peer || arg == "--peer";
        torch = torch || arg == "--torch";
    }
    // Before any kernel asks: the choice is made once per process.
    // The fresh processes of the peer comparison inherit it.
    if (avx2) setenv("TRANSCRIBE_KERNELS", "avx2", 1);
    const orvel::test::TempDir dir;
    if (!peer && !torch) {
        bench_recogniser("Whisper base class", synth::base(), dir);
        bench_recogniser("Whisper large class", synth::large(), dir);
        bench_turn(dir);
    }
    if (!torch) bench_peer(dir);
    if (!peer) bench_torch(dir, avx2);
    return 0;
}
