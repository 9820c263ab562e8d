// Loading Parakeet files through the interface: the refusals of the key and
// tensor readers, the hyper-parameters and capabilities a file gives, the
// extension kinds and the batch-norm folding.
#include "arch/parakeet/parakeet.h"
#include "log_lines.h"
#include "parakeet_fixture.h"
#include "support/parakeet_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

namespace synth = orvel::test::parakeet;
using orvel::test::GgufWriter;
using orvel::test::LogLines;
using transcribe::parakeet::ParakeetModel;

using Mutation = std::function<void(GgufWriter &)>;

// The outcome of one load() call. The model is owned here and stays null when the load was
// refused, so a test must assert on the status before it calls parakeet(), which dereferences the
// pointer. The cast is to a reference, so a model of another family throws std::bad_cast instead
// of giving a null to trip over later.
struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    std::string log;
    transcribe::ModelPtr model;
    ParakeetModel & parakeet() { return dynamic_cast<ParakeetModel &>(*model); }
};

// Writes a synthetic file and loads it through the public interface. The mutation runs after the
// metadata of the spec and before the tensors, so it can replace or remove a key the spec wrote,
// while the tensors still take their shapes from the unmutated spec. An empty mutation is skipped.
// To change keys and tensors together, change the spec instead.
Loaded load(const synth::Spec & spec, const Mutation & mutate = {}, bool metadata_only = false) {
    orvel::test::TempDir dir;
    GgufWriter w(7);
    synth::add_metadata(w, spec);
    if (mutate) mutate(w);
    synth::add_tensors(w, spec);
    w.write(dir / "m.gguf");
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    // Set after the init call, so that filling in the defaults cannot overwrite it.
    params.metadata_only = metadata_only;
    Loaded out;
    // Must exist before the load call, since the refusal messages are logged during it; the lines
    // are read out before the capture goes out of scope.
    LogLines log;
    // Starts null, so a refused load that stores nothing leaves out.model empty, which the refusal
    // tests check.
    transcribe_model * model = nullptr;
    out.status = transcribe_model_load_file((dir / "m.gguf").c_str(), &params, &model);
    out.model.reset(model);
    out.log = log.all();
    return out;
}

// The tiny spec with a CTC head in place of its usual TDT head.
synth::Spec ctc() {
    synth::Spec s = synth::tiny();
    s.head = "ctc";
    return s;
}

// Takes the spec by value, so the change edits a private copy and the result can be used inside an
// initialiser, as the case tables below do.
synth::Spec with(synth::Spec s, const std::function<void(synth::Spec &)> & change) {
    change(s);
    return s;
}

// One way to break a file and the message it must produce. A change that belongs in `spec` reaches
// both keys and tensors; one in `mutate` reaches only the keys. `text` need only occur somewhere
// in the log, while `name` becomes part of the test name and so must be unique and made of
// letters, digits and underscores.
struct Refusal {
    const char * name;
    synth::Spec spec;
    Mutation mutate;
    const char * text;
    // A false value is also an expectation: the metadata-only load must then succeed, which shows
    // that the keys of the case are acceptable and that the full load fails on a tensor.
    bool key;  // a key refusal, also made by a metadata-only load
};

// The table is a function-local static, built on the first call, so the suite instantiation below
// can use it during static initialisation whatever the order of other globals. Each case should
// break one rule and keep the rest of the file valid, or an earlier check may answer with a
// different message. Cases refused on tensors stand at the end.
const std::vector<Refusal> & refusals() {
    static const std::vector<Refusal> cases = {
        {"no_d_model", synth::tiny(), [](GgufWriter & w) { w.remove("stt.parakeet.encoder.d_model"); },
         "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type", true},
        {"width_16_three_heads", synth::tiny(), [](GgufWriter & w) { w.u32("stt.parakeet.encoder.n_heads", 3); },
         "parakeet: encoder d_model (16) not divisible by n_heads (3)", true},
        {"zero_layers", synth::tiny(), [](GgufWriter & w) { w.u32("stt.parakeet.encoder.n_layers", 0); },
         "parakeet: encoder hparams must be positive", true},
        {"use_bias_as_integer", synth::tiny(), [](GgufWriter & w) { w.u32("stt.parakeet.encoder.use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type", true},
        {"empty_choices", synth::tiny(),
         [](GgufWriter & w) { w.i32s("stt.parakeet.encoder.att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)", true},
        {"choices_of_floats", synth::tiny(),
         [](GgufWriter & w) { w.f32s("stt.parakeet.encoder.att_context_size_choices", {1.0f, 2.0f}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)", true},
        {"choices_disagree", with(synth::tiny(), [](synth::Spec & s) { s.att_left = s.att_right = 8; }),
         [](GgufWriter & w) { w.i32s("stt.parakeet.encoder.att_context_size_choices", {8, 4}); },
         "parakeet: att_context_size_choices[0] = (8, 4) but att_context_left/right = (8, 8); GGUF is inconsistent",
         true},
        {"chunk_choices_of_strings", synth::tiny(),
         [](GgufWriter & w) { w.strs("stt.parakeet.encoder.att_chunk_right_choices", {"a"}); },
         "parakeet: stt.parakeet.encoder.att_chunk_right_choices has wrong type (expected int32 array)", true},
        {"unknown_style", synth::tiny(), [](GgufWriter & w) { w.str("stt.parakeet.encoder.att_context_style", "sliding"); },
         "parakeet: unsupported att_context_style \"sliding\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
         true},
        {"rc_without_chunk_lists", with(synth::tiny(), [](synth::Spec & s) {
             // Only the left list gets an entry; the chunk and right lists stay empty, hence the
             // counts 1/0/0 in the expected text.
             s.style = "chunked_limited_with_rc";
             s.chunk_left = {70};
         }),
         {},
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 1/0/0 entries",
         true},
        {"unknown_conv_norm", synth::tiny(), [](GgufWriter & w) { w.str("stt.parakeet.encoder.conv_norm_type", "group"); },
         "parakeet: unsupported conv_norm_type \"group\" (allowed: batch_norm, layer_norm)", true},
        {"unknown_head", synth::tiny(), [](GgufWriter & w) { w.str("stt.parakeet.head_kind", "aed"); },
         "parakeet: unsupported head_kind \"aed\" (allowed: tdt, rnnt, ctc)", true},
        {"tdt_without_durations", synth::tiny(), [](GgufWriter & w) { w.remove("stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)", true},
        {"max_symbols_signed", synth::tiny(), [](GgufWriter & w) { w.i32("stt.parakeet.tdt.max_symbols", 5); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type", true},
        {"no_joint_hidden", synth::tiny(), [](GgufWriter & w) { w.remove("stt.parakeet.joint.hidden"); },
         "parakeet: required KV \"stt.parakeet.joint.hidden\" missing or wrong type", true},
        {"prompt_without_locales", with(synth::tiny(), [](synth::Spec & s) { s.n_prompts = 2; }),
         [](GgufWriter & w) { w.remove("stt.parakeet.prompt.dictionary.locales"); },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0", true},
        {"prompt_locales_of_ints", with(synth::tiny(), [](synth::Spec & s) { s.n_prompts = 2; }),
         [](GgufWriter & w) { w.i32s("stt.parakeet.prompt.dictionary.locales", {1}); },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)", true},
        {"prompt_lengths_differ", with(synth::tiny(), [](synth::Spec & s) {
             // Locales and indices are paired by position, so two locales with one index leave
             // "de" without a prompt.
             s.n_prompts = 2;
             s.locales = {"en", "de"};
             s.indices = {0};
         }),
         {}, "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)", true},
        {"prompt_gelu", with(synth::tiny(), [](synth::Spec & s) {
             // The dictionary itself is valid here (one locale, index 0 within [0, 2)), which
             // leaves the activation as the only thing to refuse.
             s.n_prompts = 2;
             s.locales = {"en"};
             s.indices = {0};
         }),
         [](GgufWriter & w) { w.str("stt.parakeet.prompt.activation", "gelu"); },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)", true},
        {"prompt_index_out_of_range", with(synth::tiny(), [](synth::Spec & s) {
             // Equal to n_prompts, so it is the first value outside the half-open range: with two
             // prompts only 0 and 1 are valid.
             s.n_prompts = 2;
             s.locales = {"en"};
             s.indices = {2};
         }),
         {}, "parakeet: prompt dictionary index 2 out of range [0, 2)", true},
        {"prompt_auto_out_of_range", with(synth::tiny(), [](synth::Spec & s) {
             // Same boundary as the case before, but for auto_id: the dictionary index is a valid
             // 0, so the message has to come from the check on auto_id.
             s.n_prompts = 2;
             s.locales = {"en"};
             s.indices = {0};
             s.auto_id = 2;
         }),
         {}, "parakeet: prompt.auto_id 2 out of range [0, 2)", true},
        {"unknown_masking", synth::tiny(), [](GgufWriter & w) { w.str("stt.parakeet.encoder.length_masking", "all"); },
         "parakeet: unsupported encoder.length_masking \"all\"", true},
        {"unknown_budget", synth::tiny(), [](GgufWriter & w) { w.str("stt.parakeet.tdt.symbol_budget", "none"); },
         "parakeet: unsupported tdt.symbol_budget \"none\"", true},
        {"vad_even_kernel", with(synth::tiny(), [](synth::Spec & s) {
             // Only the kernel differs from the usual VAD settings; the next two cases keep 3, as
             // their messages show.
             s.vad = true;
             s.vad_kernel = 4;
         }),
         {}, "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)", true},
        {"vad_scan_below_segment", with(synth::tiny(), [](synth::Spec & s) {
             // The message prints only activation, hidden size and kernel, so it looks the same as
             // for the next case and does not name the scan block. A scan block of 20 is refused
             // because it is shorter than the longest segment.
             s.vad = true;
             s.scan_block = 20.0f;
         }),
         {}, "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)", true},
        {"vad_segment_below_one_sample", with(synth::tiny(), [](synth::Spec & s) {
             s.vad = true;
             // At 16000 samples a second this is 0.00003 * 16000 = 0.48 samples, so the longest
             // segment would not hold a single one.
             s.max_segment = 0.00003f;  // 0.48 samples
             // Lowered too, so that the minimum does not exceed the tiny maximum and become a
             // second fault.
             s.min_segment = 0.0f;
         }),
         {}, "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)", true},
        {"masking_with_chunked", with(synth::tiny(), [](synth::Spec & s) {
             // The contexts 8 and 1 are ones that a chunked file loads with in other tests, so the
             // clash with the masking is the only reason for the refusal.
             s.style = "chunked_limited";
             s.att_left = 8;
             s.att_right = 1;
             s.length_masking = "kestrel";
         }),
         {}, "parakeet: kestrel masking / VAD head require regular attention", true},
        {"global_budget_on_rnnt", with(synth::tiny(), [](synth::Spec & s) {
             // The budget value is a known one; it is the pairing with a head other than TDT that
             // is refused.
             s.head = "rnnt";
             s.symbol_budget = "global";
         }),
         {}, "parakeet: tdt.symbol_budget=global requires a TDT head", true},
        {"chunked_without_right", with(synth::tiny(), [](synth::Spec & s) {
             // The right context is left unset and read as -1, which this style refuses. A left
             // context of -1 is different: it means unlimited and loads, as the streaming test
             // below shows.
             s.style = "chunked_limited";
             s.att_left = 8;
         }),
         {}, "parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got -1)", true},
        {"speaker_layers_of_floats", synth::tiny(),
         [](GgufWriter & w) { w.f32s("stt.parakeet.encoder.spk_kernel_layers", {0.0f}); },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)", true},
        {"speaker_kernel_conv", with(synth::tiny(), [](synth::Spec & s) { s.spk_kernels = true; }),
         [](GgufWriter & w) { w.str("stt.parakeet.encoder.spk_kernel_type", "conv"); },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)", true},
        {"speaker_kernel_layer_one", with(synth::tiny(), [](synth::Spec & s) { s.spk_kernels = true; }),
         [](GgufWriter & w) { w.i32s("stt.parakeet.encoder.spk_kernel_layers", {1}); },
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)", true},
        {"even_kernel_symmetric", with(synth::tiny(), [](synth::Spec & s) { s.conv_kernel = 4; }), {},
         "parakeet: conv_kernel 4 with conv_context (-1, -1) changes the frame count (needs an odd kernel, or contexts "
         "summing to kernel - 1)",
         true},
        {"contexts_short_of_kernel", with(synth::tiny(), [](synth::Spec & s) {
             // A kernel of 5 consumes 4 frames, and contexts of 2 + 1 = 3 put back only 3, so each
             // convolution would return one frame fewer than it got. Contexts of 4 and 0 would
             // keep the count.
             s.conv_left = 2;
             s.conv_right = 1;
         }),
         {},
         "parakeet: conv_kernel 5 with conv_context (2, 1) changes the frame count (needs an odd kernel, or contexts "
         "summing to kernel - 1)",
         true},
        {"predictor_vocab_one", synth::tiny(), [](GgufWriter & w) { w.u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive", true},
        {"joint_hidden_zero", synth::tiny(), [](GgufWriter & w) { w.u32("stt.parakeet.joint.hidden", 0); },
         "parakeet: joint hparams invalid", true},
        {"joint_gelu", synth::tiny(), [](GgufWriter & w) { w.str("stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)", true},
        {"rnnt_with_extra_outputs", with(synth::tiny(), [](synth::Spec & s) { s.head = "rnnt"; }),
         [](GgufWriter & w) { w.u32("stt.parakeet.joint.num_extra_outputs", 2); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)", true},
        {"tdt_empty_durations", synth::tiny(), [](GgufWriter & w) { w.i32s("stt.parakeet.tdt.durations", {}); },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)", true},
        {"tdt_durations_not_outputs", synth::tiny(),
         [](GgufWriter & w) { w.u32("stt.parakeet.joint.num_extra_outputs", 4); },
         "parakeet: stt.parakeet.tdt.durations length (5) must equal joint.num_extra_outputs (4)", true},
        {"tdt_negative_duration", synth::tiny(), [](GgufWriter & w) { w.i32s("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}); },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2", true},
        {"hop_zero", synth::tiny(), [](GgufWriter & w) { w.u32("stt.frontend.hop_length", 0); },
         "parakeet: frontend dimensions must be positive", true},
        {"window_past_fft", synth::tiny(), [](GgufWriter & w) { w.u32("stt.frontend.win_length", 600); },
         "parakeet: frontend win_length (600) > n_fft (512)", true},
        {"band_inverted", synth::tiny(), [](GgufWriter & w) { w.f32("stt.frontend.f_min", 9000.0f); },
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000", true},
        {"dither_negative", synth::tiny(), [](GgufWriter & w) { w.f32("stt.frontend.dither", -1.0f); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)", true},
        {"frontend_mfcc", synth::tiny(), [](GgufWriter & w) { w.str("stt.frontend.type", "mfcc"); },
         "parakeet: unsupported frontend type \"mfcc\" (only \"mel\")", true},
        {"window_hamming", synth::tiny(), [](GgufWriter & w) { w.str("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)", true},
        {"normalize_global", synth::tiny(), [](GgufWriter & w) { w.str("stt.frontend.normalize", "global"); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)", true},
        {"fft_not_power_of_two", synth::tiny(), [](GgufWriter & w) { w.u32("stt.frontend.n_fft", 480); },
         "parakeet: frontend n_fft (480) must be a power of 2 (radix-2 FFT requirement)", true},
        {"diarizer_flag_as_integer", synth::tiny(), [](GgufWriter & w) { w.u32("stt.parakeet.diarizer.embedded", 1); },
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type", true},
        {"diarizer_prefix_as_bool", synth::tiny(),
         [](GgufWriter & w) { w.boolean("stt.parakeet.diarizer.tensor_prefix", true); },
         "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type", true},
        {"ctc_weight_of_one_class", with(ctc(), [](synth::Spec & s) { s.shapes["head.ctc.weight"] = {1, 16, 1}; }), {},
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1", false},
        {"ctc_weight_missing", with(ctc(), [](synth::Spec & s) { s.omit.insert("head.ctc.weight"); }), {},
         "parakeet: missing tensor \"head.ctc.weight\"", false},
        {"regular_width_of_chunked", with(synth::tiny(), [](synth::Spec & s) {
             s.num_mels = 80;
             // The regular front halves 80 mels to 40, 20 and 10, so the projection expects 10 * 4
             // channels = 40 inputs. This shape has 11 * 4 = 44, the width a chunked front would
             // leave.
             s.shapes["enc.pre_encode.out.weight"] = {11 * 4, 16};
         }),
         {}, "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=40, got 44", false},
        {"pos_bias_f16", with(synth::tiny(), [](synth::Spec & s) { s.types["enc.blocks.1.attn.pos_bias_v"] = GGML_TYPE_F16; }),
         {}, "parakeet: tensor \"enc.blocks.1.attn.pos_bias_v\" type mismatch: expected one of {f32}, got f16", false},
        {"running_var_missing", with(synth::tiny(), [](synth::Spec & s) { s.omit.insert("enc.blocks.0.conv.bn.running_var"); }),
         {}, "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\"", false},
    };
    return cases;
}

class ParakeetRefusal : public testing::TestWithParam<Refusal> {};

// Loads each broken file twice. The full load must fail, log the expected text and hand back no
// model. The metadata-only load must fail as well for a key refusal and succeed for a tensor
// refusal, so the table also pins down which stage notices the fault.
TEST_P(ParakeetRefusal, RefusesWithItsText) {
    const Refusal & c = GetParam();
    Loaded full = load(c.spec, c.mutate);
    EXPECT_EQ(full.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(full.log.find(c.text), std::string::npos) << full.log;
    EXPECT_EQ(full.model, nullptr);
    Loaded header = load(c.spec, c.mutate, true);
    EXPECT_EQ(header.status, c.key ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK) << header.log;
}

// Names each test after its case instead of its index, so entries can be added or moved in the
// table without renaming the others.
INSTANTIATE_TEST_SUITE_P(Mutations, ParakeetRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal> & p) { return std::string(p.param.name); });

// Checks both ends of the head choice: a file whose head name is cleared loads as TDT with its
// predictor vocabulary, and a CTC file loads with the transducer settings left empty.
TEST(ParakeetLoad, HeadKindDefaultsToTdtAndCtcNeedsNoTransducerKeys) {
    Loaded tdt = load(with(synth::tiny(), [](synth::Spec & s) { s.head.clear(); }));
    ASSERT_EQ(tdt.status, TRANSCRIBE_OK) << tdt.log;
    const auto & hp = tdt.parakeet().hparams;
    EXPECT_EQ(hp.head_kind, transcribe::parakeet::HEAD_TDT);
    EXPECT_EQ(hp.max_symbols, 10);  // absent key
    EXPECT_EQ(hp.pred_vocab, synth::classes(synth::tiny()));

    // One piece and the blank: the smallest CTC head.
    Loaded two = load(with(ctc(), [](synth::Spec & s) { s.pieces = {"\u2581a"}; }));
    ASSERT_EQ(two.status, TRANSCRIBE_OK) << two.log;
    // Two is also the lower limit: the refusal table has a CTC weight with one class, which must
    // be rejected.
    EXPECT_EQ(two.parakeet().hparams.ctc_classes, 2);
    // The blank follows the pieces, so with a single piece at 0 it gets index 1.
    EXPECT_EQ(two.parakeet().host.ctc_blank, 1);
    // A CTC model keeps no durations and a symbol limit of 0, where the TDT file above fell back
    // to 10.
    EXPECT_TRUE(two.parakeet().hparams.tdt_durations.empty());
    EXPECT_EQ(two.parakeet().hparams.max_symbols, 0);
}

// A regular file without declared contexts is given a window of 256 frames on each side, and the
// load says so in the log. With "kestrel" masking the same file keeps -1 on both sides, meaning
// full attention, and the notice must not appear.
TEST(ParakeetLoad, FullAttentionCheckpointFallsBackToALocalWindow) {
    Loaded plain = load(synth::tiny());
    ASSERT_EQ(plain.status, TRANSCRIBE_OK) << plain.log;
    const auto & hp = plain.parakeet().hparams;
    EXPECT_EQ(hp.att_context_left, 256);
    EXPECT_EQ(hp.att_context_right, 256);
    // An assertion, since the next line indexes the list. The file declared no choices, so the
    // single entry is the fallback window itself.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(256, 256));
    EXPECT_NE(plain.log.find("parakeet: full-attention checkpoint; using local attention [256, 256]"), std::string::npos);

    Loaded masked = load(with(synth::tiny(), [](synth::Spec & s) { s.length_masking = "kestrel"; }));
    ASSERT_EQ(masked.status, TRANSCRIBE_OK) << masked.log;
    EXPECT_EQ(masked.parakeet().hparams.att_context_left, -1);
    EXPECT_EQ(masked.parakeet().hparams.att_context_right, -1);
    // Searches for the start of the notice only, so it would be found with other window sizes too.
    EXPECT_EQ(masked.log.find("full-attention checkpoint"), std::string::npos);
}

// The style with right context must stream and also carry a second set of hyper-parameters for
// offline use. The plain chunked style streams without such a copy, and only while its left
// context is limited or the file declares the capability.
TEST(ParakeetLoad, StreamingStylesSetTheirCapabilityAndOfflineCopy) {
    Loaded rc = load(with(synth::tiny(), [](synth::Spec & s) {
        s.style = "chunked_limited_with_rc";
        s.att_left = 70;
        s.att_right = 13;
        s.chunk_left = {70};
        s.chunk_chunk = {14};
        s.chunk_right = {13};
    }));
    ASSERT_EQ(rc.status, TRANSCRIBE_OK) << rc.log;
    ASSERT_TRUE(rc.parakeet().offline_hparams.has_value());
    const auto & offline = *rc.parakeet().offline_hparams;
    // The offline copy switches to regular attention with the 256-frame window of a full-attention
    // file; the 70 and 13 of the file do not carry over.
    EXPECT_EQ(offline.att_context_style, transcribe::parakeet::ATT_REGULAR);
    EXPECT_EQ(offline.att_context_left, 256);
    EXPECT_EQ(offline.att_context_right, 256);
    EXPECT_EQ(offline.att_context_size_choices.size(), 1u);
    EXPECT_TRUE(rc.model->caps.streaming);

    // Varies only the left context. The right one stays at 13 because this style refuses a missing
    // right context, which would end the load before the capability is decided.
    const auto chunked = [](int left) {
        return with(synth::tiny(), [left](synth::Spec & s) {
            s.style = "chunked_limited";
            s.att_left = left;
            s.att_right = 13;
        });
    };
    Loaded limited = load(chunked(70));
    ASSERT_EQ(limited.status, TRANSCRIBE_OK) << limited.log;
    EXPECT_TRUE(limited.model->caps.streaming);
    EXPECT_FALSE(limited.parakeet().offline_hparams.has_value());
    // An unlimited left context loads; only a capability key makes it streaming.
    Loaded unlimited = load(chunked(-1));
    ASSERT_EQ(unlimited.status, TRANSCRIBE_OK) << unlimited.log;
    EXPECT_FALSE(unlimited.model->caps.streaming);
    Loaded declared = load(chunked(-1), [](GgufWriter & w) { w.boolean("stt.capability.streaming", true); });
    ASSERT_EQ(declared.status, TRANSCRIBE_OK) << declared.log;
    EXPECT_TRUE(declared.model->caps.streaming);
}

// Each of the three stride-2 stages turns n into (n - 1) / 2 + 1 for the regular style and n / 2 +
// 1 for the chunked one. So 80 mels give 40, 20, 10 or 41, 21, 11, and 128 give 64, 32, 16 or 65,
// 33, 17. The projection weight has to match, or the load is refused.
TEST(ParakeetLoad, SubsampledWidthFollowsTheStyleAndBothPointwiseLayoutsBind) {
    struct Case {
        const char * style;
        int mels;
        int64_t width;
        bool pointwise_2d;
    };
    // The layouts are crossed with styles and mel counts, so both styles and both widths meet the
    // two-dimensional and the three-dimensional pointwise kernel in four loads.
    for (const Case c : {Case{"regular", 80, 10, true}, Case{"chunked_limited", 80, 11, false},
                         Case{"regular", 128, 16, false}, Case{"chunked_limited", 128, 17, true}}) {
        synth::Spec s = synth::tiny();
        s.style = c.style;
        s.num_mels = c.mels;
        s.pointwise_2d = c.pointwise_2d;
        // Only the chunked style needs contexts; the comma keeps both assignments under the one
        // condition.
        if (std::string(c.style) == "chunked_limited") s.att_left = 8, s.att_right = 1;
        // Checks the file generator against the hand-computed width first. Otherwise a generator
        // and a loader sharing the same mistake would agree with each other.
        ASSERT_EQ(synth::subsampled_width(s), c.width);
        Loaded m = load(s);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.style << " " << c.mels << "\n" << m.log;
        EXPECT_EQ(m.parakeet().weights.pre_out_w->ne[0], c.width * s.subsampling_channels);
        // ggml_n_dims does not count trailing dimensions of size 1, so a result of 3 means that
        // the last dimension really holds the output channels.
        EXPECT_EQ(ggml_n_dims(m.parakeet().weights.blocks[0].conv_pw1_w), c.pointwise_2d ? 2 : 3);
    }
}

// Compares the whole feature mask, so an unexpected extra bit fails as well as a missing one. The
// transducer heads offer the vocabulary feature and CTC does not; the VAD head adds 0x4.
TEST(ParakeetLoad, CapabilitiesAndFeatureBits) {
    struct Case {
        const char * name;
        synth::Spec spec;
        uint64_t features;
    };
    const Case cases[] = {
        {"tdt", synth::tiny(), 0x8 | TRANSCRIBE_FEATURE_VOCABULARY},
        {"ctc", ctc(), 0x8},
        {"rnnt_vad", with(synth::tiny(), [](synth::Spec & s) {
             s.head = "rnnt";
             s.vad = true;
         }),
         0x8 | 0x4 | TRANSCRIBE_FEATURE_VOCABULARY},
    };
    for (const Case & c : cases) {
        Loaded m = load(c.spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.name << "\n" << m.log;
        EXPECT_EQ(m.model->features, c.features) << c.name;
        transcribe_capabilities caps;
        // The caller states the size of its struct before the call. The other fields are
        // uninitialised until then, so they are read only after the assertion on the status.
        caps.struct_size = sizeof caps;
        ASSERT_EQ(transcribe_model_get_capabilities(m.model.get(), &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_TOKEN);
        EXPECT_FALSE(caps.translate);
        EXPECT_EQ(caps.n_languages, 0);
        // The same for all three heads, so the variant is not derived from the head; the last load
        // shows the stt.variant key replacing it.
        EXPECT_EQ(m.model->variant, "tdt-0.6b-v2");
        EXPECT_EQ(m.model->backend_name, "CPU");
        EXPECT_EQ(transcribe_model_roles(m.model.get()), static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));
    }
    Loaded named = load(synth::tiny(), [](GgufWriter & w) { w.str("stt.variant", "rnnt-1.1b"); });
    ASSERT_EQ(named.status, TRANSCRIBE_OK);
    EXPECT_EQ(named.model->variant, "rnnt-1.1b");
}

// Each streaming style takes exactly one of the two stream extensions, and only in the stream
// slot. The table also swaps the kinds, tries the run and diarize slots, and asks a regular model
// and a null model, which must all answer false.
TEST(ParakeetLoad, AcceptsEachStreamKindOnlyOnItsStyle) {
    const uint32_t pkst = TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T'), pkbs = TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S');
    Loaded regular = load(synth::tiny());
    Loaded limited = load(with(synth::tiny(), [](synth::Spec & s) {
        s.style = "chunked_limited";
        s.att_left = 8;
        s.att_right = 1;
    }));
    Loaded rc = load(with(synth::tiny(), [](synth::Spec & s) {
        // One entry in each of the three lists is enough: this style refuses a file in which any
        // of them is empty.
        s.style = "chunked_limited_with_rc";
        s.chunk_left = s.chunk_chunk = s.chunk_right = {4};
    }));
    // Or-ing the statuses checks three loads at once and relies on TRANSCRIBE_OK being zero, so
    // that any failure sets a bit.
    ASSERT_EQ(regular.status | limited.status | rc.status, TRANSCRIBE_OK);
    struct Case {
        // Borrowed from the Loaded objects above, which have to outlive the table.
        const transcribe_model * model;
        transcribe_ext_slot slot;
        uint32_t kind;
        bool accepted;
    };
    const Case cases[] = {
        {limited.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, pkst, true},
        {rc.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, pkbs, true},
        {limited.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, pkbs, false},
        {rc.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, pkst, false},
        {limited.model.get(), TRANSCRIBE_EXT_SLOT_RUN, pkst, false},
        {rc.model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE, pkbs, false},
        {regular.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, pkst, false},
        {regular.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, pkbs, false},
        {nullptr, TRANSCRIBE_EXT_SLOT_STREAM, pkst, false},
    };
    for (const Case & c : cases)
        EXPECT_EQ(transcribe_model_accepts_ext_kind(c.model, c.slot, c.kind), c.accepted)
            << static_cast<int>(c.slot) << " " << c.kind;
}

// Batch norm computes gamma * (x - mean) / sqrt(var + eps) + beta, which folds into scale = gamma
// / sqrt(var + eps) and shift = beta - mean * scale. Block 0 uses a variance of zero to expose the
// epsilon, block 1 uses distinct values so that a swapped or forgotten statistic changes the
// result.
TEST(ParakeetLoad, BatchNormFoldsIntoScaleAndShift) {
    synth::Spec s = synth::tiny();
    // Sixteen values because the normalisation has one per channel and the tiny model is 16 wide.
    const std::vector<float> ones(16, 1.0f), zeros(16, 0.0f);
    s.values["enc.blocks.0.conv.bn.weight"] = ones;
    s.values["enc.blocks.0.conv.bn.bias"] = zeros;
    s.values["enc.blocks.0.conv.bn.running_mean"] = zeros;
    s.values["enc.blocks.0.conv.bn.running_var"] = zeros;
    std::vector<float> gamma(16, 2.0f), beta(16, 0.5f), mean(16, 0.25f), var(16, 3.0f);
    s.values["enc.blocks.1.conv.bn.weight"] = gamma;
    s.values["enc.blocks.1.conv.bn.bias"] = beta;
    s.values["enc.blocks.1.conv.bn.running_mean"] = mean;
    s.values["enc.blocks.1.conv.bn.running_var"] = var;
    Loaded m = load(s);
    ASSERT_EQ(m.status, TRANSCRIBE_OK) << m.log;
    // Copies through the backend instead of reading t->data, which need not be host memory. The
    // byte count assumes float32, so the helper suits only tensors of that type.
    const auto read = [](const ggml_tensor * t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    const auto & blocks = m.parakeet().weights.blocks;
    // With gamma 1 and variance 0 the scale is 1 / sqrt(1e-5) = 316.2278; without the epsilon it
    // would be a division by zero. The tolerance is wider than below because the value is larger
    // and the constant is rounded.
    for (float v : read(blocks[0].bn_scale)) EXPECT_NEAR(v, 316.2278, 1e-3);
    // Exact, since a zero bias minus a zero mean times any finite scale involves no rounding.
    for (float v : read(blocks[0].bn_shift)) EXPECT_EQ(v, 0.0f);
    // Worked out, 2 / sqrt(3.00001) is about 1.1547, and the shift 0.5 - 0.25 * 1.1547 is about
    // 0.2113.
    const double scale = 2.0 / std::sqrt(3.0 + 1e-5);
    for (float v : read(blocks[1].bn_scale)) EXPECT_NEAR(v, scale, 1e-6);
    for (float v : read(blocks[1].bn_shift)) EXPECT_NEAR(v, 0.5 - 0.25 * scale, 1e-6);

    // A layer-norm file folds nothing and needs no running statistics.
    synth::Spec ln = synth::tiny();
    ln.conv_norm = "layer_norm";
    Loaded layer = load(ln);
    ASSERT_EQ(layer.status, TRANSCRIBE_OK) << layer.log;
    EXPECT_EQ(layer.parakeet().weights.blocks[0].bn_scale, nullptr);
}

// The count in the log is two pointwise kernels in each of two blocks. The depthwise kernel is the
// counter-check: it is stored as F16 too and must stay so, which shows that the promotion picks
// its tensors by role and not by type alone.
TEST(ParakeetLoad, F16PointwiseKernelsArePromotedOnTheCpu) {
    synth::Spec s = synth::tiny();
    s.conv_type = GGML_TYPE_F16;
    s.pointwise_2d = false;
    Loaded m = load(s);
    ASSERT_EQ(m.status, TRANSCRIBE_OK) << m.log;
    EXPECT_NE(m.log.find("parakeet: promoted 4 conv pointwise weights from F16 → F32 for CPU backend"), std::string::npos);
    EXPECT_EQ(m.parakeet().weights.blocks[1].conv_pw2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(m.parakeet().weights.blocks[1].conv_dw_w->type, GGML_TYPE_F16);
}

// A locale is accepted only if its prompt index is also that of a declared language. "en-US"
// shares index 0 with "en" and passes; "fr" has a valid index 2 of its own but is not among the
// languages, so it is refused. A metadata-only load is enough, as this is settled from the keys.
TEST(ParakeetLoad, PromptDictionaryGivesAliasesOfDeclaredLanguages) {
    synth::Spec s = synth::tiny();
    s.languages = {"en", "de"};
    s.n_prompts = 3;
    s.locales = {"en-US", "en", "de", "fr"};
    s.indices = {0, 0, 1, 2};
    Loaded m = load(s, {}, true);
    ASSERT_EQ(m.status, TRANSCRIBE_OK) << m.log;
    EXPECT_TRUE(m.model->accepts_language("en-US"));
    EXPECT_TRUE(m.model->accepts_language("de"));
    EXPECT_FALSE(m.model->accepts_language("fr"));
    // No automatic prompt was declared; -1 marks that, as 0 would be a valid prompt index.
    EXPECT_EQ(m.parakeet().hparams.prompt_auto_id, -1);
}

// The diarization feature must already show after a metadata-only load, whereas the diarizer
// itself and its mel front end are checked on the full load.
TEST(ParakeetLoad, EmbeddedDiarizerLoadsWithItsOwnFrontEnd) {
    synth::Spec s = synth::tiny();
    s.diarizer = true;
    // Put in front of the diarizer's own tensor names, which start with "diar." themselves; that
    // is why the name omitted further down reads "diar.diar.".
    s.diarizer_prefix = "diar.";
    Loaded header = load(s, {}, true);
    ASSERT_EQ(header.status, TRANSCRIBE_OK) << header.log;
    EXPECT_NE(header.model->features & TRANSCRIBE_FEATURE_DIARIZATION, 0u);
    Loaded full = load(s);
    ASSERT_EQ(full.status, TRANSCRIBE_OK) << full.log;
    const auto & m = full.parakeet();
    // An assertion, because the following lines dereference the diarizer.
    ASSERT_NE(m.diarizer, nullptr);
    EXPECT_EQ(m.diarizer->hparams.max_speakers, 4);
    EXPECT_EQ(m.diarizer->encoder.blocks.size(), 1u);
    EXPECT_TRUE(m.diarizer_mel.has_value());
    // A diariser missing a tensor fails the load with the diariser's message.
    s.omit = {"diar.diar.fc1.weight"};
    Loaded broken = load(s);
    EXPECT_EQ(broken.status, TRANSCRIBE_ERR_GGUF);
}

// A session made on a Parakeet model must be a ParakeetSession, and the family's own entry point
// must turn away a model of another type.
TEST(ParakeetLoad, SessionsBelongToTheirFamily) {
    Loaded m = load(synth::tiny());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * session = nullptr;
    ASSERT_EQ(transcribe_session_init(m.model.get(), nullptr, &session), TRANSCRIBE_OK);
    EXPECT_NE(dynamic_cast<transcribe::parakeet::ParakeetSession *>(session), nullptr);
    // Freed by hand, as the raw pointer has no owner, and before the model it was made on goes out
    // of scope.
    transcribe_session_free(session);
    transcribe_session * other = nullptr;
    // A bare base object stands for another family's model. Calling init_context directly bypasses
    // the public dispatch, so the refusal has to come from Parakeet's own type check, with the
    // output pointer left null.
    transcribe_model stranger;
    EXPECT_EQ(transcribe::parakeet::init_context(&stranger, nullptr, &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

}  // namespace
