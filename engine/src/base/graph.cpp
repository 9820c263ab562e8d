/*
 * Appends ggml nodes for weight products, norms, inputs and named stages. Each product is first
 * offered to the int8 packs, if set; a null answer means they do not take it, and plain ggml nodes
 * are built instead.
 */
#include "base/graph.h"

#include "base/dump.h"
#include "base/int8_product.h"
#include "base/prec.h"

namespace transcribe {

ggml_tensor * Graph::matmul(ggml_tensor * w, ggml_tensor * x) const {
    if (int8 != nullptr)
        if (ggml_tensor * y = int8->matmul(ctx, w, x)) return y;
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    return w->type == GGML_TYPE_F16 ? prec_set_acc(y) : y;
}

ggml_tensor * Graph::linear(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const {
    // A non-null answer is complete: a bias the packs cannot fuse is added by them as a node of
    // its own, so it must not be added again here.
    if (int8 != nullptr)
        if (ggml_tensor * y = int8->matmul(ctx, w, x, b)) return y;
    ggml_tensor * y = matmul(w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * Graph::add_linear(ggml_tensor * r, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const {
    if (int8 != nullptr)
        if (ggml_tensor * y = int8->matmul(ctx, w, x, b, r)) return y;
    return ggml_add(ctx, r, linear(w, x, b));
}

ggml_tensor * Graph::linear_silu(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const {
    if (int8 != nullptr)
        if (ggml_tensor * y = int8->matmul(ctx, w, x, b, nullptr, true)) return y;
    return ggml_silu(ctx, linear(w, x, b));
}

ggml_tensor * Graph::norm(ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) const {
    ggml_tensor * y = ggml_norm(ctx, x, eps);
    if (w) y = ggml_mul(ctx, y, w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * Graph::input(ggml_type type, const char * name, int64_t ne0, int64_t ne1, int64_t ne2,
                           int64_t ne3) const {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * Graph::stage(ggml_tensor * t, const char * name, const char * label) {
    ggml_set_name(t, name);
    // Marking has to happen while the graph is being built, before allocation, or the tensor's
    // memory could be reused by later nodes.
    if (dump) dumped.push_back({debug::mark_tensor_for_dump(t), label});
    return t;
}

void dump_stages(const std::vector<DumpStage> & stages) {
    // Reads names and data from the tensors themselves, so their context and buffers must still be
    // alive.
    for (const DumpStage & s : stages) debug::dump_tensor(s.tensor->name, s.tensor, s.label);
}

}  // namespace transcribe
