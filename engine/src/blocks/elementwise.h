// Element-wise steps as single graph nodes spread over every compute thread.
// ggml's CPU back end runs SIGMOID on one thread, and a gate read from rows
// of a wider tensor costs two copies and two more nodes; these read strided
// views in place. The gate's sigmoid, 1 / (1 + exp(-x)) in float, takes its
// exp from a vector approximation within about an ulp of std::exp on
// AVX-512 machines. They are custom operations, so they run on the CPU back
// end.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe::elementwise {

// What a kernel that finishes its own output applies last.
enum class Then { Nothing, Silu };

// a * sigmoid(gate), element by element; a and gate of one shape, any
// strides (views of rows of a wider tensor are fine). The result is contiguous.
ggml_tensor * gated(ggml_context * ctx, ggml_tensor * a, ggml_tensor * gate);

// a + b * scale element by element, a and b of one shape (any strides), in
// one node where ggml takes two; the same bits as ggml_add(a, ggml_scale(b)).
ggml_tensor * add_scaled(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, float scale);

// Rotates adjacent pairs (x[2i], x[2i+1]) of each row of x [q, rows, T] by
// the q x q rotation matrices of `table` [q, q, >= T] (row-major per position,
// the layout whose product with x is the same rotation): reads the cosine and
// sine of each pair from the matrix instead of multiplying by it. An odd last
// element, which the table's zero row maps to 0, becomes 0.
ggml_tensor * rotate_pairs(ggml_context * ctx, ggml_tensor * x, ggml_tensor * table);

// The mean over dimension 1 of an [n, t] tensor whose rows may lie apart
// (rows of a wider tensor): [n, 1], each sum taken in double in time order,
// as ggml_mean takes the sum of a row. Then, where given, times `scale` and
// times `weight` [n] (F32, contiguous), rounded as ggml_scale and ggml_mul
// after it would.
ggml_tensor * time_mean(ggml_context * ctx, ggml_tensor * x, float scale = 1.0f, ggml_tensor * weight = nullptr);

// A layer's damped update and output norm in one pass over the rows:
// rms_norm(x + rate ((a + b) - x)) * w for contiguous [n, rows] x, a and b
// (b null: a alone) and w [n]; the sum of squares of a row in double, as
// ggml's own norm takes it.
ggml_tensor * blend_rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * a, ggml_tensor * b, ggml_tensor * w,
                             float rate, float eps);

}  // namespace transcribe::elementwise
