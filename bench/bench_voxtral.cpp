// Voxtral end to end: transcribe_run on 30 s and 120 s of audio for a
// synthetic Q8_0 file of voxtral-mini-3b-2507's size (32 encoder blocks of
// 1280 over 30 s chunks, 30 decoder blocks of 3072, 131,072 pieces) at 8
// threads, with the output held at 256 tokens: the end token never wins, the
// repetition guard is off, and the abort hook stops the run after the 256th
// token. The hook's clock splits the run: encoder (the session's own figure),
// prefill (from the last chunk to the first token, less one step) and the
// steady step latency. Printed: the real-time factor, encoder milliseconds
// per audio second, prefill milliseconds per prompt token and the step
// latency, beside what one step's matrix products take at the machine's
// matrix-product limit, measured in the same run. Then the throughput of four
// utterances of 8 to 12 s through the batch run against one run each. With
// the argument "small" the test kit's tiny file stands in for the production
// one.
#include "arch/voxtral/encoder.h"
#include "arch/voxtral/voxtral.h"
#include "batch_vs_serial.h"
#include "matmul_limit.h"
#include "support/temp_dir.h"
#include "support/voxtral_model.h"
#include "synthetic_audio.h"

#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace vx = transcribe::voxtral;

constexpr int kThreads = 8;
constexpr int kTokens = 256;

using Clock = std::chrono::steady_clock;

// The time of every call of the abort hook; it stops the run once `stop_at` calls were made.
struct Hook {
    std::vector<Clock::time_point> calls;
    size_t stop_at = 0;
};

bool hook(void * user) {
    auto * h = static_cast<Hook *>(user);
    h->calls.push_back(Clock::now());
    return h->calls.size() >= h->stop_at;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The matrix products of one step: the projections, the feed-forward and the head.
double step_flops(const vx::VoxtralHParams & hp) {
    const double h = hp.dec_hidden, q = double{1} * hp.dec_n_heads * hp.dec_head_dim,
                 kv = double{1} * hp.dec_n_kv_heads * hp.dec_head_dim, f = hp.dec_intermediate;
    return 2.0 * (hp.dec_n_layers * (h * (q + 2 * kv) + q * h + 3 * h * f) + h * hp.dec_vocab_size);
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    const bool small = argc > 1 && std::string(argv[1]) == "small";
    const orvel::test::TempDir dir;
    const auto path = orvel::test::write_voxtral(small ? orvel::test::VoxtralSpec{} : orvel::test::voxtral_production(),
                                                 dir / "voxtral.gguf");
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("load failed\n");
        return 1;
    }
    const vx::VoxtralHParams & hp = dynamic_cast<const vx::VoxtralModel &>(*model).hparams;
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
    auto & s = dynamic_cast<vx::VoxtralSession &>(*session);
    Hook h;
    s.abort_callback = hook;
    s.abort_user_data = &h;
    const int per_chunk = vx::tokens_per_chunk(hp);
    std::printf("%s, %d threads, %d tokens decoded\n",
                small ? "The test kit's tiny Voxtral file" : "Voxtral mini 3B size (synthetic, Q8_0)", kThreads, kTokens);
    std::printf("%8s %8s %8s %10s %7s %12s %9s %9s %7s\n", "audio s", "run s", "RTF", "enc ms/s", "prompt",
                "prefill ms/t", "ms/step", "limit ms", "ratio");
    for (const double seconds : {30.0, 120.0}) {
        const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
        const auto chunks = static_cast<size_t>(vx::chunk_count(static_cast<int64_t>(pcm.size()), hp));
        // One call at the start, one before each chunk, one after each step.
        h.calls.clear();
        h.stop_at = 1 + chunks + kTokens - 1;
        const auto t0 = Clock::now();
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        if (st != TRANSCRIBE_ERR_ABORTED || h.calls.size() != h.stop_at) {
            std::printf("run ended early (%d)\n", static_cast<int>(st));
            break;
        }
        const double run = ms(t0, h.calls.back()) / 1e3;
        const double step = ms(h.calls[chunks + 1], h.calls.back()) / (kTokens - 2);
        const double last_chunk = static_cast<double>(s.encode_us) / 1e3 / static_cast<double>(chunks);
        const double prefill = ms(h.calls[chunks], h.calls[chunks + 1]) - last_chunk - step;
        const int prompt = static_cast<int>(chunks) * per_chunk + 5;
        std::printf("%8.0f %8.2f %8.4f %10.1f %7d %12.3f %9.2f %9.2f %7.2f\n", seconds, run, run / seconds,
                    static_cast<double>(s.encode_us) / 1e3 / seconds, prompt, prefill / prompt, step, at_limit,
                    at_limit / step);
    }
    s.abort_callback = nullptr;
    std::vector<std::vector<float>> four;
    for (const double seconds : {8.0, 10.0, 12.0, 10.0}) four.push_back(orvel::bench::synthetic_audio(seconds));
    const bool batched = orvel::bench::print_batch_vs_serial(session, vx::arch, four, kThreads);
    transcribe_session_free(session);
    transcribe_model_free(model);
    if (!batched) return 1;
    std::printf("(python3-torch is not installed here, so no comparison with it is printed)\n");
    return 0;
}
