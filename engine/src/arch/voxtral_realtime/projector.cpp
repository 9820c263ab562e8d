/*
 * Joins each group of r encoder frames into one wide column and maps it through two linear layers.
 */
#include "arch/voxtral_realtime/projector.h"

namespace transcribe::voxtral_realtime {

ggml_tensor * stack_frames_project(const Graph & g, ggml_tensor * x, int32_t r, ggml_tensor * linear_1,
                                   ggml_tensor * linear_2) {
    ggml_context * ctx = g.ctx;
    const int64_t d = x->ne[0], groups = x->ne[1] / r, b = x->ne[2];
    if (groups * r < x->ne[1]) x = ggml_view_3d(ctx, x, d, groups * r, b, x->nb[1], x->nb[2], 0);
    // Dropping tail frames can leave gaps between batch entries, so ggml_cont packs the data
    // before the reshape.
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), d * r, groups, b);
    return g.matmul(linear_2, ggml_gelu_erf(ctx, g.matmul(linear_1, x)));
}

}  // namespace transcribe::voxtral_realtime
