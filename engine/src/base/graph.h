// The context a graph is built in: the ggml context that receives the nodes,
// the epsilon of its layer norms and, while dumping, the stages kept for the
// dump. A family builds each graph through one Graph and hands it to the
// shared blocks (blocks/conformer.h); nothing is computed here.
//
//     Graph g(ctx, hp.layer_norm_eps, dump);
//     ggml_tensor * x = g.input(GGML_TYPE_F32, "enc.in", d, frames);
//     x = g.stage(g.linear(w.proj_w, g.norm(x, w.norm_w, w.norm_b), w.proj_b), "enc.proj.out");
//     ... build, allocate, compute ...
//     dump_stages(g.dumped);
#pragma once

#include "base/internal.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe {

class Int8Packs;

// A tensor kept for a dump, and the stage its description names.
struct DumpStage {
    ggml_tensor * tensor;
    const char * label;  // a literal: it outlives the graph
};

struct Graph {
    explicit Graph(ggml_context * context, float norm_eps = 1e-5f, bool dumping = false)
        : ctx(context), eps(norm_eps), dump(dumping) {}

    // A weight product: the int8 kernel for a weight of `int8`, else ggml's;
    // F16 weights ask for F32 accumulation.
    ggml_tensor * matmul(ggml_tensor * w, ggml_tensor * x) const;
    // The product plus a bias; a null bias adds nothing.
    ggml_tensor * linear(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const;
    // r + the product plus a bias: the int8 product adds r in its own pass.
    ggml_tensor * add_linear(ggml_tensor * r, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const;
    // SiLU of the product plus a bias: the int8 product takes it in its own
    // pass (base/silu.h), else ggml_silu.
    ggml_tensor * linear_silu(ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) const;
    // Layer norm over dimension 0, then the weight and the bias where given.
    ggml_tensor * norm(ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) const;
    // A named input of the graph.
    ggml_tensor * input(ggml_type type, const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                        int64_t ne3 = 1) const;
    // Names t; while dumping, also keeps it (as a graph output) under the label.
    ggml_tensor * stage(ggml_tensor * t, const char * name, const char * label = "encoder");

    ggml_context * ctx;
    float eps;
    bool dump;
    std::vector<DumpStage> dumped;  // in graph order
    const Int8Packs * int8 = nullptr;
};

// Writes each kept stage under its tensor's name, once the graph was computed.
void dump_stages(const std::vector<DumpStage> & stages);

}  // namespace transcribe
