// The Voxtral file: keys and their checks, the control pieces and the ids
// the prompt looks up, capabilities, the maximum audio length, the tensors
// of the schema and the session with its first cache.
#include "log_lines.h"
#include "voxtral_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::voxtral::Loaded;
namespace vx = transcribe::voxtral;

// Writes synthetic model files, changes single keys or tensors, loads them and checks either the
// resulting model or the status and log line of the refusal. The first test pins the values of the
// unchanged file, which the later cases start from. Tests that edit keys write the complete
// metadata first and then override or remove entries, so a case differs from a loadable file only
// in what it names. Where a check relates several keys, the related ones are changed together to
// keep the others from failing first.
TEST(VoxtralLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.model->features, 0x8u | uint64_t{TRANSCRIBE_FEATURE_INSTRUCT});
    // Compares addresses: the interface must hand out the model's own tokenizer, not another one
    // with equal contents.
    EXPECT_EQ(m.model->tokenizer(), &m.get().tokenizer_);
    const transcribe::Tokenizer & tok = m.get().tokenizer_;
    const vx::PromptSpecials & sp = m.get().specials;
    EXPECT_EQ(sp.bos, tok.find("<s>"));
    EXPECT_EQ(sp.inst, tok.find("[INST]"));
    EXPECT_EQ(sp.begin_audio, tok.find("[BEGIN_AUDIO]"));
    EXPECT_EQ(sp.inst_end, tok.find("[/INST]"));
    EXPECT_EQ(sp.transcribe, tok.find("[TRANSCRIBE]"));
    EXPECT_EQ(sp.eos, tok.find("</s>"));
    const vx::VoxtralHParams & hp = m.get().hparams;
    EXPECT_EQ(hp.eos_id, sp.eos);
    EXPECT_EQ(hp.vocab_size, static_cast<int32_t>(tok.pieces.size()));
    // The three sizes belong together: 100 frames per chunk are halved to 50 encoder positions and
    // by the downsample factor 2 to 25 tokens. At 16000 samples, one second of 16 kHz audio, that
    // is the 40 ms per token expected of the budget below.
    EXPECT_EQ(vx::chunk_samples(hp), 16000);
    EXPECT_EQ(vx::chunk_frames(hp), 100);
    EXPECT_EQ(vx::tokens_per_chunk(hp), 25);
    EXPECT_NE(m.get().frontend, nullptr);
    const vx::VoxtralWeights & w = m.get().weights;
    EXPECT_EQ(w.enc_blocks.size(), 2u);
    // The key projection has no bias while the value projection needs one; a file without the
    // value bias is refused in TensorChecks.
    EXPECT_EQ(w.enc_blocks[0].k_b, nullptr);
    ASSERT_EQ(w.decoder.blocks.size(), 2u);
    EXPECT_EQ(w.decoder.blocks[0].q_norm, nullptr);
    // Gate and up weights are held as one tensor, which is why a file storing the two in different
    // types cannot load.
    EXPECT_NE(w.decoder.blocks[1].gate_up, nullptr);
    // The output head must be a tensor of its own, not the token embedding used twice.
    EXPECT_NE(w.decoder.head(), w.decoder.token_embd);

    const auto & budget = m.model->decoder_budget;
    EXPECT_TRUE(budget.valid);
    EXPECT_EQ(budget.n_ctx, 32768);
    EXPECT_EQ(budget.prompt_allowance, 16);
    EXPECT_EQ(budget.generation_reserve, 448);
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, 40.0);
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    // The first cache: 4096 positions, F16 unless the session asks for F32.
    EXPECT_EQ(m.state().kv.n_ctx, 4096);
    EXPECT_EQ(m.state().kv.k->type, GGML_TYPE_F16);
    EXPECT_TRUE(m.state().flash_encoder);
    EXPECT_TRUE(m.state().flash_decoder);
    // The precision is fixed when the session opens its cache, so each value needs a load of its
    // own.
    for (const int32_t precision : {TRANSCRIBE_PRECISION_F32, TRANSCRIBE_PRECISION_F16}) {
        Loaded other({}, precision);
        ASSERT_EQ(other.status, TRANSCRIBE_OK);
        EXPECT_EQ(other.state().kv.k->type, precision == TRANSCRIBE_PRECISION_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    }
}

TEST(VoxtralLoad, MaximumAudioFollowsTheGeometry) {
    struct Case {
        uint32_t positions, frames, source, factor;
        int64_t max_audio_ms;
    };
    // 30 s chunks of 375 tokens; then without frames; then at the 464 reserved positions.
    for (const Case c : {Case{32768, 3000, 1500, 4, 2584320}, Case{32768, 0, 1500, 4, 0}, Case{464, 3000, 1500, 4, 0},
                         Case{465, 3000, 1500, 4, 80}}) {
        TempDir dir;
        GgufWriter w;
        write_voxtral(w, {});
        // input_dim has to follow the factor, since the loader requires it to equal the encoder
        // width of 16 times the downsampling.
        w.u32("stt.voxtral.decoder.max_position_embeddings", c.positions)
            .u32("stt.voxtral.encoder.max_source_positions", c.source)
            .u32("stt.voxtral.projector.downsample_factor", c.factor)
            .u32("stt.voxtral.projector.input_dim", 16 * c.factor);
        if (c.frames > 0) w.u32("stt.frontend.nb_max_frames", c.frames);
        else w.remove("stt.frontend.nb_max_frames");
        ModelHolder model;
        ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK) << c.positions;
        EXPECT_EQ(model->caps.max_audio_ms, c.max_audio_ms) << c.positions << " " << c.frames;
    }
}

TEST(VoxtralLoad, FileKeysOverrideAndDefault) {
    TempDir dir;
    GgufWriter w;
    write_voxtral(w, {});
    w.str("stt.variant", "voxtral-small").boolean("stt.capability.translate", false);
    // Removes optional keys to reach their defaults: reflect padding, 30 s chunks and an untied
    // head. The load must still succeed.
    w.remove("stt.frontend.pad_mode").remove("stt.frontend.n_samples").remove("stt.frontend.nb_max_frames");
    w.remove("stt.frontend.chunk_length").remove("stt.voxtral.decoder.tie_word_embeddings");
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "v.gguf"), model, true), TRANSCRIBE_OK);
    // A cast to a reference throws if the loader returned another model type, so the test fails
    // here instead of reading wrong fields.
    const auto & m = dynamic_cast<const vx::VoxtralModel &>(*model);
    EXPECT_EQ(m.variant, "voxtral-small");
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.hparams.frontend.pad_mode, "reflect");
    EXPECT_FALSE(m.hparams.dec_tie_word_embeddings);
    // 30 s of 16 kHz, one frame per hop.
    EXPECT_EQ(vx::chunk_samples(m.hparams), 480000);
    EXPECT_EQ(vx::chunk_frames(m.hparams), 3000);
    // Without nb_max_frames the length of audio behind a token is not given by the file, and the
    // budget is marked invalid although the decoder keys are intact.
    EXPECT_FALSE(m.decoder_budget.valid);
}

TEST(VoxtralLoad, HeaderChecks) {
    // These helpers return an edit to be applied later to a fresh writer. They capture by value,
    // so nothing refers back to the helper's own arguments.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };
    // Sets input_dim to 2 * d along with the width, so the projector check stays satisfied and
    // only the head geometry is on trial. For 1280 and 20 heads the matching head_dim is 64; 20
    // over 3 heads does not divide, and head_dim 6 is the rounded-down quotient.
    auto encoder = [](uint32_t d, uint32_t heads, uint32_t head_dim) {
        return [=](GgufWriter & w) {
            w.u32("stt.voxtral.encoder.d_model", d)
                .u32("stt.voxtral.encoder.n_heads", heads)
                .u32("stt.voxtral.encoder.head_dim", head_dim)
                .u32("stt.voxtral.projector.input_dim", 2 * d);
        };
    };
    // The same pieces with "[TRANSCRIBE]" under another name.
    auto without_transcribe = [](GgufWriter & w) {
        LmVocabSpec spec;
        spec.controls = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE_NOT]", "[AUDIO]"};
        spec.eos = "</s>";
        // Keeps the piece count of the usual vocabulary, so the size check passes and the lookup
        // of the control token is what fails.
        spec.size = voxtral_vocab().size();
        lm_vocab(spec).write(w);
    };
    // Ids run from 0 to vocab - 1, so the vocabulary size itself is the smallest id outside.
    const uint32_t vocab = static_cast<uint32_t>(voxtral_vocab().size());
    const std::string outside = std::to_string(vocab);
    // Named variables because the table takes c_str() pointers into them, which must stay valid
    // through the whole call.
    const std::string audio_outside = "voxtral: audio_token_id (" + outside + ") is outside the vocabulary (" + outside + ")";
    const std::string bos_outside = "voxtral: bos id (" + outside + ") is outside the vocabulary (" + outside + ")";
    // Each row gives a name, an edit and the log text to expect. The text may be just the
    // beginning of a message, as for the tokenizer vocabulary, where the counts are left off.
    expect_header_cases([](GgufWriter & w) { add_voxtral_metadata(w, {}); },
                        {
                            {"head_dim 64", encoder(1280, 20, 64), ""},
                            {"head_dim 80", encoder(1280, 20, 80), "voxtral: encoder head_dim (80) != d_model/n_heads (64)"},
                            {"heads", encoder(20, 3, 6), "voxtral: encoder d_model (20) not divisible by n_heads (3)"},
                            {"no layers", u32("stt.voxtral.encoder.n_layers", 0), "voxtral: encoder hparams must be positive"},
                            {"input_dim", u32("stt.voxtral.projector.input_dim", 31),
                             "voxtral: projector input_dim (31) != enc_d_model*downsample (32)"},
                            {"downsample", u32("stt.voxtral.projector.downsample_factor", 0),
                             "voxtral: projector hparams must be positive"},
                            {"positions", u32("stt.voxtral.encoder.max_source_positions", 51),
                             "voxtral: max_source_positions (51) not divisible by downsample (2)"},
                            {"kv heads", u32("stt.voxtral.decoder.n_kv_heads", 3),
                             "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
                            {"swish", str("stt.voxtral.decoder.hidden_act", "swish"), ""},
                            {"gelu decoder", str("stt.voxtral.decoder.hidden_act", "gelu"),
                             "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
                            {"encoder act", str("stt.voxtral.encoder.activation", "relu"),
                             "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
                            {"projector act", str("stt.voxtral.projector.hidden_act", "silu"),
                             "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
                            {"frontend", str("stt.frontend.type", "fbank"), "voxtral: unsupported frontend type \"fbank\""},
                            {"frames type", str("stt.frontend.nb_max_frames", "3000"),
                             "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
                            {"vocab", u32("stt.voxtral.decoder.vocab_size", vocab + 1),
                             "voxtral: tokenizer vocab ("},
                            {"no [TRANSCRIBE]", without_transcribe,
                             "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
                            {"no bos", [](GgufWriter & w) { w.remove("tokenizer.ggml.bos_token_id"); },
                             "voxtral: tokenizer missing bos/eos id"},
                            // The prefill looks up every prompt id in the embedding.
                            {"audio id", u32("stt.voxtral.audio_token_id", vocab), audio_outside.c_str()},
                            {"bos id", u32("tokenizer.ggml.bos_token_id", vocab), bos_outside.c_str()},
                        });
}

TEST(VoxtralLoad, TensorChecks) {
    struct Case {
        const char * what;
        void (*edit)(VoxtralSpec &);
        const char * log;
    };
    // In the first message 8 and 1 are ggml's type numbers for Q8_0 and F16. The other rows expect
    // the name of the tensor that is absent or has the wrong shape, so the log must say which one
    // it was.
    const Case cases[] = {
        {"gate Q8_0, up F16",
         [](VoxtralSpec & s) {
             s.decoder.types["dec.blocks.1.ffn.gate.weight"] = GGML_TYPE_Q8_0;
             s.decoder.types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16;
         },
         "voxtral: ffn gate/up dtype mismatch at layer 1 (8 vs 1)"},
        {"no head", [](VoxtralSpec & s) { s.decoder.tied = true; }, "dec.output.weight"},
        {"projector", [](VoxtralSpec & s) { s.shapes["proj.linear_1.weight"] = {16, 32}; }, "proj.linear_1.weight"},
        {"value bias missing", [](VoxtralSpec & s) { s.omit.insert("enc.blocks.0.attn.v.bias"); },
         "enc.blocks.0.attn.v.bias"},
    };
    for (const Case & c : cases) {
        VoxtralSpec spec;
        c.edit(spec);
        // Declared before the model, because loading happens in the constructor of Loaded and the
        // message would otherwise be logged too early to be caught.
        LogLines log;
        Loaded m(spec);
        EXPECT_EQ(m.status, TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    // A decoder layer count that no file backs fails at its first missing block, having
    // allocated nothing for the others (134 million of them here).
    {
        TempDir dir;
        GgufWriter w;
        write_voxtral(w, VoxtralSpec{});
        // The file holds blocks 0 and 1, so the first name that cannot be found is in block 2,
        // which is the one the log must show.
        w.u32("stt.voxtral.decoder.n_layers", 1u << 27);
        LogLines log;
        transcribe::ModelPtr model;
        EXPECT_EQ(load_model(w.write(dir / "layers.gguf"), model), TRANSCRIBE_ERR_GGUF);
        EXPECT_TRUE(log.has("dec.blocks.2.norm_attn.weight")) << log.all();
    }
    // Without the front end's tables the filterbank and window are computed.
    VoxtralSpec spec;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_NE(m.get().frontend, nullptr);
}

}  // namespace
