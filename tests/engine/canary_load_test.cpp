// Canary model files: the key table and its checks (special tokens, the
// language table, the sub-vocabularies, token ids bounded by the vocabulary),
// what the header advertises, the sizes derived from the keys, and the
// tensor checks.
#include "arch/canary/canary.h"
#include "log_lines.h"
#include "model_kit.h"
#include "support/canary_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::canary;
namespace ca = transcribe::canary;
using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::TempDir;
constexpr synth::Ids ids = synth::kIds;

// Returns an edit that runs later, on a writer which already holds the base metadata. The key is
// captured as a pointer, so it has to outlive the edit, as string literals do.
const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
const auto str = [](const char * key, const char * v) { return [=](GgufWriter & w) { w.str(key, v); }; };

// The tiny description, but with separate sub-vocabularies per language in place of one shared
// vocabulary.
synth::Spec per_language() {
    synth::Spec s = synth::tiny();
    s.single_sp = false;
    return s;
}

// A metadata-only load of the description's keys after an edit.
struct Header {
    // The edit runs after the base metadata is added, so it can replace or remove keys that are
    // already there. The load result is stored and not asserted, which leaves each test to decide
    // what it expects.
    explicit Header(const synth::Spec & spec, const std::function<void(GgufWriter &)> & edit = {}) {
        TempDir dir;
        GgufWriter w;
        synth::add_metadata(w, spec);
        if (edit) edit(w);
        status = orvel::test::load_model(w.write(dir / "m.gguf"), holder, true);
    }
    // Dereferences the holder, so it is meant for use after a successful load. The reference cast
    // throws std::bad_cast if the file was loaded as another model family.
    const ca::CanaryModel & model() const { return dynamic_cast<const ca::CanaryModel &>(*holder); }
    transcribe_status status;
    orvel::test::ModelHolder holder;
};

// Each case changes one key of a valid description, so the message names that key's check. The
// bounds are tight: the vocabulary has 72 tokens, so the highest valid id is 71 and 72 is already
// refused. A width of 16 leaves a remainder of 1 with either 3 or 5 heads, and 400 lies between
// the powers 256 and 512.
TEST(CanaryLoad, KeyChecksInTheirOrder) {
    const auto write = [](GgufWriter & w) { synth::add_metadata(w, synth::tiny()); };
    orvel::test::expect_header_cases(
        write,
        {
            {"swish", str("stt.canary.decoder.activation", "swish"), ""},
            {"n_fft 512", u32("stt.frontend.n_fft", 512), ""},
            {"gelu", str("stt.canary.decoder.activation", "gelu"),
             "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
            {"n_fft 400", u32("stt.frontend.n_fft", 400), "canary: frontend n_fft (400) must be a power of 2"},
            {"heads", u32("stt.canary.encoder.n_heads", 3), "canary: encoder d_model (16) not divisible by n_heads (3)"},
            {"decoder heads", u32("stt.canary.decoder.n_heads", 5),
             "canary: decoder d_model (16) not divisible by n_heads (5)"},
            {"no vocabulary", u32("stt.canary.decoder.vocab_size", 0), "canary: decoder hparams must be positive"},
            {"prompt format", str("stt.canary.tokenizer.prompt_format", "canary3"),
             "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
            {"window", str("stt.frontend.window", "hamming"), "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
            {"pad mode", str("stt.frontend.pad_mode", "edge"), "canary: unsupported frontend pad_mode \"edge\""},
            {"missing special", [](GgufWriter & w) { w.remove("stt.canary.special.pad_id"); },
             "canary: required special-token KV missing: stt.canary.special.pad_id"},
            {"special as text", str("stt.canary.special.endoftext_id", "1"),
             "canary: special-token KV stt.canary.special.endoftext_id has wrong type"},
            {"optional special as text", str("stt.canary.special.pnc_id", "8"),
             "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
            {"int32 id", [](GgufWriter & w) { w.i32("stt.canary.special.pnc_id", 8); }, ""},
            {"language id as text", str("stt.canary.special.lang.de_id", "7"),
             "canary: stt.canary.special.lang.de_id wrong type"},
            {"tokenizer longer than the vocabulary", u32("stt.canary.decoder.vocab_size", 71),
             "canary: tokenizer vocab (72) != stt.canary.decoder.vocab_size (71)"},
            // Prompt ids index the token table: one past it is refused, not read.
            {"special id past the vocabulary", u32("stt.canary.special.translate_id", 72),
             "canary: stt.canary.special.translate_id (72) is not below stt.canary.decoder.vocab_size (72)"},
            {"language id past the vocabulary", u32("stt.canary.special.lang.de_id", 80),
             "canary: stt.canary.special.lang.de_id (80) is not below stt.canary.decoder.vocab_size (72)"},
            {"end token from the special key", [](GgufWriter & w) { w.remove("tokenizer.ggml.eos_token_id"); }, ""},
        });
}

// All of this comes from a metadata-only load, so the advertised values can be derived from keys
// without reading any tensor.
TEST(CanaryLoad, HeaderAdvertises) {
    const Header h(synth::tiny());
    ASSERT_EQ(h.status, TRANSCRIBE_OK);
    const ca::CanaryModel & m = h.model();
    EXPECT_EQ(m.variant, "canary");
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, 0);
    // The comparison is exact: these two bits and no others. The transcript prefix bit, 0x400,
    // must therefore be absent for the plain prompt format.
    EXPECT_EQ(m.features, uint64_t{0x08 | 0x10});
    // 5000 positions x 8 x 160 samples at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_TRUE(m.limits.known);
    EXPECT_EQ(m.limits.max_positions, 128);
    EXPECT_EQ(m.limits.min_budget, 512);
    // One encoder frame covers 8 * 160 = 1280 samples, which is 80 ms at 16 kHz.
    EXPECT_DOUBLE_EQ(m.limits.ms_per_encoder_frame, 80.0);
    EXPECT_EQ(m.limits.kv_values_per_position, 2 * 16 * 2);
    EXPECT_EQ(m.hparams.eos_id, ids.eos);
    // The prediction rounds up: 1000 / 8 is exactly 125, and a single extra mel frame already
    // needs a 126th encoder frame.
    EXPECT_EQ(ca::canary_predict_t_enc(1000, 8), 125);
    EXPECT_EQ(ca::canary_predict_t_enc(1001, 8), 126);

    // An explicit variant key replaces the plain "canary" reported above.
    const Header variant(synth::tiny(), [](GgufWriter & w) { w.str("stt.variant", "canary-1b"); });
    EXPECT_EQ(variant.model().variant, "canary-1b");
    // A maximum length of zero is accepted and is reported as an audio limit of 0 ms, not turned
    // into a load error.
    const Header unbounded(synth::tiny(), u32("stt.canary.encoder.pos_emb_max_len", 0));
    ASSERT_EQ(unbounded.status, TRANSCRIBE_OK);
    EXPECT_EQ(unbounded.model().caps.max_audio_ms, 0);
}

// The prefix bit needs two things: the canary2 prompt format and a way to pick the vocabulary that
// encodes the text. One shared vocabulary is enough by itself, whereas per-language vocabularies
// also need the language codes to choose between them.
TEST(CanaryLoad, TranscriptPrefixOnlyForCanary2WithAVocabularyToEncodeIt) {
    const auto canary2 = [](bool single_sp) {
        synth::Spec s = synth::tiny();
        s.prompt_format = "canary2";
        s.single_sp = single_sp;
        return s;
    };
    // Removes the codes but leaves the other per-language keys in place, so the missing codes
    // alone account for the lost feature.
    const auto drop_codes = [](GgufWriter & w) { w.remove("stt.canary.tokenizer.lang_codes"); };
    const struct {
        const char * what;
        synth::Spec spec;
        std::function<void(GgufWriter &)> edit;
        bool prefix;
    } cases[] = {
        {"canary2, one vocabulary", canary2(true), {}, true},
        {"canary2, per language", canary2(false), {}, true},
        {"canary2, per language without codes", canary2(false), drop_codes, false},
        {"canary, one vocabulary", synth::tiny(), {}, false},
    };
    for (const auto & c : cases) {
        const Header h(c.spec, c.edit);
        ASSERT_EQ(h.status, TRANSCRIBE_OK) << c.what;
        // Only bit 0x400 is tested, so other features may change without touching this table. A
        // missing prefix is not an error: all four files load.
        EXPECT_EQ((h.model().features & 0x400) != 0, c.prefix) << c.what;
    }
}

TEST(CanaryLoad, LanguageTableAndSubVocabularies) {
    // "fr" is listed without its id key; "en" and "de" are in both lists.
    const Header h(per_language(), [](GgufWriter & w) { w.strs("general.languages", {"de", "fr", "en"}); });
    ASSERT_EQ(h.status, TRANSCRIBE_OK);
    const ca::CanaryHParams & hp = h.model().hparams;
    // The file lists "de" before "en", yet the table starts with "en", so its order does not
    // follow general.languages. Codes present in both lists appear once, and "fr", which has no
    // token id, is dropped without failing the load.
    EXPECT_EQ(hp.language_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(hp.language_token_ids, (std::vector<int32_t>{ids.en, ids.de}));
    // Entries line up by index with the language codes: the English pieces start at word(0) and
    // the German ones at german(0).
    EXPECT_EQ(hp.lang_offsets, (std::vector<int32_t>{ids.word(0), ids.german(0)}));
    EXPECT_TRUE(hp.translation_pairs.empty());

    LogLines log;
    // Leaves one offset for two languages, so the arrays can no longer be matched by index.
    const Header short_offsets(per_language(),
                               [](GgufWriter & w) { w.i32s("stt.canary.tokenizer.lang_offsets", {ids.word(0)}); });
    ASSERT_EQ(short_offsets.status, TRANSCRIBE_OK);
    const ca::CanaryHParams & cut = short_offsets.model().hparams;
    // The three arrays are cleared together. Keeping any of them would let one index refer to
    // entries of different lengths.
    EXPECT_TRUE(cut.lang_codes.empty() && cut.lang_offsets.empty() && cut.lang_sizes.empty());
    EXPECT_EQ(log.all(), "");
    // The table still finds the codes through the file's language list.
    EXPECT_EQ(cut.language_codes, (std::vector<std::string>{"en", "de"}));
}

// Unlike the header tests, these load the whole file, because tensor presence and shapes are not
// looked at in a metadata-only load. Each spec is built by a lambda called on the spot, so every
// case starts from a fresh tiny description with a single deviation.
TEST(CanaryLoad, TensorChecks) {
    const struct {
        const char * what;
        synth::Spec spec;
        const char * log;
    } cases[] = {
        {"projection asked for but absent",
         [] {
             synth::Spec s = synth::tiny();
             s.edits.omit = {"enc.proj.weight"};
             s.enc_proj = true;
             return s;
         }(),
         "enc.proj.weight"},
        {"token table of another width",
         [] {
             synth::Spec s = synth::tiny();
             s.edits.shapes["dec.embed.token.weight"] = {8, 72};
             return s;
         }(),
         "canary: dec.embed.token.weight shape [8,72] expected [16,72]"},
        {"no token table",
         [] {
             synth::Spec s = synth::tiny();
             s.edits.omit = {"dec.embed.token.weight"};
             return s;
         }(),
         "canary: missing tensor \"dec.embed.token.weight\""},
        {"no head bias",
         [] {
             synth::Spec s = synth::tiny();
             s.edits.omit = {"dec.head.bias"};
             return s;
         }(),
         "dec.head.bias"},
    };
    for (const auto & c : cases) {
        TempDir dir;
        synth::write(c.spec, dir / "m.gguf");
        LogLines log;
        orvel::test::ModelHolder model;
        EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_ERR_GGUF) << c.what;
        // All four cases return the same status, so the logged tensor name is what tells one
        // refusal from another.
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    // The valid counterpart of the first case: with the projection switched off the file loads and
    // its pointer stays null, so code using the weights has to test the pointer first.
    for (const bool proj : {false, true}) {
        synth::Spec s = synth::tiny();
        s.enc_proj = proj;
        TempDir dir;
        synth::write(s, dir / "m.gguf");
        orvel::test::ModelHolder model;
        ASSERT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_OK) << proj;
        const auto & m = dynamic_cast<const ca::CanaryModel &>(*model);
        EXPECT_EQ(m.weights.enc_dec_proj_w != nullptr, proj);
        ASSERT_NE(m.weights.head_w, nullptr);
        // The query bias is kept (no fusion into the position biases); batch norms are folded.
        EXPECT_NE(m.weights.blocks[0].q_b, nullptr);
        EXPECT_NE(m.weights.blocks[0].bn_scale, nullptr);
    }
}

}  // namespace
