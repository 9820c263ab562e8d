// The convolutional subsampling in front of FastConformer encoders: a 3x3
// stride-2 convolution, two depthwise-separable stride-2 stages, a flatten
// over channels and mel bins and a linear projection, so the encoder sees one
// frame per eight feature frames. Streaming paths pass per-stage masks that
// keep padded frames at zero. Only adds nodes to the graph it is given.
//
// The input is the mel-major feature tensor [T, F, 1, B]; inside, the image
// is [F, T, C, B] (width mel bins, height frames). The output is [d, T', B].
#pragma once

#include "base/graph.h"
#include "base/internal.h"

#include <ggml.h>

namespace transcribe::conformer {

// The front's weights. Biases are optional; without the output weight the
// result is the flattened [F' * C, T', B] (F' = mel bins after three halvings).
struct PreEncodeView {
    ggml_tensor * conv0_w, * conv0_b;  // [3, 3, 1, C], [C]
    ggml_tensor * dw1_w, * dw1_b;      // [3, 3, 1, C], [C]
    ggml_tensor * pw1_w, * pw1_b;      // [1, 1, C, C], [C]
    ggml_tensor * dw2_w, * dw2_b;
    ggml_tensor * pw2_w, * pw2_b;
    ggml_tensor * out_w, * out_b;      // [F' * C, d], [d]
};

// How the convolutions are computed, one byte each. The two block switches
// travel with the front for the family's Conformer blocks; the front itself
// does not read them.
struct ConvPolicy {
    bool direct_pw = false;        // the blocks' pointwise switch
    bool conv0_direct = false;     // the first convolution by ggml_conv_2d_direct, else ggml_conv_2d
    bool direct_dw = false;        // the blocks' depthwise switch
    bool front_dw_direct = false;  // depthwise stages by the direct kernel, else single-precision im2col
    bool pad2_trim = false;        // padding 2 with the sizes trimmed to n / 2 + 1, else padding 1
    bool extent_masks = false;     // with masks: separate extent masks after the pointwise stages
    bool pw_im2col_f32 = false;    // pointwise stages by conv_2d_f32, else ggml_conv_2d
};

// The mask inputs the builder makes, each F32 [1, T_s, 1, B] with T_s the
// frame rows of the tensor it multiplies; the caller fills 1 for frames of
// real audio and 0 for the rest. The extent masks exist only with that policy.
struct PreEncodeValidMasks {
    ggml_tensor * valid_s1 = nullptr;  // "pre_encode.valid_mask.s1"
    ggml_tensor * valid_s2 = nullptr;  // "pre_encode.valid_mask.s2"
    ggml_tensor * valid_s3 = nullptr;  // "pre_encode.valid_mask.s3"
    ggml_tensor * extent_s2 = nullptr;  // "pre_encode.extent_mask.s2"
    ggml_tensor * extent_s3 = nullptr;  // "pre_encode.extent_mask.s3"
};

// [T, F, 1, B] -> [d, T', B]. With a name prefix the stages are named
// "<prefix>.<stage>"; with masks (may be null) the mask inputs are made and
// applied. Null, with the error logged under the family's name ("conformer"
// when none), when F' * C is not the output weight's input width.
ggml_tensor * build_pre_encode(const Graph & g, const PreEncodeView & view, ggml_tensor * mel, const ConvPolicy & policy,
                               const char * name_prefix, const char * family, PreEncodeValidMasks * masks);

}  // namespace transcribe::conformer
