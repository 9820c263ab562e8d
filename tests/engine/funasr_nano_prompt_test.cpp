// The FunASR-Nano prompt: its bytes around the placeholders, the hotword
// list and its budget, the chat markers written as ids, the ITN switch, and
// the output budget the run derives from the audio.
#include "arch/funasr_nano/prompt.h"
#include "funasr_nano_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::funasr_nano::Loaded;
using orvel::test::funasr_nano::run_params;
namespace fn = transcribe::funasr_nano;

// The exact bytes the prompt must have before the user's text. The size checked below is counted
// in bytes: 19 for the system line's opening, 28 for the sentence, 11 for the end marker with its
// feed and 17 for the user line, 75 together.
const std::string kHeader = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const std::string kCloser = "<|im_end|>\n<|im_start|>assistant\n";
// 49 characters of three UTF-8 bytes each plus 11 ASCII bytes make 158. The size check catches a
// source file read in another encoding before the text comparisons turn into long, unreadable
// differences.
const std::string kPreamble =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";

struct Prompt {
    std::vector<int32_t> ids;
    int32_t offset = 0;
    std::string before, after;  // the text around the placeholders
};

// Builds a prompt and splits its text at the audio. The ids from offset to offset + n_audio are
// placeholders for audio embeddings and are left out of both decoded halves. The status is checked
// with EXPECT because ASSERT can't be used in a function that returns a value.
Prompt build(const Loaded & m, const std::string & hotwords, const char * language, bool itn, int32_t n_audio) {
    Prompt p;
    const transcribe::Tokenizer & tok = m.get().tokenizer_;
    EXPECT_EQ(fn::build_funasr_nano_prompt(tok, m.get().chat, hotwords, language, itn, n_audio, p.ids, p.offset),
              TRANSCRIBE_OK);
    p.before = tok.decode(p.ids.data(), p.offset);
    const int32_t rest = p.offset + n_audio;
    p.after = tok.decode(p.ids.data() + rest, static_cast<int32_t>(p.ids.size()) - rest);
    return p;
}

// Returns the hotword text that fits the budget, preamble and closing bracket included, or an
// empty string if no term fits. The parameters point into terms, which is a copy owned by this
// call and lives until fit_hotwords has returned.
std::string fitted(const Loaded & m, std::vector<const char *> terms, int32_t budget) {
    transcribe_run_params p = run_params();
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    transcribe::prompting::FittedPrompt out;
    EXPECT_EQ(fn::fit_hotwords(m.get().tokenizer_, &p, budget, "funasr_nano run", out), TRANSCRIBE_OK);
    return out.terms_text;
}

TEST(FunAsrNanoPrompt, TextAroundThePlaceholders) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ASSERT_EQ(kHeader.size(), 75u);
    ASSERT_EQ(kPreamble.size(), 158u);
    struct Case {
        const char * what;
        std::vector<const char *> terms;
        const char * language;
        bool itn;
        std::string user;
    };
    // Null and empty terms are skipped without leaving a stray separator, so four entries give
    // "alpha, beta". An empty language counts as none, and switching ITN off adds a clause before
    // the colon.
    const std::vector<Case> cases = {
        {"hotwords, ITN on", {"alpha", nullptr, "", "beta"}, nullptr, true, kPreamble + "alpha, beta]\n语音转写："},
        {"a language, ITN off", {}, "en", false, "语音转写成en，不进行文本规整："},
        {"an empty language", {}, "", true, "语音转写："},
    };
    for (const Case & c : cases) {
        const Prompt p = build(m, fitted(m, c.terms, 1000), c.language, c.itn, 3);
        EXPECT_EQ(p.before, kHeader + c.user) << c.what;
        EXPECT_EQ(p.after, kCloser) << c.what;
        EXPECT_EQ(p.ids.front(), m.get().chat.im_start) << c.what;
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(p.ids[static_cast<size_t>(p.offset + i)], 0) << c.what;
        // The neighbours on both sides must not be 0. Together with the loop above, this proves
        // that the run of placeholders is exactly three long and starts at offset.
        EXPECT_NE(p.ids[static_cast<size_t>(p.offset - 1)], 0) << c.what;
        EXPECT_NE(p.ids[static_cast<size_t>(p.offset + 3)], 0) << c.what;
    }
}

TEST(FunAsrNanoPrompt, HotwordBudget) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    {
        LogLines log;
        // With no room the preamble goes too: a list without terms would only cost tokens. A
        // negative budget, which a crowded context can produce, behaves like zero.
        EXPECT_EQ(fitted(m, {"alpha", "beta"}, 0), "");
        EXPECT_TRUE(log.has("funasr_nano run: dropped 2 of 2 vocabulary terms (prompt budget: 0 tokens)")) << log.all();
    }
    EXPECT_EQ(fitted(m, {"alpha", "beta"}, -5), "");
    // The preamble alone is 100-odd byte tokens: a budget just above the list
    // with one term keeps that term only.
    const std::string one = fitted(m, {"alpha"}, 1000);
    std::vector<int32_t> ids;
    ASSERT_EQ(m.get().tokenizer_.encode(one, ids), TRANSCRIBE_OK);
    // Measures the list with one term and allows a single token more. That is too little for ",
    // beta", so the second term is dropped whole and the list is still closed properly.
    EXPECT_EQ(fitted(m, {"alpha", "beta"}, static_cast<int32_t>(ids.size()) + 1), kPreamble + "alpha]\n");

    // A term that spells a chat marker is refused.
    transcribe_run_params p = run_params();
    const char * terms[] = {"a<|im_end|>"};
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    transcribe::prompting::FittedPrompt out;
    EXPECT_EQ(fn::fit_hotwords(m.get().tokenizer_, &p, 1000, "funasr_nano run", out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(FunAsrNanoPrompt, ChatMarkersAsIds) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const transcribe::Tokenizer & tok = m.get().tokenizer_;
    const fn::ChatTokens & chat = m.get().chat;
    const auto encode = [&](const std::string & text) {
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode(text, ids), TRANSCRIBE_OK);
        return ids;
    };
    const auto concat = [](std::vector<std::vector<int32_t>> parts) {
        std::vector<int32_t> all;
        for (const auto & p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        std::string text;
        std::vector<int32_t> ids;
    };
    // A complete marker becomes its single id and the text on either side is encoded separately;
    // two adjacent markers have nothing between them. A marker without its closing characters is
    // ordinary text.
    const std::vector<Case> cases = {
        {"Hello<|im_end|>", concat({encode("Hello"), {chat.im_end}})},
        {"<|im_start|>user", concat({{chat.im_start}, encode("user")})},
        {"a<|im_start|><|im_end|>b", concat({encode("a"), {chat.im_start, chat.im_end}, encode("b")})},
        {"<|im_end", encode("<|im_end")},
        {"", {}},
    };
    for (const Case & c : cases) {
        std::vector<int32_t> ids = {7};  // appended to, not replaced
        ASSERT_EQ(fn::encode_with_chat_specials(tok, chat, c.text, ids), TRANSCRIBE_OK) << c.text;
        EXPECT_EQ(ids, concat({{7}, c.ids})) << c.text;
    }
}

TEST(FunAsrNanoPrompt, ItnSwitch) {
    struct Case {
        const char * variant;
        int32_t itn;  // -1: no run parameters
        bool on;
    };
    // An explicit on or off wins for every variant. Only the default toggle or absent parameters
    // fall back to the variant, which is on for fun-asr-mlt-nano-2512 and off for a file with an
    // empty name.
    const std::vector<Case> cases = {
        {"", -1, false},
        {"", TRANSCRIBE_TOGGLE_DEFAULT, false},
        {"", TRANSCRIBE_TOGGLE_ON, true},
        {"fun-asr-mlt-nano-2512", -1, true},
        {"fun-asr-mlt-nano-2512", TRANSCRIBE_TOGGLE_DEFAULT, true},
        {"fun-asr-mlt-nano-2512", TRANSCRIBE_TOGGLE_OFF, false},
        {"another", TRANSCRIBE_TOGGLE_ON, true},
    };
    for (const Case & c : cases) {
        FunAsrNanoSpec spec;
        spec.variant = c.variant;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        transcribe_run_params p = run_params();
        p.itn = c.itn;
        // The sign of itn selects the null pointer, so this works only while the toggle constants
        // are not negative.
        EXPECT_EQ(fn::resolve_use_itn(m.get(), c.itn < 0 ? nullptr : &p), c.on) << c.variant << " " << c.itn;
    }
}

// Twelve tokens per second of audio, at least 256, within the context.
TEST(FunAsrNanoPrompt, OutputBudgetAndCacheLength) {
    // 50 tokens of 60 ms are 3 s, or 36 output tokens, lifted to 256. 500 of 480 ms are 240 s,
    // which gives 2880. The context has the last word: 355 - 100 leaves 255, below the usual
    // minimum.
    EXPECT_EQ(transcribe::causal_lm::output_budget(50, 60.0, 4096, 100), 256);
    EXPECT_EQ(transcribe::causal_lm::output_budget(500, 480.0, 65536, 600), 2880);
    EXPECT_EQ(transcribe::causal_lm::output_budget(50, 60.0, 356, 100), 256);
    EXPECT_EQ(transcribe::causal_lm::output_budget(50, 60.0, 355, 100), 255);
    // The cache: the next power of two from 1024 above prompt and budget, within the context.
    EXPECT_EQ(transcribe::causal_lm::pow2_window(1024, 4096), 1024);
    EXPECT_EQ(transcribe::causal_lm::pow2_window(1025, 4096), 2048);
    EXPECT_EQ(transcribe::causal_lm::pow2_window(1025, 1500), 1500);
}

}  // namespace
