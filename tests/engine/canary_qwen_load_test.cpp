// The Canary-Qwen file: keys and their checks, the chat pieces and the
// prompt segments made at load, the maximum audio length, the decoder
// budget, the tensors, and the session with its first cache.
#include "canary_qwen_fixture.h"
#include "log_lines.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::canary_qwen::Loaded;
namespace cq = transcribe::canary_qwen;

// Loads synthetic Canary-Qwen files and checks what the loader derives from them and what it
// refuses. The first tests read the state of a good file and its session: prompt segments, decoder
// budget, cache and attention switches. The refusal tests start from the same good file and change
// one thing, then look for the message that names it. Changes to keys are made on the writer after
// the file's content is in place; changes to vocabulary or tensors go through the spec before
// writing.
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CanaryQwenLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const cq::CanaryQwenModel & model = m.get();
    EXPECT_EQ(model.variant, "canary-qwen-2.5b");
    EXPECT_EQ(model.features, 0x8u);
    EXPECT_EQ(model.tokenizer(), &model.tokenizer_);
    const cq::CanaryQwenHParams & hp = model.hparams;
    EXPECT_EQ(hp.output_dim, 32);  // absent: the decoder's width
    EXPECT_EQ(hp.eos_id, model.tokenizer_.find("<|endoftext|>"));
    EXPECT_EQ(hp.frontend.mel.window, "hann_symmetric");

    const LmVocab v = canary_qwen_vocab();
    // Control pieces are looked up by id and the text between them is encoded in separate runs.
    // The expected value has to be split at the same places, because encoding one joined string
    // need not give the same ids.
    EXPECT_EQ(model.prefix, concat({v.id("<|im_start|>")}, v.encode("user\nTranscribe the following: ")));
    EXPECT_EQ(model.suffix, concat(concat(concat({v.id("<|im_end|>")}, v.encode("\n")), {v.id("<|im_start|>")}),
                                   v.encode("assistant\n")));
    EXPECT_EQ(model.chat.user, v.id("user"));

    const auto & budget = model.decoder_budget;
    EXPECT_TRUE(budget.valid);
    EXPECT_EQ(budget.n_ctx, 4096);
    EXPECT_EQ(budget.prompt_allowance, 32);
    EXPECT_EQ(budget.generation_reserve, 256);
    // One audio token covers 8 mel frames; with a hop of 160 samples at 16 kHz that is 8 * 160 /
    // 16000 s = 80 ms.
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, 80.0);
    // The product is 64. The 8 is the size of one head, a decoder width of 32 over 4 heads.
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    EXPECT_EQ(model.weights.encoder.blocks.size(), 2u);
    EXPECT_NE(model.weights.decoder.blocks[1].gate_up, nullptr);
    // The first cache is smaller than the 4096 positions the budget allows.
    EXPECT_EQ(m.state().kv.n_ctx, 2048);
    EXPECT_EQ(m.state().kv.k->type, GGML_TYPE_F16);
    // Without an environment override the two halves differ: flash attention is off in the encoder
    // and on in the decoder.
    EXPECT_FALSE(m.state().flash_encoder);
    EXPECT_TRUE(m.state().flash_decoder);
    Loaded f32({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(f32.status, TRANSCRIBE_OK);
    EXPECT_EQ(f32.state().kv.k->type, GGML_TYPE_F32);
}

TEST(CanaryQwenLoad, FlashSwitchesFollowTheEnvironment) {
    for (const char * var : {"TRANSCRIBE_FORCE_FLASH", "TRANSCRIBE_NO_FLASH"}) {
        // Must be set before the model and session are made, since the flags are read from the
        // session right after Loaded is built. Either variable moves both flags together, unlike
        // the split default.
        const ScopedEnv set(var, std::string("1"));
        Loaded m;
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const bool on = std::string(var) == "TRANSCRIBE_FORCE_FLASH";
        EXPECT_EQ(m.state().flash_encoder, on) << var;
        EXPECT_EQ(m.state().flash_decoder, on) << var;
    }
}

TEST(CanaryQwenLoad, HeaderChecks) {
    const CanaryQwenSpec spec;
    const auto write = [&](GgufWriter & w) { write_canary_qwen(w, spec); };
    // The inner lambda captures by value because it runs after this call has returned, when
    // references to key and v would dangle.
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const int32_t vocab = spec.vocab.size();
    expect_header_cases(
        write,
        {
            {"factor 4", u32("stt.canary_qwen.encoder.subsampling_factor", 4),
             "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
            {"80 mels", u32("stt.frontend.num_mels", 80),
             "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
            {"16 by 8 heads",
             [](GgufWriter & w) {
                 // Head size drops to 2 along with the change, so 16 * 2 still equals the width of
                 // 32 and 16 still divides by 8; more heads alone would break the width rule.
                 w.u32("stt.canary_qwen.decoder.n_heads", 16).u32("stt.canary_qwen.decoder.n_kv_heads", 8);
                 w.u32("stt.canary_qwen.decoder.head_dim", 2);
             },
             ""},
            {"16 by 6 heads",
             [](GgufWriter & w) {
                 // Head size is left at 8 here, so 16 * 8 misses the width of 32 as well. The
                 // expected message is about divisibility, which fixes the order: that check comes
                 // before the width check.
                 w.u32("stt.canary_qwen.decoder.n_heads", 16).u32("stt.canary_qwen.decoder.n_kv_heads", 6);
             },
             "canary_qwen: dec.n_heads (16) must be divisible by dec.n_kv_heads (6)"},
            {"no kv heads", u32("stt.canary_qwen.decoder.n_kv_heads", 0),
             "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
            {"heads do not fill the width", u32("stt.canary_qwen.decoder.head_dim", 4),
             "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
            {"output width", u32("stt.canary_qwen.perception.output_dim", 24),
             "canary_qwen: perception.output_dim(24) must equal dec.hidden(32) for direct concat into LM embedding "
             "stream"},
            {"output width of another type",
             [](GgufWriter & w) { w.str("stt.canary_qwen.perception.output_dim", "wide"); }, ""},
            {"no placeholder", [](GgufWriter & w) { w.remove("stt.canary_qwen.perception.audio_locator_id"); },
             "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
            {"negative placeholder", [](GgufWriter & w) { w.i32("stt.canary_qwen.perception.audio_locator_id", -2); },
             "canary_qwen: audio_locator_id must be >= 0"},
            {"placeholder past the vocabulary",
             [=](GgufWriter & w) { w.u32("stt.canary_qwen.perception.audio_locator_id", static_cast<uint32_t>(vocab)); },
             "canary_qwen: audio_locator_id ("},
            {"no heads", u32("stt.canary_qwen.encoder.n_heads", 0),
             "canary_qwen: encoder d_model, n_heads, d_ff, conv_kernel and subsampling_channels must be positive"},
            {"no channels", u32("stt.canary_qwen.encoder.subsampling_channels", 0),
             "canary_qwen: encoder d_model, n_heads, d_ff, conv_kernel and subsampling_channels must be positive"},
            {"width not split by heads", u32("stt.canary_qwen.encoder.n_heads", 3),
             "canary_qwen: encoder d_model (16) not divisible by n_heads (3)"},
            {"even kernel", u32("stt.canary_qwen.encoder.conv_kernel", 4),
             "canary_qwen: encoder conv_kernel (4) must be odd"},
            {"missing key", [](GgufWriter & w) { w.remove("stt.frontend.pad_mode"); }, "stt.frontend.pad_mode"},
            {"vocabulary size", u32("stt.canary_qwen.decoder.vocab_size", static_cast<uint32_t>(vocab + 1)),
             "canary_qwen: tokenizer vocab ("},
            {"no merges", [](GgufWriter & w) { w.remove("tokenizer.ggml.merges"); },
             "canary_qwen: tokenizer has no BPE encoder \u2014 cannot tokenize chat template at load time"},
        });
}

TEST(CanaryQwenLoad, MissingChatPieceIsNamed) {
    CanaryQwenSpec spec;
    LmVocabSpec v;
    v.words = {"user", "assistant"};
    // The list leaves out <|im_end|>, so the gap is in the vocabulary itself and the case below
    // needs no edit of the file.
    v.controls = {"<|endoftext|>", "<|im_start|>", "<|audio_locator|>"};
    spec.vocab = lm_vocab(v);
    const auto write = [&](GgufWriter & w) { write_canary_qwen(w, spec); };
    expect_header_cases(write, {{"no <|im_end|>", [](GgufWriter &) {},
                                 "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"}});
}

TEST(CanaryQwenLoad, MaximumAudioLeavesTheReserve) {
    struct Case {
        uint32_t positions;
        int64_t ms;
    };
    // The reserve is 32 prompt positions plus 256 for generation, 288 in all. At 288 nothing is
    // left and the result is 0; 289 leaves one token, 80 ms; 4096 leaves 3808 tokens, and 3808 *
    // 80 = 304640 ms.
    for (const Case c : {Case{288, 0}, Case{289, 80}, Case{4096, 304640}}) {
        // Built by hand without a file, so the values set here are the ones the result is worked
        // out from.
        cq::CanaryQwenHParams hp;
        hp.dec_max_position_embeddings = static_cast<int32_t>(c.positions);
        hp.enc_subsampling_factor = 8;
        hp.frontend.mel.hop_length = 160;
        hp.frontend.mel.sample_rate = 16000;
        EXPECT_EQ(cq::max_audio_ms(hp), c.ms) << c.positions;
    }
}

TEST(CanaryQwenLoad, FileVariantAndTablesAndTensors) {
    TempDir dir;
    {
        GgufWriter w;
        write_canary_qwen(w, {});
        // Replaces the variant already written; the model must report the file's name and not the
        // one seen in the first test.
        w.str("stt.variant", "canary-qwen-1b");
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "v.gguf"), model, true), TRANSCRIBE_OK);
        EXPECT_EQ(model->variant, "canary-qwen-1b");
    }
    struct Case {
        const char * what;
        // Applied before the file is written, for changes to which tensors exist or what type they
        // have; the next member edits the finished writer.
        std::function<void(CanaryQwenSpec &)> spec;
        std::function<void(GgufWriter &)> file;
        transcribe_status status;
        const char * log;
    };
    // Do-nothing edits, so that every row can call both functions without testing for an empty
    // one. The row using both loads the plain file and is the baseline for the others.
    const auto same = [](CanaryQwenSpec &) {};
    const auto as_written = [](GgufWriter &) {};
    const std::vector<Case> cases = {
        {"filterbank of the wrong size", same, [](GgufWriter & w) { w.tensor("frontend.mel_filterbank", {7}); },
         TRANSCRIBE_ERR_GGUF, "frontend.mel_filterbank"},
        {"computed front-end tables", same, as_written, TRANSCRIBE_OK, ""},
        {"missing tensor", [](CanaryQwenSpec & s) { s.encoder.omit.insert("enc.proj.bias"); }, as_written,
         TRANSCRIBE_ERR_GGUF, "canary_qwen: missing tensor \"enc.proj.bias\""},
        {"BF16 kernel",
         [](CanaryQwenSpec & s) { s.encoder.types["enc.blocks.1.conv.depthwise.weight"] = GGML_TYPE_BF16; },
         as_written, TRANSCRIBE_ERR_GGUF, "enc.blocks.1.conv.depthwise.weight"},
        {"untied flag", same, [](GgufWriter & w) { w.boolean("stt.canary_qwen.decoder.tie_word_embeddings", false); },
         TRANSCRIBE_OK, ""},
    };
    for (const Case & c : cases) {
        CanaryQwenSpec spec;
        c.spec(spec);
        GgufWriter w;
        write_canary_qwen(w, spec);
        c.file(w);
        LogLines log;
        ModelHolder model;
        // A full load, unlike the variant check above, because missing or mistyped tensors are
        // what these rows test. Every row writes the same path, so each load sees just the file of
        // its own row.
        EXPECT_EQ(load_model(w.write(dir / "t.gguf"), model), c.status) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

}  // namespace
