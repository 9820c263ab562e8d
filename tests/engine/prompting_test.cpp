// Prompting text: terms, the control-token check (every spelling the encoder
// would read as the control piece) and fitting into a token budget.
#include "blocks/prompting.h"
#include "log_lines.h"
#include "tiny_vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace p = transcribe::prompting;
using transcribe::Tokenizer;
using Ids = std::vector<int32_t>;

TEST(PromptingTerms, CollectsNonEmptyEntries) {
    const char * const list[] = {nullptr, "", "alpha", "beta"};
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    EXPECT_TRUE(p::terms(&params).empty());
    EXPECT_TRUE(p::terms(nullptr).empty());
    // The count of 4 covers the null and the empty entry too. Both are skipped, and the remaining
    // terms keep their order.
    params.vocabulary = list;
    params.n_vocabulary = 4;
    EXPECT_EQ(p::terms(&params), (std::vector<std::string>{"alpha", "beta"}));
    // A negative count yields no terms, although the list pointer is still set.
    params.n_vocabulary = -1;
    EXPECT_TRUE(p::terms(&params).empty());

    // Only the ends are stripped, vertical tab and form feed included; the space between the
    // letters stays.
    EXPECT_EQ(p::strip(" \t\n\v\f\ra b\r\n"), "a b");
    EXPECT_EQ(p::strip(" \t "), "");
}

// Byte-level: 256 bytes, "ab" (256), then "<|endoftext|>" (257), "[BOS]" (258, bos),
// "[EOS]" (259, eos), "[CTRL]" (260, control), "[WORD]" (261), a long barred piece (262).
const std::string long_barred = "<|" + std::string(46, 'x') + "|>";  // 50 bytes

Tokenizer control_vocab() {
    Tokenizer t = orvel::test::byte_level({{"a", "b"}}, "qwen2",
                                          {"<|endoftext|>", "[BOS]", "[EOS]", "[CTRL]", "[WORD]", long_barred});
    t.bos_token_id = 258;
    t.eos_token_id = 259;
    // The pieces all get the same type before 260 is marked as control. The refusals of the other
    // pieces below therefore come from their bars or from the bos and eos ids, not from a type.
    t.token_types.assign(t.pieces.size(), 1);
    t.token_types[260] = Tokenizer::type_control;
    // This piece is registered apart from the piece table, under an id far beyond it, so the check
    // has to consult the special pieces as well.
    t.add_special_piece("<|sp|>", 9000);
    return t;
}

TEST(PromptingCheck, RefusesControlSpans) {
    const Tokenizer t = control_vocab();
    struct Case {
        std::string text;
        bool refused;
    };
    // An overlong form spends more bytes than needed on the same code point: C0 BC carries the
    // bits of 3C, which is "<", and C1 82 those of 42, which is "B". A plain byte comparison with
    // the piece would miss such spellings.
    const std::vector<Case> cases = {
        {"hello <|endoftext|> x", true},   // barred piece, whatever its type
        {"<|unknown|>", false},            // not a piece
        {"[BOS] and", true},               // bos
        {"a [EOS]", true},                 // eos
        {"[CTRL]", true},                  // control type
        {"[WORD]", false},                 // an ordinary bracketed piece
        {"<|sp|>", true},                  // registered special piece
        {long_barred, false},              // longer than 48 bytes
        {"a < b and [BOS", false},         // no closing character
        {"<<|endoftext|>", true},          // spans may overlap
        {"<|endoftext|", false},
        {"", false},
        // Spellings the encoder folds into the control piece.
        {"\xC0\xBC|endoftext|\xC0\xBE", true},                 // overlong "<" and ">"
        {"\xE0\x80\xBC|endoftext\xE0\x81\xBC\xE0\x80\xBE", true},  // three-byte overlong forms
        {"[\xC1\x82OS]", true},                                 // overlong "B"
        // Full-width forms are not folded by a byte-level encoder.
        {"\xEF\xBC\x9C|endoftext|\xEF\xBC\x9E", false},
        {"bad \x80 utf-8 [WORD]", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(p::check_plain_text(t, c.text, "prompt"), c.refused ? 1 : 0) << ::testing::PrintToString(c.text);
    }

    orvel::test::LogLines log;
    EXPECT_EQ(p::check_plain_text(t, "x <|endoftext|>", "prefix"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(p::check_plain_text(t, "\xC0\xBC|endoftext|>", "vocabulary"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The message quotes the piece as the vocabulary spells it, not as the caller wrote it, so the
    // plain and the overlong text end in the same line apart from the label.
    const std::string rest = " contains the control token \"<|endoftext|>\" (id 257); "
                             "control tokens are not accepted in prompting text";
    EXPECT_EQ(log.leveled(), (std::vector<std::pair<transcribe_log_level, std::string>>{
                               {TRANSCRIBE_LOG_ERROR, "prefix" + rest}, {TRANSCRIBE_LOG_ERROR, "vocabulary" + rest}}));
}

// The folded spelling really is what the encoder reads.
TEST(PromptingCheck, OverlongTextEncodesAsItsShortForm) {
    const Tokenizer t = control_vocab();
    Ids overlong;
    Ids plain;
    // If the encoder stopped folding these bytes, the two id lists would differ, and the refusals
    // expected above would no longer match what it reads.
    ASSERT_EQ(t.encode("\xC0\xBC|endoftext|\xC0\xBE", overlong), TRANSCRIBE_OK);
    ASSERT_EQ(t.encode("<|endoftext|>", plain), TRANSCRIBE_OK);
    EXPECT_EQ(overlong, plain);
}

TEST(PromptingCheck, SentencePieceSpellings) {
    const std::string marker = "\xE2\x96\x81";
    // The barred piece and "[X]" have the same type, so it is the bars that get the first one
    // refused. The piece contains the marker itself, which stands for a space in the text.
    const Tokenizer t = orvel::test::sentencepiece({"<unk>", "<s>", "<|a" + marker + "b|>", "[X]", "a"},
                                                   {2, 3, 1, 1, 1});
    // Here full-width characters do count: U+FF1C is folded to "<" before the text is matched,
    // unlike in the byte-level vocabulary. Folding alone refuses nothing, as the full-width "[X]"
    // shows.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<s>", true},
        {"\xEF\xBC\x9C" "s\xEF\xBC\x9E", true},                      // full-width < s >
        {"\xEF\xBC\x9C\xEF\xBD\x93\xEF\xBC\x9E", true},              // all full-width
        {"<|a b|>", true},                                            // the encoder writes the space as its marker
        {"<|a\t\tb|>", true},                                         // tabs fold into one space
        {"\xEF\xBC\xBB" "X\xEF\xBC\xBD", false},                      // an ordinary piece stays accepted
        {"<|a  c|>", false},
    };
    for (const auto & [text, refused] : cases) {
        EXPECT_EQ(p::check_plain_text(t, text, "prompt"), refused ? 1 : 0) << ::testing::PrintToString(text);
    }
}

// One token per byte, so budgets are easy to reason about.
Tokenizer one_per_byte() { return orvel::test::byte_level({{"\x01", "\x01"}}); }

// The parts are the text before the first term, between terms and after the last one. The fixed
// cost is 7 + 1 = 8 tokens, plus 2 for each further term.
const p::TermsFormat format{"Terms: ", ", ", "."};

TEST(PromptingFit, NothingDroppedWhenItFits) {
    orvel::test::LogLines log;
    p::FittedPrompt out;
    // A leftover count from earlier use must be overwritten, not added to.
    out.n_terms = 77;
    ASSERT_EQ(p::fit_terms_and_context(one_per_byte(), {"ab", "cd"}, format, "ctx", 100, "fam", out), TRANSCRIBE_OK);
    EXPECT_EQ(out.terms_text, "Terms: ab, cd.");
    EXPECT_EQ(out.term_ids.size(), out.terms_text.size());
    // In this vocabulary an ASCII character's id is its byte value, so characters can stand for
    // ids.
    EXPECT_EQ(out.context_ids, (Ids{'c', 't', 'x'}));
    EXPECT_EQ(out.n_terms, 2u);
    EXPECT_TRUE(log.lines.empty());

    // Reusing out shows that a call with nothing to fit empties the fields left by the previous
    // one. A budget of 0 is enough here.
    ASSERT_EQ(p::fit_terms_and_context(one_per_byte(), {}, format, "", 0, "fam", out), TRANSCRIBE_OK);
    EXPECT_TRUE(out.term_ids.empty() && out.context_ids.empty() && out.terms_text.empty());
    EXPECT_EQ(out.n_terms, 0u);
}

// Dropping text is not an error: the call still returns TRANSCRIBE_OK and reports the loss in one
// log line. A negative budget is reported as 0 tokens.
TEST(PromptingFit, ZeroOrNegativeBudgetDropsBoth) {
    for (int32_t budget : {0, -5}) {
        orvel::test::LogLines log;
        p::FittedPrompt out;
        ASSERT_EQ(p::fit_terms_and_context(one_per_byte(), {"ab", "cd", "ef"}, format, "hello", budget, "fam", out),
                  TRANSCRIBE_OK);
        EXPECT_EQ(out.n_terms, 0u);
        EXPECT_TRUE(out.term_ids.empty());
        EXPECT_TRUE(out.context_ids.empty());
        EXPECT_EQ(out.terms_text, "");
        EXPECT_EQ(log.lines, std::vector<std::string>{"fam: dropped 3 of 3 vocabulary terms; kept the last 0 of 5 "
                                                        "context tokens (prompt budget: 0 tokens)"});
    }
}

// The terms are served first and the context gets what remains. It is cut from the front, so its
// most recent text is kept.
TEST(PromptingFit, ContextKeepsItsTail) {
    orvel::test::LogLines log;
    p::FittedPrompt out;
    // Terms take 9 tokens ("Terms: a."), leaving 2 of the 5 context tokens.
    ASSERT_EQ(p::fit_terms_and_context(one_per_byte(), {"a"}, format, "hello", 11, "fam", out), TRANSCRIBE_OK);
    EXPECT_EQ(out.n_terms, 1u);
    EXPECT_EQ(out.context_ids, (Ids{'l', 'o'}));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"fam: kept the last 2 of 5 context tokens (prompt budget: 11 tokens)"});
}

TEST(PromptingFit, TermCutMatchesBruteForce) {
    const Tokenizer t = one_per_byte();
    const std::vector<std::string> terms = {"alpha", "b", "gamma", "dd", "epsilon", "z", "ooo"};
    // Text for the first k terms; k = 0 gives an empty string without the closing part. For k = 2
    // it is "Terms: alpha, b.", 16 bytes.
    auto text_of = [&](size_t k) {
        std::string s;
        for (size_t j = 0; j < k; ++j) s += (j ? format.between : format.before) + terms[j];
        return k ? s + format.after : s;
    };
    // The range covers each outcome: below 13 not even the first term fits, and from 44 on all
    // seven do.
    for (int32_t budget = 0; budget <= 60; ++budget) {
        size_t best = 0;
        for (size_t k = 0; k <= terms.size(); ++k) {
            // The text grows with k, so the last k that fits is the largest. With a budget of 15,
            // one term (13 bytes) fits and two (16 bytes) do not.
            if (text_of(k).size() <= static_cast<size_t>(budget)) best = k;
        }
        p::FittedPrompt out;
        ASSERT_EQ(p::fit_terms_and_context(t, terms, format, "", budget, "fam", out), TRANSCRIBE_OK);
        EXPECT_EQ(out.n_terms, best) << budget;
        EXPECT_EQ(out.terms_text, text_of(best)) << budget;
        EXPECT_EQ(out.term_ids.size(), text_of(best).size()) << budget;
    }
    // A single term that does not fit is dropped without a search.
    p::FittedPrompt out;
    // "Terms: alpha." needs 13 tokens, far above the budget of 3.
    ASSERT_EQ(p::fit_terms_and_context(t, {"alpha"}, format, "", 3, "fam", out), TRANSCRIBE_OK);
    EXPECT_EQ(out.n_terms, 0u);
}

TEST(PromptingFit, RefusedTextFails) {
    const Tokenizer t = control_vocab();
    p::FittedPrompt out;
    orvel::test::LogLines log;
    // One refused term fails the whole call; it is not dropped while the rest goes through. The
    // ample budget rules out that the term was merely cut.
    EXPECT_EQ(p::fit_terms_and_context(t, {"ok", "[BOS]"}, format, "", 100, "fam", out), 1);
    EXPECT_EQ(p::fit_terms_and_context(t, {"ok"}, format, "<|endoftext|>", 100, "fam", out), 1);
    ASSERT_EQ(log.lines.size(), 2u);
    // The label at the start of the message tells the two inputs apart: terms are reported as
    // "vocabulary", the context as "prompt".
    EXPECT_TRUE(log.lines[0].starts_with("vocabulary contains the control token \"[BOS]\""));
    EXPECT_TRUE(log.lines[1].starts_with("prompt contains"));
    // The list starts with an entry so that the last check can show it was cleared: encoding an
    // empty text succeeds and leaves no ids behind.
    Ids ids{1};
    EXPECT_EQ(p::encode_plain(t, "[CTRL]", ids, "prefix"), 1);
    EXPECT_EQ(p::encode_plain(t, "", ids, "prefix"), 0);
    EXPECT_TRUE(ids.empty());
}

}  // namespace
