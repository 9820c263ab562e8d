/*
 * Collects metadata in a gguf context and tensor data in one small ggml context per tensor, then
 * lays both out in a single buffer and writes it to disk. Setters return the writer so that calls
 * can be chained. Random tensors draw from one seeded generator, so the same seed and the same
 * sequence of calls give the same values. The tensor contexts stay alive as long as the writer,
 * because write copies from them.
 */
#include "support/gguf_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orvel::test {

// Owns the converted data of one tensor through its context, and the source floats when
// keep_values_ was on at the time it was added.
struct GgufWriter::Tensor {
    std::string name;
    std::vector<float> values;
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> ctx{nullptr, ggml_free};
};

// Xorshift maps zero to zero forever, so a seed of 0 is replaced by 1.
GgufWriter::GgufWriter(uint32_t seed) : gguf_(gguf_init_empty(), gguf_free), state_(seed ? seed : 1) {}
// Defined here, where Tensor is a complete type, because destroying the vector of
// unique_ptr<Tensor> needs that.
GgufWriter::~GgufWriter() = default;

// xorshift32: reproducible on every platform, unlike the standard distributions.
float GgufWriter::next_uniform() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // The top 24 bits fit a float's precision exactly, so the quotient lies in [0, 1) and the
    // result in [-1, 1). A shifted state of 2^23 gives 0.5 * 2 - 1 = 0.
    return static_cast<float>(state_ >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
}

#define ORVEL_SCALAR(name, ctype, setter) \
    GgufWriter & GgufWriter::name(const std::string & key, ctype v) { setter(gguf_.get(), key.c_str(), v); return *this; }
ORVEL_SCALAR(u8, uint8_t, gguf_set_val_u8)
ORVEL_SCALAR(i8, int8_t, gguf_set_val_i8)
ORVEL_SCALAR(u16, uint16_t, gguf_set_val_u16)
ORVEL_SCALAR(i16, int16_t, gguf_set_val_i16)
ORVEL_SCALAR(u32, uint32_t, gguf_set_val_u32)
ORVEL_SCALAR(i32, int32_t, gguf_set_val_i32)
ORVEL_SCALAR(u64, uint64_t, gguf_set_val_u64)
ORVEL_SCALAR(i64, int64_t, gguf_set_val_i64)
ORVEL_SCALAR(f32, float, gguf_set_val_f32)
ORVEL_SCALAR(f64, double, gguf_set_val_f64)
ORVEL_SCALAR(boolean, bool, gguf_set_val_bool)
#undef ORVEL_SCALAR

GgufWriter & GgufWriter::str(const std::string & key, const std::string & v) {
    gguf_set_val_str(gguf_.get(), key.c_str(), v.c_str());
    return *this;
}

GgufWriter & GgufWriter::strs(const std::string & key, const std::vector<std::string> & v) {
    std::vector<const char *> ptrs;
    ptrs.reserve(v.size());
    // These pointers borrow from v and are only needed for the call below, since gguf copies the
    // strings.
    for (const auto & s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_.get(), key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}

GgufWriter & GgufWriter::array(const std::string & key, gguf_type type, const void * data, size_t n) {
    gguf_set_arr_data(gguf_.get(), key.c_str(), type, data, n);
    return *this;
}

GgufWriter & GgufWriter::u32s(const std::string & key, const std::vector<uint32_t> & v) {
    return array(key, GGUF_TYPE_UINT32, v.data(), v.size());
}
GgufWriter & GgufWriter::i32s(const std::string & key, const std::vector<int32_t> & v) {
    return array(key, GGUF_TYPE_INT32, v.data(), v.size());
}
GgufWriter & GgufWriter::f32s(const std::string & key, const std::vector<float> & v) {
    return array(key, GGUF_TYPE_FLOAT32, v.data(), v.size());
}

GgufWriter & GgufWriter::remove(const std::string & key) {
    // The result is ignored, so the caller is not told whether the key was present.
    gguf_remove_key(gguf_.get(), key.c_str());
    return *this;
}

GgufWriter & GgufWriter::tensor(const std::string & name, const std::vector<int64_t> & ne, ggml_type type,
                                float scale) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    std::vector<float> v(static_cast<size_t>(n));
    for (float & x : v) x = next_uniform() * scale;
    return tensor(name, ne, v, type);
}

GgufWriter & GgufWriter::tensor(const std::string & name, const std::vector<int64_t> & ne,
                                const std::vector<float> & values, ggml_type type) {
    // The checks come before anything is allocated or registered, so a rejected tensor leaves the
    // file's contents unchanged. The random overload has already advanced the generator by then.
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("tensor rank must be 1.." + std::to_string(GGML_MAX_DIMS));
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("value count does not match the shape of " + name);
    if (ne[0] % ggml_blck_size(type) != 0) throw std::invalid_argument("row length of " + name + " is not a multiple of its block");

    auto t = std::make_unique<Tensor>();
    t->name = name;
    if (keep_values_) t->values = values;
    // Rows are sized by blocks, not by single values. A Q8_0 tensor of {64, 8} has two 34-byte
    // blocks in a row, 68 bytes, and 544 bytes over its 8 rows.
    const size_t row_bytes = ggml_row_size(type, ne[0]);
    const size_t bytes = row_bytes * static_cast<size_t>(n / ne[0]);
    // With no buffer given and no_alloc false, ggml allocates a fixed pool that must hold the
    // tensor's header as well as its data.
    ggml_init_params params{ggml_tensor_overhead() + bytes + 64, nullptr, false};
    t->ctx.reset(ggml_init(params));
    if (!t->ctx) throw std::runtime_error("ggml_init failed");
    ggml_tensor * g = ggml_new_tensor(t->ctx.get(), type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(g, name.c_str());
    switch (type) {
        case GGML_TYPE_F32: std::copy(values.begin(), values.end(), static_cast<float *>(g->data)); break;
        case GGML_TYPE_F16: ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t *>(g->data), n); break;
        case GGML_TYPE_BF16: ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t *>(g->data), n); break;
        default:
            if (ggml_quantize_requires_imatrix(type)) throw std::invalid_argument("type needs an importance matrix");
            ggml_quantize_chunk(type, values.data(), g->data, 0, n / ne[0], ne[0], nullptr);
    }
    gguf_add_tensor(gguf_.get(), g);
    tensors_.push_back(std::move(t));
    return *this;
}

// Searches from the newest tensor back. The vector is empty for a tensor added while keep_values
// was off. The reference outlives later additions, because each Tensor has its own heap
// allocation.
const std::vector<float> & GgufWriter::values(const std::string & name) const {
    for (auto it = tensors_.rbegin(); it != tensors_.rend(); ++it)
        if ((*it)->name == name) return (*it)->values;
    throw std::out_of_range("no tensor " + name);
}

GgufWriter & GgufWriter::keep_values(bool keep) {
    keep_values_ = keep;
    return *this;
}

// The same bytes as gguf_write_to_file, laid out here: ggml's file writer hands fwrite the
// null data of an empty array, which the sanitizer builds refuse.
std::filesystem::path GgufWriter::write(const std::filesystem::path & path) const {
    const gguf_context * ctx = gguf_.get();
    const size_t meta = gguf_get_meta_size(ctx);
    const size_t alignment = gguf_get_alignment(ctx);
    size_t end = meta;
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i)
        end = std::max(end, meta + GGML_PAD(gguf_get_tensor_offset(ctx, i) + gguf_get_tensor_size(ctx, i), alignment));
    // Zero-filled so that the padding between tensors has fixed content.
    std::vector<char> bytes(end, 0);
    gguf_get_meta_data(ctx, bytes.data());
    for (const auto & t : tensors_) {
        const ggml_tensor * g = ggml_get_first_tensor(t->ctx.get());
        const int64_t id = gguf_find_tensor(ctx, t->name.c_str());
        std::memcpy(bytes.data() + meta + gguf_get_tensor_offset(ctx, id), g->data, ggml_nbytes(g));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream in an error state, so this one check after flushing
    // catches both.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace orvel::test
