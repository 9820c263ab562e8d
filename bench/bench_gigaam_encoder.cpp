// GigaAM recognition end to end on the production-size synthetic `v4`
// (Q8_0, its blank bias set for a speech-like rate of tokens): real-time factor of transcribe_run on 10 s and 120 s of audio at 1
// and 8 threads, beside the same encoder in PyTorch (float32 and int8 dynamic
// quantisation, bench/gigaam_torch.py, same file, same run), and the
// encoder's GFLOP/s beside ggml's Q8_0 kernel and the cores' FMA peak.
//
//     bench_gigaam_encoder [--avx2] [threads,...] [seconds,...]     (default 1,8 and 10,120)
//
// --avx2 holds our kernels to their AVX2 paths (TRANSCRIBE_KERNELS=avx2), as a
// CPU without AVX-512 or AVX-VNNI runs them; ggml's own code is AVX2 in every build.
#include "arch/gigaam/encoder.h"
#include "arch/gigaam/run.h"
#include "base/cpu.h"
#include "base/int8_product.h"
#include "fma_peak.h"
#include "matmul_limit.h"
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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

std::vector<double> numbers(const char * list) {
    std::vector<double> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stod(item));
    return out;
}

const char * int8_kernel_name(transcribe::Int8Kernel kernel) {
    switch (kernel) {
        case transcribe::Int8Kernel::Avx512Vnni: return "AVX-512 VNNI";
        case transcribe::Int8Kernel::AvxVnni: return "AVX-VNNI";
        case transcribe::Int8Kernel::Avx2: return "AVX2";
        case transcribe::Int8Kernel::Portable: break;
    }
    return "no (ggml's Q8_0)";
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

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<const char *> lists;
    bool avx2 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--avx2") == 0)
            avx2 = true;
        else
            lists.push_back(argv[i]);
    }
    // Before any kernel asks: the choice is made once per process.
    if (avx2) setenv("TRANSCRIBE_KERNELS", "avx2", 1);
    const std::vector<double> thread_counts = numbers(lists.size() > 0 ? lists[0] : "1,8");
    const std::vector<double> lengths = numbers(lists.size() > 1 ? lists[1] : "10,120");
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

    std::printf("GigaAM v4 (synthetic, Q8_0), transcribe_run with token timestamps; PyTorch %s\n",
                torch ? "on the same file's encoder (bench/gigaam_torch.py)" : "not installed (scripts/setup --bench)");
    std::printf("our kernels: %s int8 product, %s attention\n", int8_kernel_name(transcribe::int8_best_kernel()),
                transcribe::avx512f_supported() ? "AVX-512" : transcribe::avx2_supported() ? "AVX2" : "ggml");
    for (const double td : thread_counts) {
        const int threads = static_cast<int>(td);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // ggml's Q8_0 kernel on the encoder's largest product (d x 4d over one window of frames).
        const double q8 = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, ff}, 625);
        ggml_backend_free(cpu);
        const double peak = orvel::bench::fma_peak_gflops(threads);
        std::printf("\n%d threads: FMA peak %.0f GFLOP/s (AVX2 %.0f), ggml Q8_0 kernel %.0f GFLOP/s\n", threads, peak,
                    orvel::bench::fma_peak_gflops(threads, false), q8);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * session = nullptr;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
        if (torch && td == thread_counts.front())
            std::printf("outputs on 10 s: ours against PyTorch float32, relative RMS difference %.2f %%\n",
                        100.0 * torch_difference(session, gigaam, path.string(), dir));
        orvel::bench::TorchTimes anchor;
        if (torch) {
            std::string mels;
            for (const double seconds : lengths)
                mels += (mels.empty() ? "" : ",") + std::to_string(mel_frames(gigaam, static_cast<size_t>(seconds * 16000)));
            anchor = orvel::bench::run_torch("gigaam_torch.py " + path.string() + " --mel " + mels + " --threads " +
                                             std::to_string(threads));
        }
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
        std::printf("%7s %7s %8s %8s %7s %7s %7s %6s %8s %6s %6s %9s %9s %8s\n", "threads", "audio s", "run s", "RTF", "mel s", "enc s",
                    "dec s", "tok/s", "enc GF/s", "/Q8_0", "/peak", "torch f32", "torch i8", "i8/ours");
        for (const double seconds : lengths) {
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
            const int n_mel = mel_frames(gigaam, pcm.size());
            const double gflops = run_flops(gigaam, n_mel) / encode / 1e9;
            const auto torch_rtf = [&](const char * mode) {
                const auto it = anchor.find({mode, threads, n_mel});
                return it == anchor.end() ? NAN : it->second / seconds;
            };
            std::printf("%7d %7.0f %8.3f %8.4f %7.3f %7.3f %7.3f %6.1f %8.1f %6.2f %6.2f %9.4f %9.4f %8.2f\n", threads, seconds,
                        best, best / seconds, mel, encode, decode, static_cast<double>(session->tokens.size()) / seconds,
                        gflops, gflops / q8, gflops / peak, torch_rtf("fp32"), torch_rtf("int8"),
                        torch_rtf("int8") * seconds / best);
        }
        transcribe_session_free(session);
    }
    std::printf("\nRTF: run time over audio time; torch columns: the encoder alone in PyTorch (RTF); i8/ours: how many\n"
                "times faster our whole run is than PyTorch's int8 encoder\n");
    transcribe_model_free(model);
    return 0;
}
