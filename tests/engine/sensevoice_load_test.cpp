// The SenseVoice file: keys and their checks, the model's capabilities and
// the tensors of its schema.
#include "log_lines.h"
#include "sensevoice_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::sensevoice::Loaded;
namespace sv = transcribe::sensevoice;

// The first half loads a complete file and reads the model back field by field. The second half
// writes a header with other keys and loads that alone, to see which values come from the file and
// which from the family.
TEST(SenseVoiceLoad, SyntheticFileRecognises) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_model_roles(m.model.get()), uint32_t{TRANSCRIBE_ROLE_ASR});
    EXPECT_EQ(m.model->variant, "sensevoice-small");
    EXPECT_EQ(m.model->features & 0x28, 0x28u);
    // Addresses are compared, so the accessor has to hand out the model's own member; a copy with
    // equal contents would fail.
    EXPECT_EQ(m.model->tokenizer(), &m.get().tokenizer_);
    EXPECT_EQ(m.get().hparams.vocab_size, 11);
    EXPECT_TRUE(m.model->accepts_language("auto"));
    ASSERT_NE(m.get().frontend, nullptr);
    EXPECT_EQ(m.get().frontend->params().cmvn_shift, m.writer.values("frontend.cmvn.shift"));
    EXPECT_EQ(m.get().weights.blocks.size(), 2u);
    EXPECT_EQ(m.get().weights.tp_blocks.size(), 2u);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.model.get(), &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 0);

    TempDir dir;
    GgufWriter w;
    // Defaults go in first, since the calls below rely on a later write replacing a key written
    // earlier.
    write_sensevoice(w, {});
    w.str("stt.variant", "sensevoice-large").strs("general.languages", {"zh", "en"});
    w.boolean("stt.capability.lang_detect", true).boolean("stt.capability.translate", true);
    transcribe::ModelPtr header;
    // The last argument asks for metadata only, so the header keys are read but no weights are
    // loaded.
    ASSERT_EQ(load_model(w.write(dir / "v.gguf"), header, true), TRANSCRIBE_OK);
    EXPECT_EQ(header->variant, "sensevoice-large");
    EXPECT_TRUE(header->caps.lang_detect);
    EXPECT_TRUE(header->caps.translate);  // the file's key overrides the family's value
    EXPECT_TRUE(header->accepts_language("auto"));
    EXPECT_FALSE(header->accepts_language("fr"));
}

// Header checks run on metadata-only loads, so no tensors are needed.
TEST(SenseVoiceLoad, HeaderChecks) {
    // Both factories capture by value because the returned function runs after key and v have gone
    // out of scope; the key pointers themselves refer to string literals, which last.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // Each row changes as little as it can from a valid header, so that one check answers. 512
    // over 3 heads leaves a remainder of 2. The query table has rows 0 to 15, so 16 is the first
    // id past it, and 0xFFFFFFFF turns into -1 as a signed 32-bit id, which an upper bound alone
    // would let through.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"no tp blocks", u32("stt.sensevoice.encoder.tp_blocks", 0), ""},
        {"real front end",
         [](GgufWriter & w) {
             // These three keys have to move together: 80 mels times 7 stacked frames is 560, the
             // encoder's input width.
             w.u32("stt.frontend.num_mels", 80).u32("stt.frontend.lfr_m", 7).u32("stt.sensevoice.encoder.d_input", 560);
         },
         ""},
        {"optional bool absent", [](GgufWriter & w) { w.remove("stt.frontend.snip_edges"); }, ""},
        {"key missing", [](GgufWriter & w) { w.remove("stt.sensevoice.special.woitn"); },
         "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        {"optional bool mistyped", u32("stt.frontend.upscale_samples", 1),
         "sensevoice: optional KV \"stt.frontend.upscale_samples\" has wrong type"},
        {"1 one block", u32("stt.sensevoice.encoder.n_blocks", 1),
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=5 \u2014 kernel must be positive and odd)"},
        {"1 even kernel", u32("stt.sensevoice.encoder.kernel_size", 4), "kernel=4 \u2014"},
        {"1 no kernel", u32("stt.sensevoice.encoder.kernel_size", 0), "kernel=0 \u2014"},
        {"2 heads",
         [](GgufWriter & w) { w.u32("stt.sensevoice.encoder.d_model", 512).u32("stt.sensevoice.encoder.n_heads", 3); },
         "sensevoice: encoder d_model (512) not divisible by n_heads (3)"},
        {"3 front end", u32("stt.frontend.lfr_n", 0), "sensevoice: frontend dimensions must be positive"},
        {"4 stacking",
         [](GgufWriter & w) {
             // Only the stacking differs from the accepted row above: 80 times 6 is 480, which no
             // longer meets 560.
             w.u32("stt.frontend.num_mels", 80).u32("stt.frontend.lfr_m", 6).u32("stt.sensevoice.encoder.d_input", 560);
         },
         "sensevoice: encoder d_input (560) must equal num_mels (80) \u00d7 lfr_m (6) = 480"},
        {"5 attention", str("stt.sensevoice.encoder.attention_type", "rel_pos"),
         "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)"},
        {"6 front-end type", str("stt.frontend.type", "log_mel"),
         "sensevoice: unsupported frontend type \"log_mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"7 window case", str("stt.frontend.window", "Hamming"),
         "sensevoice: unsupported frontend window \"Hamming\" (only \"hamming\" is implemented)"},
        {"8 normalisation", str("stt.frontend.normalize", "none"),
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"9 filterbank style", str("stt.frontend.fbank_style", "librosa"),
         "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
        {"query outside the table", u32("stt.sensevoice.special.lang_ko", 16),
         "sensevoice: stt.sensevoice.special.lang_ko (16) is outside the 16-row query table"},
        {"query id wrapped", u32("stt.sensevoice.special.withitn", 0xFFFFFFFFu),
         "sensevoice: stt.sensevoice.special.withitn (-1) is outside the 16-row query table"},
    };
    expect_header_cases([](GgufWriter & w) { write_sensevoice(w, {}); }, cases);
}

TEST(SenseVoiceLoad, TensorChecks) {
    struct Case {
        const char * what;
        SenseVoiceSpec spec;
        const char * log;  // empty: the load succeeds
    };
    SenseVoiceSpec no_bias;
    no_bias.omit = {"ctc.head.bias"};
    SenseVoiceSpec no_tp;
    no_tp.tp_blocks = 0;
    SenseVoiceSpec quantised;
    // Q8_0 stores values in blocks of 32, so a quantised row must be a multiple of 32 long; the
    // usual width of 16 would not fill a block.
    quantised.d_model = 32;
    quantised.types = {{"enc.encoders.1.ffn.fc1.weight", GGML_TYPE_Q8_0},
                       {"enc.tp_encoders.0.attn.fsmn.weight", GGML_TYPE_F16}};
    // The same kind of tensor loads as F16 in the case above, so this shows that BF16 is refused
    // by type and not by size, both taking two bytes a value.
    SenseVoiceSpec bf16_memory;
    bf16_memory.types = {{"enc.encoders.0.attn.fsmn.weight", GGML_TYPE_BF16}};
    SenseVoiceSpec no_tp_block;
    // Index 1 is the last of the two tp blocks, so the walk over the schema has to reach the final
    // block to notice it.
    no_tp_block.omit = {"enc.tp_encoders.1.norm_ffn.bias"};
    const std::vector<Case> cases = {
        {"no tp blocks", no_tp, ""},
        {"matrix types", quantised, ""},
        {"head bias missing", no_bias, "sensevoice: missing tensor \"ctc.head.bias\""},
        {"tp block tensor missing", no_tp_block, "sensevoice: missing tensor \"enc.tp_encoders.1.norm_ffn.bias\""},
        {"BF16 memory", bf16_memory,
         "sensevoice: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
    };
    for (const Case & c : cases) {
        // The collector has to exist before the load, because the messages are written while
        // Loaded is being constructed.
        LogLines log;
        Loaded m(c.spec);
        EXPECT_EQ(m.status, *c.log == '\0' ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    // The CTC head is as wide as the vocabulary.
    TempDir dir;
    GgufWriter w;
    write_sensevoice(w, {});
    // The tensors were written for 11 tokens and stay so; with three tokens the expected width
    // becomes 3, and the head's second dimension gives the disagreement away.
    w.strs("tokenizer.ggml.tokens", {"<blank>", "a", "b"}).i32s("tokenizer.ggml.token_type", {1, 1, 1});
    LogLines log;
    transcribe::ModelPtr model;
    EXPECT_EQ(load_model(w.write(dir / "m.gguf"), model), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=3, got 11"))
        << log.all();

    sv::SenseVoiceWeights weights;
    sv::SenseVoiceHParams before_tokenizer;
    // no_alloc is true and the size covers one tensor's bookkeeping, which is enough because the
    // call is to be refused before the schema is built.
    ggml_context * ctx = ggml_init(ggml_init_params{ggml_tensor_overhead(), nullptr, true});
    // A default-constructed hparams still has vocab_size 0, and the builder needs the real count
    // to size the head.
    EXPECT_EQ(sv::build_sensevoice_weights(ctx, before_tokenizer, weights), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)"));
    // The same empty hparams go in, so the null context has to be noticed before the vocabulary
    // size; otherwise the status would be the GGUF one.
    EXPECT_EQ(sv::build_sensevoice_weights(nullptr, before_tokenizer, weights), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ggml_free(ctx);
}

// The model declares no timestamps, so asking for any is refused before the run.
TEST(SenseVoiceLoad, TimestampsRefused) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = sensevoice::clip(8000);
    for (const int kind : {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TIMESTAMPS_TOKEN}) {
        transcribe_run_params p = sensevoice::run_params();
        p.timestamps = kind;
        EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 8000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS) << kind;
    }
    for (const int kind : {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_AUTO}) {
        transcribe_run_params p = sensevoice::run_params();
        p.timestamps = kind;
        EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 8000, &p), TRANSCRIBE_OK) << kind;
        // AUTO settles on what the model declares, which here is the same 0 as NONE.
        EXPECT_EQ(transcribe_returned_timestamp_kind(m.session.get()), 0);
    }
}

}  // namespace
