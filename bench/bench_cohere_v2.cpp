// Cohere v2 transcription with word times on the production-class synthetic
// file of bench_cohere_v2_graphs (decoding capped at 128 tokens a piece,
// about what 30 s of speech yields): the real-time factor of transcribe_run
// on 30 s and 120 s of audio, split into mel, encode and decode, and the
// forced alignment's and the text processor's time as a fraction of the
// encoder's (on a 75-word transcript per 30 s piece, since the synthetic
// decoder's own text is noise; it runs to the cap, so the status is 18).
// Writes about 1 GB into a temporary folder.
#include "arch/cohere_v2/alignment.h"
#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/ctc_text.h"
#include "cohere_v2_production.h"
#include "support/temp_dir.h"
#include "transcribe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

namespace cv = transcribe::cohere_v2;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<float> audio(int seconds) {
    std::vector<float> s(static_cast<size_t>(seconds) * 16000);
    uint32_t seed = 5;
    for (size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double envelope = 0.5 + 0.5 * std::sin(static_cast<double>(i) * 6.2831853 / 16000.0 * 0.7);
        s[i] = static_cast<float>(0.2 * envelope * std::sin(static_cast<double>(i) * 0.11) +
                                  0.02 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

// About 30 s of speech: 75 words of the synthetic vocabulary.
std::string transcript() {
    std::string text;
    for (int i = 0; i < 25; ++i) text += i % 2 == 0 ? "Hello, world! Hi " : "hello World, hi ";
    return text;
}
const std::string kTranscript = transcript();

}  // namespace

int main() {
    orvel::test::TempDir dir;
    const auto path = orvel::bench::write_cohere_v2(orvel::bench::cohere_v2_production(128), dir / "cohere_v2.gguf");
    transcribe_log_set(transcribe_log_cb_disabled, nullptr);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "bench_cohere_v2: the synthetic model did not load\n");
        return 1;
    }
    const auto & m = dynamic_cast<const cv::CohereV2Model &>(*model);
    std::printf("cohere_v2 transcribe_run with word times, production-class Q8_0 file, 8 threads\n");
    for (const int seconds : {30, 120}) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 8;
        transcribe_session * session = nullptr;
        transcribe_session_init(model, &sp, &session);
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
        rp.language = "en";
        const std::vector<float> samples = audio(seconds);
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status status = transcribe_run(session, samples.data(), static_cast<int>(samples.size()), &rp);
        const double wall = seconds_since(t0);
        transcribe_timings t;
        transcribe_timings_init(&t);
        transcribe_get_timings(session, &t);

        // The alignment and the text processor on one piece's worth of the same sizes.
        const int n_sub = 30 * 100, frames = (n_sub + 7) / 8, classes = m.hparams.ts_ctc_n_classes;
        std::vector<float> ctc(static_cast<size_t>(frames) * classes), boundary(static_cast<size_t>(n_sub) * 2);
        for (size_t i = 0; i < ctc.size(); ++i) ctc[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37));
        for (size_t i = 0; i < boundary.size(); ++i) boundary[i] = static_cast<float>(std::cos(static_cast<double>(i)));
        const auto ta = std::chrono::steady_clock::now();
        std::vector<cv::CtcWord> words;
        bool foreign = false;
        cv::map_to_ctc_labels(m.text, kTranscript, "en", words, foreign);
        const double text_s = seconds_since(ta);
        const auto tb = std::chrono::steady_clock::now();
        const cv::AlignOutput a = cv::align_row(words, false, ctc.data(), frames, classes, m.hparams.ctc_blank_id,
                                                boundary.data(), n_sub, {8, 4, 0.3, 1});
        const double align_s = seconds_since(tb);
        const double pieces = std::ceil(seconds / 25.0);
        std::printf("  %3d s: status %d, RTF %.3f (wall %.2f s): mel %.2f s, encode %.2f s, decode %.2f s\n", seconds,
                    status, wall / seconds, wall, t.mel_ms / 1e3, t.encode_ms / 1e3, t.decode_ms / 1e3);
        std::printf("         one piece's %zu words: %s\n", a.words.size(), a.error.empty() ? "aligned" : a.error.c_str());
        std::printf("         align_row %.3f%% and text processor %.3f%% of the encoder's time\n",
                    100.0 * align_s * pieces / (t.encode_ms / 1e3), 100.0 * text_s / (t.encode_ms / 1e3));
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    return 0;
}
