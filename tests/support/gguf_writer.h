// Writes small synthetic GGUF model files for the engine's tests through
// ggml's own gguf writer: any metadata, and tensors of given names, shapes
// and types filled with seeded random values (or given ones).
//
//   GgufWriter w;
//   w.str("general.architecture", "gigaam").u32("stt.gigaam.n_layers", 2);
//   w.tensor("enc.0.w", {16, 8}, GGML_TYPE_Q8_0);
//   w.write(dir / "tiny.gguf");
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvel::test {

class GgufWriter {
public:
    explicit GgufWriter(uint32_t seed = 1234);
    ~GgufWriter();
    GgufWriter(const GgufWriter &) = delete;
    GgufWriter & operator=(const GgufWriter &) = delete;

    // Scalars, one per GGUF type.
    GgufWriter & u8(const std::string & key, uint8_t v);
    GgufWriter & i8(const std::string & key, int8_t v);
    GgufWriter & u16(const std::string & key, uint16_t v);
    GgufWriter & i16(const std::string & key, int16_t v);
    GgufWriter & u32(const std::string & key, uint32_t v);
    GgufWriter & i32(const std::string & key, int32_t v);
    GgufWriter & u64(const std::string & key, uint64_t v);
    GgufWriter & i64(const std::string & key, int64_t v);
    GgufWriter & f32(const std::string & key, float v);
    GgufWriter & f64(const std::string & key, double v);
    GgufWriter & boolean(const std::string & key, bool v);
    GgufWriter & str(const std::string & key, const std::string & v);

    // Arrays.
    GgufWriter & strs(const std::string & key, const std::vector<std::string> & v);
    GgufWriter & u32s(const std::string & key, const std::vector<uint32_t> & v);
    GgufWriter & i32s(const std::string & key, const std::vector<int32_t> & v);
    GgufWriter & f32s(const std::string & key, const std::vector<float> & v);
    GgufWriter & array(const std::string & key, gguf_type type, const void * data, size_t n);

    GgufWriter & remove(const std::string & key);

    // A tensor of shape ne (fastest-varying first) filled with uniform random
    // values in [-scale, scale], stored as `type` (F32, F16, BF16 or any
    // quantised type whose row length fits its block).
    GgufWriter & tensor(const std::string & name, const std::vector<int64_t> & ne, ggml_type type = GGML_TYPE_F32,
                        float scale = 0.1f);
    // A tensor with the given values (as many as the shape holds), stored as `type`.
    GgufWriter & tensor(const std::string & name, const std::vector<int64_t> & ne, const std::vector<float> & values,
                        ggml_type type = GGML_TYPE_F32);

    // The values the last tensor of that name was made from, before conversion.
    const std::vector<float> & values(const std::string & name) const;
    // Whether tensors made from now on keep those values (default true); large
    // files for benchmarks turn it off to hold only the converted data.
    GgufWriter & keep_values(bool keep);

    gguf_context * context() { return gguf_.get(); }

    // Writes the file; throws on failure. Returns the path.
    std::filesystem::path write(const std::filesystem::path & path) const;

private:
    struct Tensor;
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> gguf_;
    std::vector<std::unique_ptr<Tensor>> tensors_;
    uint32_t state_;
    bool keep_values_ = true;
    float next_uniform();
};

}  // namespace orvel::test
