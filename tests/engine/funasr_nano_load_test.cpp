// The FunASR-Nano file: keys and their checks, the chat pieces,
// capabilities, the maximum audio length, the decoder budget, the tensors of
// the schema and the session with its first cache.
#include "funasr_nano_fixture.h"
#include "log_lines.h"
#include "support/sensevoice_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::funasr_nano::Loaded;
namespace fn = transcribe::funasr_nano;

// Loads the synthetic file without edits, so every value checked here is one the fixture wrote or
// the loader derived from it. The other key and tensor tests start from the same base and change
// it, which makes these numbers the reference for reading their messages.
TEST(FunAsrNanoLoad, SyntheticFileLoads) {
    Loaded m;
    // An ASSERT rather than an EXPECT: the lines below go through m.get() and m.model, which need
    // a model that loaded, so a failed load has to end the test here.
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.model->features, 0x08u | 0x20u | 0x80u);
    EXPECT_EQ(m.model->tokenizer(), &m.get().tokenizer_);
    const fn::FunAsrNanoHParams & hp = m.get().hparams;
    EXPECT_EQ(hp.eos_id, m.get().tokenizer_.find("<|endoftext|>"));
    // The decoder's vocabulary size and the tokenizer's piece count have to agree, because a
    // predicted id is looked up in both. HeaderChecks raises the key by one and expects the load
    // to fail.
    EXPECT_EQ(hp.vocab_size, static_cast<int32_t>(m.get().tokenizer_.pieces.size()));
    EXPECT_FALSE(hp.fe_apply_cmvn);
    const fn::ChatTokens & chat = m.get().chat;
    // The line feed is a vocabulary piece like the chat words, and the byte pieces sit at their
    // own value, so byte 0x0A has id 10.
    EXPECT_EQ(chat.newline, 10);
    EXPECT_EQ(chat.im_end, m.get().tokenizer_.find("<|im_end|>"));
    EXPECT_EQ(chat.assistant, m.get().tokenizer_.find("assistant"));
    ASSERT_NE(m.get().fbank, nullptr);
    // 24 is 8 mel bins times 3 stacked frames, the same number the encoder declares as its input
    // width. The transform size is the first power of two that holds the 400-sample window: 256 is
    // too small, 512 fits.
    EXPECT_EQ(m.get().fbank->params().out_dim, 24);
    EXPECT_EQ(m.get().fbank->fft_size(), 512);
    // The file declares three encoder blocks, yet this list holds two. The first block,
    // enc.encoders0.0, maps the 24-wide input to the model width of 16, so its tensors have other
    // shapes and it is kept apart from the equal ones. The tp blocks have no such first block: two
    // declared, two in the list.
    EXPECT_EQ(m.get().weights.encoder.blocks.size(), 2u);
    EXPECT_EQ(m.get().weights.encoder.tp_blocks.size(), 2u);
    EXPECT_EQ(m.get().weights.adaptor_blocks.size(), 1u);
    EXPECT_NE(m.get().weights.decoder.blocks[1].gate_up, nullptr);
    EXPECT_NE(m.get().chat_template.find("<|im_start|>"), std::string::npos);

    // The budget ties audio length to decoder positions. One audio token covers 480 ms: a
    // 160-sample hop is 10 ms at 16 kHz, six hops per stacked frame make 60 ms, and the low frame
    // rate merges eight of those. The allowance of 48 and the reserve of 256 add up to the 304
    // positions that MaximumAudioFollowsThePositions subtracts before it turns the rest into
    // milliseconds.
    const auto & budget = m.model->decoder_budget;
    EXPECT_TRUE(budget.valid);
    EXPECT_EQ(budget.n_ctx, 4096);
    EXPECT_EQ(budget.prompt_allowance, 48);
    EXPECT_EQ(budget.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, 480.0);
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    // The first cache: 2048 positions, F16 unless the session asks for F32.
    EXPECT_EQ(m.state().kv.n_ctx, 2048);
    EXPECT_EQ(m.state().kv.k->type, GGML_TYPE_F16);
    // A second model with its own session, because the cache type is fixed by the precision the
    // session is opened with. Empty braces keep the default file, so precision is the only
    // difference from the model above.
    Loaded f32({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(f32.status, TRANSCRIBE_OK);
    EXPECT_EQ(f32.state().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(f32.state().flash_decoder);
}

TEST(FunAsrNanoLoad, FileKeysOverrideAndDefault) {
    // A null chat_template means that the case doesn't check the template, while an empty string
    // demands that the loaded template is empty. The two must not be swapped.
    struct Case {
        const char * what;
        std::function<void(GgufWriter &)> edit;
        const char * variant;
        const char * chat_template;
    };
    const std::vector<Case> cases = {
        {"variant named", [](GgufWriter & w) { w.str("stt.variant", "fun-asr-mlt-nano-2512"); },
         "fun-asr-mlt-nano-2512", nullptr},
        {"empty variant", [](GgufWriter & w) { w.str("stt.variant", ""); }, "fun-asr-nano-2512", nullptr},
        // Another type of template is only logged: the prompt never reads it.
        {"template mistyped", [](GgufWriter & w) { w.u32("tokenizer.chat_template", 7); }, "fun-asr-nano-2512", ""},
        {"no template", [](GgufWriter & w) { w.remove("tokenizer.chat_template"); }, "fun-asr-nano-2512", ""},
    };
    // Each case writes a whole new file in its own directory and applies the edit after
    // write_funasr_nano, so the edit replaces a key that is already there and nothing carries over
    // from the case before.
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_funasr_nano(w, {});
        c.edit(w);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "v.gguf"), model, true), TRANSCRIBE_OK) << c.what;
        // The cast is to a reference, so a model of another class throws and fails the test
        // instead of yielding a null pointer that the next line would read.
        const auto & m = dynamic_cast<const fn::FunAsrNanoModel &>(*model);
        EXPECT_EQ(m.variant, c.variant) << c.what;
        if (c.chat_template != nullptr) {
            EXPECT_EQ(m.chat_template, c.chat_template) << c.what;
        }
    }

    TempDir dir;
    GgufWriter w;
    write_funasr_nano(w, {});
    // Three behaviours in one file: keys the file adds are taken over (languages, the translation
    // claim), and the two optional switches removed on the next line fall back to their defaults,
    // low frame rate on and CMVN off. A missing optional key is no error, whereas one of the wrong
    // type is, as HeaderChecks shows.
    w.strs("general.languages", {"zh", "en"}).boolean("stt.capability.translate", true);
    w.remove("stt.funasr_nano.adaptor.use_low_frame_rate").remove("stt.frontend.apply_cmvn");
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "l.gguf"), model, true), TRANSCRIBE_OK);
    const auto & m = dynamic_cast<const fn::FunAsrNanoModel &>(*model);
    EXPECT_TRUE(m.caps.translate);  // kept: the run refuses the task instead
    EXPECT_TRUE(m.accepts_language("en"));
    EXPECT_TRUE(m.hparams.ad_use_low_frame_rate);
    EXPECT_FALSE(m.hparams.fe_apply_cmvn);
}

TEST(FunAsrNanoLoad, MaximumAudioFollowsThePositions) {
    // The limit is the positions left after 304 are set aside for prompt text and output, times
    // the length of one audio token. With 1304 positions 1000 remain: 60000 ms at 60 ms each, or
    // 480000 ms at the low frame rate's 480 ms.
    struct Case {
        uint32_t positions;
        bool low_frame_rate;
        int64_t max_audio_ms;
    };
    // The edges matter most here. 304 positions leave nothing and give 0, 305 leave one token and
    // give 60, and with 0 positions the subtraction must stop at 0 rather than go negative or wrap
    // around.
    for (const Case c : {Case{1304, false, 60000}, Case{1304, true, 480000}, Case{304, true, 0}, Case{305, false, 60},
                         Case{0, true, 0}}) {
        TempDir dir;
        GgufWriter w;
        write_funasr_nano(w, {});
        w.u32("stt.funasr_nano.decoder.max_position_embeddings", c.positions)
            .boolean("stt.funasr_nano.adaptor.use_low_frame_rate", c.low_frame_rate);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
        EXPECT_EQ(model->caps.max_audio_ms, c.max_audio_ms) << c.positions << " " << c.low_frame_rate;
        // Validity depends on the positions alone: a file with 304 has a valid budget although its
        // maximum audio is 0. Only a position count of zero makes the budget invalid.
        EXPECT_EQ(model->decoder_budget.valid, c.positions > 0) << c.positions;
    }
}

TEST(FunAsrNanoLoad, HeaderChecks) {
    // Builds an edit that sets one key. The returned lambda captures the key as a bare pointer, so
    // callers must pass a string literal or something else that outlives the table; str below has
    // the same rule.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    const uint32_t vocab = static_cast<uint32_t>(funasr_nano_vocab().size());
    // Kept in a named string because the table stores a pointer from c_str(). A temporary would be
    // gone before the cases run.
    const std::string sizes = "funasr_nano: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
                              std::to_string(vocab + 1) + ")";
    // Swaps the whole tokenizer for a small one that lacks a chat piece. The end-of-text token and
    // both chat markers stay, so the piece left out is the one the loader reports.
    const auto vocabulary = [](std::vector<std::string> words, bool newline) {
        return [=](GgufWriter & w) {
            LmVocabSpec spec;
            spec.words = words;
            spec.controls = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
            LmVocab v = lm_vocab(spec);
            // The line feed is byte piece 10: another spelling takes it away.
            if (!newline) v.pieces[10] = "<|no_newline|>";
            v.write(w);
            // The decoder's size key has to follow the new vocabulary. Otherwise the file would
            // also break the rule that both sizes agree, and the case could fail for that reason
            // instead of the missing piece.
            w.u32("stt.funasr_nano.decoder.vocab_size", static_cast<uint32_t>(v.size()));
        };
    };
    // An empty message marks a file that loads. Messages quote the values, so most edits touch one
    // key and leave the rest valid. The adaptor width case needs two: llm_dim 64 with d_head 32
    // still satisfies 2 heads times 32, and only then does the comparison with the decoder's 32
    // fail. In the input width case, 7 stacked frames give 56 against a declared 24. The missing
    // newline is reported as U+010A, the byte-level vocabulary's spelling of byte 10: 256 + 10 =
    // 0x10A.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"swish", str("stt.funasr_nano.decoder.activation", "swish"), ""},
        {"no tp or adaptor blocks",
         [](GgufWriter & w) { w.u32("stt.funasr_nano.encoder.tp_blocks", 0).u32("stt.funasr_nano.adaptor.n_blocks", 0); },
         ""},
        {"key missing", [](GgufWriter & w) { w.remove("stt.funasr_nano.encoder.sanm_shift"); },
         "funasr_nano: required KV \"stt.funasr_nano.encoder.sanm_shift\" missing or wrong type"},
        {"optional bool mistyped", u32("stt.funasr_nano.adaptor.use_low_frame_rate", 1),
         "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
        {"no newline piece", vocabulary({"system", "user", "assistant"}, false),
         "funasr_nano: chat-template piece \"\u010a\" not in tokenizer"},
        {"no assistant", vocabulary({"system", "user"}, true),
         "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
        {"one encoder block", u32("stt.funasr_nano.encoder.n_blocks", 1),
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=5 \u2014 kernel must be positive and odd)"},
        {"even kernel", u32("stt.funasr_nano.encoder.kernel_size", 4),
         "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=4 \u2014 kernel must be positive and odd)"},
        {"heads", u32("stt.funasr_nano.encoder.n_heads", 3),
         "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
        {"input width", u32("stt.frontend.lfr_m", 7),
         "funasr_nano: encoder d_input (24) must equal num_mels (8) \u00d7 lfr_m (7) = 56"},
        {"attention", str("stt.funasr_nano.encoder.attention_type", "mha"),
         "funasr_nano: unsupported encoder attention type \"mha\""},
        {"adaptor heads", u32("stt.funasr_nano.adaptor.d_head", 8),
         "funasr_nano: adaptor llm_dim (32) != n_heads (2) * d_head (8)"},
        {"adaptor activation", str("stt.funasr_nano.adaptor.activation", "gelu"),
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"decoder", u32("stt.funasr_nano.decoder.head_dim", 0), "funasr_nano: decoder hparams must be positive"},
        {"grouping", u32("stt.funasr_nano.decoder.n_kv_heads", 3),
         "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", str("stt.funasr_nano.decoder.activation", "gelu"),
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied", [](GgufWriter & w) { w.boolean("stt.funasr_nano.decoder.tie_word_embeddings", false); },
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
         "lm_head)"},
        {"adaptor width",
         [](GgufWriter & w) { w.u32("stt.funasr_nano.adaptor.llm_dim", 64).u32("stt.funasr_nano.adaptor.d_head", 32); },
         "funasr_nano: adaptor.llm_dim (64) != decoder.hidden_size (32)"},
        {"front end", str("stt.frontend.type", "mel"), "funasr_nano: unsupported frontend type \"mel\""},
        {"window", str("stt.frontend.window", "hann"), "funasr_nano: unsupported frontend window \"hann\""},
        {"normalize", str("stt.frontend.normalize", "per_feature"),
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
         "at convert)"},
        {"fbank style", str("stt.frontend.fbank_style", "librosa"), "funasr_nano: unsupported fbank_style \"librosa\""},
        // Each of these would read past the encoder output or divide by zero in every run.
        {"adaptor input", u32("stt.funasr_nano.adaptor.encoder_dim", 24),
         "funasr_nano: adaptor.encoder_dim (24) != encoder.d_model (16)"},
        {"no stride", u32("stt.frontend.lfr_n", 0),
         "funasr_nano: frontend lfr_n (0), hop_length (160) and win_length (400) must be positive"},
        {"no shift", u32("stt.frontend.hop_length", 0),
         "funasr_nano: frontend lfr_n (6), hop_length (0) and win_length (400) must be positive"},
        {"no frame", u32("stt.frontend.win_length", 0),
         "funasr_nano: frontend lfr_n (6), hop_length (160) and win_length (0) must be positive"},
        {"vocabulary size", u32("stt.funasr_nano.decoder.vocab_size", vocab + 1), sizes.c_str()},
        {"no end token", [](GgufWriter & w) { w.remove("tokenizer.ggml.eos_token_id"); },
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
    };
    expect_header_cases([](GgufWriter & w) { write_funasr_nano(w, {}); }, cases);
}

TEST(FunAsrNanoLoad, TensorChecks) {
    // Edits work on the spec before the file is written, not on the writer afterwards as in
    // HeaderChecks, since tensor shapes and types are settled when the spec is turned into
    // tensors.
    struct Case {
        const char * what;
        std::function<void(FunAsrNanoSpec &)> edit;
        const char * log;  // empty: the load succeeds
    };
    const int64_t vocab = funasr_nano_vocab().size();
    // In ggml order ne[0] is the row width and ne[1] the number of rows, so an embedding with one
    // row too many shows up in ne[1]. The string is named because the table keeps its c_str().
    const std::string long_embedding = "funasr_nano: dec.token_embd.weight ne[1]=" + std::to_string(vocab + 1) +
                                       ", expected " + std::to_string(vocab);
    const std::vector<Case> cases = {
        {"quantised matrices and a half memory kernel",
         [](FunAsrNanoSpec & s) {
             // Q8_0 packs 32 values to a block and a row must be made of whole blocks. The default
             // model width of 16 would not fit, so the widths are raised to 32 and 64 before the
             // matrix type is changed.
             s.d_model = 32;
             s.d_ff = 64;
             s.pre_ffn_dim = 64;
             s.block_ffn_dim = 64;
             s.matrix_type = GGML_TYPE_Q8_0;
             s.types["enc.encoders0.0.attn.qkv.weight"] = GGML_TYPE_F32;  // 24 inputs: no whole Q8_0 block
             s.types["enc.encoders.1.attn.fsmn.weight"] = GGML_TYPE_F16;
             // Gate and up change type together, because the loader refuses a layer in which the
             // two differ; the next case provokes exactly that.
             s.decoder.types["dec.layers.1.ffn.gate.weight"] = GGML_TYPE_F16;
             s.decoder.types["dec.layers.1.ffn.up.weight"] = GGML_TYPE_F16;
         },
         ""},
        {"gate and up of two types",
         [](FunAsrNanoSpec & s) {
             // Q4_K works in blocks of 256 values, so both widths are raised to 256. The tensors
             // themselves are then well formed and the mismatch between gate and up is what
             // remains to be refused.
             s.decoder.hidden = 256;
             s.decoder.intermediate = 256;
             s.decoder.types["dec.layers.1.ffn.gate.weight"] = GGML_TYPE_Q8_0;
             s.decoder.types["dec.layers.1.ffn.up.weight"] = GGML_TYPE_Q4_K;
         },
         "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"embedding one row long",
         [&](FunAsrNanoSpec & s) { s.decoder.shapes["dec.token_embd.weight"] = {32, vocab + 1}; },
         long_embedding.c_str()},
        {"embedding too narrow", [&](FunAsrNanoSpec & s) { s.decoder.shapes["dec.token_embd.weight"] = {16, vocab}; },
         "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
        {"no embedding", [](FunAsrNanoSpec & s) { s.decoder.omit.insert("dec.token_embd.weight"); },
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"first block of the model width", [](FunAsrNanoSpec & s) { s.shapes["enc.encoders0.0.attn.qkv.weight"] = {16, 48}; },
         "funasr_nano: tensor \"enc.encoders0.0.attn.qkv.weight\" shape mismatch: expected ne[0]=24, got 16"},
        {"BF16 memory kernel", [](FunAsrNanoSpec & s) { s.types["enc.tp_encoders.1.attn.fsmn.weight"] = GGML_TYPE_BF16; },
         "funasr_nano: tensor \"enc.tp_encoders.1.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"tp norm missing", [](FunAsrNanoSpec & s) { s.omit.insert("enc.tp_norm.bias"); },
         "funasr_nano: missing tensor \"enc.tp_norm.bias\""},
        {"adaptor block tensor missing", [](FunAsrNanoSpec & s) { s.omit.insert("adaptor.blocks.0.attn.k.bias"); },
         "funasr_nano: missing tensor \"adaptor.blocks.0.attn.k.bias\""},
        {"adaptor linear of the wrong width", [](FunAsrNanoSpec & s) { s.shapes["adaptor.linear2.weight"] = {24, 16}; },
         "funasr_nano: tensor \"adaptor.linear2.weight\" shape mismatch"},
        {"decoder layer under the other name", [](FunAsrNanoSpec & s) { s.decoder.blocks = "dec.blocks.%d."; },
         "funasr_nano: missing tensor \"dec.layers.0.norm_attn.weight\""},
    };
    for (const Case & c : cases) {
        FunAsrNanoSpec spec;
        c.edit(spec);
        // The log must be opened before Loaded, whose constructor does the loading; opened later
        // it would miss the message the case looks for.
        LogLines log;
        Loaded m(spec);
        EXPECT_EQ(m.status, *c.log == '\0' ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

TEST(FunAsrNanoLoad, SessionOnlyForItsOwnModels) {
    TempDir dir;
    ModelHolder other;
    // The other model is a complete SenseVoice file that loads without error, so the refusal below
    // comes from the model's kind and not from a broken load.
    ASSERT_EQ(load_model(write_sensevoice({}, dir / "sv.gguf"), other), TRANSCRIBE_OK);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    transcribe_session * s = nullptr;
    // Calls the family's own init_context directly, as the general session call would pick the
    // function that belongs to the model. The output pointer must still be null afterwards, so
    // that a caller has nothing to free.
    EXPECT_EQ(fn::init_context(other.get(), &params, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

}  // namespace
