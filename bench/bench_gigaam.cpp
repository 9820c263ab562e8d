// GigaAM at production sizes (the `v4` and `multi` recognisers, Q8_0):
// writing and loading the synthetic files, the front end's real-time factor
// against the shared log-mel front end on the same audio, and greedy RNN-T
// decoding of one minute of encoder frames.
#include "arch/gigaam/gigaam.h"
#include "blocks/mel_frontend.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

namespace synth = orvel::test::gigaam;
using transcribe::gigaam::GigaamModel;

// Runs the body the given number of times and returns the fastest pass, the one least disturbed by
// other load. The body must therefore bear being repeated, and whatever it leaves in captured
// variables comes from its last pass, not its fastest.
double seconds(const std::function<void()> & body, int repeats = 1) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The reference takes its transform, window, hop and band sizes from the model, with padding,
// normalisation and pre-emphasis switched off, so that both sides do comparable work on the same
// samples.
void frontend_figures(const GigaamModel & model) {
    constexpr double kSeconds = 600.0;
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);
    transcribe::MelConfig shared;
    shared.n_fft = model.hparams.frontend.n_fft;
    shared.win_length = model.hparams.frontend.win_length;
    shared.hop_length = model.hparams.frontend.hop_length;
    shared.num_mels = model.hparams.frontend.num_mels;
    shared.pad_mode = "none";
    shared.normalize = "none";
    shared.pre_emphasis = 0.0f;
    const transcribe::MelFrontend reference(shared);
    std::printf("front end, %.0f s of audio, real-time factor (best of 3)\n", kSeconds);
    std::printf("%-28s %12s %12s\n", "", "1 thread", "8 threads");
    for (const bool own : {true, false}) {
        double rtf[2];
        const int threads[] = {1, 8};
        for (int i = 0; i < 2; ++i) {
            // Fastest of three passes over the audio's length: 3 s for the 600 s would give 0.005,
            // and lower is faster.
            rtf[i] = seconds(
                         [&] {
                             // Declared inside the timed body, so either front end starts each
                             // pass with an empty vector and pays for its allocation.
                             std::vector<float> out;
                             int frames = 0, mels = 0;
                             if (own)
                                 model.mel.compute(pcm.data(), pcm.size(), out, frames, threads[i]);
                             else
                                 reference.compute(pcm.data(), pcm.size(), out, mels, frames, threads[i], 0);
                         },
                         3) /
                     kSeconds;
        }
        std::printf("%-28s %12.5f %12.5f\n", own ? "GigaAM front end" : "shared log-mel (reference)", rtf[0], rtf[1]);
    }
}

void decoder_figures(const GigaamModel & model) {
    // The 60 s in the printed line and its divisor are written out separately, so a change here
    // must be made there too.
    constexpr int kFrames = 1500;  // one minute at 40 ms per frame
    const int d = model.hparams.d_model;
    std::vector<float> encoder(static_cast<size_t>(kFrames) * static_cast<size_t>(d));
    uint32_t state = 7;
    for (float & v : encoder) {
        // The unsigned product wraps modulo 2^32, which makes the same sequence on every run.
        // Dropping the low 8 bits, the least random of such a generator, leaves 24, so that v lies
        // in [-0.5, 0.5).
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<double>(state >> 8) / (1 << 24) - 0.5);
    }
    std::vector<int> ids, frames;
    const double s = seconds(
        [&] {
            transcribe::gigaam::decode_rnnt_greedy(model.host, model.hparams, encoder.data(), kFrames,
                                                   model.hparams.max_symbols, ids, frames);
        },
        3);
    // Random weights rarely pick blank, so nearly every frame emits its full
    // max_symbols: this is the decoder's worst case, not speech.
    std::printf("RNN-T greedy decoding of 60 s, worst case: %.1f ms (%zu tokens), real-time factor %.5f\n", s * 1e3,
                ids.size(), s / 60.0);
}

void model_figures(const char * name, const synth::Spec & spec, const orvel::test::TempDir & dir) {
    const auto path = dir / (std::string(name) + ".gguf");
    int64_t parameters = 0;
    // Timed once, as the default is a single pass: the file is written one time and the body hands
    // the parameter count out through its capture.
    const double write_s = seconds([&] { parameters = synth::write(spec, path); });
    std::printf("\n%s: %.0f M parameters, %.0f MB Q8_0 file, written in %.1f s\n", name, parameters / 1e6,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, write_s);

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    // The first turn times a load of the metadata alone; the second loads the weights too, and
    // only its model goes on to the decoder and front-end figures.
    for (const bool metadata_only : {true, false}) {
        params.metadata_only = metadata_only;
        transcribe_model * model = nullptr;
        const double load_s = seconds([&] {
            // Releases the previous pass's model first, so at most one is held at a time, and the
            // second and third passes include that release in their time. The last pass's model
            // stays loaded for the figures below and is freed at the end of the turn.
            transcribe_model_free(model);
            model = nullptr;
            if (transcribe_model_load_file(path.c_str(), &params, &model) != TRANSCRIBE_OK) std::printf("load failed\n");
        }, 3);
        std::printf("load (%s): %.1f ms\n", metadata_only ? "metadata only" : "memory-mapped weights", load_s * 1e3);
        if (model != nullptr && !metadata_only) {
            // The cast to a reference throws std::bad_cast if the loader produced another kind of
            // model.
            const auto & gigaam = dynamic_cast<const GigaamModel &>(*model);
            if (std::string(name) == "v4") frontend_figures(gigaam);
            decoder_figures(gigaam);
        }
        transcribe_model_free(model);
    }
    // Removed before the next model is written, so the two large files never take up disk space
    // together.
    std::filesystem::remove(path);
}

}  // namespace

int main() {
    // An empty log callback keeps the library's messages out of the printed figures.
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    model_figures("v4", synth::v4(), dir);
    model_figures("multi", synth::multi(), dir);
    return 0;
}
