// The convolutional subsampling front computed on ggml's CPU back end against
// a naive double-precision convolution of the same weights.
#include "blocks/pre_encode.h"
#include "graph_kit.h"
#include "log_lines.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cf = transcribe::conformer;
using namespace orvel::test;  // the graph harness and its reference helpers

// ---- reference: images are [C][H][W] per utterance (W mel bins, H frames) ----

struct Image {
    int c = 0, h = 0, w = 0;
    Vec v;
    // Channels are outermost and x runs fastest. This accessor does no bounds check; get differs
    // in that it reads 0 outside the rows and columns, which gives the convolutions their zero
    // padding.
    double & at(int ci, int y, int x) { return v[(static_cast<size_t>(ci) * h + y) * w + x]; }
    double get(int ci, int y, int x) const {
        return y < 0 || y >= h || x < 0 || x >= w ? 0.0 : v[(static_cast<size_t>(ci) * h + y) * w + x];
    }
};

Image blank(int c, int h, int w) { return {c, h, w, Vec(static_cast<size_t>(c) * h * w, 0.0)}; }

// A null bias counts as zero.
double bias_of(const Leaf * b, int c) { return b ? b->v[static_cast<size_t>(c)] : 0.0; }

// 3x3 stride 2: full (kernel [3, 3, IC, OC]) or depthwise (kernel [3, 3, 1, C]).
Image conv3x3(const Image & in, const Leaf & k, const Leaf * b, int out_c, int pad, bool depthwise) {
    // The size follows from kernel 3 and stride 2: 13 rows give (13 + 2 - 3) / 2 + 1 = 7 with
    // padding 1, and (13 + 4 - 3) / 2 + 1 = 8 with padding 2.
    Image out = blank(out_c, (in.h + 2 * pad - 3) / 2 + 1, (in.w + 2 * pad - 3) / 2 + 1);
    for (int oc = 0; oc < out_c; ++oc)
        for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x) {
                double s = bias_of(b, oc);
                for (int ic = 0; ic < in.c; ++ic) {
                    // A depthwise kernel holds one 3x3 plane per channel, so output channel oc
                    // reads only input channel oc, and the kernel's own input index is 0.
                    if (depthwise && ic != oc) continue;
                    const int kc = depthwise ? 0 : ic;
                    // The kernel is laid out with kx fastest, then ky, input channel and output
                    // channel, as ggml stores its first dimension fastest. It is applied without
                    // flipping.
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx)
                            s += k.v[((static_cast<size_t>(oc) * (depthwise ? 1 : in.c) + kc) * 3 + ky) * 3 + kx] *
                                 in.get(ic, 2 * y + ky - pad, 2 * x + kx - pad);
                }
                out.at(oc, y, x) = s;
            }
    return out;
}

// This mixes channels at a single position. The output has as many channels as the input, so the
// weights are read as a square matrix with the input channel fastest.
Image pointwise(const Image & in, const Leaf & k, const Leaf * b) {
    Image out = blank(in.c, in.h, in.w);
    for (int oc = 0; oc < in.c; ++oc)
        for (int y = 0; y < in.h; ++y)
            for (int x = 0; x < in.w; ++x) {
                double s = bias_of(b, oc);
                for (int ic = 0; ic < in.c; ++ic) s += k.v[static_cast<size_t>(oc) * in.c + ic] * in.get(ic, y, x);
                out.at(oc, y, x) = s;
            }
    return out;
}

void relu(Image & im) {
    for (double & x : im.v) x = std::max(x, 0.0);
}

// Rows at or past `valid` become 0.
void mask_rows(Image & im, int valid) {
    // A count at or past the image height leaves the image as it is, which the test relies on for
    // its fully open utterance.
    for (int c = 0; c < im.c; ++c)
        for (int y = valid; y < im.h; ++y)
            for (int x = 0; x < im.w; ++x) im.at(c, y, x) = 0.0;
}

// Everything at or past (w, h) becomes 0; with cut the image shrinks to it.
void keep(Image & im, int w, int h, bool cut) {
    // Without cut the size stays and the border is only zeroed, so a following convolution still
    // sees the larger image and yields its larger output size.
    Image out = blank(im.c, cut ? h : im.h, cut ? w : im.w);
    for (int c = 0; c < im.c; ++c)
        for (int y = 0; y < std::min(h, im.h); ++y)
            for (int x = 0; x < std::min(w, im.w); ++x) out.at(c, y, x) = im.at(c, y, x);
    im = out;
}

// One set of random weights serves both sides: view hands the tensors to the builder, and run
// computes the expected output from the same leaves.
struct Front {
    Leaf conv0_w, conv0_b, dw1_w, dw1_b, pw1_w, pw1_b, dw2_w, dw2_b, pw2_w, pw2_b, out_w, out_b;
    int channels, model;

    // f_out is the number of bins left after the three stages. Together with c it fixes the input
    // width of the last linear layer, so it must agree with the mel count and the padding used
    // later. The type wt applies to the weights, not to the biases.
    Front(Ggml & g, int c, int f_out, int d, ggml_type wt) : channels(c), model(d) {
        conv0_w = g.random({3, 3, 1, c}, 0.5, wt), conv0_b = g.random({c}, 0.2);
        dw1_w = g.random({3, 3, 1, c}, 0.5, wt), dw1_b = g.random({c}, 0.2);
        pw1_w = g.random({1, 1, c, c}, 0.5, wt), pw1_b = g.random({c}, 0.2);
        dw2_w = g.random({3, 3, 1, c}, 0.5, wt), dw2_b = g.random({c}, 0.2);
        pw2_w = g.random({1, 1, c, c}, 0.5, wt), pw2_b = g.random({c}, 0.2);
        out_w = g.random({int64_t(f_out) * c, d}, 0.3, wt), out_b = g.random({d}, 0.2);
    }

    cf::PreEncodeView view() const {
        // The members are filled by position, so this order has to follow the declaration of
        // PreEncodeView.
        return {conv0_w, conv0_b, dw1_w, dw1_b, pw1_w, pw1_b, dw2_w, dw2_b, pw2_w, pw2_b, out_w, out_b};
    }

    // The front on one utterance's features (mel-major: F rows of T frames);
    // valid[s] frames of stage s + 1 hold audio (masks off when empty).
    // The extent masks open one frame more than the valid ones.
    Vec run(const Vec & mel, int t, int f, bool pad2, bool extent, const std::vector<int> & valid) const {
        const int pad = pad2 ? 2 : 1;
        // w and h track the size that counts, which with padding 2 can be smaller than the image.
        // From 7 frames the convolutions yield 5, 4 and 3 rows, while h goes 4, 3, 2.
        int w = f, h = t;
        Image im = blank(1, t, f);
        // The features keep the frames of one bin together, while the image has one row per frame,
        // so this step transposes them.
        for (int y = 0; y < t; ++y)
            for (int x = 0; x < f; ++x) im.at(0, y, x) = mel[static_cast<size_t>(x) * t + y];
        const bool masked = !valid.empty();
        // Padding 2 gives one row or column too many for an odd size: 7 becomes (7 + 1) / 2 + 1 =
        // 5, but only 7 / 2 + 1 = 4 are kept. For an even size both agree and nothing is lost.
        const auto trim = [&](bool cut) {
            if (!pad2) return;
            w = w / 2 + 1, h = h / 2 + 1;
            keep(im, w, h, cut);
        };
        im = conv3x3(im, conv0_w, &conv0_b, channels, pad, false);
        relu(im);
        if (masked) mask_rows(im, valid[0]);
        trim(false);
        // Each row lists one stage: depthwise weight and bias, then pointwise weight and bias. The
        // loop below picks them by position.
        const Leaf * stages[2][4] = {{&dw1_w, &dw1_b, &pw1_w, &pw1_b}, {&dw2_w, &dw2_b, &pw2_w, &pw2_b}};
        for (int s = 0; s < 2; ++s) {
            im = conv3x3(im, *stages[s][0], stages[s][1], channels, pad, true);
            // With extent masks, the rows past the audio are cleared before the pointwise step.
            // The first of them then holds just the rectified pointwise bias, and the mask after
            // the relu, open one row further, lets that row through.
            if (masked && extent) mask_rows(im, valid[static_cast<size_t>(s + 1)]);
            im = pointwise(im, *stages[s][2], stages[s][3]);
            relu(im);
            if (masked) mask_rows(im, valid[static_cast<size_t>(s + 1)] + (extent ? 1 : 0));
            // The last stage alone cuts the image, so that the flattened width and the frame count
            // match the tracked size.
            trim(s == 1);
        }
        // Each frame becomes one vector with the channels one after another and the bins fastest
        // inside a channel. This order has to match the rows of out_w.
        Vec flat;
        for (int y = 0; y < im.h; ++y)
            for (int c = 0; c < channels; ++c)
                for (int x = 0; x < im.w; ++x) flat.push_back(im.at(c, y, x));
        return orvel::test::ref_linear(flat, im.w * channels, model, out_w.v, &out_b.v);
    }
};

// ---- cases ----

constexpr int kChannels = 4, kModel = 6, kBatch = 2;

// The first three flags choose how the graph computes a convolution and must not change the
// result; the reference never receives them. pad2, masks and extent do change the result and go to
// both sides.
struct FrontCase {
    const char * name;
    int frames, mels;
    bool conv0_direct, dw_direct, pw_f32, pad2;
    bool masks, extent;
    ggml_type wtype;
};

const FrontCase kFrontCases[] = {
    {"im2col_paths_pad1", 13, 16, false, false, false, false, false, false, GGML_TYPE_F32},
    {"direct_paths_pad1", 13, 16, true, true, true, false, false, false, GGML_TYPE_F32},
    {"mixed_paths_pad2_odd_frames", 7, 16, true, false, true, true, false, false, GGML_TYPE_F32},
    {"pad2_odd_frames_and_bins", 13, 15, false, true, false, true, false, false, GGML_TYPE_F32},
    {"masks_pad1", 13, 16, false, false, true, false, true, false, GGML_TYPE_F32},
    {"masks_with_extent_pad2", 14, 16, true, true, false, true, true, true, GGML_TYPE_F32},
    {"f16_direct_paths", 13, 16, true, true, true, true, false, false, GGML_TYPE_F16},
    {"f16_im2col_paths", 13, 16, false, false, false, false, false, false, GGML_TYPE_F16},
};

int reference_bins(int mels, bool pad2) {
    // Three halvings, as in the convolutions: 16 bins give 8, 4, 2 with padding 1 and 9, 5, 3 with
    // padding 2, where 15 bins also end at 3 by way of 8 and 5.
    for (int i = 0; i < 3; ++i) mels = pad2 ? mels / 2 + 1 : (mels - 1) / 2 + 1;
    return mels;
}

class PreEncode : public testing::TestWithParam<FrontCase> {};

TEST_P(PreEncode, MatchesANaiveConvolution) {
    const FrontCase & tc = GetParam();
    Ggml g;
    const Front front(g, kChannels, reference_bins(tc.mels, tc.pad2), kModel, tc.wtype);
    // Frames are the fastest dimension, which is the mel-major layout that the reference reads.
    const Leaf mel = g.random({tc.frames, tc.mels, 1, kBatch}, 1.0);
    cf::ConvPolicy policy;
    policy.conv0_direct = tc.conv0_direct;
    policy.front_dw_direct = tc.dw_direct;
    policy.pw_im2col_f32 = tc.pw_f32;
    policy.pad2_trim = tc.pad2;
    policy.extent_masks = tc.extent;
    cf::PreEncodeValidMasks masks;
    masks.extent_s2 = mel;  // a stale slot: cleared unless the builder makes that mask
    ggml_tensor * out = cf::build_pre_encode(g.builder(), front.view(), mel, policy, nullptr, nullptr,
                                             tc.masks ? &masks : nullptr);
    ASSERT_NE(out, nullptr);

    // The second utterance holds audio in its first frames only: 5 at stage 1,
    // then 3, then 2; its extent masks reach one frame further.
    const std::vector<int> short_valid = {5, 3, 2};
    // The masks are inputs of the graph, so their values are written by this callback, which is
    // handed to compute. It looks the tensors up in masks when it runs.
    const auto fill = [&] {
        if (!tc.masks) return;
        // The first stage has no extent mask, and the other slots stay null when extent masks are
        // off; the loop skips those.
        ggml_tensor * per_stage[3][2] = {{masks.valid_s1, nullptr},
                                         {masks.valid_s2, masks.extent_s2},
                                         {masks.valid_s3, masks.extent_s3}};
        for (int s = 0; s < 3; ++s)
            for (int kind = 0; kind < 2; ++kind) {
                ggml_tensor * m = per_stage[s][kind];
                if (!m) continue;
                const int64_t rows = m->ne[1];
                std::vector<float> values(static_cast<size_t>(rows * kBatch), 1.0f);
                // Offset rows + y lies in the second utterance's block, so the first one stays all
                // ones. The extent kind opens one row more: at stage 3 the valid mask closes from
                // row 2, the extent mask from row 3.
                for (int64_t y = short_valid[static_cast<size_t>(s)] + kind; y < rows; ++y)
                    values[static_cast<size_t>(rows + y)] = 0.0f;
                ggml_backend_tensor_set(m, values.data(), 0, values.size() * sizeof(float));
            }
    };
    const std::vector<float> got = g.compute(out, 4, fill);

    Vec want;
    const size_t per_utt = static_cast<size_t>(tc.frames) * tc.mels;
    for (int b = 0; b < kBatch; ++b) {
        const Vec one(mel.v.begin() + static_cast<std::ptrdiff_t>(b * per_utt),
                      mel.v.begin() + static_cast<std::ptrdiff_t>((b + 1) * per_utt));
        // 99 is more than the rows of any stage here, so the first utterance runs through the
        // masks with nothing cleared. An empty list turns masking off in the reference.
        const std::vector<int> valid = tc.masks && b == 1 ? short_valid : tc.masks ? std::vector<int>{99, 99, 99}
                                                                                 : std::vector<int>{};
        const Vec y = front.run(one, tc.frames, tc.mels, tc.pad2, tc.extent, valid);
        // The utterances are appended one after another, as the batch is the outer dimension of
        // the output.
        want.insert(want.end(), y.begin(), y.end());
    }
    ASSERT_EQ(out->ne[0], kModel);
    ASSERT_EQ(out->ne[2], kBatch);
    // Half-precision weights are coarser, so those cases get a tolerance a hundred times wider.
    EXPECT_LT(max_diff(got, want), tc.wtype == GGML_TYPE_F16 ? 1e-2 : 1e-4);
    if (tc.masks) {
        // extent_s2 was preset to another tensor, so with extent masks off this holds only if the
        // builder reset it to null.
        EXPECT_EQ(masks.extent_s2 != nullptr, tc.extent);
        EXPECT_EQ(masks.extent_s3 != nullptr, tc.extent);
    }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, PreEncode, testing::ValuesIn(kFrontCases),
                         [](const testing::TestParamInfo<FrontCase> & p) { return std::string(p.param.name); });

TEST(PreEncodeGeometry, EightfoldSubsamplingOfFramesAndBins) {
    struct Shape {
        int frames, mels;
        bool pad2;
        // bins is the width per channel after the last stage. With padding 2, 128 bins go to 65,
        // 33 and 17.
        int64_t bins, out_frames;
    };
    // 128 bins -> 64, 32, 16 and 1000 frames -> 500, 250, 125; with padding 2,
    // 7 frames -> 4, 3, 2 (halving plus one at each stage).
    for (const Shape & s : {Shape{1000, 128, false, 16, 125}, Shape{7, 128, true, 17, 2}}) {
        Ggml g;
        const Front front(g, 2, static_cast<int>(s.bins), 3, GGML_TYPE_F32);
        const Leaf mel = g.random({s.frames, s.mels, 1, 1}, 1.0);
        cf::ConvPolicy policy;
        policy.pad2_trim = s.pad2;
        ggml_tensor * out = cf::build_pre_encode(g.builder(), front.view(), mel, policy, "enc.pre", nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[0], 3);
        EXPECT_EQ(out->ne[1], s.out_frames);
        g.compute(out);
        const ggml_tensor * flat = ggml_graph_get_tensor(g.graph(), "enc.pre.flat");
        ASSERT_NE(flat, nullptr);
        // The flattened width is bins times the 2 channels: 32 for the first shape and 34 for the
        // second.
        EXPECT_EQ(flat->ne[0], s.bins * 2);
    }
}

TEST(PreEncodeGeometry, StagesAndMaskInputsCarryTheirNames) {
    Ggml g;
    // The 3 bins fit the input below: with padding 2, 16 mel bins become 9, 5 and 3. Another
    // number would end in the width mismatch and a null result.
    const Front front(g, kChannels, 3, kModel, GGML_TYPE_F32);
    const Leaf mel = g.random({14, 16, 1, 1}, 1.0);
    cf::ConvPolicy policy;
    policy.pad2_trim = policy.extent_masks = true;
    cf::PreEncodeValidMasks masks;
    ggml_tensor * out = cf::build_pre_encode(g.builder(), front.view(), mel, policy, "enc.pre", "parakeet", &masks);
    ASSERT_NE(out, nullptr);
    g.compute(out, 4, [&] {
        // All ones keep all rows open. This test looks at names and shapes, so the values only
        // need to be defined.
        for (ggml_tensor * m : {masks.valid_s1, masks.valid_s2, masks.valid_s3, masks.extent_s2, masks.extent_s3}) {
            const std::vector<float> ones(static_cast<size_t>(ggml_nelements(m)), 1.0f);
            ggml_backend_tensor_set(m, ones.data(), 0, ones.size() * sizeof(float));
        }
    });
    for (const char * stage : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6", "relu6",
                               "permuted", "flat_pre", "flat", "linear", "out"})
        EXPECT_NE(ggml_graph_get_tensor(g.graph(), (std::string("enc.pre.") + stage).c_str()), nullptr) << stage;
    EXPECT_STREQ(ggml_get_name(out), "enc.pre.out");
    const std::pair<const char *, ggml_tensor *> inputs[] = {
        {"pre_encode.valid_mask.s1", masks.valid_s1},   {"pre_encode.valid_mask.s2", masks.valid_s2},
        {"pre_encode.valid_mask.s3", masks.valid_s3},   {"pre_encode.extent_mask.s2", masks.extent_s2},
        {"pre_encode.extent_mask.s3", masks.extent_s3},
    };
    for (const auto & [input_name, tensor] : inputs) {
        ASSERT_NE(tensor, nullptr) << input_name;
        // The name must lead to the very tensor stored in masks, not to a copy or a view that
        // carries the same name.
        EXPECT_EQ(ggml_graph_get_tensor(g.graph(), input_name), tensor);
        EXPECT_TRUE(tensor->flags & GGML_TENSOR_FLAG_INPUT);
        EXPECT_EQ(tensor->type, GGML_TYPE_F32);
        // A mask holds one value per row and utterance. Its sizes of 1 for bins and channels let
        // that value apply across both.
        EXPECT_EQ(tensor->ne[0], 1);
        EXPECT_EQ(tensor->ne[2], 1);
        EXPECT_EQ(tensor->ne[3], 1);
    }
    // 14 frames with padding 2: rows of 8, 5 and 4 (one past the 3 frames, cut at the end).
    EXPECT_EQ(masks.valid_s1->ne[1], 8);
    EXPECT_EQ(masks.valid_s2->ne[1], 5);
    // The third convolution turns 5 rows into (5 + 4 - 3) / 2 + 1 = 4, and the mask is sized for
    // that. The output keeps only 5 / 2 + 1 = 3 frames.
    EXPECT_EQ(masks.extent_s3->ne[1], 4);
    EXPECT_EQ(out->ne[1], 3);
}

TEST(PreEncodeGeometry, AWidthMismatchReturnsNullWithItsMessage) {
    Ggml g;
    Front front(g, 2, 16, 3, GGML_TYPE_F32);
    front.out_w = g.random({30, 3}, 0.3);  // 16 bins x 2 channels = 32 inputs
    const Leaf mel = g.random({20, 128, 1, 1}, 1.0);
    // The cast gives both list elements the type const char *; a bare nullptr next to a string
    // literal would leave the list's type undeducible.
    for (const char * family : {static_cast<const char *>(nullptr), "parakeet"}) {
        // The capture is made anew for each family, so the single expected line is the one from
        // this call.
        orvel::test::LogLines log;
        EXPECT_EQ(cf::build_pre_encode(g.builder(), front.view(), mel, {}, nullptr, family, nullptr), nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_ERROR);
        // Without a family name the message falls back to "conformer".
        EXPECT_EQ(log.lines[0], std::string(family ? family : "conformer") +
                                    " encoder: pre_encode_in mismatch: F'*C=32 but out_w expects 30");
    }
}

}  // namespace
