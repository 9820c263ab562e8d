// The Granite Speech NAR file: keys and their checks, the refusals of values
// the graphs cannot take, the maximum audio length, the tensors of the
// schema and the session.
#include "granite_nar_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::granite_nar::Loaded;
using orvel::test::granite_nar::Spec;
namespace gn = transcribe::granite_nar;

// Base file of the header cases; an edit is applied on top of it, so a case differs from a
// loadable file by its own change alone.
void write_default(GgufWriter & w) { granite_nar::write(w, Spec{}); }

TEST(GraniteNarLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "granite-speech-nar");
    EXPECT_EQ(m.model->features, 0x8u);
    const gn::GraniteNarModel & g = m.get();
    EXPECT_EQ(g.hparams.eos_id, g.tokenizer_.eos_token_id);
    EXPECT_EQ(g.hparams.layer_indices, std::vector<int32_t>{-1});
    EXPECT_EQ(g.weights.enc_blocks.size(), 2u);
    EXPECT_NE(g.weights.enc_blocks[1].bn_scale, nullptr);
    EXPECT_NE(g.weights.bpe_w, nullptr);
    EXPECT_EQ(g.weights.proj_blocks.size(), 2u);
    // One norm for each captured layer, and the default captures the last layer alone.
    EXPECT_EQ(g.weights.layer_norm_w.size(), 1u);
    EXPECT_NE(g.weights.decoder.blocks[1].gate_up, nullptr);
    EXPECT_NE(g.frontend, nullptr);

    const auto & budget = m.model->decoder_budget;
    EXPECT_TRUE(budget.valid);
    EXPECT_EQ(budget.n_ctx, 4096);
    EXPECT_EQ(budget.prompt_allowance, 0);
    EXPECT_EQ(budget.generation_reserve, 256);
    // The default projector turns two encoder frames of 20 ms into one audio token.
    EXPECT_DOUBLE_EQ(budget.ms_per_audio_token, 40.0);
    EXPECT_EQ(budget.kv_elements_per_position, 2 * 2 * 8 * 2);
    EXPECT_TRUE(m.state().flash_decoder);
    EXPECT_FALSE(m.state().flash_encoder);
}

TEST(GraniteNarLoad, MaximumAudio) {
    struct Case {
        int32_t block, rate, positions;
        int64_t ms;
    };
    // 256 positions are held back and the rest is filled with whole blocks. At 15 frames and rate
    // 5 a block makes 3 tokens: 257 positions leave 1, too few for a block; 259 leave 3, one block
    // of 15 * 20 = 300 ms; 4096 leave 3840, or 1280 blocks, 384000 ms. A rate above the block size
    // makes no token per block, and a block size of 0 has no frames, so both give 0.
    for (const Case c : {Case{15, 5, 256, 0}, Case{15, 5, 257, 0}, Case{15, 5, 259, 300}, Case{15, 5, 4096, 384000},
                         Case{5, 15, 4096, 0}, Case{16, 0, 259, 320}, Case{0, 5, 4096, 0}}) {
        gn::GraniteNarHParams hp;
        hp.prj_block_size = c.block;
        hp.prj_downsample_rate = c.rate;
        hp.dec_max_positions = c.positions;
        // A hop of 160 at 16 kHz is 10 ms; an encoder frame spans two hops, so 20 ms.
        hp.frontend.mel.hop_length = 160;
        hp.frontend.mel.sample_rate = 16000;
        EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), c.ms) << c.block << "/" << c.rate << " " << c.positions;
    }
}

TEST(GraniteNarLoad, HeaderChecks) {
    // These helpers return edits that hold their values by copy, since they run later, when a
    // case's file is built.
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto drop = [](const char * key) { return [=](GgufWriter & w) { w.remove(key); }; };
    const auto indices = [](std::vector<int32_t> list, uint32_t count) {
        return [=](GgufWriter & w) {
            // Both keys change together, so that a count of 0 agrees with an empty list and the
            // refusal is for the emptiness itself.
            w.i32s("stt.granite_nar.encoder.layer_indices", list).u32("stt.granite_nar.projector.num_encoder_layers", count);
        };
    };
    const uint32_t vocab = static_cast<uint32_t>(granite_nar::vocab().size());
    // Named strings, because the case list is given just their c_str() pointers and they must live
    // as long as it does.
    const std::string sizes =
        "granite_nar: tokenizer vocab (" + std::to_string(vocab) + ") != dec_vocab_size (" + std::to_string(vocab + 1) + ")";
    const std::string eos_past = "granite_nar: eos_token_id (" + std::to_string(vocab) + ") outside the vocabulary";
    // Several cases sit just past a limit. Relative positions reach 4, so a window of 6, whose
    // frames lie up to 5 apart, is refused, while one of 5 needs no more than 4. A rate of 4
    // leaves a remainder in the projector's block of 6.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"no layer_indices, one layer", drop("stt.granite_nar.encoder.layer_indices"), ""},
        {"no layer_indices, two layers",
         [](GgufWriter & w) {
             // Without the key the list counts one layer, so a count of 2 contradicts it.
             w.remove("stt.granite_nar.encoder.layer_indices").u32("stt.granite_nar.projector.num_encoder_layers", 2);
         },
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"layer_indices of another type", [](GgufWriter & w) { w.str("stt.granite_nar.encoder.layer_indices", "x"); },
         "granite_nar: encoder.layer_indices wrong type"},
        {"no blank id", drop("stt.granite_nar.encoder.bpe_blank_id"), ""},
        {"llm_dim", u32("stt.granite_nar.projector.llm_dim", 8), "granite_nar: dec_hidden (32) != prj_llm_dim (8)"},
        {"vocabulary size", u32("stt.granite_nar.text.vocab_size", vocab + 1), sizes.c_str()},
        {"ctc_chars of another type", u32("stt.granite_nar.ctc_chars", 1), "granite_nar: ctc_chars wrong type"},
        {"no pad_mode", drop("stt.frontend.pad_mode"), ""},
        {"no hop", drop("stt.frontend.hop_length"), "stt.frontend.hop_length"},
        // What the graphs could not take.
        {"context 0", u32("stt.granite_nar.encoder.context_size", 0), "granite_nar: encoder.context_size (0)"},
        {"context P + 1", u32("stt.granite_nar.encoder.context_size", 5), ""},
        {"context P + 2", u32("stt.granite_nar.encoder.context_size", 6), "granite_nar: encoder.context_size (6)"},
        {"rate 0", u32("stt.granite_nar.projector.downsample_rate", 0), "granite_nar: projector.downsample_rate (0)"},
        {"rate not dividing", u32("stt.granite_nar.projector.downsample_rate", 4),
         "granite_nar: projector.downsample_rate (4)"},
        {"input_dim", u32("stt.granite_nar.encoder.input_dim", 15), "granite_nar: encoder.input_dim (15)"},
        {"encoder_dim", u32("stt.granite_nar.projector.encoder_dim", 16),
         "granite_nar: projector.encoder_dim (16) != encoder.hidden (8)"},
        {"empty layer_indices", indices({}, 0), "granite_nar: encoder.layer_indices is empty"},
        {"kv heads", u32("stt.granite_nar.text.n_kv_heads", 3), "granite_nar: text.n_heads (4)"},
        {"EOS past the vocabulary", u32("tokenizer.ggml.eos_token_id", vocab), eos_past.c_str()},
        {"BPE classes past the vocabulary", u32("stt.granite_nar.encoder.bpe_output_dim", vocab + 2),
         "granite_nar: BPE classes"},
        {"BPE classes at the vocabulary", u32("stt.granite_nar.encoder.bpe_output_dim", vocab + 1), ""},
        {"blank 5, classes at the vocabulary",
         [&](GgufWriter & w) {
             // One class more than the vocabulary fits while the blank is class 0 and takes up the
             // extra one; with the blank at 5 the same count is refused.
             w.u32("stt.granite_nar.encoder.bpe_blank_id", 5).u32("stt.granite_nar.encoder.bpe_output_dim", vocab + 1);
         },
         "granite_nar: BPE classes"},
    };
    expect_header_cases(write_default, cases);
}

TEST(GraniteNarLoad, TokenizerSpecials) {
    // The tokenizer's end id wins over the key; without one the file is refused.
    TempDir dir;
    GgufWriter w;
    write_default(w);
    // Names another end id than the tokenizer's; the check below tells the two apart only as long
    // as vocab().eos is not 3.
    w.u32("stt.granite_nar.text.eos_id", 3);
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "a.gguf"), model, true), TRANSCRIBE_OK);
    EXPECT_EQ(dynamic_cast<const gn::GraniteNarModel &>(*model).hparams.eos_id, granite_nar::vocab().eos);

    GgufWriter none;
    write_default(none);
    none.remove("tokenizer.ggml.eos_token_id");
    LogLines log;
    EXPECT_EQ(load_model(none.write(dir / "b.gguf"), model, true), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("granite_nar: tokenizer has no eos_token_id")) << log.all();

    // A missing blank id is logged and read as 0.
    GgufWriter blank;
    Spec spec;
    spec.blank_key = false;
    granite_nar::write(blank, spec);
    // This load must succeed and yet name the absent key in the log.
    LogLines blank_log;
    ASSERT_EQ(load_model(blank.write(dir / "c.gguf"), model, true), TRANSCRIBE_OK);
    EXPECT_TRUE(blank_log.has("stt.granite_nar.encoder.bpe_blank_id")) << blank_log.all();
    EXPECT_EQ(dynamic_cast<const gn::GraniteNarModel &>(*model).hparams.bpe_blank_id, 0);
}

TEST(GraniteNarLoad, TensorSchema) {
    struct Case {
        const char * what;
        // Changes the Spec before the file is written, unlike the header cases, which edit a
        // writer that is already filled.
        std::function<void(Spec &)> edit;
        transcribe_status status;
        const char * log;
    };
    const std::vector<Case> cases = {
        {"no BPE head", [](Spec & s) { s.bpe_classes = 0; }, TRANSCRIBE_OK, ""},
        {"BPE bias missing", [](Spec & s) { s.edits.omit.insert("enc.ctc_bpe.bias"); }, TRANSCRIBE_ERR_GGUF,
         "enc.ctc_bpe.bias"},
        {"window positions", [](Spec & s) { s.edits.shapes["prj.window_positions"] = {8, 5, 1}; }, TRANSCRIBE_ERR_GGUF,
         "prj.window_positions"},
        {"queries as F16", [](Spec & s) { s.edits.types["prj.query"] = GGML_TYPE_F16; }, TRANSCRIBE_OK, ""},
        {"depthwise name", [](Spec & s) { s.edits.omit.insert("enc.blocks.1.conv_depthwise.weight"); },
         TRANSCRIBE_ERR_GGUF, "enc.blocks.1.conv_depthwise.weight"},
        {"second layer norm", [](Spec & s) {
             // Two captured layers call for two norms. With the default of one, the second would
             // not be looked up and leaving it out would go unnoticed.
             s.layer_indices = {1, 2};
             s.edits.omit.insert("prj.layer_norms.1.bias");
         },
         TRANSCRIBE_ERR_GGUF, "prj.layer_norms.1.bias"},
    };
    for (const Case & c : cases) {
        // A new Spec per case keeps the edits from adding up.
        Spec spec;
        c.edit(spec);
        // Has to exist before Loaded, whose constructor already loads the file and so produces the
        // lines looked for.
        LogLines log;
        Loaded m(spec);
        EXPECT_EQ(m.status, c.status) << c.what << "\n" << log.all();
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

}  // namespace
