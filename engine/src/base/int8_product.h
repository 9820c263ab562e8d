// Weight products in 8-bit integers, faster than ggml's Q8_0 kernel: on
// AVX-512 VNNI, AVX-VNNI or AVX2, the widest this CPU has. A Q8_0 weight is repacked once at load into panels of
// 16 output rows (the block scales kept exactly), the activations are
// quantised per block of 32 like ggml's own product, and whole blocks are
// summed in int32: the result is ggml's Q8_0 product up to the order of the
// float additions. Two graph nodes do it, so the quantisation runs once on all
// threads before the product does.
//
//     Int8Packs packs;
//     packs.add(w);                          // after the weights were uploaded
//     ggml_tensor * y = packs.matmul(ctx, w, x, bias);   // null: use ggml_mul_mat
//
// Without AVX2, or with TRANSCRIBE_NO_INT8 set when a model loads, nothing is
// packed and every product stays ggml's.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace transcribe {

// Each gives the portable kernel's result to the bit.
enum class Int8Kernel { Portable, Avx2, AvxVnni, Avx512Vnni };

// Whether this CPU runs the kernel (within the TRANSCRIBE_KERNELS cap).
bool int8_kernel_supported(Int8Kernel kernel);
// The one the graph nodes use: the widest supported, Portable for none.
Int8Kernel int8_best_kernel();

// One repacked Q8_0 matrix of n rows of k values (k a multiple of 32).
struct Int8Matrix {
    int64_t k = 0, n = 0;
    // Per group of 16 rows and block of 32 columns: 8 runs of 16 rows x 4
    // columns, then 16 float scales. The VNNI kernels take the values offset
    // by 128 to be unsigned, the AVX2 one as they are.
    std::vector<uint8_t> panels;
    bool offset = true;
    // Some value is -128 (ggml's quantiser never writes one, a file may):
    // its sign cannot move onto it in 8 bits.
    bool holds_min = false;

    // Packed for the kernel given: the portable kernel reads either packing.
    static Int8Matrix from_q8_0(const void * blocks, int64_t k, int64_t n, Int8Kernel kernel = int8_best_kernel());
    int64_t groups() const { return (n + 15) / 16; }
    size_t panel_bytes() const { return 512 + 16 * sizeof(float); }
    const uint8_t * panel(int64_t group, int64_t block) const {
        return panels.data() + (static_cast<size_t>(group * (k / 32) + block)) * panel_bytes();
    }
};

// y [m rows of n] = x [m rows of k] times the matrix, plus the bias [n]
// and then the residual [m rows of n] where not null, then SiLU where asked
// (base/silu.h), on the host and one thread; the kernel is chosen by the
// caller (tests compare them): Portable or the one the matrix was packed for.
void int8_product(const Int8Matrix & w, const float * x, int64_t m, const float * bias, float * y,
                  Int8Kernel kernel, const float * residual = nullptr, bool silu = false);

// The repacked weights of a model, by their tensor.
class Int8Packs {
public:
    // Packs a 2-D Q8_0 weight; false (nothing kept) for another weight, a CPU
    // without AVX2 or TRANSCRIBE_NO_INT8.
    bool add(const ggml_tensor * w);
    bool empty() const { return packs_.empty(); }
    // The product of a packed weight with x [k, m] as graph nodes, [n, m],
    // plus the bias b and then the residual r ([n, m] like the result) where
    // not null, then SiLU where asked, in the product's own pass; null for a
    // weight not packed.
    ggml_tensor * matmul(ggml_context * ctx, const ggml_tensor * w, ggml_tensor * x, ggml_tensor * b = nullptr,
                         ggml_tensor * r = nullptr, bool silu = false) const;

    // A packed weight and, by the bias (1), residual (2) and SiLU (4) bits,
    // what its product node does besides the product (the node's user data).
    struct Packed {
        Int8Matrix matrix;
        struct Sources {
            const Int8Matrix * matrix;
            bool bias, residual, silu;
        } sources[8];
    };

private:
    std::unordered_map<const ggml_tensor *, std::unique_ptr<Packed>> packs_;
};

}  // namespace transcribe
