// Granite Speech end to end: transcribe_run on 30 s of audio for a synthetic
// Q8_0 file of granite-speech-4.1-2b's sizes (16 encoder blocks of 1024, a
// two-layer Q-Former, 40 decoder blocks of 2048) at 8 threads. The end token
// never wins, the repetition guard is off and the context leaves room for
// exactly 256 output tokens, so every run decodes that many. Printed: the
// real-time factor, encoder-and-projector milliseconds per audio second,
// prefill milliseconds per prompt token and the step latency, beside what one
// step's matrix products take at the machine's matrix-product limit
// (sequence 1), measured in the same run. Then the throughput of four
// utterances of 8 to 12 s through the batch run against one run each. With the argument
// "small" the test kit's tiny file stands in for the production one.
#include "arch/granite_speech/encoder.h"
#include "arch/granite_speech/prompt.h"
#include "batch_vs_serial.h"
#include "decoder_perf.h"
#include "matmul_limit.h"
#include "support/granite_speech_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace gs = transcribe::granite;

constexpr int kThreads = 8;
constexpr int kOutput = 256;
constexpr double kSeconds = 30.0;

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool small = argc > 1 && std::string(argv[1]) == "small";
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    orvel::bench::DecoderPerf perf{"granite"};
    transcribe_log_set(orvel::bench::keep_decoder_perf, &perf);
    const orvel::test::TempDir dir;
    orvel::test::GgufWriter writer;
    writer.keep_values(false);  // two billion of them
    orvel::test::granite_speech::write(writer, small ? orvel::test::granite_speech::Spec{}
                                                     : orvel::test::granite_speech::production());
    const auto path = writer.write(dir / "granite.gguf");
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const auto & m = dynamic_cast<const gs::GraniteModel &>(*model);
    const gs::GraniteHParams & hp = m.hparams;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, kThreads);
    const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {hp.dec_hidden, hp.dec_intermediate}, 1);
    ggml_backend_free(cpu);
    const double at_limit = orvel::bench::step_flops(hp) / (limit * 1e9) * 1e3;

    // The context that leaves exactly kOutput positions after the prompt.
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);
    std::vector<float> rows;
    int frames = 0;
    if (gs::compute_mel_encoder_input(*m.frontend, pcm.data(), static_cast<int64_t>(pcm.size()), kThreads, rows,
                                      frames) != TRANSCRIBE_OK)
        return 1;
    std::vector<int32_t> prefix, suffix;
    if (gs::build_granite_affixes(m, nullptr, 0, prefix, suffix) != TRANSCRIBE_OK) return 1;
    const int32_t prompt =
        static_cast<int32_t>(prefix.size() + suffix.size()) + gs::audio_lengths(hp, frames).tokens;

    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    sp.n_ctx = prompt + kOutput;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    const auto & s = dynamic_cast<const gs::GraniteSession &>(*session);
    std::printf("%s, %d threads, %d output tokens\n",
                small ? "The test kit's tiny Granite Speech file" : "Granite Speech 4.1 2B sizes (synthetic, Q8_0)",
                kThreads, kOutput);
    std::printf("%8s %8s %8s %10s %9s %12s %7s %9s %9s %7s\n", "audio s", "run s", "RTF", "enc ms/s", "prompt",
                "prefill ms/t", "steps", "ms/step", "limit ms", "ratio");
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
        std::printf("run failed (%d)\n", static_cast<int>(st));
    } else {
        std::printf("%8.0f %8.2f %8.4f %10.1f %9d %12.3f %7d %9.2f %9.2f %7.2f\n", kSeconds, run, run / kSeconds,
                    static_cast<double>(s.encode_us) / 1e3 / kSeconds, prompt, perf.prefill_ms / prompt, perf.steps,
                    perf.per_step_ms, at_limit, at_limit / perf.per_step_ms);
    }
    transcribe_session_free(session);

    // The batch line decodes what each utterance's budget allows.
    sp.n_ctx = 0;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    std::vector<std::vector<float>> four;
    for (const double seconds : {8.0, 10.0, 12.0, 10.0}) four.push_back(orvel::bench::synthetic_audio(seconds));
    const bool batched = orvel::bench::print_batch_vs_serial(session, gs::arch, four, kThreads);
    transcribe_session_free(session);
    transcribe_model_free(model);
    if (!batched) return 1;
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
