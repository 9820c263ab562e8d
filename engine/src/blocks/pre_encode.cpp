/*
 * Adds the subsampling front to a ggml graph: three stride-2 stages that shrink mel bins and
 * frames together, then a flatten and an optional projection. The policy picks the convolution
 * kernels, the padding and where masks multiply, while the order of the stages stays the same.
 * With padding 2 the tensors can be larger than the sizes meant, so width and height are tracked
 * apart from the tensor's own and updated once per stage.
 */
#include "blocks/pre_encode.h"

#include "base/log.h"
#include "blocks/conformer.h"

#include <algorithm>

namespace transcribe::conformer {

namespace {

// Names a stage "<prefix>.<stage>" when a prefix was given.
struct StageNames {
    const char * prefix;
    ggml_tensor * operator()(ggml_tensor * t, const char * stage) const {
        // ggml keeps one name per tensor, so naming a tensor a second time replaces the first
        // name.
        if (prefix) ggml_format_name(t, "%s.%s", prefix, stage);
        return t;
    }
};

}  // namespace

ggml_tensor * build_pre_encode(const Graph & g, const PreEncodeView & view, ggml_tensor * mel, const ConvPolicy & policy,
                               const char * name_prefix, const char * family, PreEncodeValidMasks * masks) {
    ggml_context * ctx = g.ctx;
    // Clears a reused struct, so that masks this policy does not make read as null.
    if (masks) *masks = {};
    const StageNames name{name_prefix};
    const int pad = policy.pad2_trim ? 2 : 1;
    const int64_t batch = mel->ne[3];
    // The sizes the padding-2 arithmetic promises; the convolutions may give one more.
    int64_t width = mel->ne[1], height = mel->ne[0];

    const auto mask_input = [&](const char * input_name, int64_t rows) {
        // One value per frame and batch entry; the dimensions of size 1 broadcast over mel bins
        // and channels.
        return g.input(GGML_TYPE_F32, input_name, 1, rows, 1, batch);
    };
    // Padding 2: the sizes become n / 2 + 1, and a column or row past them is zeroed.
    const auto trim = [&](ggml_tensor * x) {
        if (!policy.pad2_trim) return x;
        // A 3-wide kernel with stride 2 and padding 2 gives (n + 1) / 2 + 1, which is one more
        // than n / 2 + 1 when n is odd. 80 bins become 41 either way, but 41 become 22 where 21
        // are meant.
        width = width / 2 + 1;
        height = height / 2 + 1;
        const int64_t extra_w = x->ne[0] - width, extra_h = x->ne[1] - height;
        if (extra_w <= 0 && extra_h <= 0) return x;
        // Cuts the surplus off and pads zeros back to the old size, so the tensor keeps its shape
        // and the next convolution reads zeros there.
        ggml_tensor * kept = ggml_view_4d(ctx, x, std::min(width, x->ne[0]), std::min(height, x->ne[1]), x->ne[2],
                                          x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        return ggml_pad_ext(ctx, kept, 0, static_cast<int>(std::max<int64_t>(extra_w, 0)), 0,
                            static_cast<int>(std::max<int64_t>(extra_h, 0)), 0, 0, 0, 0);
    };
    const auto depthwise = [&](ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
        ggml_tensor * y = policy.front_dw_direct ? conv_2d_dw_direct_f32(g, w, x, 2, 2, pad, pad, 1, 1)
                                                 : conv_2d_dw_f32(g, w, x, 2, 2, pad, pad, 1, 1);
        return add_conv_bias(g, y, b);
    };
    const auto pointwise = [&](ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
        ggml_tensor * y = policy.pw_im2col_f32 ? conv_2d_f32(g, w, x, 1, 1, 0, 0, 1, 1)
                                               : ggml_conv_2d(ctx, w, x, 1, 1, 0, 0, 1, 1);
        return add_conv_bias(g, y, b);
    };
    // One depthwise-separable stage with its masks: the valid mask after the
    // depthwise convolution when extent masks are on (the extent mask then
    // follows the pointwise one), else after the pointwise convolution.
    const auto separable = [&](ggml_tensor * x, ggml_tensor * dw_w, ggml_tensor * dw_b, ggml_tensor * pw_w,
                               ggml_tensor * pw_b, const char * const stage_names[3], const char * valid_name,
                               const char * extent_name, ggml_tensor *& valid, ggml_tensor *& extent) {
        x = name(depthwise(dw_w, dw_b, x), stage_names[0]);
        // Taken from the tensor and not from `height`, since with padding 2 the tensor may have
        // one row more and the mask must match it.
        const int64_t rows = x->ne[1];
        if (masks) valid = mask_input(valid_name, rows);
        if (masks && policy.extent_masks) {
            extent = mask_input(extent_name, rows);
            // Masking before the pointwise convolution keeps its bias from being the reason a
            // frame is nonzero here; that bias is added later, which is why the extent mask
            // follows.
            x = ggml_mul(ctx, x, valid);
        }
        x = name(pointwise(pw_w, pw_b, x), stage_names[1]);
        x = name(ggml_relu(ctx, x), stage_names[2]);
        // The pointwise bias can make zeroed frames nonzero again, so the mask comes after it and
        // the ReLU.
        if (masks) x = ggml_mul(ctx, x, policy.extent_masks ? extent : valid);
        return x;
    };

    ggml_tensor * x = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");  // [F, T, 1, B]
    x = policy.conv0_direct ? ggml_conv_2d_direct(ctx, view.conv0_w, x, 2, 2, pad, pad, 1, 1)
                            : ggml_conv_2d(ctx, view.conv0_w, x, 2, 2, pad, pad, 1, 1);
    x = name(add_conv_bias(g, x, view.conv0_b), "conv0");
    x = name(ggml_relu(ctx, x), "relu0");
    if (masks) {
        masks->valid_s1 = mask_input("pre_encode.valid_mask.s1", x->ne[1]);
        // Padded frames are zeroed before the next stage, whose kernel spans three frames and
        // would otherwise mix them into real ones.
        x = ggml_mul(ctx, x, masks->valid_s1);
    }
    x = trim(x);

    static const char * const kStage2[3] = {"conv2", "conv3", "relu3"};
    static const char * const kStage3[3] = {"conv5", "conv6", "relu6"};
    PreEncodeValidMasks none;  // the slots written when the caller wants no masks
    PreEncodeValidMasks & made = masks ? *masks : none;
    x = separable(x, view.dw1_w, view.dw1_b, view.pw1_w, view.pw1_b, kStage2, "pre_encode.valid_mask.s2",
                  "pre_encode.extent_mask.s2", made.valid_s2, made.extent_s2);
    x = trim(x);
    x = separable(x, view.dw2_w, view.dw2_b, view.pw2_w, view.pw2_b, kStage3, "pre_encode.valid_mask.s3",
                  "pre_encode.extent_mask.s3", made.valid_s3, made.extent_s3);
    // The last stage is cropped, not zero-filled, because a surplus bin would widen the flattened
    // row. 80 bins run 41, 22, 12 in the tensor and 41, 21, 11 in `width`, so 11 remain. Padding 1
    // gives 40, 20, 10 and needs no crop.
    if (policy.pad2_trim) {
        width = width / 2 + 1;
        height = height / 2 + 1;
        if (x->ne[0] > width || x->ne[1] > height)
            x = ggml_view_4d(ctx, x, width, height, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    }

    const int64_t flat_width = x->ne[0] * x->ne[2];
    // Catches weights that do not fit the mel size or padding before the matrix product is built.
    // With 10 bins left and 256 channels, out_w must take 2560 inputs. Callers must check for
    // null.
    if (view.out_w && flat_width != view.out_w->ne[0]) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                family ? family : "conformer", static_cast<long long>(flat_width),
                static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    // Per frame: channel by channel, mel bins fastest.
    x = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F', C, T', B]
    // The reshape below needs contiguous data, which neither the permuted tensor nor a cropped
    // view has.
    x = name(ggml_cont(ctx, x), "flat_pre");
    x = name(ggml_reshape_3d(ctx, x, flat_width, x->ne[2], x->ne[3]), "flat");
    // The same tensor is renamed here, so without a projection no tensor is left under the name
    // "flat"; likewise "linear" becomes "out" when there is no output bias.
    if (!view.out_w) return name(x, "out");
    x = name(g.matmul(view.out_w, x), "linear");
    return name(view.out_b ? ggml_add(ctx, x, view.out_b) : x, "out");
}

}  // namespace transcribe::conformer
