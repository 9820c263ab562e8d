// Granite Speech 5 CTC files through transcribe_model_load_file: the key
// rules and their messages, the tensor schema, the folded batch norm and what
// a loaded model reports.
#include "arch/granite5_ctc/granite5_ctc.h"
#include "ctc_fixture.h"
#include "support/granite5_ctc_model.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::granite5_ctc;
using orvel::test::GgufWriter;
using transcribe::granite5_ctc::Granite5CtcModel;
using transcribe::granite5_ctc::Granite5CtcSession;
using Edit = std::function<void(GgufWriter &)>;
using Loaded = orvel::test::Loaded<Granite5CtcModel, Granite5CtcSession>;

// Calls that leave out the edit want the file just as the spec describes it; the others change
// keys of an otherwise complete file.
Loaded::Write writer(const synth::Spec & spec, const Edit & edit = {}) {
    return orvel::test::edited_file(spec, edit, synth::add_metadata, synth::add_tensors);
}

// Copies through the backend call because a tensor's data need not be in host memory. The byte
// count assumes four bytes per element, so only F32 tensors may be passed.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(Granite5CtcLoad, ReportsTheFamilyAndItsDefaults) {
    synth::Spec spec = synth::tiny();
    // Six layers make index 5 a legal halving; the three layers of the tiny spec would have it
    // refused.
    spec.n_layers = 6;
    spec.self_cond_layer = 4;
    spec.subsample_layers = {5, 2};
    Loaded g(writer(spec, [](GgufWriter & w) {
        // These three keys are optional. With them gone, the checks below on pad_mode, mel_norm
        // and deltas see the loader's defaults and not values from the file.
        w.remove("stt.frontend.pad_mode").remove("stt.frontend.mel_norm").remove("stt.frontend.deltas");
    }));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const Granite5CtcModel & m = g.model();
    EXPECT_EQ(m.variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    // Only the lowest four bits are compared, and bit 3 must be the only one set among them.
    // Higher bits may change without failing here.
    EXPECT_EQ(m.features & 0xF, 0x8u);
    EXPECT_EQ(m.backend_name, "CPU");
    EXPECT_EQ(m.tokenizer()->pieces.size(), 10u);
    // The file lists 5 before 2; the loader hands the list on in ascending order.
    EXPECT_EQ(m.hparams.subsample_layers, (std::vector<int32_t>{2, 5}));
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.mel_norm, "htk");
    EXPECT_TRUE(m.hparams.deltas);
    EXPECT_EQ(m.weights.blocks.size(), 6u);
    ASSERT_TRUE(m.mel.has_value());

    // A file's own variant and capability keys win.
    Loaded named(writer(synth::tiny(), [](GgufWriter & w) {
        w.str("stt.variant", "granite-small").boolean("stt.capability.streaming", true);
    }));
    ASSERT_EQ(named.status, TRANSCRIBE_OK) << named.log;
    EXPECT_EQ(named.model().variant, "granite-small");
    EXPECT_TRUE(named.model().caps.streaming);
}

// One broken file: the edit applied to the tiny spec, and the complete log message it must cause.
struct RuleCase {
    const char * what;
    Edit edit;
    std::string message;
};

TEST(Granite5CtcLoad, RefusesEveryRuleWithItsMessage) {
    // The lambdas copy only the pointers to key and value. This works because string literals live
    // as long as the program; a temporary string would be gone when the edit runs.
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // Several cases sit one step past a limit. With three layers, self_cond_layer 3 is still legal
    // because it means after the last layer, while subsample entry 3 is not, since entries count
    // from 0. The two input_dim cases reach the same mismatch from both sides, 16 against 32. The
    // blank_id case stores an acceptable value as a signed integer, so the type alone is refused.
    const RuleCase cases[] = {
        {"normalize", str("stt.frontend.normalize", "per_feature"),
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"window", str("stt.frontend.window", "hann"),
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {"mel_norm", str("stt.frontend.mel_norm", "slaney"),
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stack_factor", u32("stt.frontend.stack_factor", 3),
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta_win_length", u32("stt.frontend.delta_win_length", 5),
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
         "special case)"},
        {"input_dim without deltas", [](GgufWriter & w) { w.boolean("stt.frontend.deltas", false); },
         "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
        {"input_dim with deltas", u32("stt.granite5_ctc.encoder.input_dim", 16),
         "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 16"},
        {"even kernel", u32("stt.granite5_ctc.encoder.conv_kernel_size", 4),
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"context_size", u32("stt.granite5_ctc.encoder.context_size", 0),
         "granite5_ctc: context_size must be positive, got 0"},
        {"self_cond_layer", u32("stt.granite5_ctc.encoder.self_cond_layer", 4),
         "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        {"subsample entry", [](GgufWriter & w) { w.i32s("stt.granite5_ctc.encoder.subsample_layers", {3, 0}); },
         "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
        {"subsample type", [](GgufWriter & w) { w.f32s("stt.granite5_ctc.encoder.subsample_layers", {1.0f}); },
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"block beyond the position table", u32("stt.granite5_ctc.encoder.context_size", 7),
         "granite5_ctc: context_size 7 needs relative positions up to 6 but max_pos_emb is 5"},
        {"no layers",
         [](GgufWriter & w) {
             // With no layers, any other self_cond_layer or subsample entry would be out of range
             // too. Clearing both leaves n_layers as the only broken rule, so the expected message
             // does not depend on the order of the checks.
             w.u32("stt.granite5_ctc.encoder.n_layers", 0).u32("stt.granite5_ctc.encoder.self_cond_layer", 0);
             w.remove("stt.granite5_ctc.encoder.subsample_layers");
         },
         "granite5_ctc: n_layers must be at least 1, got 0"},
        {"dither", [](GgufWriter & w) { w.remove("stt.frontend.dither"); },
         "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"logmel_floor_db", [](GgufWriter & w) { w.remove("stt.frontend.logmel_floor_db"); },
         "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
        {"blank_id type", [](GgufWriter & w) { w.i32("stt.granite5_ctc.blank_id", 0); },
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
    };
    for (const RuleCase & c : cases) {
        Loaded g(writer(synth::tiny(), c.edit));
        // Expectations, not assertions, so one failing case does not hide the ones after it.
        EXPECT_EQ(g.status, TRANSCRIBE_ERR_GGUF) << c.what;
        // The added newline pins the end of the message: a log line that goes on after the
        // expected text does not match.
        EXPECT_NE(g.log.find(c.message + "\n"), std::string::npos) << c.what << "\n" << g.log;
    }
}

TEST(Granite5CtcLoad, LimitsThatStillLoad) {
    // A block of r frames needs rows up to r - 1 away: exactly the table's reach loads.
    synth::Spec reach = synth::tiny();
    // The table reaches 5 positions either way, so a block of 6 is the largest that loads; the
    // refusal test shows 7 failing.
    reach.context_size = reach.max_pos_emb + 1;
    // The injection may follow the last layer or be switched off.
    synth::Spec off = synth::tiny();
    off.self_cond_layer = 0;
    synth::Spec plain = synth::tiny();
    // Here the spec's input width follows the switch, 8 mels x 1 x 2 = 16, so the file agrees with
    // itself. The refusal test changes only the key and leaves the width at 32.
    plain.deltas = false;
    for (const synth::Spec & spec : {reach, off, plain}) {
        Loaded g(writer(spec));
        EXPECT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    }
}

TEST(Granite5CtcLoad, HopsThatAskForHoursLoadWithoutComputingThem) {
    // Twenty halvings: one output row takes 160 * (2^21 - 1) samples, about six hours,
    // and the shortest clip is not searched by computing the front end on that many zeros.
    synth::Spec spec = synth::tiny();
    spec.n_layers = 20;
    spec.self_cond_layer = 0;
    // The tiny spec's own entries must go first, or the loop would list a layer twice.
    spec.subsample_layers.clear();
    for (int32_t i = 0; i < spec.n_layers; ++i) spec.subsample_layers.push_back(i);
    Loaded g(writer(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    // Twenty halvings need 2^20 stacked rows, which is 2^21 frames. An odd number of hops is
    // rounded up to an even number of frames, so one hop less is enough. The result, 335544160
    // samples, still fits a 32-bit signed integer.
    EXPECT_EQ(g.model().caps.min_samples, 160 * ((int32_t{1} << 21) - 1));
}

TEST(Granite5CtcLoad, TensorsAreCheckedOnlyWhenTheWeightsLoad) {
    synth::Spec spec = synth::tiny();
    spec.edits.omit = {"enc.blocks.2.conv.bn.running_var"};
    // The same incomplete file is loaded twice. Reading only the header succeeds, as it neither
    // checks tensors nor builds the mel front end; the full load below must fail.
    Loaded header(writer(spec), 2, true);
    EXPECT_EQ(header.status, TRANSCRIBE_OK) << header.log;
    EXPECT_TRUE(header.model().metadata_only);
    EXPECT_FALSE(header.model().mel.has_value());

    Loaded full(writer(spec));
    EXPECT_EQ(full.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(full.log.find("granite5_ctc: missing tensor \"enc.blocks.2.conv.bn.running_var\""), std::string::npos)
        << full.log;

    synth::Spec wide = synth::tiny();
    // Keys and values share this matrix, so its output width is twice heads times head size, here
    // 24. The input width of 16 is left correct, which makes ne[1] the dimension that is reported.
    wide.edits.shapes["enc.blocks.0.attn.kv.weight"] = {16, 20};
    Loaded misfit(writer(wide));
    EXPECT_EQ(misfit.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(misfit.log.find("granite5_ctc: tensor \"enc.blocks.0.attn.kv.weight\" shape mismatch: expected "
                              "ne[1]=24, got 20"),
              std::string::npos)
        << misfit.log;

    synth::Spec no_window = synth::tiny();
    // The window is a tensor of the front end and not of the encoder, and its absence has a
    // message of its own wording.
    no_window.edits.omit = {"frontend.window"};
    Loaded bare(writer(no_window));
    EXPECT_EQ(bare.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(bare.log.find("granite5_ctc: tensor frontend.window is missing"), std::string::npos) << bare.log;
}

TEST(Granite5CtcLoad, FoldsTheBatchNormIntoScaleAndShift) {
    synth::Spec spec = synth::tiny();
    // Only the matrices become F16. The batch norm vectors must stay F32, both for the precision
    // checked below and because read_back cannot read anything else.
    spec.matrix_type = GGML_TYPE_F16;
    Loaded g(writer(spec));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    for (const auto & b : g.model().weights.blocks) {
        ASSERT_NE(b.bn_scale, nullptr);
        // The convolution works on 32 channels, twice the hidden size of 16, and there is one
        // scale for each.
        EXPECT_EQ(b.bn_scale->ne[0], 32);
        const std::vector<float> w = read_back(b.bn_w), bias = read_back(b.bn_b), mean = read_back(b.bn_mean),
                                 var = read_back(b.bn_var), scale = read_back(b.bn_scale),
                                 shift = read_back(b.bn_shift);
        for (size_t c = 0; c < w.size(); ++c) {
            // Batch norm at inference, (x - mean) / sqrt(var + eps) * w + b, equals x * s + (b -
            // mean * s). With w = 2, var = 4, mean = 3 and b = 1, s is about 1 and the shift about
            // -2, so x = 5 gives 3 either way. The epsilon has to match the one used in the fold.
            const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-6);
            EXPECT_NEAR(shift[c], bias[c] - mean[c] * s, 1e-6);
        }
    }
}

}  // namespace
