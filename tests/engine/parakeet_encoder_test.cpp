// The Parakeet encoder graphs: the attention form of each window and its
// masks as tables, the stage lengths, and the encoder output of every form
// against the float64 numpy reference over the same weights.
#include "arch/parakeet/attention.h"
#include "arch/parakeet/encode.h"
#include "arch/parakeet/encoder.h"
#include "base/dump.h"
#include "log_lines.h"
#include "parakeet_fixture.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

namespace synth = orvel::test::parakeet;
namespace pk = transcribe::parakeet;
using orvel::test::ParakeetLoaded;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;
using pk::AttentionForm;

// Tests the encoder from its planning arithmetic up to its numeric output. Tables first pin the
// attention plan, the masks and the stage lengths on small inputs that can be worked out by hand.
// Synthetic models are then loaded and encoded, and their output is compared with a numpy run over
// the exported weights, with the flash attention path, or with solo runs of batched utterances.
// The last group builds graphs without computing them and checks which inputs, outputs and cache
// tensors exist and which geometries are refused.
constexpr float kInf = -std::numeric_limits<float>::infinity();

// ---- attention forms ----

struct FormCase {
    // The fields up to rc_override go into plan_attention, and the rest is the expected plan.
    // Plans that do not work in blocks have zero for chunk, chunk_left and width.
    const char * name;
    int32_t style, left, right;
    int64_t frames;
    bool rc_override;
    AttentionForm form;
    int32_t chunk, chunk_left, width;
    int64_t positions, centre;
    int32_t block_left, block_right;
    int64_t mask_values;
};

// A block plan has width = left + chunk, plus right for the local window: 256 + 128 + 256 = 640.
// It needs width + chunk - 1 = 767 positions, and 700 frames make 6 blocks of 128. A plain local
// window needs left + right + 1 positions, and full attention needs 2 * frames - 1. For chunks of
// 13 + 1 = 14 frames, 1008 frames still use one square mask, while 1009 need 73 blocks.
const FormCase kForms[] = {
    {"fallback_600_local", pk::ATT_REGULAR, 256, 256, 600, false, AttentionForm::local, 0, 0, 0, 513, 256, 256, 256, 0},
    {"fallback_700_windowed", pk::ATT_REGULAR, 256, 256, 700, false, AttentionForm::windowed_local, 128, 256, 640, 767,
     383, 256, 256, 640 * 128 * 6},
    {"right_above_left_local", pk::ATT_REGULAR, 10, 20, 700, false, AttentionForm::local, 0, 0, 0, 31, 10, 10, 20, 0},
    {"covered", pk::ATT_REGULAR, 64, 80, 40, false, AttentionForm::covered, 0, 0, 0, 79, 39, -1, -1, 0},
    {"unlimited", pk::ATT_REGULAR, -1, -1, 40, false, AttentionForm::full, 0, 0, 0, 79, 39, -1, -1, 0},
    {"left_only", pk::ATT_REGULAR, 5, -1, 40, false, AttentionForm::full, 0, 0, 0, 79, 5, 5, 39, 0},
    {"right_only", pk::ATT_REGULAR, -1, 3, 40, false, AttentionForm::full, 0, 0, 0, 79, 39, 39, 3, 0},
    {"chunked_1008_full_mask", pk::ATT_CHUNKED_LIMITED, 70, 13, 1008, false, AttentionForm::chunked_full, 0, 0, 0, 2015,
     1007, 70, 13, 1008 * 1008},
    {"chunked_1009_windowed", pk::ATT_CHUNKED_LIMITED, 70, 13, 1009, false, AttentionForm::windowed_chunked, 14, 70, 84,
     97, 83, 70, 13, 84 * 14 * 73},
    {"chunked_unlimited_left", pk::ATT_CHUNKED_LIMITED, -1, 3, 2000, false, AttentionForm::chunked_full, 0, 0, 0, 3999,
     1999, -1, 3, 2000 * 2000},
    {"rc_without_override", pk::ATT_CHUNKED_LIMITED_RC, 70, 13, 50, false, AttentionForm::local, 0, 0, 0, 84, 70, 70, 13,
     0},
    {"rc_with_override", pk::ATT_CHUNKED_LIMITED_RC, 70, 13, 50, true, AttentionForm::chunked_rc, 0, 0, 0, 99, 49, 70,
     13, 2500},
};

class ParakeetAttentionForm : public testing::TestWithParam<FormCase> {};

TEST_P(ParakeetAttentionForm, FollowsTheWindowAndTheFrameCount) {
    const FormCase & c = GetParam();
    // Planning takes plain numbers and no model, so each row can sit close to a switch between
    // forms without loading weights.
    const pk::AttentionPlan p = pk::plan_attention(c.style, c.left, c.right, c.frames, c.rc_override);
    EXPECT_EQ(p.form, c.form);
    EXPECT_EQ(p.chunk, c.chunk);
    EXPECT_EQ(p.chunk_left, c.chunk_left);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.positions, c.positions);
    EXPECT_EQ(p.centre, c.centre);
    EXPECT_EQ(p.block_left, c.block_left);
    EXPECT_EQ(p.block_right, c.block_right);
    // This is the number of floats the mask needs, and zero means that the form takes no mask
    // input.
    EXPECT_EQ(p.mask_values(c.frames), c.mask_values);
    // The flag marks a limited window that happens to reach every frame. Unlimited attention has
    // the form full and leaves the flag unset.
    EXPECT_EQ(p.full_attention, c.form == AttentionForm::covered);
}

INSTANTIATE_TEST_SUITE_P(Windows, ParakeetAttentionForm, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<FormCase> & p) { return std::string(p.param.name); });

TEST(ParakeetAttention, LocalWindowBlockSizes) {
    // The spans lie on both sides of each doubling. From 128 on, the block is a quarter of the
    // largest power of two that fits in the span, so 512 to 1023 give 128; below 128 it stays at
    // 16. A window of 256 + 256 therefore gets the 128 seen in the table above.
    const std::pair<int64_t, int32_t> cases[] = {{0, 16},   {127, 16},  {128, 32},   {255, 32},  {256, 64},
                                                 {511, 64}, {512, 128}, {1023, 128}, {1024, 256}};
    for (const auto & [span, chunk] : cases) EXPECT_EQ(pk::local_window_chunk(span), chunk) << span;
}

// ---- masks ----

// The allowed keys of each row, as "0-3" ranges joined by commas.
std::vector<std::string> allowed_rows(const std::vector<float> & mask, int64_t width) {
    std::vector<std::string> rows;
    for (size_t r = 0; r < mask.size() / static_cast<size_t>(width); ++r) {
        std::string text;
        for (int64_t k = 0; k < width; ++k) {
            // Any value other than zero counts as blocked, including the 1.0 that some tests fill
            // in beforehand, so a cell the mask code skipped does not pass as allowed.
            if (mask[r * width + k] != 0.0f) continue;
            int64_t end = k;
            while (end + 1 < width && mask[r * width + end + 1] == 0.0f) ++end;
            text += (text.empty() ? "" : ",") + std::to_string(k) + (end > k ? "-" + std::to_string(end) : "");
            // The loop's increment then steps past the range just printed. A row with no allowed
            // key ends up as an empty string.
            k = end;
        }
        rows.push_back(text);
    }
    return rows;
}

TEST(ParakeetMasks, LocalWindowBlocksAllowTheWindowAndPadQueriesTheirFirstColumn) {
    // 5 frames, blocks of 2, window 1 left and 1 right: 3 blocks of 2 rows, o = 4 columns (keys b*2-1 ...).
    std::vector<float> mask(4 * 2 * 3, 1.0f);
    pk::compute_local_window_mask(mask.data(), 5, 5, 2, 1, 1);
    // Block 0 holds keys -1 to 2, so frame 0 may see keys 0 and 1, which are columns 1-2. Block 2
    // holds keys 3 to 6, so frame 4 sees keys 3 and 4. The sixth row has no frame and keeps column
    // 0 open, because a softmax over a row of negative infinities yields NaN.
    const std::vector<std::string> want = {"1-2", "1-3", "0-2", "1-3", "0-1", "0"};
    EXPECT_EQ(allowed_rows(mask, 4), want);
    // The mask is added to the scores, so it may hold just zero or kInf, which is negative
    // infinity. The buffer began as ones, so a cell that was left unwritten fails here.
    for (float v : mask) EXPECT_TRUE(v == 0.0f || v == kInf);

    // The batch form: 3 valid frames in a 5-frame block layout.
    pk::compute_local_window_mask(mask.data(), 3, 5, 2, 1, 1);
    // Frame 2 loses key 3, which is now padding, and rows 3 to 5 fall back to their first column.
    // The buffer still holds the earlier mask, so the call has to rewrite every cell.
    const std::vector<std::string> padded = {"1-2", "1-3", "0-1", "0", "0", "0"};
    EXPECT_EQ(allowed_rows(mask, 4), padded);
}

TEST(ParakeetMasks, ChunkedWindowBlocksSeeTheirChunkAndTheLeftChunks) {
    // Chunks of 2, one left chunk: o = 4, block b's keys start at (b - 1) * 2.
    std::vector<float> mask(4 * 2 * 3, 1.0f);
    pk::compute_chunked_limited_window_mask(mask.data(), 5, 5, 2, 1);
    // Block 0 has no left chunk, so its first two columns are blocked. Block 2 starts at key 2, so
    // frame 4 sees keys 2 to 4 in columns 0-2, and the row past the end keeps its first column.
    const std::vector<std::string> want = {"2-3", "2-3", "0-3", "0-3", "0-2", "0"};
    EXPECT_EQ(allowed_rows(mask, 4), want);
}

TEST(ParakeetMasks, FullChunkedMaskAndItsUnlimitedLeft) {
    std::vector<float> mask(6 * 6);
    pk::compute_chunked_limited_mask(mask.data(), 6, 2, 1);
    EXPECT_EQ(allowed_rows(mask, 6), (std::vector<std::string>{"0-1", "0-1", "0-3", "0-3", "2-5", "2-5"}));
    // A negative left context is every earlier chunk, never an empty row.
    EXPECT_EQ(pk::chunked_left_chunks(-1, 1), -1);
    // The left context is given in frames and converted to whole chunks: 70 / (13 + 1) = 5.
    EXPECT_EQ(pk::chunked_left_chunks(70, 13), 5);
    pk::compute_chunked_limited_mask(mask.data(), 6, 2, pk::chunked_left_chunks(-1, 1));
    EXPECT_EQ(allowed_rows(mask, 6), (std::vector<std::string>{"0-1", "0-1", "0-3", "0-3", "0-5", "0-5"}));
}

TEST(ParakeetMasks, RightContextMaskHidesRowsAndKeysPastTheValidFrames) {
    std::vector<float> mask(6 * 6);
    pk::compute_chunked_limited_with_rc_mask(mask.data(), 6, 1, 2, 1, 4);
    // With one frame of context on each side, the chunk of frames 2 and 3 would see keys 1 to 4,
    // but key 4 lies past the 4 valid frames. Rows 4 and 5 are blocked completely here, unlike the
    // padded rows of the window masks.
    EXPECT_EQ(allowed_rows(mask, 6), (std::vector<std::string>{"0-2", "0-2", "1-3", "1-3", "", ""}));
}

TEST(ParakeetMasks, StageLengths) {
    struct Case {
        const char * style;
        bool masking;
        int64_t samples;
        int32_t mel;
        pk::StageLengths want;
    };
    // Each stage halves the length. The regular style gives (n - 1) / 2 + 1, so 1000, 500, 250,
    // 125, and the chunked style gives n / 2 + 1, so 1000, 501, 251, 126. With masking, the start
    // is samples / hop, here 16000 / 160 = 100 and not the 101 mel frames. For 159 samples that is
    // 0, and integer division rounds (0 - 1) / 2 to 0, so the later stages stay at 1.
    const Case cases[] = {
        {"regular", false, 0, 1000, {1000, 500, 250, 125}},
        {"chunked_limited", false, 0, 1000, {1000, 501, 251, 126}},
        {"regular", true, 16000, 101, {100, 50, 25, 13}},
        {"regular", true, 159, 1, {0, 1, 1, 1}},
    };
    for (const Case & c : cases) {
        pk::ParakeetHParams hp;
        hp.frontend.hop_length = 160;
        hp.att_context_style = std::string(c.style) == "regular" ? pk::ATT_REGULAR : pk::ATT_CHUNKED_LIMITED;
        hp.length_masking = c.masking;
        const pk::StageLengths got = pk::pre_encode_stage_lengths(hp, c.samples, c.mel);
        EXPECT_EQ(got.mel, c.want.mel) << c.style << c.mel;
        EXPECT_EQ(got.s1, c.want.s1) << c.style << c.mel;
        EXPECT_EQ(got.s2, c.want.s2) << c.style << c.mel;
        EXPECT_EQ(got.s3, c.want.s3) << c.style << c.mel;
    }
}

TEST(ParakeetMasks, RelativePositionsCountDownFromTheCentre) {
    std::vector<float> table;
    pk::relative_positions(table, 5, 3, 1);  // positions 1, 0, -1; the odd last column stays 0
    ASSERT_EQ(table.size(), 15u);
    // Columns come in sine and cosine pairs, and the second pair turns slower by 10000^(-2/5),
    // about 0.025. Width 5 leaves a fifth column without a partner.
    const double inv1 = std::exp(-std::log(10000.0) * 2.0 / 5.0);
    for (int r = 0; r < 3; ++r) {
        const double pos = 1 - r;
        EXPECT_NEAR(table[r * 5 + 0], std::sin(pos), 1e-7);
        EXPECT_NEAR(table[r * 5 + 1], std::cos(pos), 1e-7);
        EXPECT_NEAR(table[r * 5 + 2], std::sin(pos * inv1), 1e-7);
        EXPECT_NEAR(table[r * 5 + 3], std::cos(pos * inv1), 1e-7);
        EXPECT_EQ(table[r * 5 + 4], 0.0f);
    }
}

// ---- the encoder against the reference ----

struct EncodeCase {
    const char * name;
    synth::Spec spec;
    int frames;  // encoder frames wanted
    AttentionForm form;
};

// Changes just the window of the tiny model, so a difference between rows built this way comes
// from the attention form. A context of -1 means no limit on that side.
synth::Spec windowed(const char * style, int left, int right) {
    synth::Spec s = synth::tiny();
    s.style = style;
    s.att_left = left;
    s.att_right = right;
    return s;
}

// Takes the spec by value, so the change stays in the returned copy. This lets a table row state
// its differences inline.
synth::Spec variant(synth::Spec s, const std::function<void(synth::Spec &)> & change) {
    change(s);
    return s;
}

const std::vector<EncodeCase> & encode_cases() {
    // Frame counts are chosen to reach a particular form. The tiny spec is local at 600 frames and
    // works in blocks at 700, and 1008 and 1009 lie on either side of the chunked switch. With
    // length masking, the tiny spec attends in full instead.
    static const std::vector<EncodeCase> cases = {
        {"fallback_local_600", synth::tiny(), 600, AttentionForm::local},
        {"fallback_windowed_700", synth::tiny(), 700, AttentionForm::windowed_local},
        {"local_10_20", windowed("regular", 10, 20), 90, AttentionForm::local},
        {"windowed_local_small", windowed("regular", 12, 4), 100, AttentionForm::windowed_local},
        {"covered", windowed("regular", 50, 60), 30, AttentionForm::covered},
        {"left_only", windowed("regular", 6, -1), 40, AttentionForm::full},
        {"right_only", windowed("regular", -1, 4), 40, AttentionForm::full},
        {"chunked_full_1008", windowed("chunked_limited", 70, 13), 1008, AttentionForm::chunked_full},
        {"chunked_windowed_1009", windowed("chunked_limited", 70, 13), 1009, AttentionForm::windowed_chunked},
        {"chunked_unlimited_left", windowed("chunked_limited", -1, 3), 60, AttentionForm::chunked_full},
        {"layer_norm_causal_conv_no_bias", variant(windowed("regular", 8, 8), [](synth::Spec & s) {
             s.conv_norm = "layer_norm";
             s.conv_left = 4;
             s.conv_right = 0;
             s.use_bias = false;
             s.xscaling = false;
             s.pointwise_2d = false;
         }),
         50, AttentionForm::windowed_local},
        {"full_with_transformers_masking", variant(synth::tiny(), [](synth::Spec & s) { s.length_masking = "transformers"; }),
         45, AttentionForm::full},
        {"full_with_kestrel_masking", variant(synth::tiny(), [](synth::Spec & s) { s.length_masking = "kestrel"; }), 45,
         AttentionForm::full},
        {"prompted", variant(windowed("regular", 16, 16), [](synth::Spec & s) {
             s.n_prompts = 3;
             s.locales = {"en", "de"};
             s.indices = {2, 1};
         }),
         40, AttentionForm::local},
        {"speaker_kernels", variant(windowed("regular", 16, 16), [](synth::Spec & s) {
             s.spk_kernels = true;
             s.bg_kernel = true;
         }),
         40, AttentionForm::local},
    };
    return cases;
}

// Returns the largest absolute error over the first count values. Both vectors must hold at least
// that many, which callers have to check beforehand.
double worst(const std::vector<float> & got, const std::vector<double> & want, size_t count) {
    double w = 0.0, largest = 0.0;
    for (size_t i = 0; i < count; ++i) {
        w = std::max(w, std::abs(static_cast<double>(got[i]) - want[i]));
        largest = std::max(largest, std::abs(want[i]));
    }
    // An absolute tolerance is met trivially when both sides are close to zero, so the reference
    // needs at least one value of real size.
    EXPECT_GT(largest, 0.05) << "a comparison of near-zero outputs shows nothing";
    return w;
}

class ParakeetEncoderReference : public testing::TestWithParam<EncodeCase> {};

TEST_P(ParakeetEncoderReference, MatchesNumpyWithinOneTenThousandth) {
    const EncodeCase & c = GetParam();
    // Keeps flash attention off for the whole test, from before the model is loaded. That path is
    // allowed a difference of 2e-2 in its own test, far above the 1e-4 asked for here.
    const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    ParakeetLoaded g(c.spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const bool causal = c.spec.style == "chunked_limited";
    const int mels = c.spec.num_mels, n_mel = orvel::test::mel_frames_for(c.frames, causal);
    const bool masked = c.spec.length_masking != "none";
    // With length masking, the samples leave the last mel frame as padding.
    const int64_t samples = static_cast<int64_t>(n_mel - 1) * c.spec.hop_length;

    pk::ParakeetSession & s = g.session();
    s.features = orvel::test::parakeet_features(mels, n_mel);
    pk::EncodeJob job;
    job.hp = &g.model().hparams;
    job.frames = n_mel;
    job.mel_frames = {n_mel};
    job.samples = {samples};
    job.masks = masked;
    // For the prompted row this picks the prompt: locale en is paired with index 2, the prompt_id
    // handed to the reference further down.
    job.language = "en";
    pk::Encoded out;
    ASSERT_EQ(pk::encode_features(s, g.model(), job, out), TRANSCRIBE_OK);
    // The sizes of the reference output and of the speaker masks are computed from these frames,
    // so a wrong count stops the test here.
    ASSERT_EQ(out.frames, c.frames);
    ASSERT_EQ(out.width, c.spec.d_model);
    // Plans again from the loaded hyperparameters and the real frame count. Without this, a row
    // could agree with numpy while running through another form than its name says.
    EXPECT_EQ(pk::plan_attention(job.hp->att_context_style, job.hp->att_context_left, job.hp->att_context_right,
                                 out.frames, false)
                  .form,
              c.form);

    TempDir dir;
    g.export_weights(dir.path());
    orvel::test::write_f32(dir / "mel.f32", s.features);
    auto config = orvel::test::reference_config(c.spec, mels, n_mel);
    // A spec that sets neither side falls back to a window of 256 when no length masking is used.
    // The reference has no such rule, so it is told the numbers.
    if (!c.spec.att_left && !c.spec.att_right && !masked) config["left"] = config["right"] = "256";
    if (masked) {
        // Valid lengths of each stage from the samples, extents from the mel frames.
        int m = static_cast<int>(samples / c.spec.hop_length);
        // Valid lengths and tensor extents can differ. With 101 mel frames, m is 100 and the valid
        // lengths are 50, 25 and 13, while the extents are (101 - 1) / 4 + 1 = 26 and (101 - 1) /
        // 8 + 1 = 13. The second stage then has one row of padding that the reference must mask.
        const int s1 = (m - 1) / 2 + 1, s2 = (s1 - 1) / 2 + 1, s3 = (s2 - 1) / 2 + 1;
        config.insert({{"masked", "1"}, {"s1", std::to_string(s1)}, {"s2", std::to_string(s2)},
                       {"s3", std::to_string(s3)}, {"e2", std::to_string((n_mel - 1) / 4 + 1)},
                       {"e3", std::to_string((n_mel - 1) / 8 + 1)}});
        EXPECT_EQ(out.valid[0], std::min(s3, out.frames));
    }
    if (c.spec.n_prompts > 0) {
        // These values repeat the prompt settings of the spec and of the job, and have to be
        // changed together with them.
        config.insert({{"prompts", "3"}, {"prompt_hidden", "8"}, {"prompt_id", "2"}});
        EXPECT_TRUE(out.prompted);
    }
    if (c.spec.spk_kernels) {
        // Without speaker supervision: the target speaker everywhere, no background.
        config["spk"] = "1";
        // One value per encoder frame, so this has to follow the encode call that determines
        // out.frames.
        orvel::test::write_f32(dir / "spk.f32", std::vector<float>(static_cast<size_t>(out.frames), 1.0f));
        orvel::test::write_f32(dir / "bg.f32", std::vector<float>(static_cast<size_t>(out.frames), 0.0f));
    }
    orvel::test::write_config(dir / "config.txt", config);
    const size_t width = static_cast<size_t>(out.width);
    const std::vector<double> want =
        orvel::test::run_parakeet_reference(dir.path(), "enc.f64", static_cast<size_t>(out.frames) * width);
    ASSERT_EQ(want.size(), static_cast<size_t>(out.frames) * width);
    // Rows past the valid length are padding and are left out of the comparison. The size
    // assertion above makes it possible to index want up to this count.
    EXPECT_LT(worst(s.encoder_output, want, static_cast<size_t>(out.valid[0]) * width), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Forms, ParakeetEncoderReference, testing::ValuesIn(encode_cases()),
                         [](const testing::TestParamInfo<EncodeCase> & p) { return std::string(p.param.name); });

TEST(ParakeetEncoder, FlashAttentionStaysCloseToTheSoftmaxPath) {
    std::vector<float> results[2];
    for (int flash = 0; flash < 2; ++flash) {
        // The first pass sets the variable and takes the softmax path; the second removes it, even
        // if the surrounding environment had set it.
        const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", flash ? std::nullopt : std::optional<std::string>("1"));
        // No limit on either side gives the form full, which plans no mask, so the two runs differ
        // in the attention path alone.
        ParakeetLoaded g(windowed("regular", -1, -1));
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        pk::ParakeetSession & s = g.session();
        s.features = orvel::test::parakeet_features(16, 200);
        pk::EncodeJob job;
        job.hp = &g.model().hparams;
        job.frames = 200;
        job.mel_frames = {200};
        job.samples = {200 * 160};
        pk::Encoded out;
        ASSERT_EQ(pk::encode_features(s, g.model(), job, out), TRANSCRIBE_OK);
        results[flash] = s.encoder_output;
    }
    double w = 0.0;
    for (size_t i = 0; i < results[0].size(); ++i) w = std::max(w, std::abs(double(results[0][i]) - results[1][i]));
    // The bound is wide compared with the 1e-4 of the reference test: the two paths have to be
    // close, not equal.
    EXPECT_LT(w, 2e-2);
}

// Encodes utterances packed to the longest; each utterance's valid rows.
std::vector<std::vector<float>> encode_batch(ParakeetLoaded & g, const std::vector<int> & lengths) {
    const int mels = g.model().hparams.frontend.num_mels;
    const int longest = *std::max_element(lengths.begin(), lengths.end());
    pk::ParakeetSession & s = g.session();
    // The layout is utterance, then mel band, then frame, with each band as long as the longest
    // utterance. Shorter utterances keep zeros at the end of each band.
    s.features.assign(static_cast<size_t>(mels) * longest * lengths.size(), 0.0f);
    pk::EncodeJob job;
    job.hp = &g.model().hparams;
    job.utterances = static_cast<int>(lengths.size());
    job.frames = longest;
    for (size_t u = 0; u < lengths.size(); ++u) {
        const std::vector<float> f = orvel::test::parakeet_features(mels, lengths[u], 5);
        // Each band is copied separately because its stride changes from the utterance's own
        // length to the longest. With 16 bands and lengths 300 and 217, band 0 of the second
        // utterance starts at (1 * 16 + 0) * 300 = 4800.
        for (int m = 0; m < mels; ++m)
            std::copy_n(f.begin() + static_cast<ptrdiff_t>(m) * lengths[u], lengths[u],
                        s.features.begin() + static_cast<ptrdiff_t>((u * mels + m) * longest));
        job.mel_frames.push_back(lengths[u]);
        job.samples.push_back(static_cast<int64_t>(lengths[u]) * 160);
        // Masks are requested as soon as one length differs from the longest. Equal lengths have
        // no padding and run without them.
        job.masks = job.masks || lengths[u] != longest;
    }
    pk::Encoded out;
    EXPECT_EQ(pk::encode_features(s, g.model(), job, out), TRANSCRIBE_OK);
    std::vector<std::vector<float>> rows;
    const size_t stride = static_cast<size_t>(out.frames) * out.width;
    // Rows are cut at each utterance's valid length, so padding in the encoder output does not
    // reach the caller.
    for (size_t u = 0; u < lengths.size(); ++u)
        rows.emplace_back(s.encoder_output.begin() + static_cast<ptrdiff_t>(u * stride),
                          s.encoder_output.begin() + static_cast<ptrdiff_t>(u * stride + out.valid[u] * out.width));
    return rows;
}

TEST(ParakeetEncoder, BatchedUtterancesEqualTheirSoloRuns) {
    const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    struct Case {
        const char * name;
        synth::Spec spec;
        std::vector<int> lengths;
    };
    // The rows cover masking under each kind of local attention. In unequal_windowed, 800 and 520
    // mel frames become 100 and 65 encoder frames, so the shorter utterance ends well before the
    // last block.
    const Case cases[] = {
        {"equal_local", windowed("regular", 16, 16), {300, 300}},
        {"unequal_local", windowed("regular", 16, 16), {300, 217}},
        {"unequal_windowed", windowed("regular", 12, 4), {800, 520}},
        {"unequal_chunked_windowed", windowed("chunked_limited", 6, 1), {900, 640}},
    };
    for (const Case & c : cases) {
        ParakeetLoaded g(c.spec);
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        const std::vector<std::vector<float>> batched = encode_batch(g, c.lengths);
        for (size_t u = 0; u < c.lengths.size(); ++u) {
            // A solo run has one length and therefore no masks. Equality shows that masking the
            // padding gives the same rows as having no padding, and the size check shows that the
            // valid length agrees too.
            const std::vector<std::vector<float>> solo = encode_batch(g, {c.lengths[u]});
            ASSERT_EQ(batched[u].size(), solo[0].size()) << c.name << " " << u;
            double w = 0.0;
            for (size_t i = 0; i < solo[0].size(); ++i) w = std::max(w, std::abs(double(batched[u][i]) - solo[0][i]));
            EXPECT_LT(w, 1e-4) << c.name << " " << u;
        }
    }
}

TEST(ParakeetEncoder, VoiceActivityHeadMatchesTheReferenceAndItsForcedBias) {
    synth::Spec spec = synth::tiny();
    spec.vad = true;
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const int n_mel = 200;
    const std::vector<float> mel = orvel::test::parakeet_features(16, n_mel);
    const auto probabilities = [&](ParakeetLoaded & loaded) {
        // The context is created without data, so its 1 MiB holds tensor and graph descriptions
        // alone. The data is allocated after the graph is built, and the mel input can be written
        // only after that.
        ggml_context_ptr ctx(ggml_init(ggml_init_params{1u << 20, nullptr, true}));
        const pk::VadBuild b = pk::build_vad_graph(ctx.get(), loaded.model().weights, loaded.model().hparams, n_mel, "CPU");
        EXPECT_NE(b.graph, nullptr);
        ggml_backend_t cpu = loaded.model().plan.backends.back();
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), cpu);
        ggml_backend_tensor_set(b.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, b.graph), GGML_STATUS_SUCCESS);
        std::vector<float> p(static_cast<size_t>(ggml_nelements(b.prob)));
        ggml_backend_tensor_get(b.prob, p.data(), 0, p.size() * sizeof(float));
        // The buffer is a raw handle, unlike the context, and must be freed by hand once the
        // probabilities have been copied out.
        ggml_backend_buffer_free(buffer);
        return p;
    };
    const std::vector<float> got = probabilities(g);
    // 200 mel frames shrink by 8 to 25 probabilities.
    ASSERT_EQ(got.size(), 25u);

    TempDir dir;
    g.export_weights(dir.path());
    orvel::test::write_f32(dir / "mel.f32", mel);
    auto config = orvel::test::reference_config(spec, 16, n_mel);
    config["vad"] = "1";
    orvel::test::write_config(dir / "config.txt", config);
    const std::vector<double> want = orvel::test::run_parakeet_reference(dir.path(), "vad.f64", got.size());
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;

    spec.vad_bias = 0.75f;
    ParakeetLoaded forced(spec);
    ASSERT_EQ(forced.status, TRANSCRIBE_OK);
    // With the forced bias, each frame must give the sigmoid of 0.75, about 0.679, whatever the
    // mel input. This checks the last step of the head without the reference.
    for (float p : probabilities(forced)) EXPECT_NEAR(p, 1.0 / (1.0 + std::exp(-0.75)), 1e-6);
}

// ---- graph structure ----

ggml_context_ptr graph_context() { return ggml_context_ptr(ggml_init(ggml_init_params{16u << 20, nullptr, true})); }

TEST(ParakeetEncoderGraph, RefusesBadGeometryWithItsMessage) {
    ParakeetLoaded g(synth::tiny());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const pk::ParakeetWeights & w = g.model().weights;
    pk::ParakeetHParams hp = g.model().hparams;
    struct Case {
        const char * name;
        int frames;
        int32_t factor, mels;
        const char * text;
    };
    const Case cases[] = {
        {"no_frames", 0, 8, 16, "parakeet encoder: invalid arg (ctx="},
        {"factor_4", 40, 4, 16, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"mels_12", 40, 8, 12, "parakeet encoder: n_mels=12 not divisible by subsampling_factor=8"},
    };
    for (const Case & c : cases) {
        // Both fields are set on every pass, so a row does not inherit the bad value of the one
        // before. hp is a copy, and the model's own hyperparameters stay as loaded.
        hp.subsampling_factor = c.factor;
        hp.frontend.num_mels = c.mels;
        orvel::test::LogLines log;
        auto ctx = graph_context();
        // The weights are valid in each row, so the refusal has to come from the geometry, and it
        // must be a null graph together with a message.
        const pk::EncoderBuild b = pk::build_encoder_graph(ctx.get(), w, hp, c.frames, 0, "CPU", nullptr, 1, false, false, 0);
        EXPECT_EQ(b.graph, nullptr) << c.name;
        EXPECT_TRUE(log.has(c.text)) << c.name << "\n" << log.all();
    }
}

TEST(ParakeetEncoderGraph, InputsFollowTheBatchMaskingAndSupervision) {
    synth::Spec spec = windowed("regular", 8, 8);
    spec.spk_kernels = true;
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const pk::ParakeetWeights & w = g.model().weights;
    const pk::ParakeetHParams & hp = g.model().hparams;
    struct Case {
        const char * name;
        int batch;
        bool masks, supervision;
        int kept;
        bool pad_masks, speaker, keep;
    };
    // The last three columns are the expected inputs. Padding masks appear for a pair that asks
    // for them, but not for a single utterance of this model, which has no length masking. Speaker
    // masks and the frame selection appear for a single utterance; the supervised pair gets
    // neither and is still built.
    const Case cases[] = {
        {"solo_without_masking", 1, true, false, 0, false, false, false},
        {"pair_wanting_masks", 2, true, false, 0, true, false, false},
        {"pair_not_wanting_masks", 2, false, false, 0, false, false, false},
        {"solo_supervised", 1, false, true, 5, false, true, true},
        {"pair_supervised", 2, true, true, 5, true, false, false},
    };
    for (const Case & c : cases) {
        auto ctx = graph_context();
        const pk::EncoderBuild b =
            pk::build_encoder_graph(ctx.get(), w, hp, 80, 0, "CPU", nullptr, c.batch, c.masks, c.supervision, c.kept);
        ASSERT_NE(b.graph, nullptr) << c.name;
        EXPECT_EQ(b.attn_pad_mask != nullptr, c.pad_masks) << c.name;
        EXPECT_EQ(b.conv_pad_mask != nullptr, c.pad_masks) << c.name;
        EXPECT_EQ(b.pre_masks.valid_s1 != nullptr, c.pad_masks) << c.name;
        EXPECT_EQ(b.spk_mask != nullptr, c.speaker) << c.name;
        EXPECT_EQ(b.bg_mask != nullptr, c.speaker) << c.name;
        EXPECT_EQ(b.keep_in != nullptr, c.keep) << c.name;
        // 80 mel frames give 10 encoder frames, and a selection of 5 kept frames shortens the
        // output to 5.
        EXPECT_EQ(b.output->ne[1], c.keep ? 5 : 10) << c.name;
        EXPECT_EQ(b.output->ne[2], c.batch) << c.name;
        EXPECT_STREQ(b.output->name, "enc.final");
        EXPECT_STREQ(b.mel_in->name, "mel.in");
        EXPECT_EQ(b.block_outs.size(), 2u);
        // With two layers, the middle and the last block are both index 1, so they name the same
        // tensor.
        EXPECT_EQ(b.mid_block, 1);
        EXPECT_EQ(b.last_block, 1);
        EXPECT_EQ(b.mid_block_out, b.block_outs[1]);
        EXPECT_STREQ(b.block0_ff1->name, "enc.block.0.after_ff1");
        EXPECT_EQ(b.block0_out, b.block_outs[0]);
        EXPECT_TRUE(b.sub_blocks.empty());
    }
}

// Streaming: a chunked-limited file, caches of Tc frames and Kc convolution taps.
struct StreamSetup {
    // The tensors belong to this context and io holds plain pointers to them, so a setup has to
    // outlive any use of the graph built on it.
    ggml_context_ptr ctx = graph_context();
    pk::StreamingEncoderCacheIO io;
    StreamSetup(int layers, int d, int cached, int taps, bool kv) {
        for (int i = 0; i < layers; ++i) {
            // Channel caches store frames as rows of width d, while convolution caches store the
            // taps of each channel together, so the two have their dimensions the other way round.
            io.channel_in.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, d, cached));
            io.time_in.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, taps, d));
            if (!kv) continue;
            io.key_in.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, d, cached));
            io.value_in.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, d, cached));
        }
    }
};

synth::Spec streaming_spec() {
    synth::Spec s = windowed("chunked_limited", 8, 1);
    // The convolution looks back 4 frames and none ahead, which is why the setups below ask for 4
    // taps. The window of 8 and 1 gives chunks of 2 frames.
    s.conv_left = 4;
    s.conv_right = 0;
    return s;
}

TEST(ParakeetStreamingGraph, RefusesWithItsMessage) {
    ParakeetLoaded chunked(streaming_spec());
    ParakeetLoaded regular(synth::tiny());
    ASSERT_EQ(chunked.status | regular.status, TRANSCRIBE_OK);
    struct Case {
        const char * name;
        ParakeetLoaded * model;
        int frames, drop, layers;
        const char * text;
    };
    // With the chunked style, 16 mel frames become 9, 5 and then 3, so dropping 3 leaves nothing
    // to encode. The third row supplies caches for one layer to a model that has two.
    const Case cases[] = {
        {"no_frames", &chunked, 0, 0, 2, "parakeet streaming encoder: invalid arg (ctx="},
        {"regular_style", &regular, 16, 0, 2, "parakeet streaming encoder: requires att_context_style=ChunkedLimited"},
        {"one_layer_of_caches", &chunked, 16, 0, 1,
         "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=2 (got channel=1, time=1)"},
        {"drop_everything", &chunked, 16, 3, 2, "parakeet streaming encoder: drop_extra=3 >= T_pre_enc=3"},
    };
    for (const Case & c : cases) {
        StreamSetup setup(c.layers, 16, 10, 4, false);
        orvel::test::LogLines log;
        const pk::EncoderBuild b = pk::build_encoder_graph_streaming(setup.ctx.get(), c.model->model().weights,
                                                                     c.model->model().hparams, c.frames, c.drop, setup.io,
                                                                     0, "CPU", false);
        EXPECT_EQ(b.graph, nullptr) << c.name;
        EXPECT_TRUE(log.has(c.text)) << c.name << "\n" << log.all();
    }
}

void streaming_outputs_follow_the_cache_mode(bool dumping) {
    TempDir dir;
    const ScopedEnv dump("TRANSCRIBE_DUMP_DIR", dumping ? std::optional<std::string>(dir.path().string()) : std::nullopt);
    // The dump directory has to be in the environment before this call, so that the setup follows
    // this run's choice and not an earlier one.
    transcribe::debug::init();
    ParakeetLoaded g(streaming_spec());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    StreamSetup setup(2, 16, 10, 4, true);
    const pk::EncoderBuild b = pk::build_encoder_graph_streaming(setup.ctx.get(), g.model().weights, g.model().hparams,
                                                                 17, 1, setup.io, 0, "CPU", false);
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.output->ne[1], 2);  // 17 mel frames: 3 subsampled, 1 dropped
    // Two new frames attend to 10 cached ones and to themselves, which gives 12 keys. Relative
    // distances then run over 10 + 2 * 2 - 1 = 13 positions.
    EXPECT_EQ(b.pos_emb_in->ne[1], 10 + 2 * 2 - 1);
    EXPECT_EQ(b.attn_mask_in->ne[0], 12);
    EXPECT_EQ(b.attn_mask_in->ne[1], 2);
    for (int i = 0; i < 2; ++i) {
        // The outputs have the shape of the caches passed in, 4 taps by 16 channels, so they can
        // serve as input for the next chunk.
        EXPECT_EQ(setup.io.time_out[i]->ne[0], 4);
        EXPECT_EQ(setup.io.time_out[i]->ne[1], 16);
        EXPECT_EQ(std::string(setup.io.time_out[i]->name), "stream.cache_tm_out." + std::to_string(i));
        if (dumping) {
            // Dumps read the raw attention inputs: channel caches, not keys and values.
            ASSERT_NE(setup.io.channel_out[i], nullptr);
            EXPECT_EQ(std::string(setup.io.channel_out[i]->name), "stream.cache_ch_out." + std::to_string(i));
            EXPECT_TRUE(setup.io.key_out.empty());
        } else {
            // The list still has an entry per layer, but it is null, so code that reads channel
            // caches has to check the entry and not just the size.
            EXPECT_EQ(setup.io.channel_out[i], nullptr);
            ASSERT_EQ(setup.io.key_out.size(), 2u);
            EXPECT_EQ(std::string(setup.io.key_out[i]->name), "stream.cache_k_out." + std::to_string(i));
            EXPECT_EQ(std::string(setup.io.value_out[i]->name), "stream.cache_v_out." + std::to_string(i));
            // The cache stays at 10 frames although 2 were added, so the oldest ones fall out.
            EXPECT_EQ(setup.io.value_out[i]->ne[1], 10);
        }
    }
    // Precomputed projections of the right length replace the position input.
    StreamSetup projected(2, 16, 10, 4, true);
    for (int i = 0; i < 2; ++i)
        projected.io.pos_proj.push_back(ggml_new_tensor_2d(projected.ctx.get(), GGML_TYPE_F32, 16, 13));
    // The length has to equal the 13 positions of this chunk and cache size; it is how the builder
    // can tell that the projections fit.
    projected.io.proj_len = 13;
    const pk::EncoderBuild p = pk::build_encoder_graph_streaming(projected.ctx.get(), g.model().weights, g.model().hparams,
                                                                 17, 1, projected.io, 0, "CPU", false);
    ASSERT_NE(p.graph, nullptr);
    EXPECT_EQ(p.pos_emb_in, nullptr);
}

TEST(ParakeetStreamingGraph, KeyValueCachesWithoutDumps) { streaming_outputs_follow_the_cache_mode(false); }

TEST(ParakeetStreamingGraph, ChannelCachesWhileDumping) {
    // Dump setup is made once for the process through init and would outlast the scoped variable,
    // so this mode runs in a process of its own.
    orvel::test::in_fresh_process([] { streaming_outputs_follow_the_cache_mode(true); });
}

}  // namespace
