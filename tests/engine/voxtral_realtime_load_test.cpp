// The Voxtral Realtime file: keys and their checks, the ids the run feeds
// the embedding, capabilities, the tensors of the schema, the extension
// kinds and the session's first cache.
#include "log_lines.h"
#include "voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using namespace orvel::test;
using orvel::test::voxtral_realtime::Loaded;
namespace vr = transcribe::voxtral_realtime;

// Baseline for the header cases: the complete key set of a default spec. Each case edits this
// header, so the outcome it expects comes from its own edit and not from some other gap in the
// file.
const std::function<void(GgufWriter &)> kWrite = [](GgufWriter & w) {
    add_voxtral_realtime_metadata(w, VoxtralRealtimeSpec{});
};

TEST(VoxtralRealtimeLoad, SyntheticFileLoads) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.model->variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.model->features, 0x8u);
    const vr::Model & model = m.get();
    // Compared with a lookup by text, not with fixed numbers, so the check still holds if the
    // fixture's vocabulary is reordered.
    EXPECT_EQ(model.prompt.bos, model.tokenizer_.find("<s>"));
    EXPECT_EQ(model.prompt.eos, model.tokenizer_.find("</s>"));
    // Two quantities that happen to share a number: `pad` is a token id, while `left_pad` counts
    // positions, the 32 in a prompt of 32 + delay + 1. A change to one does not carry over to the
    // other.
    EXPECT_EQ(model.prompt.pad, 32);
    EXPECT_EQ(model.prompt.left_pad, 32);
    EXPECT_EQ(model.weights.enc_blocks.size(), 2u);
    // The decoder's gate and up weights are reached through one tensor, which is why TensorChecks
    // expects a file that stores the two with different types to be refused.
    EXPECT_NE(model.weights.decoder.blocks[1].gate_up, nullptr);
    EXPECT_EQ(model.weights.decoder.blocks[0].q_norm, nullptr);

    // Only stream parameters of kind "VRST".
    const uint32_t vrst = TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T');
    // The same kind is tried in both slots, then a kind that differs only in its last letter, so
    // slot and kind must both match.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, vrst));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_RUN, vrst));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_STREAM,
                                                   TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'X')));

    // No audio has run yet: this cache already exists when the session does. A later run replaces
    // it only when it needs more than 2048 positions.
    EXPECT_EQ(m.state().kv.n_ctx, 2048);
    EXPECT_EQ(m.state().kv.k->type, GGML_TYPE_F16);
    // -1 means that no delay has been applied yet; beginning a stream sets it, for example to 6
    // when the file's own delay is used.
    EXPECT_EQ(m.state().ada_delay, -1);
    Loaded f32({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(f32.status, TRANSCRIBE_OK);
    EXPECT_EQ(f32.state().kv.k->type, GGML_TYPE_F32);
}

TEST(VoxtralRealtimeLoad, HeaderChecks) {
    // Shrinks the vocabulary to ids 0 to 31, one short of the 33 required. The bos, eos and pad
    // ids are moved to 0, 1 and 2 and the declared size to 32, so that no id or size check can
    // fail ahead of the size limit. The merge "p 1" yields "p1", which is in the list.
    const auto small_vocab = [](GgufWriter & w) {
        std::vector<std::string> pieces;
        for (int i = 0; i < 32; ++i) pieces.push_back("p" + std::to_string(i));
        w.strs("tokenizer.ggml.tokens", pieces)
            .i32s("tokenizer.ggml.token_type", std::vector<int32_t>(32, 1))
            .strs("tokenizer.ggml.merges", {"p 1"})
            .u32("tokenizer.ggml.eos_token_id", 1)
            .u32("tokenizer.ggml.bos_token_id", 0)
            .u32("stt.voxtral_realtime.decoder.vocab_size", 32)
            .u32("stt.voxtral_realtime.streaming_pad_token_id", 2);
    };
    // A case is a name, an edit of the header and the log text expected from the load. The
    // messages quote the offending values, so a number changed in an edit must change in its
    // message too: 60 against 64 for the projector, 30 against 32 for the time embedding.
    expect_header_cases(
        kWrite,
        {
            {"pad id absent", [](GgufWriter & w) { w.remove("stt.voxtral_realtime.streaming_pad_token_id"); }, ""},
            {"pad id as a string",
             [](GgufWriter & w) { w.str("stt.voxtral_realtime.streaming_pad_token_id", "32"); },
             "voxtral_realtime: streaming_pad_token_id wrong type"},
            {"encoder key/value heads",
             [](GgufWriter & w) { w.u32("stt.voxtral_realtime.encoder.n_kv_heads", 1); },
             "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
            {"untied head",
             [](GgufWriter & w) { w.boolean("stt.voxtral_realtime.decoder.tie_word_embeddings", false); },
             "voxtral_realtime: decoder expects tied lm_head"},
            {"tie absent", [](GgufWriter & w) { w.remove("stt.voxtral_realtime.decoder.tie_word_embeddings"); }, ""},
            {"encoder gelu", [](GgufWriter & w) { w.str("stt.voxtral_realtime.encoder.hidden_act", "gelu"); },
             "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
            {"projector silu", [](GgufWriter & w) { w.str("stt.voxtral_realtime.projector.hidden_act", "silu"); },
             "voxtral_realtime: unsupported projector hidden_act \"silu\""},
            {"projector width",
             [](GgufWriter & w) { w.u32("stt.voxtral_realtime.projector.input_dim", 60); },
             "voxtral_realtime: projector input_dim (60) != enc_d_model*downsample (64)"},
            {"time width", [](GgufWriter & w) { w.u32("stt.voxtral_realtime.time.embed_dim", 30); },
             "voxtral_realtime: time_embed_dim (30) != dec_hidden (32)"},
            {"pad id outside the vocabulary",
             [](GgufWriter & w) { w.u32("stt.voxtral_realtime.streaming_pad_token_id", 100000); },
             "voxtral_realtime: streaming_pad token id 100000 is outside the vocabulary"},
            {"vocabulary of 32", small_vocab, "voxtral_realtime: vocabulary of 32 tokens is too small (need 33)"},
        });
}

TEST(VoxtralRealtimeLoad, VariantAndCapabilityKeys) {
    TempDir dir;
    GgufWriter w;
    add_voxtral_realtime_metadata(w, VoxtralRealtimeSpec{});
    // Written after the defaults, so these values replace the ones the spec has put under the same
    // keys.
    w.str("stt.variant", "voxtral-small").boolean("stt.capability.streaming", false);
    ModelHolder model;
    // Only metadata was written here, no tensors; the load is told so by its last argument, which
    // the loads of full files leave out.
    ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
    EXPECT_EQ(model->variant, "voxtral-small");
    EXPECT_FALSE(model->caps.streaming);
    EXPECT_EQ(model->caps.max_audio_ms, 0);
}

TEST(VoxtralRealtimeLoad, TensorChecks) {
    // Only the up weight of block 1 changes type; its gate keeps the default, which produces the
    // mismatch at layer 1.
    VoxtralRealtimeSpec mixed;
    mixed.decoder.types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16;
    VoxtralRealtimeSpec missing;
    missing.omit.insert("dec.blocks.1.ada.linear_2.weight");
    const struct {
        VoxtralRealtimeSpec spec;
        const char * log;
    } cases[] = {
        {mixed, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        {missing, "dec.blocks.1.ada.linear_2.weight"},
    };
    for (const auto & c : cases) {
        // Must be constructed before `Loaded`, since the messages checked below are logged while
        // the model loads.
        LogLines log;
        Loaded m(c.spec);
        EXPECT_EQ(m.status, TRANSCRIBE_ERR_GGUF) << c.log;
        EXPECT_TRUE(log.has(c.log)) << log.all();
    }
}

}  // namespace
