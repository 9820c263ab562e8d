// The Granite Speech file: keys and their checks, the chat pieces,
// capabilities, the maximum audio length, the decoder budget, the tensors of
// the schema, the session, and what run_validate refuses.
#include "granite_speech_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::granite_speech::Loaded;
using orvel::test::granite_speech::Spec;
namespace gs = transcribe::granite;

// Writes small synthetic Granite Speech files, loads them through the interface and compares the
// status, the logged message and the resulting model with what a table row expects. The key tests
// start from the default file written here and put other values over it before the write; the
// tensor test edits a Spec instead, which the fixture turns into a file. Either way the change has
// to be made before the load, which reads what is on disk. The last test differs: it loads one
// scripted model and sends all its requests through the same session.
void write_default(GgufWriter & w) { granite_speech::write(w, Spec{}); }

TEST(GraniteSpeechLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "granite-speech");
    // This bit is set with no capability key in the file, so CapabilityKeys expects it in each of
    // its masks as well.
    EXPECT_EQ(m.model->features, 0x8u);
    const gs::GraniteModel & g = m.get();
    EXPECT_EQ(g.tokenizer(), &g.tokenizer_);
    const gs::ChatTokens & chat = g.chat;
    // The ids are compared with a lookup in the loaded vocabulary, not with fixed numbers, so
    // adding pieces to the synthetic vocabulary does not break these lines.
    EXPECT_EQ(chat.audio, g.tokenizer_.find("<|audio|>"));
    EXPECT_EQ(chat.end_of_text, g.tokenizer_.eos_token_id);
    EXPECT_EQ(g.hparams.eos_id, chat.end_of_text);
    EXPECT_EQ(g.hparams.pad_id, g.tokenizer_.find("<|pad|>"));
    EXPECT_GE(chat.start_of_role, 0);
    EXPECT_GE(chat.end_of_role, 0);
    EXPECT_EQ(g.hparams.frontend.mel.mel_norm, "htk");
    EXPECT_EQ(g.weights.enc_blocks.size(), 2u);
    EXPECT_EQ(g.weights.proj_blocks.size(), 2u);
    // Index 1 is the second of the two blocks: a loader that filled only the first block would
    // pass the size checks above and fail here.
    EXPECT_NE(g.weights.enc_blocks[1].bn_scale, nullptr);
    EXPECT_NE(g.weights.decoder.blocks[1].gate_up, nullptr);
    EXPECT_NE(g.weights.decoder.output, nullptr);  // untied
    EXPECT_NE(g.frontend, nullptr);

    const auto & budget = m.model->decoder_budget;
    EXPECT_TRUE(budget.valid);
    // Of the 4096 positions, 64 are kept for the prompt and 256 for the generated text, which
    // leaves 3776 for audio. MaximumAudioFollowsWindowAndPositions builds on these three numbers.
    EXPECT_EQ(budget.n_ctx, 4096);
    EXPECT_EQ(budget.prompt_allowance, 64);
    EXPECT_EQ(budget.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, 40.0);
    // The 8 is the width of one decoder head, hidden size 32 over 4 heads. The product is 64
    // elements for each position.
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    // The cache waits for the run; flash attention for the decoder only.
    EXPECT_EQ(m.state().kv.k, nullptr);
    EXPECT_TRUE(m.state().flash_decoder);
    EXPECT_FALSE(m.state().flash_encoder);
}

// Adds one capability key at a time to the default file. Word timestamps show up only in the
// granularity and leave the mask at 0x8; the other three keys leave the granularity at NONE and
// add one bit each.
TEST(GraniteSpeechLoad, CapabilityKeys) {
    struct Case {
        const char * key;
        int32_t granularity;
        uint64_t features;
    };
    for (const Case c : {Case{"stt.capability.word_timestamps", TRANSCRIBE_TIMESTAMPS_WORD, 0x8},
                         Case{"stt.capability.speaker_diarization", TRANSCRIBE_TIMESTAMPS_NONE, 0x8 | 0x40},
                         Case{"stt.capability.vocabulary", TRANSCRIBE_TIMESTAMPS_NONE, 0x8 | 0x80},
                         Case{"stt.capability.transcript_prefix", TRANSCRIBE_TIMESTAMPS_NONE, 0x8 | 0x400}}) {
        TempDir dir;
        GgufWriter w;
        write_default(w);
        w.boolean(c.key, true);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK) << c.key;
        EXPECT_EQ(model->caps.timestamp_granularity, c.granularity) << c.key;
        EXPECT_EQ(model->features, c.features) << c.key;
    }
    // Without the key the interface refuses word timestamps before the family.
    Loaded m;
    // The load has to succeed first, so that the refusal below comes from the run and not from a
    // model that never opened.
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    const std::vector<float> pcm(16000, 0.1f);
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
}

// The limit is the room left for audio tokens, rounded down to whole windows. With window 15 and
// rate 5 a window gives 3 tokens, and 4096 - 64 - 256 = 3776 positions hold 1258 windows, or 3774
// tokens. At 100 ms a token that makes 377400 ms, not 377600.
TEST(GraniteSpeechLoad, MaximumAudioFollowsWindowAndPositions) {
    struct Case {
        uint32_t window, rate, positions;
        int64_t max_audio_ms;
        double ms_per_token;
    };
    // The edges: 320 positions are used up by the allowance and the reserve, so the limit is 0,
    // and 323 leave room for exactly one window of 3 tokens, 300 ms. Window 12 at rate 2 gives 6
    // tokens a window, and 629 windows again make 3774 tokens, hence the same 150960 ms as window
    // 6. The time per token follows the rate alone: 100 ms for 5, 40 ms for 2.
    for (const Case c : {Case{15, 5, 4096, 377400, 100.0}, Case{15, 5, 320, 0, 100.0}, Case{15, 5, 323, 300, 100.0},
                         Case{6, 2, 4096, 150960, 40.0}, Case{12, 2, 4096, 150960, 40.0}}) {
        TempDir dir;
        GgufWriter w;
        write_default(w);
        w.u32("stt.granite.window_size", c.window)
            .u32("stt.granite.downsample_rate", c.rate)
            .u32("stt.granite.decoder.max_position_embeddings", c.positions);
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK) << c.window << "/" << c.rate;
        EXPECT_EQ(model->caps.max_audio_ms, c.max_audio_ms) << c.window << "/" << c.rate << " " << c.positions;
        EXPECT_DOUBLE_EQ(model->decoder_budget.ms_per_audio_token, c.ms_per_token) << c.window;
    }
}

TEST(GraniteSpeechLoad, HeaderChecks) {
    // These helpers return an edit that runs later, so they capture by value. For strings only the
    // pointer is copied, which is enough for the literals passed below.
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto f32 = [](const char * key, float v) { return [=](GgufWriter & w) { w.f32(key, v); }; };
    const auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // Sets the layer list and the projector width together, because the width has to be 8 * (1 +
    // number of entries). A list changed alone could be refused for its width before its entries
    // are looked at.
    const auto cat = [](std::vector<int32_t> layers, uint32_t width) {
        return [=](GgufWriter & w) {
            w.i32s("stt.granite.encoder.cat_hidden_layers", layers).u32("stt.granite.projector.encoder_hidden_size", width);
        };
    };
    // Replaces the vocabulary by one with just the given control pieces. With a layer key removed
    // too, a message that names the piece shows that the lookup came first.
    const auto pieces = [](std::vector<std::string> controls) {
        return [=](GgufWriter & w) {
            LmVocabSpec spec;
            spec.controls = controls;
            spec.eos = "<|end_of_text|>";
            lm_vocab(spec).write(w);
            w.remove("stt.granite.encoder.n_layers");  // the pieces are looked up before any key
        };
    };
    // One more than the real vocabulary is the smallest mismatch. The size is taken from the
    // vocabulary itself, so the expected message stays right when pieces are added.
    const uint32_t vocab = static_cast<uint32_t>(granite_speech::vocab().size());
    // A named string, since the table keeps only its c_str() pointer: it must live until the cases
    // have run.
    const std::string sizes = "granite: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
                              std::to_string(vocab + 1) + ")";
    // Accepted rows sit next to refused ones to pin the edge of a check: a context of 4 equals
    // max_pos_emb and is fine, 5 is too long. Window over rate must be a positive multiple of 3,
    // so 12 / 2 = 6 is fine, 4 / 2 = 2 is not, and 1 / 2 comes to 0 in whole numbers. A rate of 0
    // must be caught before the division, as it has to end in a message.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"context = max_pos_emb", u32("stt.granite.encoder.max_pos_emb", 4), ""},
        {"no cat layers, width E",
         [](GgufWriter & w) {
             // With no extra layers the projector reads the encoder output alone, 8 * (1 + 0) = 8,
             // so the width must drop from 16 along with the list. The later row that removes only
             // the list is refused for that reason.
             w.remove("stt.granite.encoder.cat_hidden_layers").u32("stt.granite.projector.encoder_hidden_size", 8);
         },
         ""},
        {"swish", str("stt.granite.decoder.hidden_act", "swish"), ""},
        {"six queries a window", u32("stt.granite.window_size", 12), ""},
        {"key missing", [](GgufWriter & w) { w.remove("stt.granite.window_size"); },
         "granite: required KV \"stt.granite.window_size\" missing or wrong type"},
        {"capability mistyped", u32("stt.capability.word_timestamps", 1),
         "granite: optional KV \"stt.capability.word_timestamps\" has wrong type"},
        {"cat layers mistyped", str("stt.granite.encoder.cat_hidden_layers", "1"),
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"no pad", pieces({"<|end_of_text|>", "<|audio|>"}), "granite: tokenizer missing required piece \"<|pad|>\""},
        {"no audio", pieces({"<|end_of_text|>", "<|pad|>"}), "granite: tokenizer missing required piece \"<|audio|>\""},
        {"encoder zero", u32("stt.granite.encoder.conv_kernel_size", 0), "granite: encoder hparams must be positive"},
        {"encoder heads", u32("stt.granite.encoder.n_heads", 3),
         "granite: encoder n_heads * head_dim (3 * 4) != hidden (8)"},
        {"context", u32("stt.granite.encoder.context_size", 5), "granite: context_size (5) > max_pos_emb (4)"},
        {"width", u32("stt.granite.projector.encoder_hidden_size", 8),
         "granite: prj.encoder_hidden_size (8) does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 1) = 16"},
        {"no cat layers, width 2E", [](GgufWriter & w) { w.remove("stt.granite.encoder.cat_hidden_layers"); },
         "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 0) = 8"},
        {"cat -1", cat({-1}, 16), "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
        {"cat 2", cat({1, 2}, 24), "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {"cat 0", cat({0}, 16), "granite: stt.granite.encoder.cat_hidden_layers entry 0 collects no further block"},
        {"cat repeated", cat({1, 1}, 24),
         "granite: stt.granite.encoder.cat_hidden_layers entry 1 collects no further block output (entries count "
         "blocks from 1, once each), so the encoder output would fall short of "
         "stt.granite.projector.encoder_hidden_size (24)"},
        {"projector zero", u32("stt.granite.projector.intermediate", 0), "granite: projector hparams must be positive"},
        {"projector heads", u32("stt.granite.projector.n_heads", 3),
         "granite: projector hidden (8) not divisible by n_heads (3)"},
        {"projector act", str("stt.granite.projector.hidden_act", "relu"),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", str("stt.granite.projector.position_embedding_type", "rotary"),
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {"decoder zero", u32("stt.granite.decoder.n_kv_heads", 0), "granite: decoder hparams must be positive"},
        {"decoder grouping", u32("stt.granite.decoder.n_kv_heads", 3),
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder heads", u32("stt.granite.decoder.head_dim", 4),
         "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {"decoder act", str("stt.granite.decoder.hidden_act", "gelu"),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"multipliers",
         [](GgufWriter & w) {
             // Only the logits multiplier is out of range. The attention value is valid and
             // changed just to show that the message prints what the file holds.
             w.f32("stt.granite.decoder.logits_scaling", 0.0f).f32("stt.granite.decoder.attention_multiplier", 0.5f);
         },
         "granite: decoder multipliers must be > 0 (emb=1, logits=0, attn=0.5, residual=1)"},
        {"negative multiplier", f32("stt.granite.decoder.residual_multiplier", -1.0f),
         "granite: decoder multipliers must be > 0 (emb=1, logits=1, attn=0.125, residual=-1)"},
        {"frontend type", str("stt.frontend.type", "fbank"), "granite: unsupported frontend type \"fbank\""},
        {"normalize", str("stt.frontend.normalize", "global"),
         "granite: unsupported frontend normalize \"global\" (only \"per_utterance\")"},
        {"mel norm", str("stt.frontend.mel_norm", "slaney"),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"input width", u32("stt.granite.encoder.input_dim", 15),
         "granite: stt.granite.encoder.input_dim (15) != 2 * stt.frontend.num_mels (2 * 8)"},
        {"rate 0", u32("stt.granite.downsample_rate", 0),
         "granite: stt.granite.window_size / stt.granite.downsample_rate (6 / 0) must be a positive multiple of 3"},
        {"window below rate", u32("stt.granite.window_size", 1),
         "granite: stt.granite.window_size / stt.granite.downsample_rate (1 / 2) must be a positive multiple of 3"},
        {"two queries", u32("stt.granite.window_size", 4),
         "granite: stt.granite.window_size / stt.granite.downsample_rate (4 / 2) must be a positive multiple of 3"},
        {"vocabulary", u32("stt.granite.decoder.vocab_size", vocab + 1), sizes.c_str()},
    };
    expect_header_cases(write_default, cases);
}

// The role pieces are optional, unlike the pad and audio pieces: when they are absent the load
// succeeds and their ids are -1. The prompt then takes its plain form, which RoleAndPlainForms
// covers.
TEST(GraniteSpeechLoad, NoRolePiecesLoads) {
    Spec spec;
    // Both settings go together: the flag is for the file's contents and the vocabulary is built
    // separately, so changing one alone would leave them in disagreement.
    spec.role_pieces = false;
    spec.tokens = granite_speech::vocab(false);
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.get().chat.start_of_role, -1);
    EXPECT_EQ(m.get().chat.end_of_role, -1);
}

TEST(GraniteSpeechLoad, TensorChecks) {
    struct Case {
        const char * what;
        // A plain function pointer, so the edits below must be lambdas without captures.
        void (*edit)(Spec &);
        const char * log;
    };
    // Shapes follow from the header. The query tensor needs ne[1] = 3 because window 6 over rate 2
    // gives 3 queries, and the cross attention keys take 16 inputs because they read the encoder
    // output joined with one more layer, 2 * 8.
    const Case cases[] = {
        {"tied without a head",
         [](Spec & s) {
             // A tied decoder has no output tensor of its own and uses the token embedding as its
             // head. The next row leaves the tensor out without tying, which is an error.
             s.decoder.tied = true;
         },
         ""},
        {"untied without a head", [](Spec & s) { s.decoder.omit.insert("dec.output.weight"); },
         "granite: missing tensor \"dec.output.weight\""},
        {"gate and up differ",
         [](Spec & s) {
             // Each type is accepted by itself as far as this row is concerned; what is refused is
             // that gate and up of one layer differ.
             s.decoder.types["dec.blocks.0.ffn.gate.weight"] = GGML_TYPE_Q8_0;
             s.decoder.types["dec.blocks.0.ffn.up.weight"] = GGML_TYPE_F16;
         },
         "granite: ffn gate/up dtype mismatch at dec layer 0"},
        {"three queries", [](Spec & s) { s.edits.shapes["proj.query"] = {8, 2, 1}; },
         "granite: tensor \"proj.query\" shape mismatch: expected ne[1]=3, got 2"},
        {"cross keys read the concatenation",
         [](Spec & s) { s.edits.shapes["proj.qformer.blocks.1.cross_attn.k.weight"] = {8, 8}; },
         "granite: tensor \"proj.qformer.blocks.1.cross_attn.k.weight\" shape mismatch: expected ne[0]=16, got 8"},
        {"depthwise kernel", [](Spec & s) { s.edits.types["enc.blocks.1.conv.depthwise.weight"] = GGML_TYPE_BF16; },
         "granite: tensor \"enc.blocks.1.conv.depthwise.weight\" type mismatch"},
        {"embedding", [](Spec & s) { s.decoder.shapes["dec.token_embd.weight"] = {16, 1}; },
         "granite: dec.token_embd.weight is [16, 1]"},
    };
    for (const Case & c : cases) {
        Spec spec;
        c.edit(spec);
        // Must exist before the load, since the messages under test are logged while the file is
        // opened.
        LogLines log;
        Loaded m(spec);
        const bool ok = *c.log == '\0';
        EXPECT_EQ(m.status, ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        if (ok) {
            // The passing row is the tied one, so its head must be the embedding tensor itself. A
            // passing row with an untied decoder would need a check of its own here.
            EXPECT_EQ(m.get().weights.decoder.head(), m.get().weights.decoder.token_embd) << c.what;
        }
    }
}

// The scripted model declares word timestamps, speakers and the transcript prefix, so a refusal
// below is about the combination asked for and not about a missing capability. All rows share one
// session, which also requires that a refused run leaves it usable for the next.
TEST(GraniteSpeechLoad, RunValidate) {
    Loaded m(granite_speech::scripted());  // ends at once
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    struct Case {
        const char * what;
        // Task 1 is translation. For diarize, 2 asks for speakers, 1 turns them off and 0 leaves
        // the field at its default.
        int32_t task, timestamps, diarize;
        const char * prefix;
        transcribe_status status;
        const char * log;
    };
    // Speakers exclude segment and word timestamps, translation and a prefix. The last row shows
    // that an explicit 1 does not count as a request: the same translation with word timestamps
    // passes.
    const Case cases[] = {
        {"plain", 0, TRANSCRIBE_TIMESTAMPS_AUTO, 0, nullptr, TRANSCRIBE_OK, ""},
        {"prefix", 0, TRANSCRIBE_TIMESTAMPS_AUTO, 0, "Hello", TRANSCRIBE_OK, ""},
        {"prefix with words", 0, TRANSCRIBE_TIMESTAMPS_WORD, 0, "Hello", TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
         "attribution)"},
        {"prefix with speakers", 0, TRANSCRIBE_TIMESTAMPS_AUTO, 2, "Hello", TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "granite: a transcript prefix is supported in plain transcription only"},
        {"speakers", 0, TRANSCRIBE_TIMESTAMPS_NONE, 2, nullptr, TRANSCRIBE_OK, ""},
        {"speakers with segments", 0, TRANSCRIBE_TIMESTAMPS_SEGMENT, 2, nullptr,
         TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, ""},
        {"speakers with words", 0, TRANSCRIBE_TIMESTAMPS_WORD, 2, nullptr, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, ""},
        {"speakers in translation", 1, TRANSCRIBE_TIMESTAMPS_AUTO, 2, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
        {"speakers off", 1, TRANSCRIBE_TIMESTAMPS_WORD, 1, nullptr, TRANSCRIBE_OK, ""},
    };
    const std::vector<float> pcm(16000, 0.1f);
    for (const Case & c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.prefix = c.prefix;
        // Set for all rows, though only translation needs it: without it the translation rows
        // could fail for want of a target language and hide the check they are meant for.
        p.target_language = "de";
        // A new log for each run, so that a message from an earlier row cannot satisfy this one.
        LogLines log;
        EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, &p), c.status) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

}  // namespace
