// GigaAM recognition end to end on the production-size synthetic `v4`
// (Q8_0, its blank bias set for a speech-like rate of tokens): real-time factor of transcribe_run on 10 s and 120 s of audio at 1
// and 8 threads, beside the same encoder in PyTorch (float32 and int8 dynamic
// quantisation, bench/gigaam_torch.py) and in ONNX Runtime (int8, MatMulInteger,
// exported from the PyTorch one, bench/gigaam_onnx.mjs), same file, same run: medians of
// interleaved passes (ours, theirs, ours, ...), so that the machine's load falls on every side alike.
// Then the encoder's GFLOP/s beside ggml's Q8_0 kernel, the limit of our int8
// kernel's instructions (int8_limit.h) and the cores' FMA peak.
//
//     bench_gigaam_encoder [--avx2] [--no-fp32] [--repeats N] [threads,...] [seconds,...]
//                                                         (default 5 passes, 1,8 threads and 10,120 s)
//
// --avx2 holds our kernels to their AVX2 paths (TRANSCRIBE_KERNELS=avx2), as a
// CPU without AVX-512 or AVX-VNNI runs them (ggml's own code is AVX2 in every build),
// and PyTorch's libraries to theirs; without it PyTorch is held to AVX-512 where the CPU has it.
// ONNX Runtime has no such switch and runs its own choice. --no-fp32 leaves out PyTorch's float32
// passes, the slowest of all.
#include "arch/gigaam/encoder.h"
#include "arch/gigaam/run.h"
#include "base/cpu.h"
#include "base/int8_product.h"
#include "fma_peak.h"
#include "int8_limit.h"
#include "load_average.h"
#include "matmul_limit.h"
#include "number_list.h"
#include "torch_anchor.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvel::bench::int8_kernel_name;

const std::string kBench = ORVEL_SOURCE_DIR "/bench/";

namespace synth = orvel::test::gigaam;
using transcribe::gigaam::GigaamModel;

// Matrix-product work of one encoder pass over n_mel frames (counted on
// ggml's product nodes, the int8 ones being custom nodes).
double encoder_flops(const GigaamModel & m, int n_mel) {
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init({64u << 20, nullptr, true}), ggml_free);
    transcribe::gigaam::GigaamWeights weights = m.weights;
    weights.int8 = nullptr;
    const auto b = transcribe::gigaam::build_encoder_graph(ctx.get(), weights, m.hparams, n_mel, "CPU", 1, false);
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

int mel_frames(const GigaamModel & m, size_t samples) {
    return static_cast<int>((samples - static_cast<size_t>(m.hparams.frontend.win_length)) /
                                m.hparams.frontend.hop_length + 1);
}

// Relative RMS difference of our encoder output and PyTorch's float32 one on 10 s.
double torch_difference(transcribe_session * session, const GigaamModel & m, const std::string & model_path,
                        const orvel::test::TempDir & dir) {
    auto & s = dynamic_cast<transcribe::gigaam::GigaamSession &>(*session);
    const std::vector<float> pcm = orvel::bench::synthetic_audio(10.0);
    int n_mel = 0;
    if (m.mel.compute(pcm.data(), pcm.size(), s.features, n_mel, 8) != TRANSCRIBE_OK) return NAN;
    std::vector<float> ours;
    int n_enc = 0, d = 0;
    if (transcribe::gigaam::encode_mel_slice(s, m, s.features.data(), n_mel, 0, false, ours, n_enc, d) != TRANSCRIBE_OK)
        return NAN;
    const auto in = dir / "mel.f32", out = dir / "enc.f32";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(s.features.data()),
               static_cast<std::streamsize>(s.features.size() * sizeof(float)));
    orvel::bench::run_torch("gigaam_torch.py " + model_path + " --encode " + in.string() + " " + out.string());
    std::vector<float> theirs(ours.size());
    std::ifstream(out, std::ios::binary)
        .read(reinterpret_cast<char *>(theirs.data()), static_cast<std::streamsize>(theirs.size() * sizeof(float)));
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < ours.size(); ++i) {
        diff += (ours[i] - theirs[i]) * static_cast<double>(ours[i] - theirs[i]);
        norm += static_cast<double>(theirs[i]) * theirs[i];
    }
    return std::sqrt(diff / std::max(norm, 1e-30));
}

using orvel::bench::ask_seconds;
using orvel::bench::median;
using orvel::bench::ratios;
using orvel::bench::spread;

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);  // a reference that died answers nothing, it does not end us
    std::vector<const char *> lists;
    bool avx2 = false, fp32_passes = true;
    int repeats = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0)
            avx2 = true;
        else if (std::strcmp(argv[i], "--no-fp32") == 0)
            fp32_passes = false;
        else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            repeats = std::max(std::atoi(argv[++i]), 1);
        else
            lists.push_back(argv[i]);
    }
    // Before any kernel asks: the choice is made once per process.
    if (avx2) setenv("TRANSCRIBE_KERNELS", "avx2", 1);
    const std::vector<double> thread_counts = orvel::bench::numbers<double>(lists.size() > 0 ? lists[0] : "1,8");
    const std::vector<double> lengths = orvel::bench::numbers<double>(lists.size() > 1 ? lists[1] : "10,120");
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    const auto path = dir / "v4.gguf";
    synth::write(synth::v4_speechlike(), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & gigaam = dynamic_cast<const GigaamModel &>(*model);
    const int d = gigaam.hparams.d_model, ff = 4 * d;
    const bool torch = orvel::bench::torch_available();
    const std::string isa = avx2 || !transcribe::avx512f_supported() ? "avx2" : "avx512";
    std::vector<int> n_mels;
    for (const double seconds : lengths) n_mels.push_back(mel_frames(gigaam, static_cast<size_t>(seconds * 16000)));

    std::printf("GigaAM v4 (synthetic, Q8_0), transcribe_run with token timestamps; PyTorch %s\n",
                torch ? "on the same file's encoder (bench/gigaam_torch.py)" : "not installed (scripts/setup --bench)");
    std::printf("our kernels: %s int8 product, %s attention\n", int8_kernel_name(transcribe::int8_best_kernel()),
                transcribe::avx512f_supported() && !avx2 ? "AVX-512" : transcribe::avx2_supported() ? "AVX2" : "ggml");
    // The ONNX files, exported once: a request line of gigaam_onnx.mjs per length.
    std::map<int, std::string> onnx;
    if (torch && std::system("node -e 'require(\"" ORVEL_SOURCE_DIR "/tests/onnx/node_modules/onnxruntime-node\")' "
                             ">/dev/null 2>&1") == 0) {
        std::string list;
        for (const int n : n_mels) list += (list.empty() ? "" : ",") + std::to_string(n);
        orvel::bench::ReferenceProcess exporter("/usr/bin/python3 " + kBench + "gigaam_torch.py " + path.string() +
                                                " --onnx " + dir.path().string() + " --mel " + list);
        for (std::string line = exporter.line(); !line.empty(); line = exporter.line()) {
            const size_t space = line.find(' ');
            onnx[std::stoi(line.substr(0, space))] = line.substr(space + 1);
        }
    }
    std::printf("ONNX Runtime: %s\n", onnx.empty() ? "not available (PyTorch exports its file; scripts/setup)"
                                                   : "int8 MatMulInteger encoder, its own choice of kernels");
    for (const double td : thread_counts) {
        const int threads = static_cast<int>(td);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // ggml's Q8_0 kernel on the encoder's largest product (d x 4d over one window of frames).
        const double q8 = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, ff}, 625);
        ggml_backend_free(cpu);
        const double peak = orvel::bench::fma_peak_gflops(threads);
        const double int8_limit = orvel::bench::int8_limit_gops(transcribe::int8_best_kernel(), threads);
        std::printf("\n%d threads: FMA peak %.0f GFLOP/s (AVX2 %.0f), ggml Q8_0 kernel %.0f GFLOP/s, our %s int8 "
                    "kernel's instructions %.0f GOPS\n",
                    threads, peak, orvel::bench::fma_peak_gflops(threads, false), q8,
                    int8_kernel_name(transcribe::int8_best_kernel()), int8_limit);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        if (torch && td == thread_counts.front())
            std::printf("outputs on 10 s: ours against PyTorch float32, relative RMS difference %.2f %%\n",
                        100.0 * torch_difference(session, gigaam, path.string(), dir));
        std::unique_ptr<orvel::bench::ReferenceProcess> pytorch, ort;
        if (torch) {
            pytorch = std::make_unique<orvel::bench::ReferenceProcess>(
                "/usr/bin/python3 " + kBench + "gigaam_torch.py " + path.string() + " --serve --threads " +
                std::to_string(threads) + " --isa " + isa);
            std::printf("PyTorch held to %s: %s\n", isa.c_str(), pytorch->line().c_str());
        }
        if (!onnx.empty()) ort = std::make_unique<orvel::bench::ReferenceProcess>("node " + kBench + "gigaam_onnx.mjs " +
                                                                                 std::to_string(threads));
        std::printf("%7s %7s %8s %8s %7s %7s %7s %6s %8s %6s %6s %6s %9s %9s %9s %18s %18s %18s %12s %12s %7s\n",
                    "threads", "audio s", "run s", "RTF", "mel s", "enc s", "dec s", "tok/s", "enc GF/s", "/Q8_0", "/int8",
                    "/peak", "torch f32", "torch i8", "ort i8", "torch i8/ours", "i8/(mel+enc)", "ort i8/ours",
                    "ours max/min", "i8 max/min", "load");
        for (size_t li = 0; li < lengths.size(); ++li) {
            const double seconds = lengths[li];
            const int n_mel = n_mels[li];
            const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
            std::vector<double> run, mel, encode, decode, front_and_encoder, fp32, int8, ort_int8;
            // The first round warms every side up and is not counted.
            for (int rep = 0; rep <= repeats; ++rep) {
                const auto t0 = std::chrono::steady_clock::now();
                transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                const double f = pytorch && fp32_passes ? ask_seconds(*pytorch, "fp32 " + std::to_string(n_mel)) : NAN;
                const double i = pytorch ? ask_seconds(*pytorch, "int8 " + std::to_string(n_mel)) : NAN;
                const double o = ort ? ask_seconds(*ort, onnx[n_mel]) : NAN;
                if (rep == 0) continue;
                run.push_back(s);
                mel.push_back(static_cast<double>(session->mel_us) / 1e6);
                encode.push_back(static_cast<double>(session->encode_us) / 1e6);
                decode.push_back(static_cast<double>(session->decode_us) / 1e6);
                front_and_encoder.push_back(mel.back() + encode.back());
                if (!std::isnan(f)) fp32.push_back(f);
                if (!std::isnan(i)) int8.push_back(i);
                if (!std::isnan(o)) ort_int8.push_back(o);
            }
            const double gflops = run_flops(gigaam, n_mel) / median(encode) / 1e9;
            std::printf("%7d %7.0f %8.3f %8.4f %7.3f %7.3f %7.3f %6.1f %8.1f %6.2f %6.2f %6.2f %9.4f %9.4f %9.4f %18s %18s "
                        "%18s %12s %12s %7.1f\n",
                        threads, seconds, median(run), median(run) / seconds, median(mel), median(encode),
                        median(decode), static_cast<double>(session->tokens.size()) / seconds, gflops, gflops / q8,
                        int8_limit > 0 ? gflops / int8_limit : NAN, gflops / peak, median(fp32) / seconds, median(int8) / seconds,
                        median(ort_int8) / seconds, ratios(int8, run).c_str(), ratios(int8, front_and_encoder).c_str(),
                        ratios(ort_int8, run).c_str(), spread(run).c_str(), spread(int8).c_str(),
                        orvel::bench::load_average());
        }
        pytorch.reset();
        ort.reset();
        transcribe_session_free(session);
    }
    std::printf("\nMedians of %d interleaved passes. RTF: run time over audio time; torch and ort columns: the encoder\n"
                "alone (RTF); i8/ours: how many times faster our whole run is than the int8 encoder, median of the\n"
                "pass-by-pass ratios (lowest-highest); i8/(mel+enc): the same for our front end and encoder alone;\n"
                "/int8: the encoder's GFLOP/s over the limit of our int8 kernel's instructions; max/min: the slowest\n"
                "pass over the fastest, for our run and PyTorch's int8 encoder (\"erratic\" past %.2f: a ratio against\n"
                "that side says little); load: the one-minute load average after the row\n",
                repeats, orvel::bench::kErratic);
    transcribe_model_free(model);
    return 0;
}
