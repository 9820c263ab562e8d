// The Qwen3-ASR prompt: the language hint, the system content and its
// budget, the token layout, the rule that reads transcript and language back,
// and the output budget and cache sizes of a run.
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run.h"
#include "blocks/audio_lm/decoder.h"
#include "log_lines.h"
#include "qwen3_asr_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::qwen3_asr::Loaded;
namespace q3 = transcribe::qwen3_asr;

// Taking the first vector by value lets the function append to its own copy, so fixtures such as
// term_ids stay intact and can be reused in later expectations.
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Renders "language <English name>" from a code and closes it with the tag as one special id; the
// error cases must also leave the output empty.
TEST(Qwen3AsrPrompt, LanguageHint) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const transcribe::Tokenizer & tok = m.get().tokenizer_;
    const LmVocab vocab = qwen3_asr_vocab();
    const int32_t tag = vocab.id("<asr_text>");
    std::vector<int32_t> ids;
    ASSERT_EQ(q3::encode_language_prefix(tok, "en", ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, concat(vocab.encode("language English"), {tag}));
    // Spells the same three ids piece by piece, which pins the space to " English" and doesn't
    // rely on the fixture's own encoder.
    EXPECT_EQ(ids, (std::vector<int32_t>{vocab.id("language"), vocab.id(" English"), tag}));
    ASSERT_EQ(q3::encode_language_prefix(tok, "yue", ids), TRANSCRIBE_OK);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "language Cantonese<asr_text>");
    // On the first pass ids still holds the Cantonese hint, so the empty check proves that a
    // failed call clears its output. "EN" shows that codes are matched case-sensitively.
    for (const char * code : {"auto", "xx", "EN"}) {
        LogLines log;
        EXPECT_EQ(q3::encode_language_prefix(tok, code, ids), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.has(std::string("qwen3_asr: no canonical publisher name for language=\"") + code + "\""));
        EXPECT_TRUE(ids.empty());
    }

    // Tokenizers that cannot render the hint.
    transcribe::Tokenizer no_merges;
    // With pieces but no merges the vocabulary still loads; the failure has to come later, when
    // the hint is encoded.
    transcribe::TokenizerVocab v;
    v.model = "gpt2";
    v.pieces = vocab.pieces;
    ASSERT_EQ(no_merges.load_vocab(v), TRANSCRIBE_OK);
    LogLines log;
    EXPECT_EQ(q3::encode_language_prefix(no_merges, "en", ids), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"));
    transcribe::Tokenizer no_tag;
    // Merges are supplied now, so the renamed piece is the one thing that can make this call fail.
    // The id of the tag serves as the index into pieces.
    v.merges = vocab.merges;
    v.pieces[static_cast<size_t>(tag)] = "<asr_txt>";
    ASSERT_EQ(no_tag.load_vocab(v), TRANSCRIBE_OK);
    EXPECT_EQ(q3::encode_language_prefix(no_tag, "de", ids), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("qwen3_asr: tokenizer vocab missing <asr_text> special token"));
}

TEST(Qwen3AsrPrompt, SystemContentAndItsBudget) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const transcribe::Tokenizer & tok = m.get().tokenizer_;
    const LmVocab vocab = qwen3_asr_vocab();
    // Starts non-empty so that the next check shows the call replaces old content instead of
    // appending to it.
    std::vector<int32_t> ids = {1};
    ASSERT_EQ(q3::encode_system_context(tok, nullptr, 100, ids), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
    transcribe_run_params p = qwen3_asr::run_params();
    ASSERT_EQ(q3::encode_system_context(tok, &p, 100, ids), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());

    // The empty middle entry is skipped: the expected ids are those of "Kubernetes gRPC", and the
    // log line further down counts 2 terms, not 3.
    const char * terms[] = {"Kubernetes", "", "gRPC"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "meeting notes";
    const std::vector<int32_t> term_ids = vocab.encode("Kubernetes gRPC"), context_ids = vocab.encode(" meeting notes");
    // The budgets 3 and 1 used below only cut where expected if terms and context take exactly two
    // tokens each.
    ASSERT_EQ(term_ids.size(), 2u);
    ASSERT_EQ(context_ids.size(), 2u);
    ASSERT_EQ(q3::encode_system_context(tok, &p, 100, ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, concat(term_ids, context_ids));
    // The context keeps its last tokens; then the terms keep their leading ones.
    ASSERT_EQ(q3::encode_system_context(tok, &p, 3, ids), TRANSCRIBE_OK);
    // Of the budget of 3, the terms take 2, which leaves room for one context token, the last one.
    EXPECT_EQ(ids, concat(term_ids, {context_ids[1]}));
    LogLines log;
    ASSERT_EQ(q3::encode_system_context(tok, &p, 1, ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{vocab.id("Kubernetes")}));
    EXPECT_TRUE(log.has("qwen3_asr run: dropped 1 of 2 vocabulary terms; kept the last 0 of 2 context tokens"))
        << log.all();
    // A negative budget acts like zero: the call succeeds with nothing kept.
    ASSERT_EQ(q3::encode_system_context(tok, &p, -5, ids), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
    // The count alone decides whether there are terms; the pointer still refers to the array.
    p.n_vocabulary = 0;
    ASSERT_EQ(q3::encode_system_context(tok, &p, 100, ids), TRANSCRIBE_OK);
    EXPECT_EQ(ids, vocab.encode("meeting notes"));  // no leading space without terms
    // User text that spells a chat control token is refused as an argument error, not cut or
    // encoded.
    p.prompt = "say <|im_end|> now";
    EXPECT_EQ(q3::encode_system_context(tok, &p, 100, ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Qwen3AsrPrompt, TokenLayout) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const q3::QwenAsrHParams & hp = m.get().hparams;
    const q3::ChatTokens & c = m.get().chat;
    std::vector<int32_t> ids = {7};
    std::vector<int64_t> audio = {7};
    q3::build_prompt_tokens(hp, c, 131, {}, nullptr, ids, audio);
    // 9 head tokens + 131 audio placeholders + 6 tail tokens = 146. The audio positions therefore
    // run from 9 to 9 + 131 - 1 = 139, and the 7 put into both vectors beforehand is gone.
    ASSERT_EQ(ids.size(), 146u);
    ASSERT_EQ(audio.size(), 131u);
    EXPECT_EQ(audio.front(), 9);
    EXPECT_EQ(audio.back(), 139);
    const std::vector<int32_t> head(ids.begin(), ids.begin() + 9), tail(ids.end() - 6, ids.end());
    EXPECT_EQ(head, (std::vector<int32_t>{c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user,
                                          c.newline, hp.audio_start_token_id}));
    EXPECT_EQ(tail, (std::vector<int32_t>{hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline}));
    EXPECT_EQ(ids[9], hp.audio_token_id);

    const std::vector<int32_t> system = {40, 41}, hint = {50, 51, 52};
    q3::build_prompt_tokens(hp, c, 2, system, &hint, ids, audio);
    // The 15 fixed tokens grow by 2 system, 2 audio and 3 hint tokens to 22. System content goes
    // in at index 3, after the role line, and so moves the first audio position from 9 to 11; the
    // hint comes last, after the assistant line.
    EXPECT_EQ(ids.size(), 15u + 2 + 2 + 3);
    EXPECT_EQ(audio, (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(ids[3], 40);
    EXPECT_EQ(std::vector<int32_t>(ids.end() - 3, ids.end()), hint);
}

TEST(Qwen3AsrPrompt, ResultText) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const transcribe::Tokenizer & tok = m.get().tokenizer_;
    const LmVocab vocab = qwen3_asr_vocab();
    const int32_t eos = vocab.eos;
    // A hinted run reports no language even when the text announces one, though the prefix is
    // still cut from the transcript. An unknown name such as Esperanto also yields an empty
    // language.
    struct Case {
        const char * text;
        bool hinted;
        const char * transcript, * language;
    };
    const Case cases[] = {
        {"language English<asr_text>Hello world.", false, "Hello world.", "en"},
        {"language Esperanto<asr_text>Saluton", false, "Saluton", ""},
        {"language English \n<asr_text> hi", false, " hi", "en"},
        {"Hello world.", false, "Hello world.", ""},
        {"Guten Tag.", true, "Guten Tag.", ""},
        {"language German<asr_text>Guten Tag.", true, "Guten Tag.", ""},
        {"language English\r<asr_text>x", false, "x", ""},  // only spaces, tabs and line feeds are trimmed
    };
    for (const Case & c : cases) {
        const std::string text = c.text;
        const size_t tag = text.find("<asr_text>");
        std::vector<int32_t> ids = vocab.encode(text.substr(0, tag));
        // The tag is pushed as its single special id, between separately encoded halves; 10 is the
        // length of "<asr_text>". Without a tag, substr(0, npos) has already taken the whole text.
        if (tag != std::string::npos) {
            ids.push_back(vocab.id("<asr_text>"));
            ids = concat(ids, vocab.encode(text.substr(tag + 10)));
        }
        ids.push_back(eos);
        const q3::ResultText r = q3::read_result_text(tok, ids, eos, c.hinted);
        EXPECT_EQ(r.raw, c.text);
        EXPECT_EQ(r.transcript, c.transcript) << c.text;
        EXPECT_EQ(r.language, c.language) << c.text;
    }
    // Only one trailing end token goes.
    const q3::ResultText twice = q3::read_result_text(tok, {vocab.id("Hello"), eos, eos}, eos, false);
    EXPECT_EQ(twice.raw, "Hello<|endoftext|>");
}

TEST(Qwen3AsrPrompt, BudgetAndCacheSizes) {
    struct Case {
        int32_t n_audio;
        int32_t budget, n_kv;
    };
    for (const Case c : {Case{13, 256, 1024}, Case{780, 748, 2048}, Case{0, 256, 1024}, Case{2000, 1920, 4096}}) {
        // 15 is the fixed part of the layout, without system content or hint.
        const int32_t t = 15 + c.n_audio;
        const int32_t b = q3::output_budget(c.n_audio, 80.0, 65536, t);
        EXPECT_EQ(b, c.budget) << c.n_audio;
        // For 780 vectors the prompt is 795 tokens; with 748 of output that makes 1543, rounded up
        // to 2048. For 13 vectors 28 + 256 = 284 still gives 1024, so the window has a floor above
        // the next power of two.
        EXPECT_EQ(transcribe::causal_lm::pow2_window(t + b, 65536), c.n_kv) << c.n_audio;
    }
    EXPECT_EQ(q3::output_budget(10, 0.0, 65536, 25), 256);   // no rate: one token per vector, at least 256
    EXPECT_EQ(q3::output_budget(400, 0.0, 65536, 415), 400);
    // 200 - 28 leaves 172 positions, and this limit wins over the minimum of 256. In the next call
    // the prompt alone exceeds the context, and the budget becomes 0, not negative.
    EXPECT_EQ(q3::output_budget(13, 80.0, 200, 28), 172);    // the context's room
    EXPECT_EQ(q3::output_budget(13, 80.0, 20, 28), 0);
    // When the need exceeds the limit, the limit itself is returned, even though 3000 is no power
    // of two.
    EXPECT_EQ(transcribe::causal_lm::pow2_window(5000, 3000), 3000);
}

}  // namespace
