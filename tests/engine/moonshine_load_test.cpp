// Moonshine model files: the header's keys, defaults and checks, the
// announced audio limit and the tensor schema.
#include "arch/moonshine/moonshine.h"
#include "model_kit.h"
#include "support/moonshine_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine;
namespace ms = transcribe::moonshine;
using orvel::test::GgufWriter;
using orvel::test::HeaderCase;

// The valid header that the edits below start from, so a case spells out only what it changes.
void keys(GgufWriter & w) { synth::add_metadata(w, synth::tiny()); }

// The model must have loaded: a null holder would be dereferenced, and a different model class
// makes the cast throw.
const ms::MoonshineModel & moonshine(const orvel::test::ModelHolder & m) {
    return dynamic_cast<const ms::MoonshineModel &>(*m);
}

// The header of a file written by `edit` after the tiny keys, loaded without weights.
transcribe_status load_header(const std::function<void(GgufWriter &)> & edit, orvel::test::ModelHolder & model) {
    // The directory lasts only for this call, while the model goes on being used by the caller
    // through the out parameter.
    orvel::test::TempDir dir;
    GgufWriter w;
    keys(w);
    // The edit has to follow keys(), since it replaces or removes entries that must already be
    // there.
    edit(w);
    return orvel::test::load_model(w.write(dir / "m.gguf"), model, true);
}

TEST(MoonshineLoad, DefaultsAndAnnouncedLimit) {
    orvel::test::ModelHolder model;
    ASSERT_EQ(load_header(
                  [](GgufWriter & w) {
                      // Both keys are taken out so that the values checked below can only come
                      // from the loader's defaults.
                      w.remove("stt.moonshine.partial_rotary_factor").remove("stt.moonshine.rope_theta");
                      w.u32("stt.moonshine.decoder.max_position_embeddings", 194);
                  },
                  model),
              TRANSCRIBE_OK);
    // A reference into the model, valid as long as `model` holds it.
    const ms::MoonshineHParams & hp = moonshine(model).hparams;
    EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    EXPECT_EQ(hp.n_rot(16), 14);  // 16 x 0.9 = 14.4, even
    // With a padding multiple of 0 the head width is returned as it is, not rounded up.
    EXPECT_EQ(hp.padded(16), 16);
    // The announced limit belongs to the position count set above: 194 positions at 250 ms each
    // are 48500 ms.
    EXPECT_EQ(model->caps.max_audio_ms, 48500);
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_FALSE(model->caps.translate);
    EXPECT_EQ(model->variant, "moonshine");
    EXPECT_EQ(model->features & 0x8, 0x8u);
}

TEST(MoonshineLoad, HeaderChecks) {
    // Turns a braced list into a vector of uint32_t, which fixes the element type that reaches the
    // writer.
    const auto u32s = [](std::vector<uint32_t> v) { return v; };
    // Widens both sides together, because unequal encoder and decoder widths are refused by a
    // check of their own and would hide the channel check these cases are after.
    const auto wide = [](GgufWriter & w) {
        w.u32("stt.moonshine.encoder.d_model", 288).u32("stt.moonshine.decoder.d_model", 288);
    };
    // A case is a name, an edit of the tiny header and the text expected from the loader. The
    // values sit right at the limits: the rotary factor may be 1 but not 0, and a vocabulary of 40
    // has ids 0 to 39, so 40 is the first id refused. Layers in the messages count from 0, so the
    // second stride is layer 1. Three heads fail because 32 / 3 leaves a remainder.
    const std::vector<HeaderCase> cases = {
        {"rotary factor 1", [](GgufWriter & w) { w.f32("stt.moonshine.partial_rotary_factor", 1.0f); }, ""},
        {"rotary factor 0", [](GgufWriter & w) { w.f32("stt.moonshine.partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary factor 1.5", [](GgufWriter & w) { w.f32("stt.moonshine.partial_rotary_factor", 1.5f); },
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"i32 stem arrays",
         [](GgufWriter & w) {
             // Signed arrays are the other accepted element type. All three are rewritten, so each
             // of them is read through that path.
             w.i32s("stt.moonshine.conv_stem.channels", {32, 64, 32})
                 .i32s("stt.moonshine.conv_stem.kernel_sizes", {7, 3, 3})
                 .i32s("stt.moonshine.conv_stem.strides", {4, 2, 2});
         },
         ""},
        {"float stem array", [](GgufWriter & w) { w.f32s("stt.moonshine.conv_stem.strides", {4.0f, 2.0f, 2.0f}); },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        {"stem array missing", [](GgufWriter & w) { w.remove("stt.moonshine.conv_stem.kernel_sizes"); },
         "moonshine: missing required KV stt.moonshine.conv_stem.kernel_sizes"},
        {"stem array not an array", [](GgufWriter & w) { w.u32("stt.moonshine.conv_stem.channels", 32); },
         "moonshine: KV stt.moonshine.conv_stem.channels is not an array"},
        {"two strides", [&](GgufWriter & w) { w.u32s("stt.moonshine.conv_stem.strides", u32s({4, 2})); },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        {"channels of the example", [&](GgufWriter & w) {
             // The width is raised first, so that the outer channels of 288 agree with it; the
             // middle channel is free to differ.
             wide(w);
             w.u32s("stt.moonshine.conv_stem.channels", u32s({288, 576, 288}));
         }, ""},
        {"last channel off", [&](GgufWriter & w) {
             // Differs from the case above in the last channel alone. That channel count becomes
             // the width of the encoder's rows, so it has to equal d_model.
             wide(w);
             w.u32s("stt.moonshine.conv_stem.channels", u32s({288, 576, 576}));
         }, "moonshine: conv stem channels [288, 576, 576] disagree with enc_d_model=288"},
        {"stride 0", [&](GgufWriter & w) { w.u32s("stt.moonshine.conv_stem.strides", u32s({4, 0, 2})); },
         "moonshine: conv stem layer 1 needs channels, kernel size and stride >= 1 (got 64, 3, 0)"},
        {"kernel 0", [&](GgufWriter & w) { w.u32s("stt.moonshine.conv_stem.kernel_sizes", u32s({0, 3, 3})); },
         "moonshine: conv stem layer 0 needs channels, kernel size and stride >= 1 (got 32, 0, 4)"},
        {"mistyped encoder kv heads", [](GgufWriter & w) { w.str("stt.moonshine.encoder.n_kv_heads", "2"); },
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        {"mistyped padding", [](GgufWriter & w) { w.f32("stt.moonshine.pad_head_dim_to_multiple_of", 64.0f); },
         "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
        {"start token past the vocabulary", [](GgufWriter & w) { w.u32("stt.moonshine.decoder_start_token_id", 40); },
         "moonshine: decoder_start_token_id (40) and eos_token_id (2) must lie below vocab_size (40)"},
        {"end token past the vocabulary", [](GgufWriter & w) { w.u32("stt.moonshine.eos_token_id", 41); },
         "moonshine: decoder_start_token_id (1) and eos_token_id (41) must lie below vocab_size (40)"},
        {"missing end token", [](GgufWriter & w) { w.remove("stt.moonshine.eos_token_id"); },
         "stt.moonshine.eos_token_id"},
        {"widths differ", [](GgufWriter & w) { w.u32("stt.moonshine.decoder.d_model", 64); },
         "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
        {"heads do not divide", [](GgufWriter & w) { w.u32("stt.moonshine.encoder.n_heads", 3); },
         "moonshine: enc d_model (32) not divisible by n_heads (3)"},
        {"no decoder layers", [](GgufWriter & w) { w.u32("stt.moonshine.decoder.n_layers", 0); },
         "moonshine: decoder hparams must be positive"},
        {"relu encoder", [](GgufWriter & w) { w.str("stt.moonshine.encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"gelu decoder", [](GgufWriter & w) { w.str("stt.moonshine.decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied head", [](GgufWriter & w) { w.boolean("stt.moonshine.decoder.tie_word_embeddings", false); },
         "tie_word_embeddings=false is not supported"},
        {"attention bias", [](GgufWriter & w) { w.boolean("stt.moonshine.attention_bias", true); },
         "attention_bias=true is not supported"},
        {"mel front end", [](GgufWriter & w) { w.str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](GgufWriter & w) { w.u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two groups", [](GgufWriter & w) { w.u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
    };
    // `keys` is passed as a function, so the valid header can be written afresh for a case.
    orvel::test::expect_header_cases(keys, cases);
}

TEST(MoonshineLoad, Tensors) {
    // `want` is the status of a full load. Weights are read here, unlike in the header tests,
    // because a metadata-only load is not meant to exercise the tensors.
    struct Case {
        const char * what;
        orvel::test::TensorEdits edits;
        transcribe_status want;
    };
    // Applies one change to an empty set of edits and returns it, so that a table row can hold an
    // edit as a single expression. The parameter is `auto` because every lambda has its own type.
    const auto edited = [](auto change) {
        orvel::test::TensorEdits e;
        change(e);
        return e;
    };
    // F16 is accepted for a convolution kernel but not for the norm weight. The fc1 shape keeps
    // the input width of 32 and gets only the output size wrong. The last row drops a single bias
    // of encoder block 1, so one absent tensor must be enough to refuse the file.
    const Case cases[] = {
        {"complete", {}, TRANSCRIBE_OK},
        {"F16 kernels", edited([](auto & e) { e.types["enc.conv.1.weight"] = GGML_TYPE_F16; }), TRANSCRIBE_OK},
        {"no token table", edited([](auto & e) { e.omit.insert("dec.token_embd.weight"); }), TRANSCRIBE_ERR_GGUF},
        {"F16 norm", edited([](auto & e) { e.types["enc.conv.norm.weight"] = GGML_TYPE_F16; }), TRANSCRIBE_ERR_GGUF},
        {"narrow fc1", edited([](auto & e) { e.shapes["dec.blocks.1.ffn.fc1.weight"] = {32, 40}; }), TRANSCRIBE_ERR_GGUF},
        {"no last block", edited([](auto & e) { e.omit.insert("enc.blocks.1.ffn.fc2.bias"); }), TRANSCRIBE_ERR_GGUF},
    };
    for (const Case & c : cases) {
        // Spec and directory are made anew for each case, so no edit or file carries over to the
        // next.
        synth::Spec spec = synth::tiny();
        spec.edits = c.edits;
        orvel::test::TempDir dir;
        synth::write(spec, dir / "m.gguf");
        orvel::test::ModelHolder model;
        // The failure text names the case, as all rows share this one check.
        EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), c.want) << c.what;
    }
}

// The fuzzer's seed: small enough for its length limit, and it loads.
TEST(MoonshineLoad, CompactFile) {
    orvel::test::TempDir dir;
    synth::write(synth::compact(), dir / "m.gguf");
    // Measured on the written file, so header, tensor descriptions and padding count as well as
    // the weights. The bound is strict: 65535 bytes pass and 65536 do not.
    EXPECT_LT(std::filesystem::file_size(dir / "m.gguf"), 65536u);
    orvel::test::ModelHolder model;
    // A full load, with weights, so being small must not cost the file any tensor the schema
    // requires.
    EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_OK);
}

}  // namespace
