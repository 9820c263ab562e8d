// The MOSS prompt: the audio span with its time markers, the whole prompt,
// the hotword suffix and its labels, the audio token lengths and the run's
// output budget.
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "moss_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::moss::Loaded;
namespace ms = transcribe::moss;

// Lies outside the digit ids 200 to 209 used below, so an audio token and a marker digit cannot be
// mistaken for each other.
constexpr int32_t kAudio = 99;

// Digit d gets id 200 + d, so a marker can be read off the ids: 201, 205 is "15".
ms::MossHParams span_params(float tps, int32_t every) {
    ms::MossHParams hp;
    hp.audio_token_id = kAudio;
    hp.audio_tokens_per_second = tps;
    hp.time_marker_every_seconds = every;
    for (int32_t d = 0; d < 10; ++d) hp.digits.push_back(200 + d);
    return hp;
}

TEST(MossPrompt, AudioSpanAndTimeMarkers) {
    std::vector<int32_t> ids;
    std::vector<int64_t> at;
    // 12.5 tokens a second * 5 s is 62.5, cut to 62 audio tokens between markers. The markers 5,
    // 10 and 15 add 1 + 2 + 2 digits, so 200 audio tokens become 205 ids.
    ms::build_audio_span(span_params(12.5f, 5), 200, ids, at);
    ASSERT_EQ(ids.size(), 205u);
    ASSERT_EQ(at.size(), 200u);
    // Indexes into `ids` include earlier digits: "10" follows 124 audio tokens and one digit, at
    // 125; "15" follows 186 and three, at 189.
    const std::vector<std::pair<size_t, std::vector<int32_t>>> markers = {
        {62, {205}}, {125, {201, 200}}, {189, {201, 205}}};
    for (const auto & [where, digits] : markers)
        EXPECT_EQ(std::vector<int32_t>(ids.begin() + static_cast<std::ptrdiff_t>(where),
                                       ids.begin() + static_cast<std::ptrdiff_t>(where + digits.size())),
                  digits)
            << where;
    // `at` maps the k-th audio token to its place in `ids`. Token 62 moves to 63 behind the digit
    // of "5", and token 124 to 127 behind three digits.
    const std::vector<std::pair<size_t, int64_t>> positions = {{0, 0}, {61, 61}, {62, 63}, {123, 124}, {124, 127},
                                                               {185, 188}, {186, 191}, {199, 204}};
    for (const auto & [k, p] : positions) EXPECT_EQ(at[k], p) << k;

    struct Case {
        float tps;
        int32_t every, n;
        bool markers_on;
        size_t length;
    };
    // None of these spans gets a marker: 10 tokens end before the first one, 0.1 * 5 = 0.5 cuts to
    // an interval of zero tokens, an interval of 0 s and the switch turn markers off, and no audio
    // gives empty outputs. The vectors still hold the previous result on entry, so the builder
    // must replace their contents.
    for (const Case c : {Case{12.5f, 5, 10, true, 10}, Case{0.1f, 5, 50, true, 50}, Case{12.5f, 0, 200, true, 200},
                         Case{12.5f, 5, 200, false, 200}, Case{12.5f, 5, 0, true, 0}}) {
        ms::MossHParams hp = span_params(c.tps, c.every);
        hp.enable_time_marker = c.markers_on;
        ms::build_audio_span(hp, c.n, ids, at);
        EXPECT_EQ(ids.size(), c.length) << c.n;
        EXPECT_EQ(at.size(), static_cast<size_t>(c.n));
    }
    // 100 s: the marker has three digits.
    ms::build_audio_span(span_params(1.0f, 100), 101, ids, at);
    // 100 audio tokens come first, then the digits 1, 0, 0 and the last audio token: 101 + 3 =
    // 104.
    ASSERT_EQ(ids.size(), 104u);
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + 100, ids.begin() + 103), (std::vector<int32_t>{201, 200, 200}));
}

TEST(MossPrompt, WholePromptAndHotwords) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const ms::MossHParams & hp = m.get().hparams;
    const MossSpec spec;
    std::vector<int32_t> ids;
    std::vector<int64_t> at;
    ms::build_prompt_tokens(hp, 3, ids, at);
    std::vector<int32_t> want = moss_prefix(spec);
    want.insert(want.end(), 3, spec.vocab.id("<|audio_pad|>"));
    const std::vector<int32_t> suffix = moss_suffix(spec);
    want.insert(want.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(ids, want);
    // The prefix has four tokens, so the audio begins at position 4.
    EXPECT_EQ(at, (std::vector<int64_t>{4, 5, 6}));

    const char * terms[] = {"Kubernetes", "gRPC"};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    // The instruction, label and joined terms are encoded as one string, because encoding the
    // pieces separately could give different tokens at the joins.
    const auto with = [&](const std::string & label) {
        std::vector<int32_t> out = moss_head(spec);
        const std::vector<int32_t> text = spec.vocab.encode(hp.instruction + label + "Kubernetes, gRPC"),
                                   tail = moss_tail(spec);
        out.insert(out.end(), text.begin(), text.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    std::vector<int32_t> out;
    int32_t fitted = 0;
    // The fourth argument limits the room for terms. With 100 both fit; with 0 the stored suffix
    // comes back with `fitted` at 0, and the call still succeeds.
    ASSERT_EQ(ms::prompt_suffix(hp, m.get().tokenizer_, &p, 100, out, fitted), TRANSCRIBE_OK);
    EXPECT_EQ(out, with(" Hotwords: "));
    EXPECT_GT(fitted, 0);
    ASSERT_EQ(ms::prompt_suffix(hp, m.get().tokenizer_, &p, 0, out, fitted), TRANSCRIBE_OK);
    EXPECT_EQ(out, hp.suffix);
    EXPECT_EQ(fitted, 0);
    // Without run parameters there are no terms, so the stored suffix is used here too.
    ASSERT_EQ(ms::prompt_suffix(hp, m.get().tokenizer_, nullptr, 100, out, fitted), TRANSCRIBE_OK);
    EXPECT_EQ(out, hp.suffix);

    // A Chinese instruction takes the Chinese label; two bytes never do.
    ms::MossHParams zh = hp;
    zh.instruction = "\u8f6c";  // three bytes, lead 0xE8
    ASSERT_EQ(ms::prompt_suffix(zh, m.get().tokenizer_, &p, 100, out, fitted), TRANSCRIBE_OK);
    std::vector<int32_t> chinese = moss_head(spec);
    std::vector<int32_t> text;
    // `encode` replaces what `text` held, so the same vector serves again below without being
    // cleared.
    ASSERT_EQ(m.get().tokenizer_.encode("\u8f6c\u70ed\u8bcd\u63d0\u793a\uff1aKubernetes, gRPC", text), TRANSCRIBE_OK);
    chinese.insert(chinese.end(), text.begin(), text.end());
    const std::vector<int32_t> tail = moss_tail(spec);
    chinese.insert(chinese.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, chinese);
    zh.instruction = "\u00e9";
    ASSERT_EQ(ms::prompt_suffix(zh, m.get().tokenizer_, &p, 100, out, fitted), TRANSCRIBE_OK);
    ASSERT_EQ(m.get().tokenizer_.encode("\u00e9 Hotwords: Kubernetes, gRPC", text), TRANSCRIBE_OK);
    // One head token precedes the encoded text and five tail tokens follow it, so the slice
    // compares the text alone.
    EXPECT_EQ(std::vector<int32_t>(out.begin() + 1, out.end() - 5), text);
    // An instruction that is not UTF-8 turns hotwords off at load and fails a run's suffix.
    zh.instruction = "\xe8\xbd";
    EXPECT_FALSE(ms::supports_hotwords(zh, m.get().tokenizer_));
    EXPECT_EQ(ms::prompt_suffix(zh, m.get().tokenizer_, &p, 100, out, fitted), TRANSCRIBE_ERR_GGUF);
    // The failed call still leaves the stored suffix in `out`, not the suffix of the call before.
    EXPECT_EQ(out, hp.suffix);
}

TEST(MossPrompt, AudioTokenLengthsAndBudget) {
    ms::MossHParams hp;
    hp.frontend.mel.hop_length = 160;
    hp.merge_size = 4;
    hp.frontend.mel.sample_rate = 16000;
    // A token is 160 * 2 * 4 = 1280 samples and a started token counts in full: 1281 samples give
    // 2, and 240000 / 1280 = 187.5 gives 188.
    for (const auto & [n, tokens] : std::vector<std::pair<int64_t, int32_t>>{
             {160000, 125}, {1, 1}, {1280, 1}, {1281, 2}, {480000, 375}, {240000, 188}, {0, 0}})
        EXPECT_EQ(ms::audio_token_length(n, hp), tokens) << n;
    // With `n_samples` at 0 a chunk is 30 s, 30 * 16000 samples; a value from the file replaces
    // that.
    EXPECT_EQ(ms::chunk_samples(hp), 480000);
    hp.frontend.n_samples = 16000;
    EXPECT_EQ(ms::chunk_samples(hp), 16000);
    // A merge size of 0 would make the token length zero, so the count is 0 instead of a division
    // by zero.
    hp.merge_size = 0;
    EXPECT_EQ(ms::audio_token_length(100, hp), 0);

    // T_enc 100 and a 150-token prompt in 4096: 328 tokens.
    EXPECT_EQ(ms::output_budget(100, 4096, 150), 328);
    // Short audio still gets 256 tokens. Long audio is capped by the context left after the
    // prompt: 4096 - 3000 = 1096.
    EXPECT_EQ(ms::output_budget(10, 4096, 150), 256);
    EXPECT_EQ(ms::output_budget(3000, 4096, 3000), 1096);
    // Prompt and output need 478 positions, and the cache is sized at 1024, still within the 4096
    // of the model.
    EXPECT_EQ(transcribe::causal_lm::pick_kv_cache_context(150 + 328, 4096), 1024);
}

}  // namespace
