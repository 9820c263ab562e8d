// Granite Speech NAR end to end: transcribe_run on 30 s and 120 s of audio
// for a synthetic Q8_0 file of granite-speech-nar's sizes (16 encoder blocks
// of 1024, a two-layer projector over four captured layers, 40 bidirectional
// decoder blocks of 2048) at 8 threads. Random weights give a hypothesis of
// a few ids (neighbouring windows agree and collapse), so the decoder's
// sequence is nearly all audio embeddings; speech adds two positions a
// token. Printed: the real-time factor, the front-end, encoder and decoder
// milliseconds, and what the encoder's and the decoder pass's matrix
// products take at the machine's matrix-product limit, measured in the same
// run on each stage's feed-forward shape.
#include "arch/granite_speech_nar/granite_nar.h"
#include "matmul_limit.h"
#include "support/granite_nar_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace gn = transcribe::granite_nar;

constexpr int kThreads = 8;

// Operations of one encoder frame through the input layer, every block's
// matrices and the class layer with its bypass; and of one BPE window.
double encoder_flops_per_frame(const gn::GraniteNarHParams & hp) {
    const double e = hp.enc_hidden, a = double{1} * hp.enc_n_heads * hp.enc_head_dim, f = e * hp.enc_ff_mult,
                 c = e * hp.enc_conv_expansion;
    const double block = 4 * e * f + 4 * e * a + 3 * e * c;
    return 2.0 * (hp.enc_n_layers * block + double{1} * hp.enc_input_dim * e + 2 * e * hp.enc_output_dim);
}

double bpe_flops_per_window(const gn::GraniteNarHParams & hp) { return 2.0 * hp.enc_hidden * hp.bpe_output_dim; }

// Multiply-adds of one decoder position through every block's matrices.
double decoder_flops_per_position(const gn::GraniteNarHParams & hp) {
    const double h = hp.dec_hidden, q = double{1} * hp.dec_n_heads * hp.dec_head_dim,
                 kv = double{1} * hp.dec_n_kv_heads * hp.dec_head_dim, f = hp.dec_intermediate;
    return 2.0 * hp.dec_n_layers * (h * q * 2 + h * kv * 2 + 3 * h * f);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const orvel::test::TempDir dir;
    orvel::test::GgufWriter writer;
    writer.keep_values(false);
    orvel::test::granite_nar::write(writer, orvel::test::granite_nar::production());
    const auto path = writer.write(dir / "granite_nar.gguf");
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const gn::GraniteNarHParams & hp = dynamic_cast<const gn::GraniteNarModel &>(*model).hparams;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, kThreads);
    const double enc_limit = orvel::bench::matmul_gflops(
        cpu, GGML_TYPE_Q8_0, {hp.enc_hidden, int64_t{hp.enc_hidden} * hp.enc_ff_mult}, 1024);
    const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {hp.dec_hidden, hp.dec_intermediate}, 1024);
    ggml_backend_free(cpu);

    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    const auto & s = dynamic_cast<const gn::GraniteNarSession &>(*session);
    std::printf("Granite Speech NAR sizes (synthetic, Q8_0), %d threads; matrix products at %.0f GFLOP/s (encoder), "
                "%.0f GFLOP/s (decoder)\n",
                kThreads, enc_limit, limit);
    std::printf("%8s %8s %8s %8s %8s %9s %7s %8s %7s %7s %9s %7s\n", "audio s", "run s", "RTF", "mel ms", "enc ms",
                "limit ms", "ratio", "dec ms", "audio", "text", "limit ms", "ratio");
    for (const double seconds : {30.0, 120.0}) {
        const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (st != TRANSCRIBE_OK) {
            std::printf("%8.0f run failed (%d)\n", seconds, static_cast<int>(st));
            continue;
        }
        const double enc_ms = static_cast<double>(s.encode_us) / 1e3, dec_ms = static_cast<double>(s.decode_us) / 1e3;
        const int64_t windows = (int64_t{s.frames} + hp.bpe_pool_window - 1) / hp.bpe_pool_window;
        const double enc_at_limit =
            (encoder_flops_per_frame(hp) * s.frames + bpe_flops_per_window(hp) * static_cast<double>(windows)) /
            (enc_limit * 1e9) * 1e3;
        const double at_limit = decoder_flops_per_position(hp) * (s.n_audio + s.n_text) / (limit * 1e9) * 1e3;
        std::printf("%8.0f %8.2f %8.4f %8.1f %8.1f %9.1f %7.2f %8.1f %7d %7d %9.1f %7.2f\n", seconds, run,
                    run / seconds, static_cast<double>(s.mel_us) / 1e3, enc_ms, enc_at_limit, enc_at_limit / enc_ms,
                    dec_ms, s.n_audio, s.n_text, at_limit, at_limit / dec_ms);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
