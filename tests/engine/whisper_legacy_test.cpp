// Whisper models in the legacy single-file format: the record, special ids,
// languages and variant derived from the header; the tensor names; and a
// legacy file transcribing exactly as its GGUF twin.
#include "arch/whisper/whisper.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
namespace bin = orvel::test::whisper_bin;
using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::TempDir;
using transcribe::whisper::WhisperModel;

// A narrow model of the legacy geometry.
synth::Spec narrow(int32_t n_vocab, int32_t enc_layers = 1, int32_t dec_layers = 1, int32_t mels = 80) {
    // Small enough to write many files quickly, yet shaped like a real model: two heads of 4 make
    // the width of 8, and the feed-forward width is four times that, 32. Layer counts, mel count
    // and vocabulary size are left to the caller because the variant name depends on them.
    synth::Spec spec = synth::tiny();
    spec.n_vocab = n_vocab;
    spec.d_model = 8;
    spec.enc_heads = spec.dec_heads = 2;
    spec.enc_ffn = spec.dec_ffn = 32;
    spec.enc_layers = enc_layers;
    spec.dec_layers = dec_layers;
    spec.n_mels = mels;
    return spec;
}

// The legacy twin of the description's GGUF file, as its parts.
bin::Spec legacy_of(const synth::Spec & spec, const TempDir & dir) {
    // The GGUF file is written first because the legacy parts are taken from it. The result is
    // still editable, so a test can add, drop or reshape tensors before bin::write makes the file.
    const auto gguf = dir / "twin.gguf";
    synth::write(spec, gguf);
    return synth::legacy(spec, gguf);
}

// Everything a load leaves behind. `log` is the joined text for substring searches; `lines` keeps
// the level of each line for tests that care about it.
struct Loaded {
    transcribe_status status = TRANSCRIBE_OK;
    transcribe::ModelPtr model;
    std::string log;
    std::vector<std::pair<transcribe_log_level, std::string>> lines;

    // Needs a loaded model: after a refusal `model` is null, so callers assert the status first.
    // The cast throws if the model is of another family.
    const WhisperModel & whisper() const { return dynamic_cast<const WhisperModel &>(*model); }
};

// Reports a failed load through the status and makes no assertion itself, so the same helper
// serves files that must load and files that must be refused.
Loaded load(const std::filesystem::path & path, bool header_only) {
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.metadata_only = header_only;
    // Must exist before the load call, or the loader's messages would not be collected.
    LogLines log;
    Loaded out;
    transcribe_model * m = nullptr;
    out.status = transcribe_model_load_file(path.c_str(), &params, &m);
    // Ownership is taken whatever the status. As `m` starts null, a load that sets nothing leaves
    // `model` null, which the refusal tests check.
    out.model.reset(m);
    out.log = log.all();
    out.lines = log.leveled();
    return out;
}

// The vocabulary size alone decides the language count, and with it every id after the start
// token. Languages sit directly behind it: for 51865, 50258 + 99 = 50357 is the last one and
// translate follows at 50358. One more language in 51866 moves the later ids up by one.
TEST(WhisperLegacy, IdentityOfTheVocabularySizes) {
    struct Case {
        int32_t n_vocab;
        const char * variant;
        int32_t eot, sot, translate, transcribe, prev, no_timestamps, ts_begin;
        size_t languages;
    };
    // In the English-only row -1 means the task tokens are unset.
    const std::vector<Case> cases = {
        {51864, "whisper.en", 50256, 50257, -1, -1, 50360, 50362, 50363, 1},
        {51865, "whisper", 50257, 50258, 50358, 50359, 50361, 50363, 50364, 99},
        {51866, "whisper", 50257, 50258, 50359, 50360, 50362, 50364, 50365, 100},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n_vocab);
        TempDir dir;
        const auto path = bin::write(legacy_of(narrow(c.n_vocab), dir), dir / "m.bin");
        // The header is enough here: all the fields checked below are filled in by a metadata-only
        // load.
        const Loaded r = load(path, true);
        ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
        const WhisperModel & m = r.whisper();
        const auto & hp = m.hparams;
        EXPECT_EQ(m.variant, c.variant);
        EXPECT_EQ(m.tokenizer()->eos_token_id, c.eot);
        EXPECT_EQ(m.tokenizer()->find("<|endoftext|>"), c.eot);
        EXPECT_EQ(hp.decoder_start_token_id, c.sot);
        EXPECT_EQ(hp.sot_token_id, c.sot);
        EXPECT_EQ(hp.translate_token_id, c.translate);
        EXPECT_EQ(hp.transcribe_token_id, c.transcribe);
        EXPECT_EQ(hp.prev_sot_token_id, c.prev);
        EXPECT_EQ(hp.no_timestamps_token_id, c.no_timestamps);
        EXPECT_EQ(m.tokenizer()->find("<|notimestamps|>"), c.no_timestamps);
        EXPECT_EQ(m.tokenizer()->find("<|0.00|>"), c.ts_begin);
        // Timestamps advance by 0.02 s, so 30 s is 1500 ids further on. For 51865 that is 50364 +
        // 1500 = 51864, the last id of the vocabulary, which is why 1501 ids remain from the first
        // timestamp on.
        EXPECT_EQ(m.tokenizer()->find("<|30.00|>"), c.ts_begin + 1500);
        EXPECT_EQ(hp.vocab_size - c.ts_begin, 1501);
        ASSERT_EQ(m.language_codes.size(), c.languages);
        EXPECT_EQ(m.language_codes.front(), "en");
        EXPECT_EQ(m.caps.n_languages, static_cast<int32_t>(c.languages));
        const bool multilingual = c.languages > 1;
        EXPECT_EQ(m.caps.lang_detect, multilingual);
        EXPECT_EQ(m.caps.translate, multilingual);
        // An English-only model still lists "en" as its language but has no language tokens to
        // detect it with.
        EXPECT_EQ(m.language_token_ids.size(), multilingual ? c.languages : 0u);
        if (multilingual) {
            EXPECT_EQ(m.language_token_ids.back(), c.sot + static_cast<int32_t>(c.languages));
            EXPECT_EQ(m.language_codes.back(), c.languages == 100 ? "yue" : "su");
            // Russian is fifth in the language order, so its id is the start token plus 5, for
            // example 50263.
            EXPECT_EQ(m.tokenizer()->find("<|ru|>"), c.sot + 5);
        }
        EXPECT_EQ(hp.suppress_tokens.size(), multilingual ? 88u : 90u);
        // The last suppressed id lies directly between the previous-text token and the
        // no-timestamps token: 50362 in the 51865 vocabulary.
        EXPECT_EQ(hp.suppress_tokens.back(), c.prev + 1);
        EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, c.eot}));
        EXPECT_EQ(hp.enc_ffn_dim, 32);
        EXPECT_EQ(hp.nb_max_frames, 3000);
        EXPECT_EQ(m.features, 0x58fu);
        EXPECT_EQ(m.caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    }
}

// The encoder depth picks the name: 4, 6, 12 and 24 each have their own, even with the single
// decoder layer used here. At 32 the mel count and decoder depth separate the large models, 128
// mels with 4 decoder layers being the turbo. An unlisted depth such as 5 gives plain "whisper",
// and the English vocabulary adds ".en".
TEST(WhisperLegacy, VariantNamesByGeometry) {
    struct Case {
        int32_t enc, dec, mels, n_vocab;
        const char * variant;
    };
    const std::vector<Case> cases = {
        {4, 1, 80, 51865, "whisper-tiny"},
        {6, 1, 80, 51864, "whisper-base.en"},
        {12, 1, 80, 51865, "whisper-small"},
        {24, 1, 80, 51865, "whisper-medium"},
        {32, 4, 128, 51866, "whisper-large-v3-turbo"},
        {32, 32, 128, 51866, "whisper-large-v3"},
        {32, 2, 80, 51865, "whisper-large"},
        {5, 1, 80, 51865, "whisper"},
    };
    for (const Case & c : cases) {
        TempDir dir;
        const auto path = bin::write(legacy_of(narrow(c.n_vocab, c.enc, c.dec, c.mels), dir), dir / "m.bin");
        const Loaded r = load(path, true);
        ASSERT_EQ(r.status, TRANSCRIBE_OK) << c.variant << "\n" << r.log;
        EXPECT_EQ(r.model->variant, c.variant);
    }
}

// Each case copies the same valid description and breaks one thing in its tensor list. All loads
// are metadata-only, so the legacy loader checks names and shapes even then, whereas a GGUF file
// with tensors left out passes such a load.
TEST(WhisperLegacy, TensorDirectory) {
    TempDir dir;
    const bin::Spec base = legacy_of(narrow(51865), dir);

    bin::Spec extra = base;
    extra.tensors.push_back({"decoder.blocks.0.attn.bias_extra", GGML_TYPE_F32, {8}});
    const Loaded r = load(bin::write(extra, dir / "extra.bin"), true);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(r.model, nullptr);
    // An unknown tensor is logged at info level although the load fails, so level and text must
    // match on the same line; a search of the joined log could not show that.
    bool info = false;
    for (const auto & [level, line] : r.lines)
        info |= level == TRANSCRIBE_LOG_INFO &&
                line == "whisper-bin: unconsumed .bin tensor \"decoder.blocks.0.attn.bias_extra\" — this loader does "
                        "not yet support it";
    EXPECT_TRUE(info) << r.log;

    bin::Spec missing = base;
    // The list holds legacy names, while the message expected below gives both the legacy and the
    // canonical one.
    std::erase_if(missing.tensors, [](const bin::Tensor & t) { return t.name == "decoder.blocks.0.cross_attn.key.weight"; });
    const Loaded m = load(bin::write(missing, dir / "missing.bin"), true);
    EXPECT_EQ(m.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(m.log.find("whisper-bin: missing tensor \"decoder.blocks.0.cross_attn.key.weight\" (canonical "
                         "\"dec.blocks.0.cross_attn.k.weight\") — .bin is incomplete or not a whisper model"),
              std::string::npos)
        << m.log;

    bin::Spec twice = base;
    // Appending a vector's own first element is allowed: push_back copes with the reference even
    // if the storage moves.
    twice.tensors.push_back(twice.tensors.front());
    const Loaded d = load(bin::write(twice, dir / "twice.bin"), true);
    EXPECT_EQ(d.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(d.log.find("whisper-bin: duplicate tensor"), std::string::npos) << d.log;

    // A shape the record does not derive: the binding refuses it.
    bin::Spec wrong = base;
    for (bin::Tensor & t : wrong.tensors)
        if (t.name == "encoder.ln_post.weight") {
            // Width 8 becomes 9, and the data grows to 36 bytes to match, so the file is
            // consistent in itself and only its disagreement with the header is left to refuse.
            // The message uses the canonical name.
            t.ne = {9};
            t.data.resize(9 * sizeof(float));
        }
    const Loaded s = load(bin::write(wrong, dir / "wrong.bin"), true);
    EXPECT_EQ(s.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(s.log.find("whisper: tensor \"enc.final_norm.weight\" shape mismatch"), std::string::npos) << s.log;
}

// The fuzzer's seed: the smallest legacy model, with a single text piece, loads in full.
TEST(WhisperLegacy, CompactFileLoads) {
    TempDir dir;
    bin::Spec spec = legacy_of(synth::compact_legacy(), dir);
    // Only the list of text pieces is cut, to one; this load is a full one, so the tensors must
    // still be complete.
    spec.tokens.resize(1);
    const Loaded r = load(bin::write(spec, dir / "m.bin"), false);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << r.log;
    EXPECT_LT(std::filesystem::file_size(dir / "m.bin"), 200000u);
}

// The GGUF file and its legacy twin give the same transcription.
TEST(WhisperLegacy, TwinOfAGgufFileTranscribesTheSame) {
    // Taken from the same vocabulary size as the model, so the ids in the script below are the
    // ones its tokenizer knows.
    const synth::Vocabulary v = synth::vocabulary(51865);
    synth::Spec spec = synth::tiny();
    // Four times the model width of 64, the same ratio as in narrow().
    spec.enc_ffn = spec.dec_ffn = 256;
    // The scripted output opens with a timestamp and has ts(100) twice: the first closes "hello"
    // and the second opens the next segment. That gives the two segments expected at the end.
    spec.script = synth::follow(3, {v.ts(0), v.word(0), v.ts(100), v.ts(100), v.word(5), v.word(6), v.ts(150),
                                    v.eot});
    TempDir dir;
    const auto gguf = dir / "twin.gguf";
    synth::write(spec, gguf);
    const auto legacy = bin::write(synth::legacy(spec, gguf), dir / "twin.bin");

    // One entry per file in loop order, index 0 for the GGUF file and index 1 for its twin.
    std::vector<std::string> texts, raws;
    std::vector<std::vector<std::tuple<std::string, int64_t, int64_t>>> segments;
    for (const auto & path : {gguf, legacy}) {
        const Loaded r = load(path, false);
        ASSERT_EQ(r.status, TRANSCRIBE_OK) << r.log;
        transcribe_session * s = nullptr;
        ASSERT_EQ(transcribe_session_init(r.model.get(), nullptr, &s), TRANSCRIBE_OK);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = "en";
        // Eight seconds at 16 kHz, 128000 samples. Both files get the same quiet tone of about 25
        // Hz (0.01 radians per sample).
        std::vector<float> pcm(16000 * 8);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
        LogLines log;
        ASSERT_EQ(transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK) << log.all();
        // The texts are copied into strings here, as they are compared only after the session has
        // been freed.
        texts.emplace_back(transcribe_full_text(s));
        raws.emplace_back(transcribe_raw_text(s));
        segments.emplace_back();
        for (int i = 0; i < transcribe_n_segments(s); ++i) {
            transcribe_segment seg;
            transcribe_segment_init(&seg);
            transcribe_get_segment(s, i, &seg);
            segments.back().emplace_back(seg.text, seg.t0_ms, seg.t1_ms);
        }
        // The session goes before its model, which `r` releases at the end of the iteration.
        transcribe_session_free(s);
    }
    // Compared with a fixed text first, since two files failing in the same way would still equal
    // each other.
    EXPECT_EQ(texts[0], "hello on mat");
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(raws[0], raws[1]);
    EXPECT_EQ(segments[0], segments[1]);
    EXPECT_EQ(segments[0].size(), 2u);
}

}  // namespace
