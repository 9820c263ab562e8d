// Moonshine streaming model files: the header's keys, defaults and checks,
// the announced audio limit, the tensor schema with and without the adapter
// projection, and the one extension the family takes.
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/stream.h"
#include "model_kit.h"
#include "support/moonshine_streaming_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine_streaming;
namespace mss = transcribe::moonshine_streaming;
using orvel::test::GgufWriter;
using orvel::test::HeaderCase;

// The complete set of header keys for the tiny model. Both the header table and load_header start
// from it, so a test states just what it changes.
void keys(GgufWriter & w) { synth::add_metadata(w, synth::tiny()); }

// The cast is to a reference, so a model of another family throws instead of giving a null
// pointer.
const mss::MoonshineStreamingModel & streaming(const orvel::test::ModelHolder & m) {
    return dynamic_cast<const mss::MoonshineStreamingModel &>(*m);
}

// Writes keys without tensors and loads the result. The edit runs after the full set is in place,
// so it can remove a key or give it another value. The model is handed back through the argument
// and is read after the temporary directory has gone out of scope.
transcribe_status load_header(const std::function<void(GgufWriter &)> & edit, orvel::test::ModelHolder & model) {
    orvel::test::TempDir dir;
    GgufWriter w;
    keys(w);
    edit(w);
    return orvel::test::load_model(w.write(dir / "m.gguf"), model, true);
}

TEST(MoonshineStreamingLoad, DefaultsAndAnnouncedLimit) {
    orvel::test::ModelHolder model;
    ASSERT_EQ(load_header(
                  [](GgufWriter & w) {
                      // These four keys are taken out so that the values expected below for them
                      // are the loader's defaults and not what the writer put there.
                      w.remove("stt.moonshine_streaming.partial_rotary_factor")
                          .remove("stt.moonshine_streaming.rope_theta")
                          .remove("stt.moonshine_streaming.decoder.tie_word_embeddings")
                          .remove("stt.moonshine_streaming.adapter_has_proj");
                      // 4096 frames of 320 samples: 81.92 s, under the 250 ms a frame cap.
                      w.u32("stt.moonshine_streaming.decoder.max_position_embeddings", 4096)
                          .u32("stt.moonshine_streaming.encoder.frame_len", 80);
                  },
                  model),
              TRANSCRIBE_OK);
    const mss::MoonshineStreamingHParams & hp = streaming(model).hparams;
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    EXPECT_FALSE(hp.tie_word_embeddings);
    EXPECT_FALSE(hp.adapter_has_proj);
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
    EXPECT_EQ(hp.encoder_hidden_size, hp.enc_d_model);
    // A window counts the frame itself, so a layer reaches left - 1 back and right - 1 ahead, and
    // the layers add up: (3 - 1) + (2 - 1) = 3 back.
    EXPECT_EQ(hp.left_context(), 3);  // windows (3, 2) and (2, 1)
    // By the same sum, (2 - 1) + (1 - 1) = 1 frame ahead.
    EXPECT_EQ(hp.lookahead(), 1);
    // The stem halves the frame rate twice, so one encoder frame covers 4 * 80 samples.
    EXPECT_EQ(hp.frame_samples(), 320);
    // 4096 * 320 = 1310720 samples, which at 16000 a second are 81920 ms.
    EXPECT_EQ(model->caps.max_audio_ms, 81920);
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_TRUE(model->caps.streaming);
    EXPECT_FALSE(model->caps.translate);
    EXPECT_EQ(model->caps.timestamp_granularity, 0);
    EXPECT_EQ(model->variant, "moonshine-streaming");
    EXPECT_EQ(model->features & 0x8, 0x8u);

    // Short frames: the 250 ms a frame bound is the smaller one.
    mss::MoonshineStreamingHParams wide = hp;
    // An encoder frame now covers 8000 samples, or 500 ms, so the bound of 250 ms a frame takes
    // over: 4096 * 250 = 1024000 ms.
    wide.frame_len = 2000;
    EXPECT_EQ(mss::max_audio_ms(wide), 4096 * 250);
    // With no frame length there is no duration to work out, and the answer is 0. The loader
    // refuses such a header, so this calls the function directly.
    wide.frame_len = 0;
    EXPECT_EQ(mss::max_audio_ms(wide), 0);
}

TEST(MoonshineStreamingLoad, HeaderChecks) {
    const std::string p = "stt.moonshine_streaming.";
    // Makes an edit that sets one key under the family's prefix. The inner lambda copies the
    // prefix, key and value because it is called after this one has returned.
    const auto u32 = [&](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(p + key, v); }; };
    // The encoder may be wider than its heads but not narrower: 48 holds 2 * 16, while two heads
    // of 20 need 40 and do not fit in 32. The decoder's width must match exactly, so there 48 is
    // refused. The expected messages carry the numbers, which shows that a header failed for the
    // reason meant.
    const std::vector<HeaderCase> cases = {
        {"encoder wider than its heads", u32("encoder.d_model", 48), ""},
        {"encoder narrower than its heads", u32("encoder.head_dim", 20),
         "moonshine_streaming: encoder d_model (32) < n_heads (2) * head_dim (20)"},
        {"decoder wider than its heads", u32("decoder.d_model", 48),
         "moonshine_streaming: decoder d_model (48) != n_heads (2) * head_dim (16)"},
        {"no encoder heads", u32("encoder.n_heads", 0), "moonshine_streaming: encoder hparams must be positive"},
        {"no positions", u32("decoder.max_position_embeddings", 0),
         "moonshine_streaming: decoder hparams must be positive"},
        {"tied head", [&](GgufWriter & w) { w.boolean(p + "decoder.tie_word_embeddings", true); },
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", [&](GgufWriter & w) { w.boolean(p + "attention_bias", true); },
         "moonshine_streaming: attention_bias=true is not supported"},
        {"relu encoder", [&](GgufWriter & w) { w.str(p + "encoder.activation", "relu"); },
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"gelu decoder", [&](GgufWriter & w) { w.str(p + "decoder.activation", "gelu"); },
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"rotary factor 1", [&](GgufWriter & w) { w.f32(p + "partial_rotary_factor", 1.0f); }, ""},
        {"rotary factor 0", [&](GgufWriter & w) { w.f32(p + "partial_rotary_factor", 0.0f); },
         "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"mel front end", [](GgufWriter & w) { w.str("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](GgufWriter & w) { w.u32("stt.frontend.sample_rate", 8000); },
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"frame_len 0", u32("encoder.frame_len", 0), "moonshine_streaming: invalid encoder frame_len=0"},
        {"i32 windows", [&](GgufWriter & w) { w.i32s(p + "encoder.sliding_windows", {3, 2, 2, 1}); }, ""},
        {"float windows", [&](GgufWriter & w) { w.f32s(p + "encoder.sliding_windows", {3, 2, 2, 1}); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        {"windows missing", [&](GgufWriter & w) { w.remove(p + "encoder.sliding_windows"); },
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {"windows not an array", u32("encoder.sliding_windows", 3),
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"one window for two layers", [&](GgufWriter & w) { w.u32s(p + "encoder.sliding_windows", {3, 2}); },
         "moonshine_streaming: encoder.sliding_windows length 2 != 2 * n_layers (2)"},
        {"hidden size as the width", u32("encoder_hidden_size", 32), ""},
        {"hidden size off", u32("encoder_hidden_size", 64),
         "moonshine_streaming: encoder_hidden_size (64) disagrees with encoder.d_model (32)"},
        {"mistyped hidden size", [&](GgufWriter & w) { w.f32(p + "encoder_hidden_size", 32.0f); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder_hidden_size has wrong type"},
        {"missing end token", [&](GgufWriter & w) { w.remove(p + "eos_token_id"); },
         "stt.moonshine_streaming.eos_token_id"},
        {"start token past the vocabulary", u32("decoder_start_token_id", 40),
         "moonshine_streaming: decoder_start_token_id (40) and eos_token_id (2) must lie below vocab_size (40)"},
        {"end token past the vocabulary", u32("eos_token_id", 41),
         "moonshine_streaming: decoder_start_token_id (1) and eos_token_id (41) must lie below vocab_size (40)"},
    };
    // Two limits in the table are easy to get wrong by one step. Token ids count from 0, so with a
    // vocabulary of 40 the id 40 is already refused. The windows come as a left and right pair for
    // each layer, so two layers need four values, and {3, 2} is one pair short.
    orvel::test::expect_header_cases(keys, cases);
}

TEST(MoonshineStreamingLoad, Tensors) {
    // The first two cases fix what a complete file looks like, with equal widths and with a
    // projection from 32 to 64. Each of the others leaves out one tensor and must fail as a
    // malformed file.
    struct Case {
        const char * what;
        bool proj;
        int32_t dec_d;
        // Tensor names left out of the written file. The header still describes the full model, so
        // the loader has to notice the gap itself.
        std::vector<std::string> omit;
        transcribe_status want;
    };
    const Case cases[] = {
        {"complete", false, 32, {}, TRANSCRIBE_OK},
        {"projection to a wider decoder", true, 64, {}, TRANSCRIBE_OK},
        {"projection announced, not stored", true, 64, {"adapter.proj.weight"}, TRANSCRIBE_ERR_GGUF},
        {"no separate head", false, 32, {"dec.lm_head.weight"}, TRANSCRIBE_ERR_GGUF},
        {"no compression gain", false, 32, {"enc.embedder.comp.log_k"}, TRANSCRIBE_ERR_GGUF},
        {"no last block", false, 32, {"enc.blocks.1.ffn.fc2.bias"}, TRANSCRIBE_ERR_GGUF},
    };
    for (const Case & c : cases) {
        synth::Spec spec = synth::tiny();
        // Announces the projection in the header as well as adding its tensors, so the third case
        // has the announcement without the weight.
        spec.adapter_proj = c.proj;
        spec.dec_d = c.dec_d;
        for (const std::string & name : c.omit) spec.edits.omit.insert(name);
        orvel::test::TempDir dir;
        synth::write(spec, dir / "m.gguf");
        orvel::test::ModelHolder model;
        // Unlike the header tests this loads the tensors too. EXPECT lets the remaining cases run
        // after a failure, and c.what names the one that failed.
        EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), c.want) << c.what;
    }
}

TEST(MoonshineStreamingLoad, AcceptsOnlyTheStreamExtension) {
    orvel::test::ModelHolder model;
    ASSERT_EQ(load_header([](GgufWriter &) {}, model), TRANSCRIBE_OK);
    // A well-formed kind that is not this family's own.
    const uint32_t other = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    // Slot and kind must both match: the family's kind is taken in the stream slot, another kind
    // is refused there, and the family's kind is refused in the run and diarize slots.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_STREAM, mss::kStreamKind));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_STREAM, other));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_RUN, mss::kStreamKind));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE, mss::kStreamKind));
}

// The fuzzer's seed: small enough for its length limit, and it loads.
TEST(MoonshineStreamingLoad, CompactFile) {
    orvel::test::TempDir dir;
    synth::write(synth::compact(), dir / "m.gguf");
    // The bound is strict: 65535 bytes is the largest size that passes. A tensor or key added to
    // the compact spec counts against it.
    EXPECT_LT(std::filesystem::file_size(dir / "m.gguf"), 65536u);
    orvel::test::ModelHolder model;
    // Size alone is not enough; the small file must also pass the full load, tensors included.
    EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_OK);
}

}  // namespace
