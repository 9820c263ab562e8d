// Weight loading of a 250 MB synthetic model: memory-mapped against copied.
#include "base/backend.h"
#include "base/weights.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Writes a GGUF file of F32 tensors to a temporary directory, then loads it three times through
// load_ms, which times one load with mapping allowed or refused. The first result is thrown away,
// and the other two are printed with their ratio.
constexpr int kTensors = 25;
constexpr int64_t kRows = 2500;
constexpr int64_t kCols = 1000;  // 25 tensors of 10 MB each

double load_ms(const std::string & path, bool copy) {
    // The true flag is no_alloc: only metadata is read here, so no tensor data enters the timing.
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> gguf(
        gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}), gguf_free);
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx(
        ggml_init(ggml_init_params{(kTensors + 1) * ggml_tensor_overhead(), nullptr, true}), ggml_free);
    // Names and shapes must match what main writes, w0 to w24 with kCols as the first dimension.
    for (int i = 0; i < kTensors; ++i)
        ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kCols, kRows), ("w" + std::to_string(i)).c_str());
    transcribe::BackendPlan plan;
    transcribe::load_common::init_backends(1, nullptr, "bench", plan);
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.no_mmap = copy;
    transcribe::load_common::WeightStorage storage;
    const auto start = std::chrono::steady_clock::now();
    transcribe::load_common::load_weights(path.c_str(), gguf.get(), ctx.get(), plan, &params, "bench", storage);
    // The elapsed time is computed before storage is destroyed, so releasing the weights is not
    // counted.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    transcribe_log_set(nullptr, nullptr);
    orvel::test::TempDir dir;
    std::string path;
    {
        orvel::test::GgufWriter w;
        w.str("general.architecture", "bench");
        // One tensor takes 1000 * 2500 * 4 bytes = 10,000,000.
        for (int i = 0; i < kTensors; ++i) w.tensor("w" + std::to_string(i), {kCols, kRows});
        path = w.write(dir / "model.gguf").string();
    }
    // Warm the page cache once so both figures read from memory.
    load_ms(path, true);
    const double mapped = load_ms(path, false);
    const double copied = load_ms(path, true);
    std::printf("weights of 250 MB: memory-mapped %.1f ms, copied %.1f ms (copied / mapped = %.1f)\n", mapped, copied,
                copied / mapped);
    return 0;
}
