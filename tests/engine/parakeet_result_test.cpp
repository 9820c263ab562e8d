// The Parakeet result builder, its two clean-up functions, prompt
// conditioning and the vocabulary boost, on models made in memory.
#include "arch/parakeet/prompt.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/vocabulary.h"
#include "log_lines.h"
#include "tiny_vocab.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace pk = transcribe::parakeet;
using orvel::test::LogLines;

// A model with only what the result builder and the boost read.
struct Made {
    pk::ParakeetModel model;
    pk::ParakeetSession session;

    // The defaults give 80 ms per frame: 8 * 160 / 16000 s. Piece ids are positions in pieces.
    explicit Made(std::vector<std::string> pieces, std::vector<int32_t> types = {}, int hop = 160) {
        model.tokenizer_ = orvel::test::sentencepiece(std::move(pieces), std::move(types));
        model.hparams.subsampling_factor = 8;
        model.hparams.frontend.hop_length = hop;
        model.hparams.frontend.sample_rate = 16000;
        pk::apply_family_invariants(model);
        // The session points at the model inside this same object, so a Made that was copied or
        // moved would leave it pointing into the old one.
        session.model = &model;
    }

    // Raw tokens (id, frame, duration) through the builder.
    void build(const std::vector<std::array<int32_t, 3>> & raw, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO,
               bool keep_special = false, int64_t end_ms = std::numeric_limits<int64_t>::max()) {
        session.clear_result();
        session.raw_tokens.clear();
        // 0.5 is exact in float, which lets a test compare the confidence for equality.
        for (const auto & [id, frame, duration] : raw) session.raw_tokens.push_back({id, 0.5f, frame, duration});
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = timestamps;
        p.keep_special_tokens = keep_special;
        EXPECT_EQ(pk::build_result_from_raw_tokens(session, model, p, end_ms), TRANSCRIBE_OK);
    }

    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto & w : session.words) out.push_back(w.text);
        return out;
    }
};

// The tests name these by position: 1 and 3 carry the word marker, 4 is the marker alone, 6 is a
// locale tag, and 2, 5 and 7 join the word before them.
const std::vector<std::string> kPieces = {"<unk>", "\u2581a", "hel", "\u2581lo", "\u2581", "hello", "<en-US>", "b"};

TEST(ParakeetResult, TokensWordsSegmentAndTexts) {
    Made m(kPieces);
    m.build({{2, 0, 1}, {3, 1, 1}, {1, 3, 2}, {7, 5, 1}});
    const auto & s = m.session;
    ASSERT_EQ(s.tokens.size(), 4u);
    EXPECT_EQ(s.tokens[1].text, " lo");
    // Frame 3 starts at 3 * 80 ms, and its duration of 2 ends it at 5 * 80 ms.
    EXPECT_EQ(s.tokens[2].t0_ms, 240);
    EXPECT_EQ(s.tokens[2].t1_ms, 400);
    EXPECT_EQ(s.tokens[0].p, 0.5f);
    // The first token opens a word without a marker.
    EXPECT_EQ(m.words(), (std::vector<std::string>{"hel", "lo", "ab"}));
    EXPECT_EQ(s.tokens[3].word_index, 2);
    // Tokens 2 and 3 make the word "ab", which runs from the start of the first to the end of the
    // second: 3 * 80 to 6 * 80 ms.
    EXPECT_EQ(s.words[2].first_token, 2);
    EXPECT_EQ(s.words[2].n_tokens, 2);
    EXPECT_EQ(s.words[2].t0_ms, 240);
    EXPECT_EQ(s.words[2].t1_ms, 480);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "hel lo ab");
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    EXPECT_EQ(s.segments[0].t1_ms, 480);
    EXPECT_EQ(s.segments[0].n_words, 3);
    EXPECT_EQ(s.segments[0].n_tokens, 4);
    EXPECT_EQ(s.full_text, "hel lo ab");
    EXPECT_EQ(s.raw_text, "hel lo ab");
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(s.has_result);
}

TEST(ParakeetResult, TimesStopAtTheClipsEnd) {
    // 80 ms frames: the last token's duration reaches 1120 ms, a later one starts at 1040 ms, of a 1 s clip.
    Made m(kPieces);
    m.build({{2, 0, 1}, {3, 10, 4}, {1, 13, 1}}, TRANSCRIBE_TIMESTAMPS_AUTO, false, 1000);
    const auto & s = m.session;
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[1].t0_ms, 800);
    EXPECT_EQ(s.tokens[1].t1_ms, 1000);
    // The start, 13 * 80 = 1040 ms, is held as well as the end, so the token keeps its place with
    // zero length instead of being dropped.
    EXPECT_EQ(s.tokens[2].t0_ms, 1000);
    EXPECT_EQ(s.tokens[2].t1_ms, 1000);
    ASSERT_EQ(s.words.size(), 3u);
    EXPECT_EQ(s.words[1].t1_ms, 1000);
    EXPECT_EQ(s.words[2].t0_ms, 1000);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 1000);
}

TEST(ParakeetResult, EdgeCases) {
    struct Case {
        const char * name;
        std::vector<std::string> pieces;
        std::vector<std::array<int32_t, 3>> raw;
        bool keep_special;
        std::vector<std::string> words;
        // raw_text keeps the stripped pieces and the leading space, text has neither, and tokens
        // counts what survives the stripping.
        std::string text, raw_text;
        size_t tokens;
    };
    // A kept locale tag has no word marker, so it joins the word before it; a stripped one leaves
    // the words on either side as they were. A lone marker opens a word that the next unmarked
    // piece completes.
    const std::vector<Case> cases = {
        {"only_a_locale_tag", kPieces, {{6, 0, 1}}, false, {}, "", "", 0},
        {"locale_tag_kept", kPieces, {{1, 0, 1}, {6, 1, 1}}, true, {"a<en-US>"}, "a<en-US>", " a<en-US>", 2},
        {"locale_tag_stripped", kPieces, {{1, 0, 1}, {6, 1, 1}, {1, 2, 1}}, false, {"a", "a"}, "a a", " a<en-US> a", 2},
        {"unknown_piece_stripped", kPieces, {{0, 0, 1}, {1, 1, 1}}, false, {"a"}, "a", "<unk> a", 1},
        {"no_markers_one_word", {"x", "y", "z"}, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}, false, {"xyz"}, "xyz", "xyz", 3},
        {"marker_alone_opens_a_word", kPieces, {{2, 0, 1}, {4, 1, 1}, {5, 2, 1}}, false, {"hel", "hello"}, "hel hello",
         "hel hello", 3},
    };
    for (const Case & c : cases) {
        Made m(c.pieces);
        m.build(c.raw, TRANSCRIBE_TIMESTAMPS_AUTO, c.keep_special);
        EXPECT_EQ(m.words(), c.words) << c.name;
        EXPECT_EQ(m.session.full_text, c.text) << c.name;
        EXPECT_EQ(m.session.raw_text, c.raw_text) << c.name;
        EXPECT_EQ(m.session.tokens.size(), c.tokens) << c.name;
        // With no token left, the build still returns OK but sets no result, kind or segment.
        EXPECT_EQ(m.session.has_result, c.tokens > 0) << c.name;
        EXPECT_EQ(m.session.timestamp_kind, c.tokens > 0 ? TRANSCRIBE_TIMESTAMPS_TOKEN : 0) << c.name;
        EXPECT_EQ(m.session.segments.size(), c.tokens > 0 ? 1u : 0u) << c.name;
    }
    Made marker(kPieces);
    marker.build({{4, 0, 1}});
    EXPECT_EQ(marker.session.tokens[0].text, " ");
}

TEST(ParakeetResult, FrameTimesRoundHalvesAwayFromZero) {
    Made eighty(kPieces);
    eighty.build({{1, 10, 2}});
    EXPECT_EQ(eighty.session.tokens[0].t0_ms, 800);
    EXPECT_EQ(eighty.session.tokens[0].t1_ms, 960);
    Made odd(kPieces, {}, 125);  // 62.5 ms per frame
    EXPECT_DOUBLE_EQ(pk::frame_ms(odd.model.hparams), 62.5);
    odd.build({{1, 1, 1}});
    // 62.5 rounds up to 63; rounding halves to even would give 62. The end, 2 * 62.5, is exact.
    EXPECT_EQ(odd.session.tokens[0].t0_ms, 63);
    EXPECT_EQ(odd.session.tokens[0].t1_ms, 125);
}

TEST(ParakeetResult, GranularityTrimsWhatIsNotAskedFor) {
    struct Case {
        // requested is what the run asks for, declared what the model's capabilities offer. AUTO
        // takes the declared level, and WORD stays at WORD though the model could give tokens.
        int32_t requested, declared;
        int32_t kind;
        size_t tokens, words;
        int64_t segment_t1;
        int32_t segment_words, segment_tokens, word_tokens;
    };
    // Counts that refer to a trimmed level go to 0, so no word or segment points at tokens that
    // are gone. NONE also zeroes the segment's end time, but its text stays.
    const Case cases[] = {
        {TRANSCRIBE_TIMESTAMPS_TOKEN, TRANSCRIBE_TIMESTAMPS_TOKEN, 4, 3, 2, 320, 2, 3, 2},
        {TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_TIMESTAMPS_WORD, 3, 0, 2, 320, 2, 0, 0},
        {TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TIMESTAMPS_TOKEN, 3, 0, 2, 320, 2, 0, 0},
        {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_TOKEN, 2, 0, 0, 320, 0, 0, 0},
        {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_TOKEN, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case & c : cases) {
        Made m(kPieces);
        m.model.caps.timestamp_granularity = c.declared;
        m.build({{1, 0, 1}, {1, 1, 1}, {7, 3, 1}}, c.requested);
        const auto & s = m.session;
        EXPECT_EQ(s.timestamp_kind, c.kind) << c.requested;
        EXPECT_EQ(s.tokens.size(), c.tokens) << c.requested;
        ASSERT_EQ(s.words.size(), c.words) << c.requested;
        if (!s.words.empty()) {
            EXPECT_EQ(s.words[1].n_tokens, c.word_tokens) << c.requested;
        }
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, "a ab") << c.requested;
        EXPECT_EQ(s.segments[0].t1_ms, c.segment_t1) << c.requested;
        EXPECT_EQ(s.segments[0].n_words, c.segment_words) << c.requested;
        EXPECT_EQ(s.segments[0].n_tokens, c.segment_tokens) << c.requested;
    }
}

TEST(ParakeetResult, WhitespaceAndLocaleTags) {
    // Only spaces are collapsed and trimmed; a tab is kept even at the start, once the space
    // before it has gone.
    const std::pair<std::string, std::string> spaces[] = {
        {"  a   b  ", "a b"}, {"a\t\tb", "a\t\tb"}, {"   ", ""}, {"", ""}, {" \ta ", "\ta"}};
    for (const auto & [in, out] : spaces) {
        std::string s = in;
        pk::normalize_transcript_whitespace(s);
        EXPECT_EQ(s, out) << '"' << in << '"';
    }
    // Stripped tags here have two or three lowercase letters, a hyphen and two to four letters in
    // either case. One letter more or fewer on either side, a digit, an underscore or an uppercase
    // language part keeps the piece.
    const std::pair<const char *, bool> tags[] = {
        {"<en-US>", true},   {"<zh-Hans>", true}, {"<eng-usa>", true}, {"<enus>", false},    {"<e-US>", false},
        {"<engl-US>", false}, {"<en-U>", false},  {"<en-USABC>", false}, {"<en-U5>", false}, {"<EN-US>", false},
        {"en-US", false},    {"<en_US>", false},
    };
    for (const auto & [piece, stripped] : tags) {
        Made m({"\u2581a", piece});
        EXPECT_EQ(pk::is_strippable_special(m.model.tokenizer_, 1), stripped) << piece;
        // Id 0 is the ordinary word piece, which must survive whatever the tag next to it.
        EXPECT_FALSE(pk::is_strippable_special(m.model.tokenizer_, 0)) << piece;
    }
}

// ---- prompts ----

pk::ParakeetHParams prompted(std::vector<std::string> locales, std::vector<int32_t> indices, int32_t auto_id = -1) {
    pk::ParakeetHParams hp;
    hp.prompts = true;
    hp.n_prompts = 8;
    // The two lists run in parallel: locale i selects prompt_indices[i]. An auto_id of -1 means
    // that there is no automatic prompt.
    hp.prompt_locales = std::move(locales);
    hp.prompt_indices = std::move(indices);
    hp.prompt_auto_id = auto_id;
    return hp;
}

TEST(ParakeetPrompt, ResolvesTheLanguageToItsPrompt) {
    struct Case {
        const char * name;
        pk::ParakeetHParams hp;
        const char * language;
        int32_t id;
    };
    // Matching is by exact spelling, so "EN" finds nothing. Without a language the automatic
    // prompt wins; failing that, the first listed entry does, 5 and not the lower 1. An id of -1
    // stands for no prompt.
    const Case cases[] = {
        {"no_prompts", pk::ParakeetHParams{}, "en", -1},
        {"no_prompts_no_language", pk::ParakeetHParams{}, nullptr, -1},
        {"listed", prompted({"en", "de"}, {4, 6}), "de", 6},
        {"case_differs", prompted({"en", "de"}, {4, 6}), "EN", -1},
        {"absent_takes_auto", prompted({"en"}, {5}, 3), nullptr, 3},
        {"empty_takes_auto", prompted({"en"}, {5}, 3), "", 3},
        {"absent_takes_first", prompted({"en", "de"}, {5, 1}), nullptr, 5},
        {"empty_dictionary", prompted({}, {}), nullptr, -1},
    };
    for (const Case & c : cases) EXPECT_EQ(pk::resolve_prompt_id(c.hp, c.language), c.id) << c.name;
}

TEST(ParakeetPrompt, OneHotPerUtteranceAndFrame) {
    std::vector<float> out;
    // Five prompts, two frames, three utterances: 30 values, with the prompt index running
    // fastest. One id serves all three utterances.
    ASSERT_TRUE(pk::fill_prompt_one_hot(out, 5, 2, 3, {2}));
    ASSERT_EQ(out.size(), 30u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i % 5 == 2 ? 1.0f : 0.0f) << i;
    // Id 7 lies outside the five prompts. The call fails, yet the buffer is sized and the first
    // utterance filled; the second, values 10 to 19, stays zero.
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 5, 2, 2, {2, 7}));
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[7], 1.0f);
    for (size_t i = 10; i < 20; ++i) EXPECT_EQ(out[i], 0.0f);
    // An empty id list fails while there is an utterance to fill and passes with none, and the old
    // contents are cleared.
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 5, 2, 1, {}));
    EXPECT_TRUE(pk::fill_prompt_one_hot(out, 5, 2, 0, {}));
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetPrompt, AliasesAreLocalesOfCoveredPrompts) {
    const char * declared[] = {"en", "de"};
    transcribe_capabilities caps{};
    caps.n_languages = 2;
    caps.languages = declared;
    // en covers prompt 0, so en-US, which shares it, is an alias; en itself is already declared,
    // and fr leads to prompt 2, which no declared language reaches.
    EXPECT_EQ(pk::prompt_language_aliases(prompted({"en-US", "en", "de", "fr"}, {0, 0, 1, 2}), caps),
              (std::vector<std::string>{"en-US"}));
    // With 2 as the automatic prompt, prompt 2 counts as covered, and fr joins the list.
    EXPECT_EQ(pk::prompt_language_aliases(prompted({"en-US", "en", "de", "fr"}, {0, 0, 1, 2}, 2), caps),
              (std::vector<std::string>{"en-US", "fr"}));
    EXPECT_TRUE(pk::prompt_language_aliases(pk::ParakeetHParams{}, caps).empty());
}

// ---- vocabulary boost ----

// Single characters and the word marker: every term encodes letter by letter.
const std::vector<std::string> kLetters = {"<unk>", "\u2581", "h", "e", "l", "o", "H", "1", "x"};
// One type for each piece, in the same order: 2 marks the unknown piece, 1 a normal one.
const std::vector<int32_t> kLetterTypes = {2, 1, 1, 1, 1, 1, 1, 1, 1};

// The returned struct keeps a pointer into terms, so the vector must outlive the call that reads
// it. A list written inside that call's own arguments lives just long enough.
transcribe_run_params with_terms(const std::vector<const char *> & terms) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    return p;
}

TEST(ParakeetVocabulary, TermsAndTheirCaseVariantsBecomeOneAutomaton) {
    struct Case {
        const char * name;
        std::vector<const char *> terms;
        size_t nodes;  // 0: no automaton
    };
    // The nodes are the root, the marker and one per letter. "hello" and "Hello" part right after
    // the marker, hence 5 + 5, and giving both adds nothing to giving one. "1x" has no case
    // variant to add.
    const Case cases[] = {
        {"hello_and_Hello", {"hello", "Hello"}, 1 + 1 + 5 + 5},
        {"hello_alone", {"hello"}, 1 + 1 + 5 + 5},
        {"digit_first_no_variant", {"1x"}, 1 + 1 + 2},
        {"no_terms", {}, 0},
        {"empty_terms", {"", ""}, 0},
    };
    for (const Case & c : cases) {
        Made m(kLetters, kLetterTypes);
        const transcribe_run_params p = with_terms(c.terms);
        const transcribe::PhraseBoost * boost = pk::vocabulary_boost(m.session, m.model, p);
        EXPECT_EQ(boost != nullptr, c.nodes > 0) << c.name;
        if (boost != nullptr) {
            EXPECT_EQ(boost->nodes.size(), c.nodes) << c.name;
        }
    }
}

TEST(ParakeetVocabulary, CachesTheAutomatonAndWarnsOfUnwritableTerms) {
    Made m(kLetters, kLetterTypes);
    // The bytes C3 A9 are the UTF-8 form of an accented e, which kLetters lacks, so that term is
    // dropped while hello still builds.
    const std::vector<const char *> terms = {"hello", "h\xC3\xA9"}, swapped = {"h\xC3\xA9", "hello"};
    const char * skipped = "parakeet: vocabulary term 'h\xC3\xA9' has characters the model cannot write; skipped";
    {
        LogLines log;
        ASSERT_NE(pk::vocabulary_boost(m.session, m.model, with_terms(terms)), nullptr);
        EXPECT_TRUE(log.has(skipped)) << log.all();
    }
    {
        LogLines log;  // the same terms: the cached automaton, nothing encoded again
        ASSERT_NE(pk::vocabulary_boost(m.session, m.model, with_terms(terms)), nullptr);
        EXPECT_TRUE(log.lines.empty()) << log.all();
    }
    {
        LogLines log;  // another order: rebuilt
        ASSERT_NE(pk::vocabulary_boost(m.session, m.model, with_terms(swapped)), nullptr);
        EXPECT_TRUE(log.has(skipped));
    }
    // The second round warns again, which shows that a build without any writable term is not
    // taken as a cached one.
    for (int call = 0; call < 2; ++call) {
        LogLines log;  // nothing writable: only the root, so nothing cached to reuse
        EXPECT_EQ(pk::vocabulary_boost(m.session, m.model, with_terms({"h\xC3\xA9"})), nullptr);
        EXPECT_TRUE(log.has(skipped)) << call;
        EXPECT_EQ(m.session.boost.nodes.size(), 1u);
    }
}

TEST(ParakeetVocabulary, NoBoostForCtcOrATokenizerThatCannotEncode) {
    Made ctc(kLetters, kLetterTypes);
    ctc.model.hparams.head_kind = pk::HEAD_CTC;
    EXPECT_EQ(pk::vocabulary_boost(ctc.session, ctc.model, with_terms({"hello"})), nullptr);

    Made bytes(kLetters, kLetterTypes);
    bytes.model.tokenizer_ = orvel::test::byte_level({});
    // Seeds the cached terms, to show at the end that the refusal leaves them untouched.
    bytes.session.boost_terms = {"kept"};
    LogLines log;
    EXPECT_EQ(pk::vocabulary_boost(bytes.session, bytes.model, with_terms({"hello", "more"})), nullptr);
    // One warning for two terms: the refusal is for the whole list.
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.has("parakeet: this tokenizer cannot encode vocabulary terms; ignoring them"));
    EXPECT_EQ(bytes.session.boost_terms, (std::vector<std::string>{"kept"}));
}

}  // namespace
