// Whisper GGUF files through transcribe_model_load_file: the key table with
// its checks and messages, the special ids, the tensor rules, and what a
// loaded model and its sessions report.
#include "arch/whisper/whisper.h"
#include "support/scoped_env.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
using orvel::test::GgufWriter;
using orvel::test::ScopedEnv;
using orvel::test::WhisperFile;
using orvel::test::WriterEdit;

// One way to spoil a valid file: `edit` changes the metadata before the file is written, and
// `message` is the text the log must then contain.
struct Rejection {
    const char * name;
    WriterEdit edit;
    std::string message;
};

// Writes and loads a new file for each case and wants three things: the GGUF error, no model, and
// the message. The checks do not stop the loop, so one run reports every case that fails.
void expect_rejected(const synth::Spec & spec, const std::vector<Rejection> & cases) {
    for (const Rejection & c : cases) {
        const WhisperFile f(spec, c.edit);
        EXPECT_EQ(f.status, TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_EQ(f.model, nullptr) << c.name;
        // A substring search, so a case may give just the part of the message that identifies it.
        EXPECT_NE(f.log.find(c.message), std::string::npos) << c.name << ": want \"" << c.message << "\"\n" << f.log;
    }
}

// Every edit starts from the same valid file, and the message shows which check spoke first. A
// vocabulary of 0, for instance, also puts all special ids out of range, yet the complaint is
// about positive hyper-parameters, so that check has to come before the one on ids.
TEST(WhisperLoad, HyperParameterChecksInOrder) {
    // These helpers return an edit that runs later, when the file is built. They capture by value,
    // as the parameters are gone by then; the key pointers stay valid because the callers pass
    // string literals.
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    const auto flag = [](const char * key, bool v) { return [=](GgufWriter & w) { w.boolean(key, v); }; };
    // The values sit just past what is accepted: 64 is not divisible by 3, and a decoder width of
    // 32 passes its own checks but not the comparison with the encoder's 64. Types are checked
    // strictly: d_model stored as a signed 64 has the right value and is still refused. An
    // optional key may be absent, but once present it must have the right type too.
    expect_rejected(synth::tiny(), {
        {"enc_layers_0", u32("stt.whisper.encoder.n_layers", 0), "whisper: encoder hparams must be positive"},
        {"enc_heads_3", u32("stt.whisper.encoder.n_heads", 3),
         "whisper: encoder d_model (64) not divisible by n_heads (3)"},
        {"vocab_0", u32("stt.whisper.decoder.vocab_size", 0), "whisper: decoder hparams must be positive"},
        {"dec_heads_3", u32("stt.whisper.decoder.n_heads", 3),
         "whisper: decoder d_model (64) not divisible by n_heads (3)"},
        {"dec_width_32", u32("stt.whisper.decoder.d_model", 32),
         "whisper: encoder d_model (64) != decoder d_model (32); cross-attention would mismatch"},
        {"relu", str("stt.whisper.encoder.activation", "relu"),
         "whisper: only \"gelu\" activation is supported (enc=\"relu\", dec=\"gelu\")"},
        {"untied", flag("stt.whisper.decoder.tie_word_embeddings", false),
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
         "catalog)"},
        {"scaled", flag("stt.whisper.decoder.scale_embedding", true),
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
         "sqrt(d_model) embed scale)"},
        {"start_unset", u32("stt.whisper.decoder_start_token_id", 0xFFFFFFFFu),
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
        {"start_missing", [](GgufWriter & w) { w.remove("stt.whisper.decoder_start_token_id"); },
         "whisper: required KV \"stt.whisper.decoder_start_token_id\" missing or wrong type"},
        {"start_int32", [](GgufWriter & w) { w.i32("stt.whisper.encoder.d_model", 64); },
         "whisper: required KV \"stt.whisper.encoder.d_model\" missing or wrong type"},
        // Everything else is right: the mel count is the last check of the table.
        {"mels_80_bins_128", u32("stt.whisper.encoder.num_mel_bins", 128),
         "whisper: frontend num_mels (80) != encoder num_mel_bins (128)"},
        {"sot_string", str("stt.whisper.sot_token_id", "1"), "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"suppress_strings", [](GgufWriter & w) { w.strs("stt.whisper.suppress_tokens", {"1"}); },
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"lang_detect_string", str("stt.capability.lang_detect", "yes"),
         "whisper: optional KV \"stt.capability.lang_detect\" has wrong type"},
        {"unknown_language", [](GgufWriter & w) { w.strs("general.languages", {"en", "xx"}); },
         "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
    });
}

// Only one front end is supported, so each key that describes another is refused by name rather
// than ignored, which would give wrong features without an error.
TEST(WhisperLoad, FrontEndChecksInOrder) {
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // Two cases fail on the type alone: f_max as the integer 8000 and chunk_length as the float
    // 30.0 carry the usual values. The first case with two edits fixes an order: the window length
    // and the type string are both wrong there, and only the message for the length is expected.
    expect_rejected(synth::tiny(), {
        {"hop_0", u32("stt.frontend.hop_length", 0), "whisper: frontend dimensions must be positive"},
        // The window length is looked at before the type string.
        {"win_300", [](GgufWriter & w) { w.u32("stt.frontend.win_length", 300).str("stt.frontend.type", "fbank"); },
         "whisper: frontend win_length (300) != n_fft (400); only full-length window is supported"},
        {"type", str("stt.frontend.type", "fbank"), "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window", str("stt.frontend.window", "hann_symmetric"),
         "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"normalize", str("stt.frontend.normalize", "per_feature"),
         "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
        {"mel_norm", str("stt.frontend.mel_norm", "htk"),
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {"pad_mode", str("stt.frontend.pad_mode", "constant"),
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {"center", [](GgufWriter & w) { w.boolean("stt.frontend.center", false); },
         "whisper: non-centered STFT is not supported"},
        {"dither", [](GgufWriter & w) { w.f32("stt.frontend.dither", 0.5f); },
         "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
        {"f_max_u32", u32("stt.frontend.f_max", 8000), "whisper: KV stt.frontend.f_max has wrong type"},
        {"chunk_f32", [](GgufWriter & w) { w.f32("stt.frontend.chunk_length", 30.0f); },
         "whisper: KV stt.frontend.chunk_length has wrong type"},
        {"type_missing", [](GgufWriter & w) { w.remove("stt.frontend.type"); },
         "whisper: required KV \"stt.frontend.type\" missing or wrong type"},
    });
}

// Every id that reaches the embedding lookup must be a row of it.
TEST(WhisperLoad, SpecialIdsPastTheVocabularyAreRefused) {
    // The bound is exclusive. With 51865 rows the last usable id is 51864, so 51865 itself, used
    // in two cases, is the smallest id to refuse.
    const auto id = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    expect_rejected(synth::tiny(), {
        {"start", id("stt.whisper.decoder_start_token_id", 51865),
         "whisper: stt.whisper.decoder_start_token_id (51865) is not below vocab_size (51865)"},
        {"no_timestamps", id("stt.whisper.no_timestamps_token_id", 70000),
         "whisper: stt.whisper.no_timestamps_token_id (70000) is not below vocab_size (51865)"},
        {"sot", id("stt.whisper.sot_token_id", 51865), "whisper: stt.whisper.sot_token_id (51865) is not below"},
        {"transcribe", id("stt.whisper.transcribe_token_id", 60000),
         "whisper: stt.whisper.transcribe_token_id (60000) is not below vocab_size (51865)"},
        {"translate", id("stt.whisper.translate_token_id", 52000), "whisper: stt.whisper.translate_token_id (52000)"},
        {"prev", id("stt.whisper.prev_sot_token_id", 51900), "whisper: stt.whisper.prev_sot_token_id (51900)"},
        // The language pieces lie past a vocabulary cut below them.
        {"language",
         [](GgufWriter & w) {
             // Language ids start at 50259 for "en", so in a vocabulary of 50300 the first 41
             // still fit and the next, 50300, is the first outside. The start token 50258 stays
             // inside. The no-timestamps id must be moved below the cut, or its own check would
             // refuse the file first.
             w.u32("stt.whisper.decoder.vocab_size", 50300).u32("stt.whisper.no_timestamps_token_id", 100);
             // The task and previous-text ids also lie above 50300. They are optional, so removing
             // them takes their checks out of the way of the language check.
             w.remove("stt.whisper.transcribe_token_id").remove("stt.whisper.translate_token_id");
             w.remove("stt.whisper.prev_sot_token_id");
         },
         "(id 50300) is not below vocab_size (50300)"},
    });
}

// A full load of the unedited file, which the refusal tests above rely on being valid: if this
// fails, their messages may come from another fault than the one they introduce.
TEST(WhisperLoad, MultilingualModelReportsItsCapabilities) {
    const WhisperFile f(synth::tiny());
    // Has to stop the test, since whisper() below needs a model.
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    const auto & m = f.whisper();
    const synth::Vocabulary v = synth::vocabulary(51865);
    EXPECT_EQ(m.variant, "whisper");
    EXPECT_EQ(transcribe_model_roles(f.model.get()), static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(m.caps.lang_detect);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_EQ(m.features, 0x58fu);
    ASSERT_EQ(m.language_codes.size(), 99u);
    ASSERT_EQ(m.language_token_ids.size(), 99u);
    // Codes and token ids are parallel lists, so the same index must name the same language in
    // both.
    EXPECT_EQ(m.language_codes[4], "ru");
    EXPECT_EQ(m.language_token_ids[4], v.language("ru"));
    EXPECT_EQ(m.caps.n_languages, 99);

    const auto & hp = m.hparams;
    EXPECT_EQ(hp.sot_token_id, v.sot);
    EXPECT_EQ(hp.transcribe_token_id, v.transcribe);
    EXPECT_EQ(hp.translate_token_id, v.translate);
    EXPECT_EQ(hp.prev_sot_token_id, v.prev);
    EXPECT_EQ(hp.frontend.f_max, 8000.0f);  // absent from the file
    // The default file names the periodic window; the next test shows that "hann" is accepted as
    // well and reported as written.
    EXPECT_EQ(hp.frontend.window, "hann_periodic");
    EXPECT_EQ(hp.nb_max_frames, 3000);
    // 30 s of 16 kHz audio: 30 * 16000 = 480000 samples, which at the usual hop of 160 makes the
    // 3000 frames above.
    EXPECT_EQ(hp.n_samples, 480000);
    EXPECT_EQ(hp.chunk_length, 30);
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, v.eot}));
    EXPECT_TRUE(hp.cap_timestamps);
    // As many pieces as rows in the embedding, so each id the decoder can produce has a text.
    EXPECT_EQ(m.tokenizer()->pieces.size(), 51865u);
    EXPECT_EQ(m.tokenizer()->eos_token_id, v.eot);
    EXPECT_EQ(m.backend_name, "CPU");
    // Present only after a full load; the metadata-only case further down expects it to be empty.
    ASSERT_TRUE(m.mel.has_value());
    EXPECT_EQ(m.weights.enc_blocks.size(), 2u);
    // Stops here on a wrong count, because the next line indexes the second block.
    ASSERT_EQ(m.weights.dec_blocks.size(), 2u);
    // The last block is the one looked at: a binding that stopped after the first would leave this
    // pointer null.
    EXPECT_NE(m.weights.dec_blocks[1].cross.k_w, nullptr);
}

TEST(WhisperLoad, DefaultsAndOverridesOfTheKeys) {
    // Without sot_token_id it is the decoder start; without the task ids both
    // stay unset; the capability keys override the family's invariants.
    const WhisperFile english(synth::tiny_english(), [](GgufWriter & w) {
        // Three independent edits in one file, each checked by its own line below: a missing
        // optional id, the other spelling of the window, and an explicit variant name.
        w.remove("stt.whisper.sot_token_id").str("stt.frontend.window", "hann").str("stt.variant", "whisper-base.en");
    });
    ASSERT_EQ(english.status, TRANSCRIBE_OK) << english.log;
    const auto & m = english.whisper();
    EXPECT_EQ(m.variant, "whisper-base.en");
    // The fallback is compared with the start token rather than a number, so it holds for whatever
    // vocabulary the English file uses.
    EXPECT_EQ(m.hparams.sot_token_id, m.hparams.decoder_start_token_id);
    EXPECT_EQ(m.hparams.transcribe_token_id, -1);
    EXPECT_EQ(m.hparams.translate_token_id, -1);
    EXPECT_EQ(m.hparams.frontend.window, "hann");
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.language_codes, std::vector<std::string>{"en"});
    // The language list is still reported, but with detection off no token ids are looked up for
    // it.
    EXPECT_TRUE(m.language_token_ids.empty());

    // Without language detection the codes are not looked up at all.
    const WhisperFile unchecked(synth::tiny(), [](GgufWriter & w) {
        // The same "xx" is refused in the hyper-parameter test, where detection is on. Here it
        // passes, because a code needs a token only if the model is to detect languages.
        w.boolean("stt.capability.lang_detect", false).strs("general.languages", {"en", "xx"});
    });
    ASSERT_EQ(unchecked.status, TRANSCRIBE_OK) << unchecked.log;
    EXPECT_TRUE(unchecked.whisper().language_token_ids.empty());
    // Turning detection off leaves translation as it was; the two capabilities are separate keys.
    EXPECT_TRUE(unchecked.whisper().caps.translate);
}

// Each description departs from the valid one in a single tensor: its type, its shape or its
// presence. The binding must name that tensor in the message, with the expected and actual value
// where the case spells them out.
TEST(WhisperLoad, TensorRules) {
    synth::Spec bf16_conv = synth::tiny();
    // Convolution weights may be F32 or F16 only, so the third floating type is refused even
    // though it is as wide as F16.
    bf16_conv.types["enc.conv.0.weight"] = GGML_TYPE_BF16;
    synth::Spec f16_bias = synth::tiny();
    f16_bias.types["enc.conv.1.bias"] = GGML_TYPE_F16;
    synth::Spec no_key = synth::tiny();
    // Taken from block 1, the last of two, to show that the binding checks every layer and not
    // just the first.
    no_key.omit.insert("enc.blocks.1.attn.k.weight");
    synth::Spec no_cross = synth::tiny();
    no_cross.omit.insert("dec.blocks.1.cross_attn.v.bias");
    synth::Spec wide_pos = synth::tiny();
    // The first number is the row length and the second the row count, so only ne[1] is off, by
    // one row.
    wide_pos.shapes["dec.pos_emb.weight"] = {64, 449};
    synth::Spec f16_norm = synth::tiny();
    // Norm weights are held to a narrower set of types than the matrices: F16 is fine for a
    // projection but not here.
    f16_norm.types["dec.blocks.0.norm_ffn.weight"] = GGML_TYPE_F16;
    struct Case {
        const char * name;
        synth::Spec spec;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bf16_conv", bf16_conv,
         "whisper: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
        {"f16_bias", f16_bias, "whisper: tensor \"enc.conv.1.bias\" type mismatch: expected one of {f32}, got f16"},
        {"last_layer_key", no_key, "whisper: missing tensor \"enc.blocks.1.attn.k.weight\""},
        {"cross_bias", no_cross, "whisper: missing tensor \"dec.blocks.1.cross_attn.v.bias\""},
        {"pos_rows", wide_pos, "whisper: tensor \"dec.pos_emb.weight\" shape mismatch: expected ne[1]=448, got 449"},
        {"f16_norm", f16_norm, "whisper: tensor \"dec.blocks.0.norm_ffn.weight\" type mismatch"},
    };
    for (const Case & c : cases) {
        const WhisperFile f(c.spec);
        EXPECT_EQ(f.status, TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_NE(f.log.find(c.message), std::string::npos) << c.name << "\n" << f.log;
    }

    // The host tables are read first, and both are required by the binding:
    // a missing window fails before any back end is chosen.
    synth::Spec no_window = synth::tiny();
    no_window.omit.insert("frontend.window");
    transcribe_model_load_params cpu;
    transcribe_model_load_params_init(&cpu);
    // The backend is asked for explicitly, so that a load getting as far as choosing one would log
    // the line whose absence is checked below.
    cpu.backend = 1;
    const WhisperFile f(no_window, {}, &cpu);
    EXPECT_EQ(f.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(f.log.find("whisper: missing tensor \"frontend.window\""), std::string::npos) << f.log;
    // The absent line is the proof of order: the status and the message would be the same if the
    // window were looked up after the backend had been set up.
    EXPECT_EQ(f.log.find("using cpu backend"), std::string::npos) << f.log;
}

// Matrices of one model may have different types, and each keeps the type it has in the file. A
// tensor the model does not know is no reason to refuse a GGUF file, unlike a legacy one.
TEST(WhisperLoad, QuantisedMatricesAndStrayTensors) {
    // Q5_K needs rows of 256: a wider model whose other matrices are F16.
    synth::Spec q5 = synth::tiny();
    // The K-quant types pack 256 values to a block, so the usual width of 64 could not be stored
    // in them.
    q5.d_model = 256;
    q5.matrix_type = GGML_TYPE_F16;
    // An entry in `types` overrides matrix_type for that one tensor.
    q5.types["enc.blocks.1.attn.q.weight"] = GGML_TYPE_Q5_K;
    q5.types["dec.token_embd.weight"] = GGML_TYPE_Q8_0;
    // Whisper's key projection has no bias, so nothing binds this tensor; the load must succeed
    // with it in the file.
    q5.extra["enc.blocks.0.attn.k.bias"] = {256};
    const WhisperFile f(q5);
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    EXPECT_EQ(f.whisper().weights.enc_blocks[1].attn_q_w->type, GGML_TYPE_Q5_K);
    EXPECT_EQ(f.whisper().weights.dec_token_embd->type, GGML_TYPE_Q8_0);
}

// The fuzzer's seeds must load, or its mutations start from a refusal.
TEST(WhisperLoad, CompactFilesLoad) {
    const WhisperFile f(synth::compact());
    EXPECT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    // The size is part of the requirement, as a fuzzer gets further with small inputs: both seeds
    // must stay below 64 KiB.
    EXPECT_LT(std::filesystem::file_size(f.dir / "m.gguf"), 65536u);
    // The second seed is a different kind of model, so it brings its own functions for writing
    // metadata and tensors.
    const orvel::test::LoadedFile<synth::TurnSpec> turn(synth::compact_turn(), synth::add_turn_metadata,
                                                        synth::add_turn_tensors);
    EXPECT_EQ(turn.status, TRANSCRIBE_OK) << turn.log;
    EXPECT_LT(std::filesystem::file_size(turn.dir / "m.gguf"), 65536u);
}

// A metadata-only model can be inspected but not run. The second half loads a complete file and
// checks how sessions take their settings from the parameters and the environment.
TEST(WhisperLoad, MetadataOnlyAndSessions) {
    transcribe_model_load_params header_only;
    transcribe_model_load_params_init(&header_only);
    header_only.metadata_only = true;
    synth::Spec no_tensors = synth::tiny();
    // Either omission would make a full load fail. That this one succeeds shows that no tensor is
    // looked up.
    no_tensors.omit = {"frontend.window", "dec.token_embd.weight"};
    const WhisperFile meta(no_tensors, {}, &header_only);
    ASSERT_EQ(meta.status, TRANSCRIBE_OK) << meta.log;
    EXPECT_FALSE(meta.whisper().mel.has_value());
    transcribe_session * s = nullptr;
    // Refused with an error code, because there are no weights a session could compute with.
    EXPECT_EQ(transcribe_session_init(meta.model.get(), nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    const WhisperFile f(synth::tiny());
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    struct Case {
        std::optional<std::string> no_flash, force_flash;
        bool flash;
    };
    // Flash attention is on by default, TRANSCRIBE_NO_FLASH turns it off, and
    // TRANSCRIBE_FORCE_FLASH wins when both are set.
    for (const Case & c : std::vector<Case>{{std::nullopt, std::nullopt, true},
                                            {"1", std::nullopt, false},
                                            {"1", "1", true}}) {
        // Both variables must be in place before the session is created. The model was loaded
        // once, ahead of the loop, so the differing results show that they are read per session
        // and not at load.
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.no_flash);
        ScopedEnv force("TRANSCRIBE_FORCE_FLASH", c.force_flash);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        // The thread count and precision are set to definite values to see that they reach the
        // session unchanged.
        params.n_threads = 3;
        params.precision = TRANSCRIBE_PRECISION_F16;
        ASSERT_EQ(transcribe_session_init(f.model.get(), &params, &s), TRANSCRIBE_OK);
        // The public handle hides the family's own fields; the cast gives access to them and
        // throws if the session is of another type.
        const auto & ws = dynamic_cast<const transcribe::whisper::WhisperSession &>(*s);
        EXPECT_EQ(ws.use_flash_enc, c.flash);
        EXPECT_EQ(ws.use_flash_dec, c.flash);
        EXPECT_EQ(ws.n_threads, 3);
        EXPECT_EQ(ws.precision, TRANSCRIBE_PRECISION_F16);
        EXPECT_EQ(ws.kv.n_batch, 1);
        // Freed in each round, as the next one stores a new session in the same pointer.
        transcribe_session_free(s);
    }
}

}  // namespace
