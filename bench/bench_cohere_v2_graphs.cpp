// The Cohere v2 graphs on a production-class synthetic file (Q8_0 matrices;
// encoder 24 x 1024 with 16 heads of 64, d_ff 4096, kernel 9, subsampling by
// 8 with 256 channels; decoder 8 x 1024 with 16 query and 8 key/value heads;
// 16,384 tokens): the encoder's time on a 30 s piece and one decode step's
// time for 1 and 8 streams, on 1 and 8 threads, each as GFLOP/s beside the
// machine's Q8_0 matrix-product limit at the same sizes. Writes about 1 GB
// into a temporary folder.
#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/decoder.h"
#include "arch/cohere_v2/encoder.h"
#include "cohere_v2_production.h"
#include "matmul_limit.h"
#include "support/temp_dir.h"
#include "transcribe.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace cv = transcribe::cohere_v2;

// One generated model file feeds two measurements: the encoder graph first, then decode graphs for
// each stream count. Each graph is built in a metadata context, allocated, filled once and then
// computed repeatedly by best_time. The encoder part has to come first because the decoder's
// caches are initialised with the n_valid its graph reports. Operation counts are worked out by
// hand from the hyperparameters, and the matmul_gflops limit is taken just before each timing at
// the same thread count.
constexpr int kPieceSamples = 30 * 16000;
constexpr int kCap = 512;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Scratch {
    // The final true is no_alloc: the context holds only tensor headers and a graph of up to 32768
    // nodes, while tensor data comes from a separate allocator. `tensors` must therefore cover
    // every tensor a builder creates, intermediate ones included.
    explicit Scratch(size_t tensors)
        : ctx(ggml_init({tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(32768, false) + 4096, nullptr,
                         true}),
              ggml_free) {}
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx;
};

// Best of `reps` computations of an allocated graph.
double best_time(ggml_backend_t backend, ggml_cgraph * graph, int reps) {
    // There is no separate warm-up here; the first run competes for the minimum, so with one
    // repetition the result is that single run.
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend, graph);
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

}  // namespace

int main() {
    orvel::test::TempDir dir;
    const auto path = orvel::bench::write_cohere_v2(orvel::bench::cohere_v2_production(kCap), dir / "cohere_v2.gguf");
    transcribe_model * handle = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &handle) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "bench_cohere_v2_graphs: the synthetic model did not load\n");
        return 1;
    }
    auto & m = dynamic_cast<cv::CohereV2Model &>(*handle);
    const cv::HParams & hp = m.hparams;
    // The backend is taken from the loaded model's plan and is not freed here, so the model has to
    // outlive every graph computed on it.
    ggml_backend_t cpu = m.plan.primary;

    // Encoder: a 30 s piece with both heads.
    cv::EncoderConfig cfg;
    // With a hop of 160, for example, 480000 / 160 gives 3000 sub-frames and 3001 mel frames.
    cfg.n_sub_frames = kPieceSamples / hp.frontend.hop_length;
    cfg.n_frames = cfg.n_sub_frames + 1;
    cfg.with_timestamp_heads = 1;
    cfg.direct_pointwise = cfg.direct_depthwise = m.weights_quantized;
    Scratch enc_scratch(65536);
    const cv::EncoderGraph eg = cv::build_encoder_graph(enc_scratch.ctx.get(), m.weights, hp, cfg);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // This must precede the tensor writes below, as the graph's inputs have no memory until the
    // allocator has placed them.
    ggml_gallocr_alloc_graph(galloc, eg.graph);
    std::vector<float> mel(static_cast<size_t>(hp.num_mel_bins) * cfg.n_frames, 0.1f);
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    cv::fill_encoder_inputs(eg, hp);
    const double T = eg.n_frames_out, E = hp.enc_d_model, Fe = hp.enc_d_ff;
    // Each multiply-add counts as two operations. With E = 1024 and Fe = 4096 the matrices cost 2
    // * (25.2 M + 7.3 M) = 65 M per frame and layer; the attention term grows with T and adds
    // about 1.5 M at T = 375.
    const double per_frame = 2.0 * (6 * E * Fe + 4 * E * E + 3 * E * E) + 4.0 * T * E;
    double sub_flops = 0.0;
    // Runs one round fewer than there are stages, and each round counts a quarter of the previous
    // positions. With 3 stages, 3001 frames and 128 bins, pixels starts at 96032 and the two
    // rounds count 24008 and 6002 positions, each costing channels squared multiply-adds.
    for (int64_t pixels = int64_t{cfg.n_frames} * hp.num_mel_bins / 4, j = 0; j + 1 < hp.n_subsampling_stages;
         ++j, pixels /= 4)
        sub_flops += 2.0 * static_cast<double>(pixels / 4) * hp.subsampling_channels * hp.subsampling_channels;
    const double enc_flops = T * per_frame * hp.enc_n_layers + sub_flops + 2.0 * T * E * hp.dec_d_model;
    std::printf("cohere_v2 graphs: encoder 24 x 1024 on a 30 s piece (%d frames), decode step at n_past 64, cap %d\n",
                eg.n_frames_out, kCap);
    for (const int threads : {1, 8}) {
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double limit = orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {hp.enc_d_model, hp.enc_d_ff},
                                                         eg.n_frames_out);
        const double t = best_time(cpu, eg.graph, threads == 1 ? 1 : 3);
        std::printf("  encoder, %d thread%s: %7.3f s  %7.1f GFLOP/s  (limit %7.1f, %.0f%%)\n", threads,
                    threads == 1 ? " " : "s", t, enc_flops / t / 1e9, limit, 100.0 * enc_flops / t / 1e9 / limit);
    }
    // From here on only the plain counts in eg may be used; its tensors no longer have memory
    // behind them.
    ggml_gallocr_free(galloc);

    // One decode step of S streams at n_past 64 over a 30 s piece's cross cache.
    const double D = hp.dec_d_model, Q = static_cast<double>(hp.dec_n_heads) * hp.dec_head_dim,
                 KV = static_cast<double>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    // Self-attention needs query, key, value and output matrices, hence 2 * Q + 2 * KV;
    // cross-attention adds only query and output, since its keys and values are cached. Products
    // against the cached positions are left out. The vocabulary projection costs 2 * 1024 * 16384,
    // about 34 M.
    const double step_flops = 2.0 * hp.dec_n_layers * (D * (2 * Q + 2 * KV) + 2 * Q * D + 3 * D * hp.dec_d_ff) +
                              2.0 * D * hp.vocab_size;
    for (const int streams : {1, 8}) {
        // The streams keep raw pointers to the caches, so each cache lives behind a unique_ptr and
        // stays put when the vector grows.
        std::vector<std::unique_ptr<cv::KvCache>> caches;
        std::vector<cv::DecStream> ds;
        for (int s = 0; s < streams; ++s) {
            caches.push_back(std::make_unique<cv::KvCache>());
            caches.back()->init(cpu, hp, kCap, eg.n_valid, GGML_TYPE_F16);
            // Position 64 is simply declared, with no earlier tokens decoded, and it never
            // advances, so each repetition computes the same step.
            ds.push_back({caches.back().get(), 64});
        }
        Scratch step_scratch(16384);
        cv::DecodeOptions opt;
        const cv::DecodeGraph g = cv::build_decode_graph(step_scratch.ctx.get(), m.weights, hp, ds, opt);
        ggml_gallocr_t step_alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        ggml_gallocr_alloc_graph(step_alloc, g.graph);
        cv::fill_decode_inputs(g, hp, ds, 1, std::vector<int32_t>(static_cast<size_t>(streams), 20));
        for (const int threads : {1, 8}) {
            ggml_backend_cpu_set_n_threads(cpu, threads);
            // The stream count is the product's column count: one stream is held against a
            // matrix-vector product, eight against a small batch.
            const double limit =
                orvel::bench::matmul_gflops(cpu, GGML_TYPE_Q8_0, {hp.dec_d_model, hp.dec_d_ff}, streams);
            const double t = best_time(cpu, g.graph, 5);
            const double flops = step_flops * streams;
            std::printf("  decode step, %d stream%s, %d thread%s: %7.2f ms  %7.1f GFLOP/s  (limit %7.1f, %.0f%%)\n",
                        streams, streams == 1 ? " " : "s", threads, threads == 1 ? " " : "s", t * 1e3,
                        flops / t / 1e9, limit, 100.0 * flops / t / 1e9 / limit);
        }
        ggml_gallocr_free(step_alloc);
    }
    transcribe_model_free(handle);
    return 0;
}
