// GigaAM files through transcribe_model_load_file: the key table with its
// checks and messages, the tensor rules, what a loaded model reports and holds.
#include "arch/gigaam/gigaam.h"
#include "log_lines.h"
#include "support/gguf_writer.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::gigaam;
using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::TempDir;
using transcribe::gigaam::GigaamModel;

using Edit = std::function<void(GgufWriter &)>;

// Result of one load attempt. The model is owned here and is null after a refusal; log keeps the
// messages so that a failing test can print them.
struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    transcribe::ModelPtr model;
    std::string log;

    // Call it only after status has been checked: it dereferences model. The reference cast throws
    // std::bad_cast if the file was loaded as another family.
    const GigaamModel & gigaam() const { return dynamic_cast<const GigaamModel &>(*model); }
};

// Writes a synthetic file, loads it through the public call and returns the outcome. The spec
// shapes metadata and tensors together, while edit can put the finished contents out of step with
// each other.
Loaded load_spec(const synth::Spec & spec, const Edit & edit = {}, bool metadata_only = false) {
    TempDir dir;
    GgufWriter w;
    synth::add_metadata(w, spec);
    synth::add_tensors(w, spec);
    // The edit runs after everything has been added, so it can remove or replace keys, and before
    // the file is written.
    if (edit) edit(w);
    const auto path = w.write(dir / "m.gguf");
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.metadata_only = metadata_only;
    // Capturing starts just before the load, so the log holds the loader's messages and not those
    // of writing the file.
    LogLines log;
    Loaded out;
    transcribe_model * model = nullptr;
    out.status = transcribe_model_load_file(path.c_str(), &params, &model);
    // Ownership is taken whatever the status. After a refusal the pointer is expected to be null
    // still, which expect_rejected checks.
    out.model.reset(model);
    out.log = log.all();
    return out;
}

TEST(GigaamLoad, MultilingualZapformerRnnt) {
    const Loaded r = load_spec(synth::tiny_multilingual());
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
    const transcribe_model & m = *r.model;
    EXPECT_EQ(m.languages(), (std::vector<std::string>{"ru", "en"}));
    // "auto" is accepted as a request although languages() does not list it and lang_detect is
    // false. As a language code in the file it is refused, see the auto_code case below.
    EXPECT_TRUE(m.accepts_language("auto"));
    EXPECT_FALSE(m.accepts_language("de"));
    EXPECT_EQ(m.caps.n_languages, 2);
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    // Checks the low four bits alone: 0xC means bits 2 and 3 are set and bits 0 and 1 are clear.
    // Higher bits are left open.
    EXPECT_EQ(m.features & 0xF, 0xCu);
    EXPECT_EQ(m.variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(m.backend_name, "CPU");
    ASSERT_NE(m.tokenizer(), nullptr);
    EXPECT_EQ(m.tokenizer()->pieces.size(), 9u);

    const GigaamModel & g = r.gigaam();
    EXPECT_EQ(g.hparams.encoder_kind, transcribe::gigaam::ENCODER_ZAPFORMER);
    EXPECT_EQ(g.hparams.max_downsampling, 2);
    EXPECT_EQ(g.hparams.max_symbols, 10);  // the default the writer also states
    ASSERT_EQ(g.weights.stages.size(), 3u);
    // Layer 0 and global layer 3 (stage 2, layer 0) are the FiLM layers.
    EXPECT_NE(g.weights.stages[0].layers[0].film_w, nullptr);
    // Layer 0 of stage 1 is layer 1 of the model and has no FiLM weights. The loader marks that
    // with a null pointer instead of refusing the file.
    EXPECT_EQ(g.weights.stages[1].layers[0].film_w, nullptr);
    // The stages have 1, 2 and 1 layers, so layer 3 of the model is the first layer of stage 2.
    EXPECT_NE(g.weights.stages[2].layers[0].film_b, nullptr);
    EXPECT_NE(g.weights.lang_embed, nullptr);
    EXPECT_NE(g.weights.fusion1_b, nullptr);
    // Stage 1 has no convolution: neither its module nor the second feed-forward.
    EXPECT_EQ(g.weights.stages[1].layers[1].conv_dw_w, nullptr);
    EXPECT_EQ(g.weights.stages[1].layers[1].ff2_out_w, nullptr);
    EXPECT_NE(g.weights.stages[2].layers[0].conv_dw_w, nullptr);
    // The host decoder holds the predictor and joint as float32.
    EXPECT_EQ(g.host.pred_embed.size(), 9u * 16u);
    // One entry for each LSTM layer; files with more than one are refused at load.
    EXPECT_EQ(g.host.lstm_wx.size(), 1u);
    EXPECT_EQ(g.host.joint_out_b.size(), 9u);
    // The head is RNN-T, so the CTC weights stay empty. The Conformer test below checks the
    // opposite case.
    EXPECT_TRUE(g.host.ctc_w.empty());
    // A transform of 64 points has 64 / 2 + 1 = 33 bins.
    EXPECT_EQ(g.mel.n_bins(), 33);
    EXPECT_EQ(g.mel.n_mels(), 16);
}

TEST(GigaamLoad, HostCopiesHoldTheFileValuesOfEveryType) {
    synth::Spec spec = synth::tiny_zapformer();
    // Hidden sizes of 32 make the rows of the joint output matrix whole Q8_0 blocks.
    spec.pred_hidden = 32;
    spec.joint_hidden = 32;
    // Three tensors get one converted type each, and joint.enc.weight keeps float32 for the exact
    // comparison.
    spec.types["pred.lstm.0.Wx"] = GGML_TYPE_F16;
    spec.types["joint.out.weight"] = GGML_TYPE_Q8_0;
    spec.types["joint.pred.weight"] = GGML_TYPE_BF16;
    TempDir dir;
    GgufWriter w;
    synth::add_metadata(w, spec);
    synth::add_tensors(w, spec);
    const auto path = w.write(dir / "m.gguf");
    transcribe_model * model = nullptr;
    // Null load parameters are allowed and mean the defaults.
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
    // The owner has to outlive host, which is a reference into the model.
    transcribe::ModelPtr owner(model);
    const auto & host = dynamic_cast<const GigaamModel &>(*model).host;

    // got is a reference, so the cases compare the model's own vectors and not copies.
    struct Case { const char * name; const std::vector<float> & got; float tolerance; };
    // Tolerances follow the precision of each type. Float32 must come back unchanged, F16 keeps 11
    // significant bits and BF16 only 8, and Q8_0 rounds to steps of 1/127 of the largest value in
    // a block.
    const Case cases[] = {
        {"joint.enc.weight", host.joint_enc_w, 0.0f},
        {"pred.lstm.0.Wx", host.lstm_wx[0], 1e-3f},
        {"joint.out.weight", host.joint_out_w, 1e-2f},
        {"joint.pred.weight", host.joint_pred_w, 2e-3f},
    };
    for (const Case & c : cases) {
        const std::vector<float> & want = w.values(c.name);
        ASSERT_EQ(c.got.size(), want.size()) << c.name;
        // ASSERT stops at the first wrong value, so a bad conversion does not print a line for
        // each element.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(c.got[i], want[i], c.tolerance) << c.name << " " << i;
    }
}

TEST(GigaamLoad, ConformerCtcAndDefaults) {
    // Without stt.gigaam.encoder.type the encoder is a Conformer; without codes
    // the languages come from general.languages.
    const Loaded r = load_spec(synth::tiny_conformer(), [](GgufWriter & w) {
        // The edit drops one key and sets two others; the writer's calls return the writer, so
        // they can be chained.
        w.remove("stt.gigaam.encoder.type").strs("general.languages", {"ru"}).str("stt.variant", "gigaam-v3-ctc");
    });
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
    const GigaamModel & g = r.gigaam();
    EXPECT_EQ(g.hparams.encoder_kind, transcribe::gigaam::ENCODER_CONFORMER);
    EXPECT_EQ(g.hparams.head_kind, transcribe::gigaam::HEAD_CTC);
    EXPECT_EQ(g.languages(), std::vector<std::string>{"ru"});
    // The language list alone does not bring "auto" with it. The multilingual model above, which
    // has language codes, accepts it.
    EXPECT_FALSE(g.accepts_language("auto"));
    EXPECT_EQ(g.variant, "gigaam-v3-ctc");
    EXPECT_EQ(g.weights.blocks.size(), 2u);
    EXPECT_NE(g.weights.blocks[1].norm_out_b, nullptr);
    // The CTC head maps the encoder width of 32 to 9 classes.
    EXPECT_EQ(g.host.ctc_w.size(), 9u * 32u);
    EXPECT_TRUE(g.host.pred_embed.empty());
}

TEST(GigaamLoad, AcceptedEdges) {
    // An empty edit leaves the file as the spec made it; load_spec tests for that before calling
    // it.
    struct Case { const char * name; synth::Spec spec; Edit edit; };
    synth::Spec film_edges = synth::tiny_multilingual();
    film_edges.film_layers = {0, 3};  // 0 and n_layers - 1
    synth::Spec outer_downsampling = synth::tiny_zapformer();
    // The rule is that a stage uses factor 1 or the largest one. 1, 4, 1 keeps to it with the
    // largest in the middle, while 1, 2, 4 is refused in MetadataRejections.
    outer_downsampling.stages = {{1, 32, 2, 8, 8, 2, 3, 1}, {1, 32, 2, 8, 8, 2, 3, 4}, {1, 32, 2, 8, 8, 2, 0, 1}};
    synth::Spec q8_linear = synth::tiny_conformer();
    // The rows of this matrix are 32 values long, exactly one Q8_0 block.
    q8_linear.types["enc.blocks.0.ff1.linear1.weight"] = GGML_TYPE_Q8_0;
    synth::Spec wide_frontend = synth::tiny_zapformer();
    wide_frontend.feat_in = 80;
    wide_frontend.frontend_channels = {4, 4, 64};
    // 1216 is 64 * 19, the last channel count times the bins that 80 mels leave after the front
    // end. The tiny model with 16 mels expects 24 here, as the frontend_out_size case shows.
    wide_frontend.shapes["enc.frontend.out.weight"] = {1216, 32};
    synth::Spec spare_conv = synth::tiny_zapformer();
    const std::vector<Case> cases = {
        {"film_first_and_last", film_edges, {}},
        {"downsampling_1_4_1", outer_downsampling, {}},
        {"max_symbols_absent", synth::tiny_zapformer(), [](GgufWriter & w) { w.remove("stt.gigaam.rnnt.max_symbols"); }},
        {"q8_0_linear", q8_linear, {}},
        {"frontend_out_80_mels", wide_frontend, {}},
        // Tensors a stage without convolution would not use are ignored.
        {"spare_conv_tensors", spare_conv,
         [](GgufWriter & w) {
             w.tensor("enc.stages.1.layers.0.conv.dw.weight", {3, 1, 16});
             w.tensor("enc.stages.1.layers.0.ff2.in.weight", {16, 32}, GGML_TYPE_F16);
         }},
    };
    for (const Case & c : cases) {
        const Loaded r = load_spec(c.spec, c.edit);
        // EXPECT lets the remaining cases run after a failure. The status test below then keeps
        // gigaam() from dereferencing a null model.
        EXPECT_EQ(r.status, TRANSCRIBE_OK) << c.name << "\n" << r.log;
        if (r.status == TRANSCRIBE_OK && std::string(c.name) == "max_symbols_absent") {
            EXPECT_EQ(r.gigaam().hparams.max_symbols, 10);
        }
    }
}

// A file that must be refused and the text its log must contain. Spec and edit are held by value,
// so a case does not depend on the locals it was built from.
struct Rejection {
    const char * name;
    synth::Spec spec;
    Edit edit;
    std::string message;
};

// A refusal has three parts, checked for each case: the file-format status, no model handed out,
// and the message. The message is searched for within the log, so a case may give only its
// beginning.
void expect_rejected(const std::vector<Rejection> & cases) {
    for (const Rejection & c : cases) {
        const Loaded r = load_spec(c.spec, c.edit);
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_EQ(r.model, nullptr) << c.name;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << ": want \"" << c.message << "\"\n" << r.log;
    }
}

TEST(GigaamLoad, MetadataRejections) {
    const synth::Spec zap = synth::tiny_zapformer();
    const synth::Spec multi = synth::tiny_multilingual();
    const synth::Spec conf = synth::tiny_conformer();
    // Language conditioning needs the RNN-T head. Switching this otherwise valid multilingual
    // model to CTC is enough to have it refused.
    synth::Spec zap_ctc = synth::tiny_multilingual();
    zap_ctc.head = "ctc";
    synth::Spec conf_codes = synth::tiny_conformer();
    // The Conformer gets an RNN-T head so that the head cannot be the reason for the refusal; the
    // codes added further down then clash with the encoder type alone.
    conf_codes.head = "rnnt";
    // Changed in the spec and not by an edit, so metadata and tensors still agree and the kernel
    // rule is what refuses the file.
    synth::Spec even_kernel = zap;
    even_kernel.stages[0].conv_kernel = 4;
    synth::Spec bad_factors = zap;
    bad_factors.stages[0].downsampling = 1;
    // Factors 1, 2, 4: stage 0 passes with 1, and stage 1 is the first whose factor is neither 1
    // nor the largest, so the message names stage 1.
    bad_factors.stages[1].downsampling = 2;
    bad_factors.stages[2].downsampling = 4;
    synth::Spec qdim = zap;
    // The query size must be the same in all stages. 4 would be a valid size by itself but differs
    // from the 8 of stage 0.
    qdim.stages[1].qdim = 4;
    // The returned lambdas capture by copy, so they stay valid after the helper returns. The keys
    // are pointers to string literals, which live as long as the program.
    const auto set_u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto set_str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    const auto film = [](std::vector<int32_t> v) {
        return [=](GgufWriter & w) { w.i32s("stt.gigaam.language.film_layers", v); };
    };
    // Faults in the language metadata share this one message, so on a failure the case name is
    // what tells them apart.
    const std::string lang = "gigaam: invalid language conditioning metadata";

    // The numbers follow from the tiny models. Four layers are numbered 0 to 3, so FiLM layer 4 is
    // one past the end, and the stages add up to 1 + 2 + 1 = 4 layers against a stated 5. The
    // vocabulary has 9 entries, so a predictor with 10 does not fit the joint, and 32 is not
    // divisible by 3 heads. FiLM lists must rise strictly, which rules out both {2, 2} and {3, 1}.
    expect_rejected({
        {"head_kind", zap, set_str("stt.gigaam.head_kind", "tdt"), "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        {"encoder_type", zap, set_str("stt.gigaam.encoder.type", "mamba"),
         "gigaam: unsupported stt.gigaam.encoder.type=mamba (expected conformer or zapformer)"},
        {"d_model_missing", zap, [](GgufWriter & w) { w.remove("stt.gigaam.encoder.d_model"); },
         "gigaam: required KV \"stt.gigaam.encoder.d_model\" missing or wrong type"},
        {"auto_code", multi, [](GgufWriter & w) { w.strs("stt.gigaam.language.codes", {"ru", "auto"}); },
         "gigaam: invalid or duplicate language code 'auto'"},
        {"duplicate_code", multi, [](GgufWriter & w) { w.strs("stt.gigaam.language.codes", {"en", "en"}); },
         "gigaam: invalid or duplicate language code 'en'"},
        {"empty_code", multi, [](GgufWriter & w) { w.strs("stt.gigaam.language.codes", {"ru", ""}); },
         "gigaam: invalid or duplicate language code ''"},
        {"codes_on_conformer", conf_codes, [](GgufWriter & w) {
             // Codes, size and layers are all given, so the language metadata is complete and what
             // is left to refuse is its use with a Conformer.
             w.strs("stt.gigaam.language.codes", {"ru"}).u32("stt.gigaam.language.embedding_dim", 8)
                 .i32s("stt.gigaam.language.film_layers", {0});
         }, lang},
        {"codes_with_ctc", zap_ctc, {}, lang},
        {"codes_not_strings", multi, [](GgufWriter & w) { w.i32s("stt.gigaam.language.codes", {1}); }, lang},
        {"codes_empty", multi, [](GgufWriter & w) { w.strs("stt.gigaam.language.codes", {}); }, lang},
        {"dim_without_codes", zap, set_u32("stt.gigaam.language.embedding_dim", 8), lang},
        {"film_without_codes", zap, film({0}), lang},
        {"dim_zero", multi, set_u32("stt.gigaam.language.embedding_dim", 0), lang},
        {"film_repeated", multi, film({2, 2}), lang},
        {"film_decreasing", multi, film({3, 1}), lang},
        {"film_past_last_layer", multi, film({0, 4}), lang},
        {"film_negative", multi, film({-1, 2}), lang},
        {"film_missing", multi, [](GgufWriter & w) { w.remove("stt.gigaam.language.film_layers"); }, lang},
        {"activation", zap, set_str("stt.gigaam.encoder.activation", "gelu"),
         "gigaam: unsupported Zapformer activation 'gelu'"},
        {"acausal_frontend", zap, [](GgufWriter & w) { w.boolean("stt.gigaam.encoder.causal_frontend", false); },
         "gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend of GigaAM-v4 "
         "is validated)"},
        {"frontend_channels", zap, [](GgufWriter & w) { w.i32s("stt.gigaam.encoder.frontend_channels", {4, 4}); },
         "gigaam: invalid Zapformer frontend dimensions"},
        {"subsampling_8", zap, set_u32("stt.gigaam.encoder.subsampling_factor", 8),
         "gigaam: invalid Zapformer frontend dimensions"},
        {"stage_heads_float", zap, [](GgufWriter & w) { w.f32s("stt.gigaam.encoder.stage_heads", {2, 2, 2}); },
         "gigaam: required i32 array KV \"stt.gigaam.encoder.stage_heads\" is missing, empty, or not an i32 array"},
        {"stage_dims_short", zap, [](GgufWriter & w) { w.i32s("stt.gigaam.encoder.stage_dims", {32, 16}); },
         "gigaam: stt.gigaam.encoder.stage_dims has 2 entries, expected 3 (the length of "
         "stt.gigaam.encoder.stage_layers)"},
        {"residuals_missing", zap, [](GgufWriter & w) { w.remove("stt.gigaam.encoder.stage_1.residual_scales"); },
         "gigaam: required f32 array KV \"stt.gigaam.encoder.stage_1.residual_scales\" is missing, empty, or not an "
         "f32 array"},
        {"residuals_count", zap, [](GgufWriter & w) { w.f32s("stt.gigaam.encoder.stage_1.residual_scales", {1, 1}); },
         "gigaam: stage 1 residual scale count does not match layers"},
        {"even_stage_kernel", even_kernel, {},
         "gigaam: stage 0 has unsupported geometry (layers=1 dim=32 heads=2 qdim=8 vdim=8 ff_mult=2 conv_kernel=4 "
         "downsampling=1)"},
        {"downsampling_1_2_4", bad_factors, {},
         "gigaam: stage 1 downsampling 2 is not supported (each stage must use 1 or the largest factor, 4)"},
        {"qdim_differs", qdim, {}, "gigaam: stage 1 qdim 4 differs from stage 0 qdim 8"},
        {"layer_sum", zap, set_u32("stt.gigaam.encoder.n_layers", 5),
         "gigaam: Zapformer stage layer counts do not match n_layers"},
        {"max_symbols_0", zap, [](GgufWriter & w) { w.i32("stt.gigaam.rnnt.max_symbols", 0); },
         "gigaam: stt.gigaam.rnnt.max_symbols must be positive, got 0"},
        {"pred_vocab", zap, set_u32("stt.gigaam.predictor.vocab", 10), "gigaam: pred_vocab (10) != joint_n_classes (9)"},
        {"ctc_feat_in", conf, set_u32("stt.gigaam.head.feat_in", 16),
         "gigaam: ctc head.feat_in (16) != encoder.d_model (32)"},
        {"mels_vs_feat_in", zap, set_u32("stt.frontend.num_mels", 20),
         "gigaam: stt.gigaam.encoder.feat_in=16 differs from stt.frontend.num_mels=20"},
        {"conformer_heads", conf, set_u32("stt.gigaam.encoder.n_heads", 3),
         "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=3)"},
        {"conformer_attention", conf, set_str("stt.gigaam.encoder.self_attention_model", "rel_pos"),
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"conformer_norm", conf, set_str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"center_not_bool", zap, set_u32("stt.frontend.center", 1),
         "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
        {"clamp_missing", zap, [](GgufWriter & w) { w.remove("stt.frontend.log_clamp_max"); },
         "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
    });
}

// Files the decoders and front end cannot run correctly are refused at load.
TEST(GigaamLoad, UnrunnableGeometriesAreRefused) {
    const synth::Spec zap = synth::tiny_zapformer();
    synth::Spec long_window = zap;
    // One more than the transform size of 64, the largest window allowed.
    long_window.win_length = 65;
    synth::Spec even_subs = synth::tiny_conformer();
    // Set in the spec so that the subsampling tensors are written with the same kernel size as the
    // metadata states.
    even_subs.subs_kernel_size = 4;
    // These values are well-formed numbers of the right type. They are refused because the front
    // end or the decoder could not work with them: a hop of 0 would never advance, and the decoder
    // has a single LSTM layer.
    expect_rejected({
        {"window_past_fft", long_window, {}, "gigaam: stt.frontend.win_length=65 must be between 1 and stt.frontend.n_fft=64"},
        {"hop_0", zap, [](GgufWriter & w) { w.u32("stt.frontend.hop_length", 0); },
         "gigaam: stt.frontend.hop_length=0 must be at least 1"},
        {"even_subsampling_kernel", even_subs, {},
         "gigaam: stt.gigaam.encoder.subs_kernel_size=4 must be a positive odd number"},
        {"two_lstm_layers", zap, [](GgufWriter & w) { w.u32("stt.gigaam.predictor.n_layers", 2); },
         "gigaam: stt.gigaam.predictor.n_layers=2 is not supported (the decoder runs exactly one LSTM layer)"},
    });
}

TEST(GigaamLoad, TensorRejections) {
    // Q8_0 is accepted for a linear weight in AcceptedEdges, but a depthwise kernel may only be
    // f32 or f16.
    synth::Spec q8_depthwise = synth::tiny_conformer();
    q8_depthwise.conv_kernel = 32;  // a row Q8_0 can hold
    q8_depthwise.types["enc.blocks.1.conv.depthwise.weight"] = GGML_TYPE_Q8_0;
    synth::Spec f16_bias = synth::tiny_zapformer();
    // Biases have to be float32; even F16, which the weights may use, is refused.
    f16_bias.types["enc.stages.2.layers.0.ff2.in.bias"] = GGML_TYPE_F16;
    synth::Spec missing = synth::tiny_zapformer();
    missing.omit = {"joint.pred.bias"};
    synth::Spec wrong_size = synth::tiny_zapformer();
    // The metadata stays as it was, so the loader still expects 24 inputs and reports the first
    // dimension that differs.
    wrong_size.shapes["enc.frontend.out.weight"] = {32, 32};
    synth::Spec rows_equal_codes = synth::tiny_multilingual();
    // Two codes with two rows are refused: the embedding table must have more rows than there are
    // codes. The encoder test uses such a further row as slot 2.
    rows_equal_codes.language_rows = 2;
    synth::Spec no_fusion_bias = synth::tiny_multilingual();
    // A missing fusion bias gives the message of the incomplete embedding, not the general one for
    // a missing tensor.
    no_fusion_bias.omit = {"lang.fusion.0.bias"};
    synth::Spec q8_embed = synth::tiny_multilingual();
    // With a size of 32 an embedding row fills one Q8_0 block. The file can then be written, and
    // the type is what the loader objects to.
    q8_embed.language_dim = 32;
    q8_embed.types["lang.embed.weight"] = GGML_TYPE_Q8_0;
    const std::string incomplete = "gigaam: missing or incomplete language embedding or fusion bias";

    // The last case is the reverse of a missing tensor: an embedding in a model without language
    // codes is an error, while the spare convolution tensors in AcceptedEdges are ignored.
    expect_rejected({
        {"q8_0_depthwise", q8_depthwise, {},
         "gigaam: tensor \"enc.blocks.1.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"f16_bias", f16_bias, {},
         "gigaam: tensor \"enc.stages.2.layers.0.ff2.in.bias\" type mismatch: expected one of {f32}, got f16"},
        {"missing", missing, {}, "gigaam: missing tensor \"joint.pred.bias\""},
        {"frontend_out_size", wrong_size, {},
         "gigaam: tensor \"enc.frontend.out.weight\" shape mismatch: expected ne[0]=24, got 32"},
        {"embedding_rows_equal_codes", rows_equal_codes, {}, incomplete},
        {"no_fusion_bias", no_fusion_bias, {}, incomplete},
        {"embedding_not_f32", q8_embed, {}, "gigaam: tensor \"lang.embed.weight\" type mismatch"},
        {"embedding_without_codes", synth::tiny_zapformer(),
         [](GgufWriter & w) { w.tensor("lang.embed.weight", {8, 3}); },
         "gigaam: language embedding present without conditioning metadata"},
    });
}

TEST(GigaamLoad, MetadataOnlyNeverTouchesTensors) {
    synth::Spec spec = synth::tiny_multilingual();
    // These tensors are required for a full load, so success here shows that their absence went
    // unnoticed.
    spec.omit = {"frontend.window", "joint.out.weight", "lang.embed.weight"};
    // No edit, and true for metadata_only.
    const Loaded r = load_spec(spec, {}, true);
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
    EXPECT_TRUE(r.model->metadata_only);
    EXPECT_EQ(r.model->languages(), (std::vector<std::string>{"ru", "en"}));
    // Languages and other metadata are filled in, but weights, tensor storage and host copies stay
    // empty, so such a model can be queried but not run.
    EXPECT_EQ(r.gigaam().weights.window, nullptr);
    EXPECT_EQ(r.gigaam().tensors, nullptr);
    EXPECT_TRUE(r.gigaam().host.joint_out_w.empty());
    // The same file with its tensors read is refused.
    EXPECT_EQ(load_spec(spec).status, TRANSCRIBE_ERR_GGUF);
}

TEST(GigaamSession, CreatedForItsOwnFamilyOnly) {
    // The model is declared before the session and has to outlive it, because the session keeps a
    // plain pointer to it.
    const Loaded r = load_spec(synth::tiny_zapformer());
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
    EXPECT_EQ(r.model->roles, static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 3;
    params.precision = 1;
    transcribe_session * session = nullptr;
    ASSERT_EQ(transcribe_session_init(r.model.get(), &params, &session), TRANSCRIBE_OK);
    // The public call returns the base type. The cast shows that the session is of this family and
    // gives access to its fields.
    auto * gigaam = dynamic_cast<transcribe::gigaam::GigaamSession *>(session);
    ASSERT_NE(gigaam, nullptr);
    EXPECT_EQ(gigaam->model, r.model.get());
    EXPECT_EQ(gigaam->n_threads, 3);
    EXPECT_EQ(gigaam->precision, 1);

    // After a run only buffers of up to 4 MiB are kept for the next one.
    gigaam->features.resize(1u << 20);
    // The two sizes sit on either side of the limit: 2^20 floats of 4 bytes are exactly 4 MiB and
    // are kept, one float more is released.
    gigaam->encoder_output.resize((1u << 20) + 1);
    gigaam->release_scratch();
    EXPECT_EQ(gigaam->features.capacity(), 1u << 20);
    // Capacity is checked rather than size, because clearing a vector would keep its memory.
    EXPECT_EQ(gigaam->encoder_output.capacity(), 0u);
    transcribe_session_free(session);

    // A bare model of another type, which the family's own init_context has to recognise and
    // refuse.
    struct Other : transcribe_model {};
    Other other;
    // A pointer that is neither null nor valid, never dereferenced. It shows that a refused call
    // resets the output to null instead of leaving the old value.
    session = reinterpret_cast<transcribe_session *>(0x1);
    EXPECT_EQ(transcribe::gigaam::init_context(&other, &params, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

TEST(GigaamLoad, NullArgumentsOfTheReaders) {
    // The readers return an error for a null source instead of dereferencing it, so
    // default-constructed parameters and weights are enough here.
    transcribe::gigaam::GigaamHParams hp;
    EXPECT_EQ(transcribe::gigaam::read_gigaam_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::gigaam::read_language_conditioning(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe::gigaam::GigaamWeights w;
    EXPECT_EQ(transcribe::gigaam::build_gigaam_weights(nullptr, hp, w), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
