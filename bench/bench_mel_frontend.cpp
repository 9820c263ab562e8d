// Real-time factor of the log-mel front end on ten minutes of audio (time
// spent per second of audio; below 1 is faster than real time).
#include "blocks/mel_frontend.h"
#include "synthetic_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

// Runs the mel front end over one shared synthetic signal for two configurations, each at 1 and 8
// threads. The fastest of three calls is divided by the audio length, and the two thread counts
// give the speed-up. A non-zero result from compute ends the program with exit code 1.
int main() {
    constexpr double kSeconds = 600.0;
    const std::vector<float> pcm = orvel::bench::synthetic_audio(kSeconds);

    struct Convention {
        const char * name;
        transcribe::MelConfig config;
    };
    Convention conventions[2];
    // This entry keeps MelConfig's defaults, so its label holds only as long as they do.
    conventions[0].name = "NeMo-style, 512-point FFT, 128 mels";
    conventions[1].name = "Whisper-style, 400-point FFT, 80 mels";
    conventions[1].config.n_fft = 400;
    conventions[1].config.num_mels = 80;
    conventions[1].config.window = "hann_periodic";
    conventions[1].config.normalize = "per_utterance";
    conventions[1].config.pre_emphasis = 0.0f;

    std::printf("log-mel front end, %.0f s of audio, real-time factor (best of 3)\n", kSeconds);
    std::printf("%-40s %12s %12s %10s\n", "convention", "1 thread", "8 threads", "speed-up");
    for (const Convention & c : conventions) {
        // Built once per configuration, outside the timed region.
        const transcribe::MelFrontend frontend(c.config);
        double rtf[2];
        const int threads[] = {1, 8};
        for (int i = 0; i < 2; ++i) {
            double best = 1e30;
            for (int rep = 0; rep < 3; ++rep) {
                // A fresh vector each time, so growing the output counts in every repetition.
                std::vector<float> out;
                int mels = 0, frames = 0;
                const auto t0 = std::chrono::steady_clock::now();
                if (frontend.compute(pcm.data(), pcm.size(), out, mels, frames, threads[i], 0) != 0) return 1;
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
            // For example, a best time of 3 s gives 3 / 600 = 0.005.
            rtf[i] = best / kSeconds;
        }
        std::printf("%-40s %12.5f %12.5f %9.1fx\n", c.name, rtf[0], rtf[1], rtf[0] / rtf[1]);
    }
    return 0;
}
