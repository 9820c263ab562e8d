// Cohere v2 files: the hyper-parameter checks, the tensors for each stage
// count and bias setting, the capabilities, and the weights derived at load
// (F32 promotion, folded batch norms, packed projections over the stored bytes).
#include "arch/cohere_v2/derived.h"
#include "cohere_v2_fixture.h"
#include "model_kit.h"
#include "log_lines.h"
#include "support/scoped_env.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace orvel::test;
namespace cv = transcribe::cohere_v2;
namespace kit = orvel::test::cohere_v2;

// For F32 tensors only: the byte count assumes four bytes per element.
std::vector<float> values_of(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

TEST(CohereV2Load, HyperParameterChecks) {
    // The three helpers return an edit for the table. Key and value are captured by copy, because
    // the edit runs after the helper has returned.
    auto u32 = [](const std::string & key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto f32 = [](const std::string & key, float v) { return [=](GgufWriter & w) { w.f32(key, v); }; };
    auto str = [](const std::string & key, const std::string & v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    const std::string E = "stt.cohere_v2.encoder.", D = "stt.cohere_v2.decoder.", T = "stt.cohere_v2.ts.";
    const std::string P = "stt.cohere_v2.prompt.";
    const uint32_t vocab = static_cast<uint32_t>(kit::vocab({}).tokens.size());
    // Shared by the cases that break the word-timestamp heads in different ways: they all end in
    // the same message.
    const char * ts = "cohere_v2: invalid word-timestamp head parameters";
    // Ids run from 0 to vocab - 1, so vocab itself is the smallest id that must be refused.
    const std::string prefix_past = "cohere_v2: prompt token id " + std::to_string(vocab) +
                                    " in \"stt.cohere_v2.prompt.prefix_token_ids\" is outside the vocabulary";
    // Each case applies one edit to the valid keys and names part of the expected log; an empty
    // text means the file loads. Many cases sit on both sides of a limit. The prompt is the two
    // prefix ids, a style and a language, so a max_length of 4 is refused and 5 accepted. Factor 6
    // is no power of stride 2. Factor 2 is accepted only with the matching factor of the timestamp
    // heads changed as well.
    expect_header_cases([](GgufWriter & w) { kit::write_keys(w, {}); }, {
        {"as written", [](GgufWriter &) {}, ""},
        {"factor 6", u32(E + "subsampling_factor", 6), "cohere_v2: subsampling factor 6 is not stride^log2(factor)"},
        {"factor 4, stride 3", [&](GgufWriter & w) { w.u32(E + "subsampling_factor", 4).u32(E + "subsampling_stride", 3); },
         "cohere_v2: subsampling factor 4 is not stride^log2(factor)"},
        {"factor 2", [&](GgufWriter & w) { w.u32(E + "subsampling_factor", 2).u32(T + "subsampling_factor", 2); }, ""},
        {"stride 1", u32(E + "subsampling_stride", 1), "cohere_v2: invalid subsampling parameters"},
        {"even kernel", u32(E + "subsampling_kernel", 4), "cohere_v2: invalid subsampling parameters"},
        {"max_length = prefix + 2", u32("stt.cohere_v2.generation.max_length", 4),
         "cohere_v2: generation.max_length 4 leaves no room after the prompt"},
        {"max_length = prefix + 3", u32("stt.cohere_v2.generation.max_length", 5), ""},
        {"blank 1024 of 1025", [&](GgufWriter & w) {
             // The blank is accepted as the last class, 1024 of 1025; the next case shows that
             // class 0 is refused. Both keys change together, since a new class count alone would
             // leave the old blank id out of place.
             w.u32(T + "ctc.n_classes", 1025).u32("stt.cohere_v2.ctc.blank_id", 1024);
         }, ""},
        {"blank 0 of 1025", [&](GgufWriter & w) { w.u32(T + "ctc.n_classes", 1025).u32("stt.cohere_v2.ctc.blank_id", 0); },
         ts},
        {"n_fft 400", u32("stt.frontend.n_fft", 400), "cohere_v2: invalid frontend dimensions"},
        {"window past n_fft", u32("stt.frontend.win_length", 513), "cohere_v2: invalid frontend dimensions"},
        {"start id as INT32", [](GgufWriter & w) { w.i32("stt.cohere_v2.decoder_start_token_id", 1); },
         "cohere_v2: required KV \"stt.cohere_v2.decoder_start_token_id\" missing or wrong type"},
        {"eos as INT32", [](GgufWriter & w) { w.i32("tokenizer.ggml.eos_token_id", kit::kEos); }, ""},
        {"eos as string", str("tokenizer.ggml.eos_token_id", "2"),
         "cohere_v2: missing or malformed token id \"tokenizer.ggml.eos_token_id\""},
        {"eos past the vocabulary", u32("tokenizer.ggml.eos_token_id", vocab), "cohere_v2: invalid eos token id"},
        {"no encoder mlp_bias key", [&](GgufWriter & w) { w.remove(E + "mlp_bias"); }, ""},
        {"decoder mlp_bias", [&](GgufWriter & w) { w.boolean(D + "mlp_bias", true); },
         "cohere_v2: unsupported decoder layout (cross heads 2, encoder_d_model 16, mlp_bias 1, attention_bias 0, "
         "tied 1, rope neox)"},
        {"gelu", str(E + "ffn_act", "gelu"), "cohere_v2: unsupported encoder ffn_act \"gelu\""},
        {"layer norm", str(E + "norm", "layer_norm"), "cohere_v2: unsupported encoder norm \"layer_norm\""},
        {"q/k/v biases", [&](GgufWriter & w) { w.boolean(E + "attention_bias", true); },
         "cohere_v2: encoder q/k/v biases are not supported"},
        {"no qk_norm", [&](GgufWriter & w) { w.boolean(E + "qk_norm", false); },
         "cohere_v2: encoder without qk_norm is not supported"},
        {"odd head_dim", [&](GgufWriter & w) { w.u32(E + "head_dim", 7).u32(E + "d_model", 14).u32(D + "encoder_d_model", 14); },
         "cohere_v2: invalid encoder dimensions"},
        {"heads of the decoder", u32(D + "n_kv_heads", 3), "cohere_v2: invalid decoder dimensions"},
        {"prefix as strings", [&](GgufWriter & w) { w.strs(P + "prefix_token_ids", {"a"}); },
         "cohere_v2: missing or malformed int32 array \"stt.cohere_v2.prompt.prefix_token_ids\""},
        {"languages as ints", [&](GgufWriter & w) { w.i32s(P + "languages", {1}); },
         "cohere_v2: missing or malformed string array \"stt.cohere_v2.prompt.languages\""},
        {"one language id short", [&](GgufWriter & w) { w.i32s(P + "language_token_ids", {kit::kLangEn}); },
         "cohere_v2: malformed prompt KVs"},
        {"default style unlisted", str(P + "default_transcript_style", "casual"),
         "cohere_v2: default transcript style \"casual\" is not a listed style"},
        {"ctc layer past the encoder", u32(T + "ctc.layer", 2), ts},
        {"boundary factor", u32(T + "subsampling_factor", 4), ts},
        {"boundary act", str(T + "boundary.act", "gelu"), "cohere_v2: unsupported boundary head (groups 1, act gelu)"},
        {"two groups", u32(T + "boundary.group_norm_groups", 2), "cohere_v2: unsupported boundary head (groups 2, act gelu_erf)"},
        {"no overlap key", [](GgufWriter & w) { w.remove("stt.cohere_v2.chunk.overlap_s"); },
         "cohere_v2: required KV \"stt.cohere_v2.chunk.overlap_s\" missing or wrong type"},
        {"zero clip", f32("stt.cohere_v2.chunk.max_audio_clip_s", 0.0f), "cohere_v2: invalid chunker parameters"},
        {"hamming", str("stt.frontend.window", "hamming"),
         "cohere_v2: unsupported frontend (type mel, window hamming, normalize per_feature, pad constant, mels 16 vs "
         "encoder 16)"},
        {"mel counts differ", u32("stt.frontend.num_mels", 80),
         "cohere_v2: unsupported frontend (type mel, window hann, normalize per_feature, pad constant, mels 80 vs "
         "encoder 16)"},
        // Hardened: ids that would reach the decoder, negative frame counts, chunker seconds.
        {"prefix id past the vocabulary", [&](GgufWriter & w) { w.i32s(P + "prefix_token_ids", {kit::kPrefix, int32_t(vocab)}); },
         prefix_past.c_str()},
        {"negative language id", [&](GgufWriter & w) { w.i32s(P + "language_token_ids", {kit::kLangEn, -1}); },
         "prompt token id -1 in \"stt.cohere_v2.prompt.language_token_ids\""},
        {"auto id past the vocabulary", u32(P + "auto_language_token_id", vocab),
         "in \"stt.cohere_v2.prompt.auto_language_token_id\" is outside"},
        {"style id past the vocabulary",
         [&](GgufWriter & w) { w.i32s(P + "transcript_style_token_ids", {kit::kStyleClean, int32_t(vocab) + 5}); },
         "in \"stt.cohere_v2.prompt.transcript_style_token_ids\" is outside"},
        {"dilation 0", [&](GgufWriter & w) { w.i32s(T + "boundary.dilations", {1, 0}); }, ts},
        {"window 2^31", u32(T + "window_frames", 0x80000000u), ts},
        {"min duration 2^31", u32(T + "min_duration_frames", 0x80000000u), ts},
        {"infinite clip", f32("stt.cohere_v2.chunk.max_audio_clip_s", INFINITY), "cohere_v2: invalid chunker parameters"},
        {"NaN overlap", f32("stt.cohere_v2.chunk.overlap_s", NAN), "cohere_v2: invalid chunker parameters"},
        {"clip past 64 bits", f32("stt.cohere_v2.chunk.max_audio_clip_s", 1e18f), "cohere_v2: invalid chunker parameters"},
    });
}

TEST(CohereV2Load, ReadValues) {
    kit::Spec spec;
    spec.penalty = 0.3f;
    // Metadata is enough here: only hyper-parameters are checked, and no weights are needed.
    CohereV2Loaded m(spec, true);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const cv::HParams & hp = m.model().hparams;
    // The default factor of 8 is 2^3, hence three stages of stride 2.
    EXPECT_EQ(hp.n_subsampling_stages, 3);
    // Compared with the double 0.3. The stored float merely widened would be about 0.3000000119
    // and fail, so the value must have gone through its decimal form.
    EXPECT_EQ(hp.ts_penalty, 0.3);
    EXPECT_TRUE(hp.enc_mlp_bias);
    EXPECT_EQ(hp.frontend.n_fft, 512);
    EXPECT_EQ(hp.pad_mode, "constant");
    EXPECT_EQ(hp.prefix_token_ids, (std::vector<int32_t>{kit::kPrefix, kit::kStart}));
    EXPECT_EQ(hp.ctc_blank_id, 31);
    // The result is the double nearest to the decimal that the float stands for: 0.1f gives 0.1
    // and not 0.100000001490116. Whole numbers such as 3 are unchanged.
    EXPECT_EQ(cv::decimal_float_from_f32(0.1f), 0.1);
    EXPECT_EQ(cv::decimal_float_from_f32(1e-5f), 1e-5);
    EXPECT_EQ(cv::decimal_float_from_f32(3.0f), 3.0);
    // Tested with isnan, because NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(cv::decimal_float_from_f32(NAN)));

    GgufWriter w;
    kit::write_keys(w, spec);
    // Written by hand on top of the normal keys, since the test needs a header that differs from
    // the one CohereV2Loaded would write.
    w.f32("stt.frontend.dither", 1e-5f);
    TempDir dir;
    ModelHolder held;
    // Created before the load, so that the lines logged during it are caught.
    LogLines log;
    ASSERT_EQ(load_model(w.write(dir / "d.gguf").string(), held, true), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("cohere_v2: stt.frontend.dither=1e-05 ignored (no dither)")) << log.all();
    // The file still loads: a dither in the header is reported and then replaced by zero, so it
    // cannot reach the frontend.
    EXPECT_EQ(dynamic_cast<cv::CohereV2Model &>(*held).hparams.frontend.dither, 0.0f);
}

// The fuzzer's seed: a whole file within its 64 KiB length limit.
TEST(CohereV2Load, TinyFileLoads) {
    TempDir dir;
    const auto path = kit::write_file(kit::tiny(), dir / "tiny.gguf");
    EXPECT_LE(std::filesystem::file_size(path), 65536u);
    ModelHolder m;
    // A full load with tensors, not only the metadata, so the small dimensions must pass every
    // check.
    EXPECT_EQ(load_model(path.string(), m), TRANSCRIBE_OK);
}

TEST(CohereV2Load, CapabilitiesAndTensors) {
    CohereV2Loaded m({});
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_capabilities caps;
    // The structure is initialised before the query, as the interface's own init function is there
    // to do.
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.handle(), &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 0);
    cv::CohereV2Model & model = m.model();
    // Looks at the low twelve bits only: 0x4, 0x8 and 0x800 must be set and the other nine clear,
    // while higher bits may have any value.
    EXPECT_EQ(model.features & 0xFFF, uint64_t{0x4 | 0x8 | 0x800});
    EXPECT_EQ(model.variant, "cohere-transcribe-2.0");
    EXPECT_EQ(model.backend_name, "CPU");
    EXPECT_EQ(transcribe_model_roles(m.handle()), uint32_t{TRANSCRIBE_ROLE_ASR});
    EXPECT_TRUE(model.frontend_ready);
    const cv::Weights & w = model.weights;
    // Three stages give two depthwise convolutions, because the first stage is a plain convolution
    // without a depthwise and pointwise pair. Index 1 is therefore the third stage, stored as
    // conv.5 and conv.6.
    EXPECT_EQ(w.pre_encode_dw_w.size(), 2u);
    EXPECT_STREQ(ggml_get_name(w.pre_encode_dw_w[1]), "enc.pre_encode.conv.5.weight");
    EXPECT_STREQ(ggml_get_name(w.pre_encode_pw_b[1]), "enc.pre_encode.conv.6.bias");
    EXPECT_EQ(w.pre_encode_out_w->ne[0], 4 * 2);  // 16 mel bins halved three times, 4 channels
    EXPECT_EQ(w.enc_blocks.size(), 2u);
    EXPECT_EQ(w.boundary_blocks.size(), 2u);
    // The default Spec has feed-forward biases, and the slot count below includes them.
    EXPECT_NE(w.enc_blocks[0].ff1_gate_b, nullptr);
    // Everything in the default file is stored as floating point, so the loader must not take it
    // for a quantized model.
    EXPECT_FALSE(model.weights_quantized);
    // 2 + 2 x 4 + 2 pre-encode, 29 per encoder block, 3, 18 per decoder block, 8, 6 per boundary block, 2.
    EXPECT_EQ(model.weights.all_slots().size(), size_t{12 + 2 * 29 + 3 + 2 * 18 + 8 + 2 * 6 + 2});
}

TEST(CohereV2Load, TensorRefusalsAndStageCounts) {
    // An edit of the Spec and the outcome it must have. A refusal has to name the tensor in the
    // log, so a load that fails for some other reason does not pass.
    struct Case {
        const char * what;
        std::function<void(kit::Spec &)> edit;
        std::string log;  // empty: loads
    };
    // Two groups: files that lack a needed tensor and must be refused, and files that lack tensors
    // their own settings make unnecessary and must load. With factor 2 there is one stage, so only
    // conv.0 is required.
    for (const Case & c : std::vector<Case>{
             {"conv.3 of three stages", [](kit::Spec & s) { s.omit = {"enc.pre_encode.conv.3.weight"}; },
              "cohere_v2: missing tensor \"enc.pre_encode.conv.3.weight\""},
             {"one stage needs only conv.0", [](kit::Spec & s) { s.subsampling_factor = 2; }, ""},
             {"no window", [](kit::Spec & s) { s.omit = {"frontend.window"}; },
              "cohere_v2: frontend.mel_filterbank / frontend.window missing or malformed"},
             {"no filterbank", [](kit::Spec & s) { s.omit = {"frontend.mel_filterbank"}; },
              "cohere_v2: frontend.mel_filterbank / frontend.window missing or malformed"},
             {"no mlp biases", [](kit::Spec & s) { s.mlp_bias = false; }, ""},
             {"no output or conv biases", [](kit::Spec & s) { s.attention_output_bias = s.conv_bias = false; }, ""},
             {"boundary block", [](kit::Spec & s) { s.omit = {"ts.boundary.blocks.1.pw.bias"}; },
              "cohere_v2: missing tensor \"ts.boundary.blocks.1.pw.bias\""},
             {"final norm", [](kit::Spec & s) { s.omit = {"enc.final_norm.weight"}; },
              "cohere_v2: missing tensor \"enc.final_norm.weight\""},
         }) {
        // A fresh Spec for every case, so edits do not add up.
        kit::Spec spec;
        c.edit(spec);
        // Has to precede the model, whose constructor does the loading that is logged.
        LogLines log;
        CohereV2Loaded m(spec);
        EXPECT_EQ(m.status, c.log.empty() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what << "\n" << log.all();
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        // After a refusal there is no model to look into, so the slot checks apply to the loading
        // cases only.
        if (m.status != TRANSCRIBE_OK) continue;
        const cv::Weights & w = m.model().weights;
        // One depthwise convolution for each stage after the first: two for three stages, none for
        // a single stage.
        EXPECT_EQ(w.pre_encode_dw_w.size(), size_t(m.model().hparams.n_subsampling_stages - 1)) << c.what;
        // An optional bias must be null exactly when its setting is off. Graph building tests
        // these pointers, so a stale non-null slot would add a tensor that the file does not have.
        EXPECT_EQ(w.enc_blocks[0].ff1_gate_b != nullptr, spec.mlp_bias) << c.what;
        EXPECT_EQ(w.enc_blocks[1].attn_out_b != nullptr, spec.attention_output_bias) << c.what;
        EXPECT_EQ(w.enc_blocks[1].conv_dw_b != nullptr, spec.conv_bias) << c.what;
    }
}

TEST(CohereV2Load, HalfPrecisionIsPromotedOnTheCpu) {
    kit::Spec spec;
    // Half precision in all three groups of weights, so the promotion is tested on matrices,
    // encoder blocks and convolutions.
    spec.matrix_type = spec.enc_block_type = spec.conv_type = GGML_TYPE_F16;
    LogLines log;
    CohereV2Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK) << log.all();
    EXPECT_TRUE(log.has("cohere_v2: promoted ")) << log.all();
    EXPECT_TRUE(log.has("BF16/F16 weights (")) << log.all();
    EXPECT_TRUE(log.has("cohere_v2: reference-dtype weights: pre-encode depthwise convs keep the im2col form"));
    // Walks every slot, not a sample: a slot still pointing at its stored tensor would show up as
    // F16.
    for (ggml_tensor ** slot : m.model().weights.all_slots()) EXPECT_EQ((*slot)->type, GGML_TYPE_F32);
    // The copies hold the stored values.
    const ggml_tensor * q = m.model().weights.enc_blocks[1].attn_q_w;
    // The promoted copy keeps the name of the stored tensor, so lookups and logs by name still
    // work.
    EXPECT_STREQ(ggml_get_name(q), "enc.blocks.1.attn.linear_q.weight");
    // Writing the same Spec again yields the same values, which gives access to the floats from
    // before their conversion to half precision.
    GgufWriter w;
    kit::write(w, spec);
    const std::vector<float> stored = w.values("enc.blocks.1.attn.linear_q.weight"), got = values_of(q);
    ASSERT_EQ(got.size(), stored.size());
    // The expected value has made the trip through half precision: 0.1f is stored as
    // 0.0999755859375. Widening back to F32 loses nothing, so the comparison can be exact.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(stored[i])));
}

TEST(CohereV2Load, QuantizedEncoderUsesTheDirectOp) {
    kit::Spec spec;
    // Q8_0 packs rows in blocks of 32 values, so row lengths must be multiples of 32, which the
    // default width of 16 is not. The head dimension of 16 keeps two heads times 16 equal to the
    // width.
    spec.enc_d_model = 32, spec.enc_head_dim = 16, spec.enc_d_ff = 64;
    // Quantizes the encoder blocks alone; the other weights keep their default types, and this is
    // enough to mark the model as quantized.
    spec.enc_block_type = GGML_TYPE_Q8_0;
    LogLines log;
    CohereV2Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK) << log.all();
    EXPECT_TRUE(m.model().weights_quantized);
    EXPECT_TRUE(log.has("cohere_v2: quantized weights: pre-encode depthwise convs use the direct op")) << log.all();
    // Quantized weights stay as they are stored: no line about promotion may appear.
    EXPECT_FALSE(log.has("promoted"));
}

// The fold in single precision: scale = w / sqrt(eps + var), shift = b - mean * scale (one fma).
TEST(CohereV2Load, BatchNormIsFolded) {
    kit::Spec spec;
    CohereV2Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // A second writing of the same Spec supplies the original statistics, since the loaded model
    // is asked only for the folded pair.
    GgufWriter w;
    kit::write(w, spec);
    for (int l = 0; l < 2; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".conv.bn.";
        const std::vector<float> &bw = w.values(p + "weight"), &bb = w.values(p + "bias"),
                                 &mean = w.values(p + "running_mean"), &var = w.values(p + "running_var");
        // With w = 2, b = 1, mean 3 and a variance of about 4 the fold gives scale 1 and shift 1 -
        // 3 * 1 = -2. An input of 5 becomes 3, the same as 2 * (5 - 3) / 2 + 1.
        const cv::EncBlock & b = m.model().weights.enc_blocks[static_cast<size_t>(l)];
        const std::vector<float> scale = values_of(b.bn_scale), shift = values_of(b.bn_shift);
        for (size_t c = 0; c < 16; ++c) {
            // The reciprocal is taken and rounded first, then multiplied. Dividing bw by the root
            // instead may differ in the last bit, and the comparison is exact.
            const float s = bw[c] * (1.0f / std::sqrt(1e-5f + var[c]));
            EXPECT_EQ(scale[c], s);
            // std::fma rounds once, after the addition. A separate product and sum would round
            // twice and could miss the stored shift by one unit.
            EXPECT_EQ(shift[c], std::fma(-mean[c], s, bb[c]));
        }
    }
}

// Adjacent projections are packed as views of the stored bytes, mapped or copied.
TEST(CohereV2Load, PackingAliasesTheStoredBytes) {
    for (const bool no_mmap : {false, true}) {
        // Set before the load and kept for the whole round, because the loader decides between
        // mapping and copying while it reads the file.
        ScopedEnv env("TRANSCRIBE_NO_MMAP", no_mmap ? std::optional<std::string>("1") : std::nullopt);
        LogLines log;
        CohereV2Loaded m({});
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        cv::CohereV2Model & model = m.model();
        // Confirms that the setting took effect; otherwise both rounds could test the same kind of
        // storage.
        EXPECT_EQ(model.storage.is_mapped(model.weights.enc_dec_proj), !no_mmap);
        for (const cv::EncBlock & b : model.weights.enc_blocks) {
            ASSERT_NE(b.attn_qkv_w, nullptr) << no_mmap;
            // The same address as the query weights shows that the packed tensor is a view and
            // that the query comes first in it.
            EXPECT_EQ(b.attn_qkv_w->data, b.attn_q_w->data);
            // Three projections of 16 rows each. Packing lets the graph do one multiplication
            // where it would need three.
            EXPECT_EQ(b.attn_qkv_w->ne[1], 48);
            ASSERT_NE(b.ff1_gate_up_w, nullptr);
            ASSERT_NE(b.ff2_gate_up_b, nullptr);
            // Gate and up biases of 24 values each, end to end.
            EXPECT_EQ(b.ff1_gate_up_b->ne[0], 48);
            EXPECT_EQ(b.ff2_gate_up_w->data, b.ff2_gate_w->data);
            // The packed rows read the up projection after the gate.
            const std::vector<float> packed = values_of(b.ff1_gate_up_w), up = values_of(b.ff1_up_w);
            EXPECT_EQ(std::vector<float>(packed.begin() + 16 * 24, packed.end()), up);
        }
        for (const cv::DecBlock & d : model.weights.dec_blocks) {
            ASSERT_NE(d.self_qkv_w, nullptr);
            // The query has 16 rows, key and value 8 each, as the decoder uses fewer key/value
            // heads than query heads. The graph must therefore split the packed result unevenly.
            EXPECT_EQ(d.self_qkv_w->ne[1], 16 + 8 + 8);
            ASSERT_NE(d.ffn_gate_up_w, nullptr);
        }
        // Counts are packed groups out of possible ones. Each of the two encoder blocks has one
        // q/k/v group and two feed-forward layers, hence 2/2 and 4/4; a decoder block has a single
        // feed-forward, hence 2/2.
        EXPECT_TRUE(log.has("cohere_v2: packed (aliased, no copy): encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, "
                            "gate+up 2/2"))
            << log.all();
    }
}

TEST(CohereV2Load, ApartOrWithoutBiasesNothingIsPacked) {
    kit::Spec apart;
    // Stores the three projections so that they do not lie next to each other. One view cannot
    // span them, and the loader must leave the packed slot null rather than copy.
    apart.qkv_apart = true;
    CohereV2Loaded a(apart);
    ASSERT_EQ(a.status, TRANSCRIBE_OK);
    EXPECT_EQ(a.model().weights.enc_blocks[0].attn_qkv_w, nullptr);
    // The feed-forward pair is still adjacent, so each group is decided on its own.
    EXPECT_NE(a.model().weights.enc_blocks[0].ff1_gate_up_w, nullptr);
    kit::Spec unbiased;
    // Gate and up are packed as weight and bias together; without the biases the weight slot stays
    // null too, even where the weights are neighbours.
    unbiased.mlp_bias = false;
    CohereV2Loaded u(unbiased);
    ASSERT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.model().weights.enc_blocks[1].ff2_gate_up_w, nullptr);
    // Attention packing does not depend on the feed-forward biases.
    EXPECT_NE(u.model().weights.enc_blocks[1].attn_qkv_w, nullptr);
    // Members of another type, or a list with a gap, give no alias.
    const cv::EncBlock & b = a.model().weights.enc_blocks[0];
    EXPECT_EQ(cv::alias_concat(a.model().pack_ctx.get(), {b.attn_q_w, b.attn_k_w}), nullptr);  // v sits between
    // A null member, such as an optional tensor that the file does not have, gives null as well,
    // so callers need no check of their own before asking.
    EXPECT_EQ(cv::alias_concat(a.model().pack_ctx.get(), {b.attn_q_w, nullptr}), nullptr);
}

}  // namespace
