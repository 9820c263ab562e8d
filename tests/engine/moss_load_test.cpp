// The MOSS file: keys and their checks, the instruction arrays and the
// vocabulary bit, capabilities, the maximum audio length, the decoder budget,
// the tensors of the schema and the session with its first cache.
#include "arch/moss/prompt.h"
#include "log_lines.h"
#include "moss_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::moss::Loaded;
namespace ms = transcribe::moss;

// Checks one default file from header to session, so that the tests below can change a single key
// or tensor and put the difference down to that change.
TEST(MossLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "moss-transcribe-diarize");
    // Compared as a whole value, so an additional feature bit would fail here as well as a missing
    // one.
    EXPECT_EQ(m.model->features, uint64_t{TRANSCRIBE_FEATURE_DIARIZATION | TRANSCRIBE_FEATURE_VOCABULARY});
    const ms::MossHParams & hp = m.get().hparams;
    const MossSpec spec;
    EXPECT_EQ(hp.prefix, moss_prefix(spec));
    EXPECT_EQ(hp.suffix, moss_suffix(spec));
    // `digits` is indexed by the digit's value, which is how a time marker's number turns into
    // token ids.
    EXPECT_EQ(hp.digits[7], spec.vocab.id("7"));
    EXPECT_EQ(hp.instruction, spec.instruction);
    EXPECT_EQ(hp.frontend.n_samples, 0);  // the encoder then chunks by 30 s
    EXPECT_EQ(hp.eos_id, spec.vocab.eos);
    // The encoder's key projection has no bias, so the pointer stays null. The value projection's
    // bias is required, and `TensorChecks` shows a load without it refused.
    EXPECT_EQ(m.get().weights.enc_blocks[1].k_b, nullptr);
    EXPECT_NE(m.get().weights.decoder.blocks[1].gate_up, nullptr);

    transcribe_capabilities caps;
    // The caller initialises the struct before the library fills it in.
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.model.get(), &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    EXPECT_FALSE(caps.translate);
    EXPECT_GT(caps.max_audio_ms, 0);

    const auto & budget = m.model->decoder_budget;
    EXPECT_TRUE(budget.valid);
    EXPECT_EQ(budget.n_ctx, 4096);
    // Everything in the prompt that is not audio counts against the context: the prefix before the
    // audio and the suffix after it.
    EXPECT_EQ(budget.prompt_allowance, static_cast<int32_t>(hp.prefix.size() + hp.suffix.size()));
    EXPECT_EQ(budget.generation_reserve, 256);
    // Spreads the longest audio over the positions left after the prompt and the reserve of 256.
    // Because of the added 0.5, multiplying back gives `max_audio_ms` + 0.5, which truncates to
    // `max_audio_ms` even after a small rounding error. Marker digits take positions too, so the
    // rate is below the 80 ms of a pure audio token.
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, (static_cast<double>(caps.max_audio_ms) + 0.5) /
                                                    (4096 - budget.prompt_allowance - 256));
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    // The session's first cache has 2048 positions, half of the 4096 the budget allows, and stores
    // half floats unless F32 precision is requested at load.
    EXPECT_EQ(m.state().kv.n_ctx, 2048);
    EXPECT_EQ(m.state().kv.k->type, GGML_TYPE_F16);
    Loaded f32({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(f32.status, TRANSCRIBE_OK);
    EXPECT_EQ(f32.state().kv.k->type, GGML_TYPE_F32);
}

// The head and tail arrays and the instruction text are optional: none of these edits may fail the
// load. What they decide is whether the model offers the vocabulary feature, which hotwords need.
TEST(MossLoad, InstructionArraysAndTheVocabularyBit) {
    struct Case {
        const char * what;
        std::function<void(GgufWriter &)> edit;
        bool vocabulary;
        const char * instruction;
        bool arrays = true;  // the head and tail arrays kept
    };
    const MossSpec spec;
    // Head and tail count only as a pair. If the tail is missing or has the wrong type, the head
    // is emptied and the instruction reads as "" although its key is still in the file. A changed
    // or removed instruction leaves the arrays in place and clears just the vocabulary bit.
    const std::vector<Case> cases = {
        {"as written", [](GgufWriter &) {}, true, "Transcribe with speakers."},
        {"head without tail", [](GgufWriter & w) { w.remove("stt.moss.prompt_instruction_tail_tokens"); }, false, "",
         false},
        {"tail mistyped", [](GgufWriter & w) { w.u32("stt.moss.prompt_instruction_tail_tokens", 3); }, false, "",
         false},
        {"another instruction", [](GgufWriter & w) { w.str("stt.moss.prompt_instruction", "Transcribe."); }, false,
         "Transcribe."},
        {"no instruction", [](GgufWriter & w) { w.remove("stt.moss.prompt_instruction"); }, false, ""},
    };
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_moss(w, spec);
        // The edit runs on a complete file, so a key it writes takes the place of the default one.
        c.edit(w);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK) << c.what;
        // A cast to a reference throws if the loader made another model type, so the test fails
        // here instead of reading unrelated fields.
        const auto & m = dynamic_cast<const ms::MossModel &>(*model);
        EXPECT_EQ((m.features & TRANSCRIBE_FEATURE_VOCABULARY) != 0, c.vocabulary) << c.what;
        EXPECT_EQ(m.hparams.instruction, c.instruction) << c.what;
        // `arrays` is checked through the head alone, since the head is emptied whenever the tail
        // is unusable.
        EXPECT_EQ(m.hparams.instruction_head.empty(), !c.arrays) << c.what;
    }
    TempDir dir;
    GgufWriter w;
    write_moss(w, spec);
    w.boolean("stt.capability.translate", true);
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
    EXPECT_TRUE(model->caps.translate);  // kept: the run refuses the task instead
}

// The longest audio is the number of audio tokens that fit beside the fixed prompt, the marker
// digits and the 256 positions reserved for output, at 80 ms each.
TEST(MossLoad, MaximumAudioFollowsThePositions) {
    const MossSpec spec;
    // Prefix and suffix lengths come from the synthetic vocabulary, so the cases are stated
    // relative to them and keep their meaning if the prompt changes.
    const int32_t fixed = static_cast<int32_t>(moss_prefix(spec).size() + moss_suffix(spec).size());
    struct Case {
        uint32_t positions;
        int64_t max_audio_ms;
    };
    // 80 ms an audio token; every 62 tokens a marker digit (two from 10 s on).
    const std::vector<Case> cases = {{static_cast<uint32_t>(fixed + 256), 0}, {static_cast<uint32_t>(fixed + 257), 80},
                                     {static_cast<uint32_t>(fixed + 256 + 63), 62 * 80}, {0, 0}};
    for (const Case c : cases) {
        TempDir dir;
        GgufWriter w;
        write_moss(w, spec);
        w.u32("stt.moss.decoder.max_position_embeddings", c.positions);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
        EXPECT_EQ(model->caps.max_audio_ms, c.max_audio_ms) << c.positions;
    }
    // 300 positions with a 30-token prefix and a 20-token suffix leave nothing after the reserve.
    ms::MossHParams hp;
    // These parameters are set by hand, without a file, so the arithmetic does not depend on the
    // synthetic vocabulary.
    hp.dec_max_position_embeddings = 300;
    hp.prefix.assign(30, 1);
    hp.suffix.assign(20, 1);
    hp.frontend.mel.hop_length = 160;
    hp.frontend.mel.sample_rate = 16000;
    hp.merge_size = 4;
    // 300 - 30 - 20 - 256 is -6, and the result must be 0 rather than a negative length.
    EXPECT_EQ(ms::max_audio_ms(hp), 0);
    hp.dec_max_position_embeddings = 307;
    // 307 leaves exactly one position. A token is 160 * 2 * 4 = 1280 samples, which is 80 ms at 16
    // kHz.
    EXPECT_EQ(ms::max_audio_ms(hp), 80);
}

// Each case changes a valid header and names the log text expected from the load; an empty text
// marks a header that must be accepted. Some texts stop before the id or the end of the message.
TEST(MossLoad, HeaderChecks) {
    // The returned closures copy the key pointer, not its characters, so keys must be string
    // literals or otherwise outlive the table.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    auto ids = [](const char * key, std::vector<int32_t> v) { return [=](GgufWriter & w) { w.i32s(key, v); }; };
    const MossSpec spec;
    const uint32_t vocab = static_cast<uint32_t>(spec.vocab.size());
    // The case is given a pointer into this string, so it is a named local that lives as long as
    // the table.
    const std::string sizes =
        "moss: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" + std::to_string(vocab + 1) + ")";
    // The adaptor width is held to two products, decoder width * merge and encoder width * merge,
    // both 32 * 4 = 128 by default, and each has its own case. Token ids are valid from 0 to
    // `vocab` - 1, so `vocab` itself is the smallest id refused, and -1 is refused too.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"swish", str("stt.moss.decoder.hidden_act", "swish"), ""},
        {"nine digits without a front end",
         [](GgufWriter & w) {
             // With the front-end type removed as well, the digit count must still be what the
             // load reports.
             w.i32s("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56});
             w.remove("stt.frontend.type");
         },
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"empty prefix", ids("stt.moss.prompt_prefix_tokens", {}), "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
        {"suffix missing", [](GgufWriter & w) { w.remove("stt.moss.prompt_suffix_tokens"); },
         "moss: missing required KV stt.moss.prompt_suffix_tokens"},
        {"digits mistyped", u32("stt.moss.digit_tokens", 3), "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
        {"samples mistyped", str("stt.frontend.n_samples", "480000"), "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"encoder", u32("stt.moss.encoder.ffn_dim", 0), "moss: encoder hparams must be positive"},
        {"heads", u32("stt.moss.encoder.n_heads", 3), "moss: encoder d_model (32) not divisible by n_heads (3)"},
        {"encoder activation", str("stt.moss.encoder.activation", "relu"),
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor", u32("stt.moss.adaptor.input_dim", 100), "moss: adaptor_input_dim (100) != dec_hidden (32) * merge (4)"},
        {"adaptor against the encoder",
         [](GgufWriter & w) { w.u32("stt.moss.encoder.d_model", 16).u32("stt.moss.encoder.n_heads", 2); },
         "moss: adaptor_input_dim (128) != encoder d_model (16) * merge (4)"},
        {"decoder", u32("stt.moss.decoder.head_dim", 0), "moss: decoder hparams must be positive"},
        {"grouping", u32("stt.moss.decoder.n_kv_heads", 3), "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"gelu decoder", str("stt.moss.decoder.hidden_act", "gelu"),
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front end", str("stt.frontend.type", "fbank"), "moss: unsupported frontend type \"fbank\""},
        {"untied", [](GgufWriter & w) { w.boolean("stt.moss.decoder.tie_word_embeddings", false); },
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"mel rows", u32("stt.frontend.num_mels", 80), "moss: stt.frontend.num_mels (80) != encoder.num_mel_bins (16)"},
        {"rate not finite", [](GgufWriter & w) { w.f32("stt.moss.audio_tokens_per_second", NAN); },
         "moss: stt.moss.audio_tokens_per_second is not finite"},
        {"audio id", u32("stt.moss.audio_token_id", vocab), "moss: stt.moss.audio_token_id"},
        {"prefix id", ids("stt.moss.prompt_prefix_tokens", {1, -1}),
         "moss: stt.moss.prompt_prefix_tokens holds id -1 outside the vocabulary"},
        {"digit id", ids("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56, static_cast<int32_t>(vocab)}),
         "moss: stt.moss.digit_tokens holds id"},
        {"instruction tail id", ids("stt.moss.prompt_instruction_tail_tokens", {static_cast<int32_t>(vocab) + 3}),
         "moss: stt.moss.prompt_instruction_tail_tokens holds id"},
        {"vocabulary size", u32("stt.moss.decoder.vocab_size", vocab + 1), sizes.c_str()},
        {"no end token", [](GgufWriter & w) { w.remove("tokenizer.ggml.eos_token_id"); },
         "moss: GGUF tokenizer has no eos_token_id"},
    };
    // `write_moss` supplies the complete default file for the table, so a case lists just the keys
    // it changes.
    expect_header_cases([](GgufWriter & w) { write_moss(w, {}); }, cases);
}

// Unlike the header cases, these edit the spec before the file is written, because tensor shapes,
// types and omissions are settled when the writer runs.
TEST(MossLoad, TensorChecks) {
    struct Case {
        const char * what;
        std::function<void(MossSpec &)> edit;
        const char * log;  // empty: the load succeeds
    };
    const int64_t vocab = moss_vocab().size();
    // Shapes are printed in ggml order, row width first and number of rows second, so the surplus
    // row shows in the second number.
    const std::string long_embedding =
        "moss: dec.token_embd.weight shape [32," + std::to_string(vocab + 1) + "], expected [32," + std::to_string(vocab) + "]";
    const std::vector<Case> cases = {
        {"quantised", [](MossSpec & s) { s.matrix_type = GGML_TYPE_Q8_0; }, ""},
        {"gate and up of two types",
         [](MossSpec & s) {
             // Four layers are needed for a block 3 to exist. As the last block, it also shows
             // that the type comparison reaches the end of the decoder.
             s.decoder.layers = 4;
             s.decoder.types["dec.blocks.3.ffn.gate.weight"] = GGML_TYPE_F16;
             s.decoder.types["dec.blocks.3.ffn.up.weight"] = GGML_TYPE_Q8_0;
         },
         "moss: ffn gate/up dtype mismatch at layer 3"},
        {"embedding one row long", [&](MossSpec & s) { s.decoder.shapes["dec.token_embd.weight"] = {32, vocab + 1}; },
         long_embedding.c_str()},
        {"no embedding", [](MossSpec & s) { s.decoder.omit.insert("dec.token_embd.weight"); },
         "moss: missing tensor \"dec.token_embd.weight\""},
        {"a key bias is not read", [](MossSpec & s) { s.omit.insert("enc.blocks.1.attn.v.bias"); },
         "moss: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"short position table", [](MossSpec & s) { s.shapes["enc.pos_emb.weight"] = {32, 1000}; },
         "moss: tensor \"enc.pos_emb.weight\" shape mismatch"},
        {"adaptor norm missing", [](MossSpec & s) { s.omit.insert("adaptor.norm_out.bias"); },
         "moss: missing tensor \"adaptor.norm_out.bias\""},
    };
    for (const Case & c : cases) {
        MossSpec spec;
        c.edit(spec);
        // The file is loaded inside the constructor of `Loaded`, so the log capture has to exist
        // before it.
        LogLines log;
        Loaded m(spec);
        // Every refused case must return the same status, so the log text is what tells the causes
        // apart. For accepted cases `has` is asked for an empty text.
        EXPECT_EQ(m.status, *c.log == '\0' ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

}  // namespace
