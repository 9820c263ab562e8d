// Offline diarisation with a production-size synthetic Sortformer model
// (about 115 M parameters, Q8_0 matrices) for each preset on 1, 5 and 10
// minutes of audio: real-time factor, time per chunk beside the
// matrix-product limit of that chunk, and the time of one speaker-cache
// compression.
#include "blocks/sortformer/speaker_cache.h"
#include "blocks/sortformer/stream_params.h"
#include "matmul_limit.h"
#include "support/gguf_writer.h"
#include "support/sortformer_model.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

// Writes a synthetic model to a temporary file, loads it and diarises noise with one session under
// each preset. For every preset it also works out how long a steady chunk would take if the
// machine did nothing but matrix products at its measured rate, and prints the real time per chunk
// as a multiple of that. The compression timing stands apart: it builds its own state and doesn't
// touch the session. The session and the rate measurement use the same thread count, which the
// comparison depends on.
constexpr int kThreads = 8;
namespace sf = transcribe::sortformer;

// Counts weights from the layer sizes alone, without reading the model file. The result feeds both
// the printed size and the operation estimate, so a change to the architecture has to be repeated
// here. The sums are 64-bit because the caller multiplies them by a frame count: 115 million times
// only 20 already exceeds 32 bits.
int64_t parameters(const orvel::test::SortformerSpec & s) {
    const int64_t E = s.d_model, F = s.d_ff, D = s.tf_d_model, C = s.sub_channels;
    const int64_t block = 4 * E * F + 5 * E * E + 3 * E * E + int64_t{s.conv_kernel} * E;
    const int64_t tf = 4 * D * D + 2 * D * int64_t{s.tf_d_ff};
    return int64_t{s.enc_layers} * block + C * (s.num_mels / 8) * E + 27 * C + 2 * C * C + E * D +
           int64_t{s.tf_layers} * tf + D * D + 3 * D * s.max_speakers;
}

// Microseconds of one compression of a cache that overflowed by one update period.
double compression_us(const sf::SortformerStreamParams & p, int S, int E) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // One update period more than the cache may hold, so there is something to compress.
    const int T = p.spkcache_len + p.spkcache_update_period;
    sf::SortformerStreamState full;
    full.spkcache.resize(static_cast<size_t>(T) * E);
    full.spkcache_preds.resize(static_cast<size_t>(T) * S);
    for (float & x : full.spkcache) x = u(rng);
    for (float & x : full.spkcache_preds) x = u(rng);
    // The frame count has to agree with the two vectors above: E values per frame in the cache, S
    // in the predictions.
    full.spkcache_frames = T;
    full.spkcache_preds_valid = true;
    full.silence_mean.assign(static_cast<size_t>(E), 0.0f);
    constexpr int kReps = 200;
    double total = 0.0;
    for (int rep = 0; rep < kReps; ++rep) {
        // Compression changes the state in place, so every repetition needs a fresh overfull copy.
        // It is made before the clock starts and isn't part of the figure.
        sf::SortformerStreamState st = full;
        const auto t0 = std::chrono::steady_clock::now();
        sf::compress_spkcache(st, p, S, E);
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    return total / kReps;
}

}  // namespace

int main() {
    transcribe_log_set(nullptr, nullptr);
    const orvel::test::SortformerSpec spec = orvel::test::SortformerSpec::production();
    orvel::test::TempDir dir;
    std::string path;
    {
        // The inner block destroys the writer before the model is loaded; only the path leaves it.
        orvel::test::GgufWriter w;
        w.keep_values(false);
        orvel::test::write_sortformer(w, spec);
        path = w.write(dir / "sortformer.gguf").string();
    }
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        std::printf("the synthetic model did not load\n");
        return 1;
    }
    transcribe_diarize_session_params sp;
    transcribe_diarize_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_diarize_session * session = nullptr;
    transcribe_diarize_session_init(model, &sp, &session);
    std::printf("synthetic Sortformer diariser: %.1f M parameters, %d threads\n", parameters(spec) / 1e6, kThreads);

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // Ten minutes at 16 kHz, the longest run below. Shorter runs read the beginning of the same
    // buffer.
    std::vector<float> audio(size_t{16000} * 600);
    for (float & x : audio) x = noise(rng);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, kThreads);
    // Only the lengths taken from the spec are filled in; they and the preset number decide the
    // streaming parameters.
    sf::SortformerHParams hp;
    hp.chunk_len = static_cast<int32_t>(spec.chunk_len);
    hp.spkcache_len = static_cast<int32_t>(spec.spkcache_len);
    hp.fifo_len = static_cast<int32_t>(spec.fifo_len);
    hp.spkcache_update_period = static_cast<int32_t>(spec.spkcache_update_period);
    // Indexed by preset number, so the order must match and the loop bound must change with the
    // list.
    const char * names[] = {"model", "very_high_latency", "high_latency", "low_latency"};
    for (int32_t preset = 0; preset <= 3; ++preset) {
        const sf::SortformerStreamParams p = sf::resolve_stream_params(hp, preset);
        // A steady chunk: full cache and FIFO, the chunk with both contexts.
        const int64_t n = int64_t{p.spkcache_len} + p.fifo_len + p.chunk_len + p.chunk_left_context + p.chunk_right_context;
        // Each weight costs a multiplication and an addition per frame. Attention adds, per layer,
        // 2 * width * n² for the scores and as much again for applying them: with width 512 and
        // 400 frames that is about 328 million operations.
        const double flops = 2.0 * static_cast<double>(parameters(spec) * n) +
                             4.0 * (spec.enc_layers * spec.d_model + spec.tf_layers * spec.tf_d_model) *
                                 static_cast<double>(n * n);
        // Measured anew for each preset because the rate is taken at that preset's own frame
        // count.
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {spec.d_model, spec.d_ff}, n);
        // The rate is in units of 1e9 operations per second: 50e9 operations at a rate of 500 take
        // 100 ms.
        const double ideal_ms = flops / (limit * 1e9) * 1e3;
        transcribe_sortformer_diarize_ext ext;
        transcribe_sortformer_diarize_ext_init(&ext);
        ext.preset = preset;
        transcribe_diarize_params params;
        transcribe_diarize_params_init(&params);
        // Only a pointer is stored, so the extension must live until the last run of this preset.
        params.extension = &ext;
        std::printf("preset %s: chunk %d, FIFO %d, cache %d; %.1f us per compression\n", names[preset], p.chunk_len,
                    p.fifo_len, p.spkcache_len, compression_us(p, spec.max_speakers, spec.d_model));
        for (int minutes : {1, 5, 10}) {
            const int samples = 16000 * 60 * minutes;
            const auto t0 = std::chrono::steady_clock::now();
            transcribe_diarize_run(session, audio.data(), samples, &params);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Samples per chunk: one model frame covers 8 * 160 = 1280 samples, or 80 ms, so a
            // chunk of 6 frames is 7680 samples.
            const int64_t frame = int64_t{p.chunk_len} * 8 * 160;
            // Rounds up so that a partial last chunk counts: one minute is 960,000 samples, which
            // at 7 frames (8960 samples) per chunk makes 108 chunks, not 107.
            const int64_t chunks = (int64_t{samples} + frame - 1) / frame;
            // A mean over the whole recording, whereas the limit it is compared with is that of a
            // chunk with full cache and FIFO.
            const double per_chunk = seconds * 1e3 / static_cast<double>(chunks);
            std::printf("  %2d min: real-time factor %.4f, %.1f ms per chunk (%.2f x the matrix-product limit of "
                        "%.1f ms), %d segments\n",
                        minutes, seconds / (60.0 * minutes), per_chunk, per_chunk / ideal_ms, ideal_ms,
                        transcribe_diarize_n_segments(session));
        }
    }
    ggml_backend_free(cpu);
    // The session was created from the model, so it is freed first.
    transcribe_diarize_session_free(session);
    transcribe_model_free(model);
    return 0;
}
