// The Qwen3-ASR file: keys and their checks, the chat pieces, capabilities,
// the maximum audio length, the decoder budget, the tensors of the schema
// and the session with its first cache.
#include "log_lines.h"
#include "qwen3_asr_fixture.h"
#include "support/sensevoice_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::qwen3_asr::Loaded;
namespace q3 = transcribe::qwen3_asr;

// Writes synthetic model files, loads them, and checks either the model and session that come out
// or the status and log line of a refusal. The cases start from a valid file and then override or
// remove keys, or change the tensor description before writing, so an expected message can be
// traced to a small edit. Values derived at load, such as the decoder budget and the longest
// audio, are checked as numbers. No file is shared between tests.
TEST(Qwen3AsrLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "qwen3-asr");
    EXPECT_EQ(m.model->features, 0x8u | 0x80u | 0x100u);
    // The model hands out the address of its own tokenizer, so the pointer is good only as long as
    // the model.
    EXPECT_EQ(m.model->tokenizer(), &m.get().tokenizer_);
    const q3::QwenAsrHParams & hp = m.get().hparams;
    EXPECT_EQ(hp.frontend.pad_mode, "reflect");
    EXPECT_EQ(hp.frontend.n_samples, 480000);
    EXPECT_EQ(hp.eos_id, m.get().tokenizer_.find("<|endoftext|>"));
    // The decoder's vocabulary and the tokenizer's must have the same size; HeaderChecks below has
    // the load fail when they differ.
    EXPECT_EQ(hp.vocab_size, m.get().tokenizer_.pieces.size());
    const q3::ChatTokens & chat = m.get().chat;
    EXPECT_EQ(chat.newline, 10);
    EXPECT_EQ(chat.im_start, m.get().tokenizer_.find("<|im_start|>"));
    EXPECT_EQ(chat.assistant, m.get().tokenizer_.find("assistant"));
    EXPECT_NE(m.get().frontend, nullptr);
    EXPECT_EQ(m.get().weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m.get().weights.decoder.blocks.size(), 2u);
    EXPECT_NE(m.get().weights.decoder.blocks[1].gate_up, nullptr);

    const auto & budget = m.model->decoder_budget;
    EXPECT_TRUE(budget.valid);
    EXPECT_EQ(budget.n_ctx, 65536);
    EXPECT_EQ(budget.prompt_allowance, 48);
    EXPECT_EQ(budget.generation_reserve, 256);
    // One token covers 8 frames of 10 ms.
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, 80.0);
    // 64 values a position: keys and values, for 2 layers, 16 wide.
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    // The first cache: 2048 positions, F16 unless the session asks for F32.
    EXPECT_EQ(m.state().kv.n_ctx, 2048);
    EXPECT_EQ(m.state().kv.k->type, GGML_TYPE_F16);
    // A second model is loaded because the precision is chosen when the session is opened, and the
    // cache type follows from it.
    Loaded f32({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(f32.status, TRANSCRIBE_OK);
    EXPECT_EQ(f32.state().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(f32.state().flash_decoder);
}

TEST(Qwen3AsrLoad, FileKeysOverrideAndDefault) {
    TempDir dir;
    GgufWriter w;
    write_qwen3_asr(w, {});
    // Writing a key again replaces the value the fixture gave it.
    w.str("stt.variant", "qwen3-asr-1.7b").strs("general.languages", {"en", "de"});
    w.boolean("stt.capability.translate", true).boolean("stt.capability.lang_detect", true);
    // These keys may be absent. The expectations at the end of the test are the defaults that then
    // apply.
    w.remove("stt.frontend.pad_mode").remove("stt.frontend.mel_norm").remove("stt.frontend.center");
    w.remove("stt.frontend.chunk_length").remove("tokenizer.chat_template");
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "v.gguf"), model, true), TRANSCRIBE_OK);
    // The cast to a reference throws if the file was loaded as another family, so the checks below
    // cannot run on the wrong type.
    const auto & m = dynamic_cast<const q3::QwenAsrModel &>(*model);
    EXPECT_EQ(m.variant, "qwen3-asr-1.7b");
    EXPECT_TRUE(m.caps.translate);  // kept: the run refuses the task instead
    EXPECT_TRUE(m.caps.lang_detect);
    EXPECT_TRUE(m.accepts_language("de"));
    // The language list of the file decides, so a code it does not name is refused.
    EXPECT_FALSE(m.accepts_language("fr"));
    EXPECT_EQ(m.hparams.frontend.pad_mode, "reflect");
    EXPECT_EQ(m.hparams.frontend.mel.mel_norm, "slaney");
    EXPECT_TRUE(m.hparams.frontend.mel.center);
    // Without the key the chunk length is 0, and a missing chat template becomes an empty string;
    // neither stops the load.
    EXPECT_EQ(m.hparams.frontend.chunk_length, 0);
    EXPECT_EQ(m.chat_template, "");
}

// The prompt allowance of 48 and the generation reserve of 256 come off the positions first, and
// the rest is audio at 80 ms a token: (65536 - 304) x 80 = 5218560. With 304 positions nothing
// remains, with 305 one token. Doubling the hop to 320 doubles the token to 160 ms. Zero positions
// give 0, not a negative length.
TEST(Qwen3AsrLoad, MaximumAudioFollowsThePositions) {
    struct Case {
        uint32_t positions, hop;
        int64_t max_audio_ms;
    };
    for (const Case c : {Case{65536, 160, 5218560}, Case{304, 160, 0}, Case{305, 160, 80}, Case{305, 320, 160},
                         Case{0, 160, 0}}) {
        TempDir dir;
        GgufWriter w;
        write_qwen3_asr(w, {});
        w.u32("stt.qwen3_asr.decoder.max_position_embeddings", c.positions).u32("stt.frontend.hop_length", c.hop);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
        EXPECT_EQ(model->caps.max_audio_ms, c.max_audio_ms) << c.positions;
    }
}

TEST(Qwen3AsrLoad, HeaderChecks) {
    // The helpers return edits that run later, when a case's file is written, so they capture
    // their arguments by value.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // A head of 128 makes the half that the three sections must fill 64 wide: 24 + 20 + 20 fits
    // and 24 + 20 + 24 = 68 does not.
    auto sections = [](uint32_t t, uint32_t h, uint32_t w_) {
        return [=](GgufWriter & w) {
            w.u32("stt.qwen3_asr.decoder.head_dim", 128)
                .u32("stt.qwen3_asr.decoder.rope_mrope_section_t", t)
                .u32("stt.qwen3_asr.decoder.rope_mrope_section_h", h)
                .u32("stt.qwen3_asr.decoder.rope_mrope_section_w", w_);
        };
    };
    const uint32_t vocab = static_cast<uint32_t>(qwen3_asr_vocab().size());
    // The string is named and kept because its case stores only the character pointer.
    const std::string sizes = "qwen3_asr: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
                              std::to_string(vocab + 1) + ")";
    // A case is a name, an edit of the valid file and the log text expected, empty where the file
    // still loads. Cases at the edges of the vocabulary use its size as an id, which is one past
    // the last valid one, and 0xFFFFFFFF, which turns into -1 as a signed 32-bit number and must
    // be caught as negative. The division case uses 1024 and 14, which leave a remainder of 2.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"head of 128, 24+20+20", sections(24, 20, 20), ""},
        {"swish", str("stt.qwen3_asr.decoder.hidden_act", "swish"), ""},
        {"head of 128, 24+20+24", sections(24, 20, 24),
         "qwen3_asr: mrope_section t+h+w (68) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
        {"key missing", [](GgufWriter & w) { w.remove("stt.qwen3_asr.encoder.n_window"); },
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window\" missing or wrong type"},
        {"optional bool mistyped", u32("stt.qwen3_asr.decoder.tie_word_embeddings", 1),
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
        {"frame count mistyped", str("stt.frontend.nb_max_frames", "3000"),
         "qwen3_asr: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"no im_end",
         [](GgufWriter & w) {
             // The new vocabulary has the role words and two control tokens but not "<|im_end|>",
             // one of the pieces the chat prompt needs.
             LmVocabSpec spec;
             spec.words = {"system", "user", "assistant"};
             spec.controls = {"<|endoftext|>", "<|im_start|>"};
             lm_vocab(spec).write(w);
             w.remove("stt.qwen3_asr.encoder.n_layers");  // the pieces are looked up before any key
         },
         "qwen3_asr: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"1 encoder", u32("stt.qwen3_asr.encoder.ffn_dim", 0), "qwen3_asr: encoder hparams must be positive"},
        {"2 heads",
         [](GgufWriter & w) { w.u32("stt.qwen3_asr.encoder.d_model", 1024).u32("stt.qwen3_asr.encoder.n_heads", 14); },
         "qwen3_asr: encoder d_model (1024) not divisible by n_heads (14)"},
        {"3 decoder", u32("stt.qwen3_asr.decoder.n_kv_heads", 0), "qwen3_asr: decoder hparams must be positive"},
        {"4 grouping", u32("stt.qwen3_asr.decoder.n_kv_heads", 3),
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"5 activation", str("stt.qwen3_asr.decoder.hidden_act", "gelu"),
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"6 encoder activation", str("stt.qwen3_asr.encoder.activation", "relu"),
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"7 front end", str("stt.frontend.type", "fbank"), "qwen3_asr: unsupported frontend type \"fbank\""},
        {"8 untied",
         [](GgufWriter & w) { w.boolean("stt.qwen3_asr.decoder.tie_word_embeddings", false); },
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {"10 layout", [](GgufWriter & w) { w.boolean("stt.qwen3_asr.decoder.rope_mrope_interleaved", false); },
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"11 widths", u32("stt.qwen3_asr.encoder.output_dim", 48),
         "qwen3_asr: enc_output_dim (48) != dec_hidden (32); audio injection requires matching dims"},
        {"mel rows", u32("stt.frontend.num_mels", 80), "qwen3_asr: stt.frontend.num_mels (80) != encoder.num_mel_bins (16)"},
        {"audio id past the vocabulary", u32("stt.qwen3_asr.audio_token_id", vocab),
         "qwen3_asr: stt.qwen3_asr.audio_token_id"},
        {"audio start id wrapped", u32("stt.qwen3_asr.audio_start_token_id", 0xFFFFFFFFu),
         "qwen3_asr: stt.qwen3_asr.audio_start_token_id (-1) is outside the vocabulary"},
        {"audio end id", u32("stt.qwen3_asr.audio_end_token_id", vocab + 5), "audio_end_token_id"},
        {"vocabulary size", u32("stt.qwen3_asr.decoder.vocab_size", vocab + 1), sizes.c_str()},
        {"no end token", [](GgufWriter & w) { w.remove("tokenizer.ggml.eos_token_id"); },
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
    };
    // The valid file is written anew for each case and the edit applied on top, so cases do not
    // build on each other.
    expect_header_cases([](GgufWriter & w) { write_qwen3_asr(w, {}); }, cases);
}

TEST(Qwen3AsrLoad, TensorChecks) {
    struct Case {
        const char * what;
        std::function<void(Qwen3AsrSpec &)> edit;
        const char * log;  // empty: the load succeeds
    };
    const int64_t vocab = qwen3_asr_vocab().size();
    // The expected text depends on the vocabulary size, and the string must outlive the table,
    // which keeps a pointer into it.
    const std::string long_embedding = "qwen3_asr: dec.token_embd.weight ne[1]=" + std::to_string(vocab + 1) +
                                       ", expected " + std::to_string(vocab);
    // The edits change the description of the tensors before the file is written: their types,
    // shapes or presence.
    const std::vector<Case> cases = {
        {"quantised and half kernels",
         [](Qwen3AsrSpec & s) {
             // Q8_0 stores values in blocks of 32, so the rows must be multiples of it: 32 is one
             // block and 64 two.
             s.d_model = 32;
             s.ffn_dim = 64;
             s.matrix_type = GGML_TYPE_Q8_0;
             s.conv_type = GGML_TYPE_F16;
             s.types["enc.conv_out.weight"] = GGML_TYPE_F32;  // 8 values a row: no whole Q8_0 block
             // Gate and up of this layer change type together, because the load demands that the
             // two agree within a layer.
             s.decoder.types["dec.blocks.1.ffn.gate.weight"] = GGML_TYPE_F16;
             s.decoder.types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16;
         },
         ""},
        {"gate and up of two types",
         [](Qwen3AsrSpec & s) {
             // With four layers the mismatch sits in the last one, index 3, so the check has to go
             // through the layers before it. The numbers in the message are ggml's type codes, 8
             // for Q8_0 and 1 for F16.
             s.decoder.layers = 4;
             s.decoder.types["dec.blocks.3.ffn.gate.weight"] = GGML_TYPE_Q8_0;
             s.decoder.types["dec.blocks.3.ffn.up.weight"] = GGML_TYPE_F16;
         },
         "qwen3_asr: ffn gate/up dtype mismatch at layer 3 (8 vs 1)"},
        {"embedding one row long",
         [&](Qwen3AsrSpec & s) { s.decoder.shapes["dec.token_embd.weight"] = {32, vocab + 1}; },
         long_embedding.c_str()},
        {"embedding too narrow", [&](Qwen3AsrSpec & s) { s.decoder.shapes["dec.token_embd.weight"] = {16, vocab}; },
         "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
        {"no embedding", [](Qwen3AsrSpec & s) { s.decoder.omit.insert("dec.token_embd.weight"); },
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"stem matrix of the wrong rows", [](Qwen3AsrSpec & s) { s.shapes["enc.conv_out.weight"] = {4 * 3, 16}; },
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=8, got 12"},
        {"BF16 kernel", [](Qwen3AsrSpec & s) { s.types["enc.conv.1.weight"] = GGML_TYPE_BF16; },
         "qwen3_asr: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"block tensor missing", [](Qwen3AsrSpec & s) { s.omit.insert("enc.blocks.1.attn.k.bias"); },
         "qwen3_asr: missing tensor \"enc.blocks.1.attn.k.bias\""},
        {"decoder norm missing", [](Qwen3AsrSpec & s) { s.decoder.omit.insert("dec.output_norm.weight"); },
         "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
    };
    for (const Case & c : cases) {
        // Each case edits a fresh description, and the log collector is created before the model
        // so that it hears the load, which happens in the constructor.
        Qwen3AsrSpec spec;
        c.edit(spec);
        LogLines log;
        Loaded m(spec);
        // A refused tensor ends in the same status whatever the cause, so the log line is what
        // tells the cases apart.
        EXPECT_EQ(m.status, *c.log == '\0' ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

TEST(Qwen3AsrLoad, SessionOnlyForItsOwnModels) {
    TempDir dir;
    ModelHolder other;
    // A model of another family that loads without error, so the refusal below can only come from
    // the family check.
    ASSERT_EQ(load_model(write_sensevoice({}, dir / "sv.gguf"), other), TRANSCRIBE_OK);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    transcribe_session * s = nullptr;
    // The family's own function is called directly with the foreign model. It must notice the type
    // and return an error, leaving the session pointer null so that the caller has nothing to
    // free.
    EXPECT_EQ(q3::init_context(other.get(), &params, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

}  // namespace
