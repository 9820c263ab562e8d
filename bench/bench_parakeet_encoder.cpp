// The Parakeet encoder and host decoder on the production-size synthetic TDT
// file (width 1024, 24 blocks, feed-forward 4096, 128 mel bands, Q8_0): the
// encoder's achieved GFLOP/s on 10 s and 120 s of audio at 1 and 8 threads
// as a share of the machine's matrix-product limit measured in the same run,
// and the decoder's time per step.
#include "arch/parakeet/decoder.h"
#include "arch/parakeet/encode.h"
#include "arch/parakeet/encoder.h"
#include "matmul_limit.h"
#include "support/parakeet_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace pk = transcribe::parakeet;

// Matrix-product work of one encoder pass (flash attention's products not counted).
double encoder_flops(const pk::ParakeetModel & m, int n_mel) {
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(ggml_init({64u << 20, nullptr, true}), ggml_free);
    const pk::EncoderBuild b = pk::build_encoder_graph(ctx.get(), m.weights, m.hparams, n_mel, 0, "CPU", nullptr, 1,
                                                       false, false, 0);
    if (b.graph == nullptr) return 0.0;
    double flops = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(b.graph); ++i) {
        const ggml_tensor * t = ggml_graph_node(b.graph, i);
        if (t->op == GGML_OP_MUL_MAT) flops += 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    }
    return flops;
}

std::string g_decoder_line;

void keep_decoder_line(transcribe_log_level, const char * text, void *) {
    if (std::strncmp(text, "decoder:", 8) == 0) g_decoder_line = text;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    transcribe_log_set(keep_decoder_line, nullptr);
    const orvel::test::TempDir dir;
    const auto path = dir / "parakeet.gguf";
    orvel::test::parakeet::write(orvel::test::parakeet::production(), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & m = dynamic_cast<const pk::ParakeetModel &>(*model);
    const int d = m.hparams.d_model;

    std::printf("Parakeet TDT 0.6B geometry (synthetic, Q8_0): encoder pass and host decoder\n");
    std::printf("%8s %8s %8s %10s %10s %10s %7s %12s\n", "audio s", "threads", "frames", "enc s", "enc GF/s",
                "limit GF/s", "ratio", "dec us/step");
    for (const int threads : {1, 8}) {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // The limit: the encoder's largest product (d x 4d over 1000 frames), Q8_0 weights.
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {d, 4 * d}, 1000);
        ggml_backend_free(cpu);
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        transcribe_session * handle = nullptr;
        if (transcribe_session_init(model, &sp, &handle) != TRANSCRIBE_OK) return 1;
        auto & s = dynamic_cast<pk::ParakeetSession &>(*handle);
        for (const double seconds : {10.0, 120.0}) {
            const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
            int mels = 0, frames = 0;
            if (m.mel->compute(pcm.data(), pcm.size(), s.features, mels, frames, threads, 0) != TRANSCRIBE_OK) return 1;
            frames = m.mel->drop_nemo_padding_frame(s.features, frames, pcm.size());
            pk::EncodeJob job;
            job.hp = &m.hparams;
            job.frames = frames;
            job.mel_frames = {frames};
            job.samples = {static_cast<int64_t>(pcm.size())};
            pk::Encoded out;
            double best = 1e30;
            for (int rep = 0; rep < 3; ++rep) {  // the first is a warm-up
                if (pk::encode_features(s, m, job, out) != TRANSCRIBE_OK) return 1;
                if (rep > 0) best = std::min(best, static_cast<double>(s.encode_us) / 1e6);
            }
            s.release_scratch();
            std::vector<pk::TdtToken> tokens;
            g_decoder_line.clear();
            pk::decode_tdt_greedy(m.host, s.encoder_output.data(), out.frames, out.width, threads, tokens, nullptr);
            const char * per_step = std::strstr(g_decoder_line.c_str(), "per_iter=");
            const double gflops = encoder_flops(m, frames) / best / 1e9;
            std::printf("%8.0f %8d %8d %10.3f %10.1f %10.1f %7.2f %12s\n", seconds, threads, out.frames, best, gflops, limit,
                        gflops / limit, per_step != nullptr ? per_step + 9 : "?");
        }
        transcribe_session_free(handle);
    }
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    transcribe_model_free(model);
    return 0;
}
