// Cohere model files: the key table and its checks, the sizes derived from
// the keys, the tensor checks (the token table and the tokenizer inside it),
// and what loading changes: fused query biases, folded batch norms and F32
// pointwise weights on the CPU.
#include "arch/cohere/cohere.h"
#include "log_lines.h"
#include "model_kit.h"
#include "reference_kit.h"
#include "support/cohere_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::cohere;
namespace co = transcribe::cohere;
using orvel::test::GgufWriter;
using orvel::test::HeaderCase;
using orvel::test::LogLines;
using orvel::test::TempDir;

// The keys of the tiny file without any tensors, which is enough for tests that stop at the
// metadata.
void write_keys(GgufWriter & w) { synth::add_metadata(w, synth::tiny()); }

TEST(CohereLoad, KeyChecksInTheirOrder) {
    // The returned lambda captures by value because it runs long after this call has ended. The
    // keys are string literals, so copying the pointers is enough.
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // Each row edits a good set of keys and names the message it should lead to. Where an edit
    // breaks two rules, the message shows which check comes first: n_fft 400 with win_length 512
    // is reported for the window length, though 400 is not a power of two either. The band row
    // sets f_min equal to f_max, so equality counts as empty.
    orvel::test::expect_header_cases(
        write_keys,
        {
            {"swish", str("stt.cohere.decoder.activation", "swish"), ""},
            {"gelu", str("stt.cohere.decoder.activation", "gelu"),
             "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
            {"n_fft 400", u32("stt.frontend.n_fft", 400), "cohere: frontend n_fft (400) must be a power of 2"},
            {"win 512 over n_fft 400",
             [](GgufWriter & w) { w.u32("stt.frontend.n_fft", 400).u32("stt.frontend.win_length", 512); },
             "cohere: frontend win_length (512) > n_fft (400)"},
            {"empty band", [](GgufWriter & w) { w.f32("stt.frontend.f_min", 8000.0f); },
             "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
            {"heads", u32("stt.cohere.encoder.n_heads", 3), "cohere: encoder d_model (16) not divisible by n_heads (3)"},
            {"decoder heads", u32("stt.cohere.decoder.n_heads", 5),
             "cohere: decoder hidden (16) not divisible by n_heads (5)"},
            {"no encoder layers", u32("stt.cohere.encoder.n_layers", 0), "cohere: encoder hparams must be positive"},
            {"no decoder positions", u32("stt.cohere.decoder.max_seq_len", 0), "cohere: decoder hparams must be positive"},
            {"no hop", u32("stt.frontend.hop_length", 0), "cohere: frontend dimensions must be positive"},
            {"type", str("stt.frontend.type", "stft"), "cohere: unsupported frontend type \"stft\" (only \"mel\")"},
            {"window", str("stt.frontend.window", "hamming"),
             "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
            {"normalize", str("stt.frontend.normalize", "global"),
             "cohere: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
            {"pad mode", str("stt.frontend.pad_mode", "edge"),
             "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
            // The end token is asked for only once every key passed.
            {"no eos", [](GgufWriter & w) { w.remove("tokenizer.ggml.eos_token_id"); },
             "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
            {"no eos and a bad key",
             [](GgufWriter & w) {
                 w.remove("tokenizer.ggml.eos_token_id").str("stt.cohere.decoder.activation", "gelu");
             },
             "cohere: unsupported decoder activation \"gelu\""},
        });
}

TEST(CohereLoad, DefaultsAndDerivedSizes) {
    TempDir dir;
    GgufWriter w;
    write_keys(w);
    // With these four keys gone, the values expected for them below can come only from the
    // loader's defaults.
    for (const char * key : {"stt.cohere.encoder.use_bias", "stt.cohere.head.log_softmax", "stt.cohere.head.tied_weights",
                             "stt.frontend.pad_mode"})
        w.remove(key);
    orvel::test::ModelHolder model;
    // The last argument, true, is what lets a file without tensors load; load_with below writes
    // the tensors and leaves it out.
    ASSERT_EQ(orvel::test::load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
    // A cast to a reference throws if the loader built another type, so the test fails at this
    // point instead of reading through a null pointer.
    const auto & m = dynamic_cast<const co::CohereModel &>(*model);
    EXPECT_TRUE(m.hparams.use_bias);
    EXPECT_TRUE(m.hparams.log_softmax);
    EXPECT_TRUE(m.hparams.tied_weights);
    EXPECT_EQ(m.hparams.pad_mode, "reflect");
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.features, 0x8u);
    EXPECT_EQ(m.caps.max_audio_ms, 399999);  // 5000 frames of 80 ms, the padding frame one more
    EXPECT_TRUE(m.limits.known);
    EXPECT_EQ(m.limits.max_positions, 128);
    EXPECT_EQ(m.limits.prompt_tokens, 10);
    EXPECT_EQ(m.limits.min_budget, 512);
    // Eight-fold subsampling of 10 ms hops.
    EXPECT_DOUBLE_EQ(m.limits.ms_per_encoder_frame, 80.0);
    // Keys and values (2), each 16 wide, for two decoder layers: 64 numbers per position.
    EXPECT_EQ(m.limits.kv_values_per_position, 2 * 16 * 2);
    EXPECT_EQ(m.hparams.n_vocab, 28);
    EXPECT_EQ(m.hparams.eos_id, synth::kIds.eos);
}

// Covers the two pure functions behind the audio limit, so no file has to be loaded.
TEST(CohereLoad, EncoderFramesAndAudioLimit) {
    const struct {
        int n, f, want;
    } frames[] = {{1000, 8, 125}, {1001, 8, 126}, {1, 8, 1}, {1000, 6, 166}, {1000, 1, 1000}, {0, 8, 0}, {10, 0, 0}};
    // A power-of-two factor rounds up at each halving: 1001 goes to 501, 251 and 126. Factor 6
    // gives the truncated quotient, 166. No frames, or a factor of 0, gives 0 and not a division
    // by zero.
    for (const auto & c : frames) EXPECT_EQ(co::cohere_predict_t_enc(c.n, c.f), c.want) << c.n << "/" << c.f;
    co::CohereHParams hp;
    hp.pos_emb_max_len = 5000, hp.subsampling_factor = 8, hp.hop_length = 160, hp.sample_rate = 16000;
    // 5000 positions * 8 * 160 samples at 16000 Hz are 400 seconds. The padding frame costs a
    // millisecond: 400000 ms would make 40001 mel frames and so 5001 encoder frames, one more than
    // there are positions.
    EXPECT_EQ(co::cohere_max_audio_ms(hp, false), 400000);
    EXPECT_EQ(co::cohere_max_audio_ms(hp, true), 399999);
    hp.pos_emb_max_len = 0;
    // With no positions the limit is 0, and taking off the millisecond must not make it negative.
    EXPECT_EQ(co::cohere_max_audio_ms(hp, true), 0);
}

// A full load of the tiny file with the given tensor changes and eos id.
transcribe_status load_with(const orvel::test::TensorEdits & edits, int32_t eos = synth::kIds.eos) {
    TempDir dir;
    synth::Spec spec = synth::tiny();
    spec.edits = edits;
    GgufWriter w;
    synth::add_metadata(w, spec);
    // Written after add_metadata so that it replaces the eos id stored there; the other way round
    // the spec's own value would win.
    w.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
    synth::add_tensors(w, spec);
    orvel::test::ModelHolder model;
    // Only the status leaves this function. The model is released before the temporary directory,
    // since it was declared later.
    return orvel::test::load_model(w.write(dir / "m.gguf"), model);
}

TEST(CohereLoad, TokenTableChecks) {
    const auto shaped = [](std::vector<int64_t> ne) {
        orvel::test::TensorEdits e;
        e.shapes["dec.embed.token.weight"] = std::move(ne);
        // The head's bias has one value per table row, so it follows the new row count; otherwise
        // its own shape could be what fails the load. It reads the count from the stored shape
        // because ne has just been moved from.
        e.shapes["head.bias"] = {e.shapes["dec.embed.token.weight"][1]};
        return e;
    };
    orvel::test::TensorEdits missing;
    missing.omit.insert("dec.embed.token.weight");
    const struct {
        const char * what;
        orvel::test::TensorEdits edits;
        int32_t eos;
        const char * log;
    } cases[] = {
        {"width", shaped({12, 28}), 1, "cohere: dec.embed.token.weight ne[0]=12, expected 16"},
        {"missing", missing, 1, "cohere: missing tensor \"dec.embed.token.weight\""},
        // A prompt piece past the table would read outside it.
        {"fewer rows than pieces", shaped({16, 20}), 1,
         "cohere: tokenizer has 28 pieces but dec.embed.token.weight has 20 rows"},
        // An end token past the table could never be chosen.
        {"eos past the rows", {}, 40, "cohere: eos_token_id 40 is not below the 28 rows of dec.embed.token.weight"},
    };
    // All four cases end in the same status, so the logged message is what proves that the
    // intended check refused the file.
    for (const auto & c : cases) {
        LogLines log;
        EXPECT_EQ(load_with(c.edits, c.eos), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    LogLines log;
    // The counterpart to the refusals: the same file without edits loads, so each failure above
    // comes from its edit.
    EXPECT_EQ(load_with({}), TRANSCRIBE_OK) << log.all();
}

TEST(CohereLoad, LoadTimeTransformations) {
    TempDir dir;
    synth::Spec spec = synth::tiny();
    // Stored as F16 so that the widening of the pointwise weights to F32 can be seen below; with
    // F32 in the file there would be nothing to observe.
    spec.conv_type = GGML_TYPE_F16;
    GgufWriter w;
    synth::add_metadata(w, spec);
    synth::add_tensors(w, spec);
    orvel::test::ModelHolder model;
    LogLines log;
    ASSERT_EQ(orvel::test::load_model(w.write(dir / "m.gguf"), model), TRANSCRIBE_OK) << log.all();
    EXPECT_TRUE(log.has("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
    const auto & m = dynamic_cast<const co::CohereModel &>(*model);
    ASSERT_EQ(m.weights.blocks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const co::CohereBlock & b = m.weights.blocks[i];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        EXPECT_EQ(b.q_b, nullptr);
        // Expected values are taken from the writer, that is, from what went into the file, and
        // not from anything the loader computed.
        const std::vector<float> & q = w.values(p + "attn.linear_q.bias");
        for (const auto & [part, tensor] : {std::pair{"attn.pos_bias_u", b.pos_bias_u}, std::pair{"attn.pos_bias_v", b.pos_bias_v}}) {
            const std::vector<float> & stored = w.values(p + part);
            const orvel::test::Vec fused = orvel::test::tensor_values(tensor);
            ASSERT_EQ(fused.size(), stored.size());
            // The query bias is added element by element to both position biases, which needs all
            // three to have the same length.
            for (size_t k = 0; k < fused.size(); ++k) EXPECT_NEAR(fused[k], stored[k] + q[k], 1e-6) << part;
        }
        // The folded batch norm, per channel.
        const std::vector<float> &g = w.values(p + "conv.bn.weight"), &beta = w.values(p + "conv.bn.bias"),
                                 &mean = w.values(p + "conv.bn.running_mean"), &var = w.values(p + "conv.bn.running_var");
        // Batch norm at inference, g * (x - mean) / sqrt(var + eps) + beta, is linear in x, so it
        // folds into x * scale + shift. With g = 2, var = 4, mean = 1 and beta = 0.5, scale is
        // about 1 and shift about -0.5.
        const orvel::test::Vec scale = orvel::test::tensor_values(b.bn_scale), shift = orvel::test::tensor_values(b.bn_shift);
        for (size_t c = 0; c < scale.size(); ++c) {
            // The 1e-5 under the root has to equal the epsilon the loader folds with, and matters
            // most for channels of small variance.
            const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            EXPECT_NEAR(scale[c], s, 1e-5);
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-5);
        }
        // Only the two pointwise convolutions are widened. The depthwise one, and the first
        // convolution checked after the loop, keep the F16 of the file.
        EXPECT_EQ(b.pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.pw2_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.dw_w->type, GGML_TYPE_F16);
    }
    EXPECT_EQ(m.weights.conv0_w->type, GGML_TYPE_F16);
    // A full load also sets up the mel front end, so the model can take audio without a further
    // step.
    EXPECT_TRUE(m.mel.has_value());
}

}  // namespace
