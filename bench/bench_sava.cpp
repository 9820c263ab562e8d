// SAVA streaming on a synthetic model of plausible production size (40 ms
// frames of 400-point STFTs, ten trunk layers, 256 wide): single-stream
// frames per second in the steady one-frame loop, and stream-frames per
// second when 32 turn sessions step together, against real time.
#include "base/family.h"
#include "base/model.h"
#include "base/session.h"
#include "support/sava_model.h"
#include "support/temp_dir.h"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kThreads = 1;
constexpr int kFrames = 400;
constexpr int kStreams = 32;

orvel::test::SavaSpec production_spec() {
    orvel::test::SavaSpec s;
    s.n_fft = 400;
    s.hop_length = 160;
    s.frame_samples = 640;
    s.num_mels = 64;
    s.hidden = 256;
    s.ffn = 768;
    s.layers = {"mamba", "mamba", "attention", "mamba", "mamba", "attention", "mamba", "mamba", "attention", "mamba"};
    s.expand = 2;
    s.mamba_head_dim = 64;
    s.state_size = 64;
    s.groups = 1;
    s.conv_kernel = 4;
    s.head_dim = 64;
    s.attn = {4, 2, 64, true, 1.0f};
    s.vad_hidden = s.turn_hidden = 128;
    s.vad_ffn = s.turn_ffn = 256;
    s.vad_attn = {2, 1, 32, false, 1.0f};
    s.turn_attn = {2, 1, 128, false, 1.0f};
    s.horizons = {0, 5, 10, 25};
    s.vad_embed = 16;
    s.weight_scale = 0.05f;
    return s;
}

struct SessionFree {
    void operator()(transcribe::SessionCore * s) const { delete s; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    transcribe_log_set(nullptr, nullptr);
    const orvel::test::SavaSpec spec = production_spec();
    orvel::test::TempDir dir;
    {
        orvel::test::GgufWriter w;
        orvel::test::write_sava(w, spec);
        w.write(dir / "sava.gguf");
    }
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file((dir / "sava.gguf").c_str(), nullptr, &model) != TRANSCRIBE_OK) return 1;
    const transcribe::TurnOps & ops = *model->ops->turn;
    std::vector<float> pcm(static_cast<size_t>(spec.frame_samples) * kFrames);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.02f * static_cast<float>(i));
    const double real_time = 16000.0 / spec.frame_samples;

    std::vector<std::unique_ptr<transcribe::SessionCore, SessionFree>> sessions;
    std::vector<transcribe_turn_session *> raw;
    for (int i = 0; i < kStreams; ++i) {
        transcribe_turn_session * s = ops.new_session();
        s->model = model;
        s->n_threads = kThreads;
        sessions.emplace_back(s);
        raw.push_back(s);
    }

    float turn = 0, speech = 0;
    ops.step(raw[0], pcm.data(), 1, &turn, &speech);  // builds the graph
    auto start = std::chrono::steady_clock::now();
    for (int f = 1; f < kFrames; ++f) ops.step(raw[0], pcm.data() + f * spec.frame_samples, 1, &turn, &speech);
    const double single = (kFrames - 1) / seconds_since(start);

    std::vector<const float *> frames(kStreams);
    std::vector<float> turns(kStreams), speeches(kStreams);
    const int batch_steps = kFrames / 4;
    for (int k = 0; k < batch_steps; ++k) {
        if (k == 1) start = std::chrono::steady_clock::now();
        for (int i = 0; i < kStreams; ++i) frames[i] = pcm.data() + static_cast<size_t>((k + i) % kFrames) * spec.frame_samples;
        ops.step_batch(raw.data(), kStreams, kThreads, frames.data(), turns.data(), speeches.data());
    }
    const double batched = static_cast<double>(kStreams) * (batch_steps - 1) / seconds_since(start);

    std::printf("sava, %d thread: single stream %.0f frames/s = %.1f x real time (%.0f frames/s)\n", kThreads, single,
                single / real_time, real_time);
    std::printf("sava, %d thread: %d streams batched %.0f stream-frames/s = %.1f x single stream\n", kThreads, kStreams,
                batched, batched / single);
    sessions.clear();
    transcribe_model_free(model);
    return 0;
}
