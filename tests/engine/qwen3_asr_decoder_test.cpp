// The Qwen3-ASR decoder graphs against a float64 numpy reference of the same
// weights: the prefill's last logits with the audio spliced into the prompt,
// and sixteen cached steps, each the last row of a whole prompt one longer.
#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "audio_lm_reference.h"
#include "log_lines.h"
#include "qwen3_asr_fixture.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::qwen3_asr::Loaded;
namespace q3 = transcribe::qwen3_asr;
namespace lm = transcribe::causal_lm;

// Builds the decoder's prefill and step graphs by hand, outside a normal run, and compares their
// logits with a reference that sees the whole token sequence at once. The prefill fills the
// session's cache, and the steps then extend it by one token each, so an error in cache writes,
// positions or masks shows up as a row that differs. A second test checks the arguments the
// builders turn down. The window of 1024 positions leaves ample room for the short prompt, its 5
// audio vectors and the 16 steps.
constexpr int32_t kAudio = 5, kSteps = 16, kWindow = 1024;

// The prefill's logits, then those of each step feeding `fed`.
std::vector<std::vector<float>> decode(const Loaded & m, const std::vector<int32_t> & ids, int32_t prefix,
                                       const std::vector<float> & audio, const std::vector<int32_t> & fed, bool flash) {
    q3::QwenAsrSession & s = m.state();
    const q3::QwenAsrHParams & hp = m.get().hparams;
    const auto & w = m.get().weights;
    const int32_t t = static_cast<int32_t>(ids.size());
    // The cache is asked for in F32 so that rounding keys and values to half precision does not
    // enter the comparison with float64.
    EXPECT_TRUE(lm::ensure_kv(s.kv, m.get().primary_backend, kWindow, q3::decoder_shape(hp), lm::KV_F32));
    const DecoderBuilders builders{
        [&](ggml_context * c) {
            // The suffix is what remains after the prefix and the audio, so the three parts add up
            // to the prompt length, which the builder insists on.
            return q3::build_prefill_graph(c, w, hp, s.kv, t, kAudio, prefix, t - prefix - kAudio, {flash, true});
        },
        [&](ggml_context * c) { return q3::build_step_graph(c, w, hp, s.kv, kWindow, flash); },
    };
    return decode_by_hand(s, builders, ids, audio, fed, kWindow);
}

TEST(Qwen3AsrDecoder, PrefillAndCachedStepsMatchFloat64Reference) {
    Loaded m({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const q3::QwenAsrHParams & hp = m.get().hparams;
    // No run has been made on this session, so the scheduler that the graphs are allocated on must
    // be set up here first.
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(m.state(), m.get().plan), TRANSCRIBE_OK);
    std::vector<int32_t> ids;
    std::vector<int64_t> audio_at;
    // The audio positions come back in audio_at. The first of them equals the number of tokens
    // before the audio, which is the prefix length.
    q3::build_prompt_tokens(hp, m.get().chat, kAudio, {}, nullptr, ids, audio_at);
    const int32_t t = static_cast<int32_t>(ids.size()), prefix = static_cast<int32_t>(audio_at.front()),
                  v = hp.dec_vocab_size;
    std::vector<float> audio(static_cast<size_t>(hp.dec_hidden) * kAudio);
    // Fixed cosine values between -1 and 1 take the place of encoder output, so the decoder is
    // tested apart from the encoder.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
    std::vector<int32_t> fed;
    // The values 11, 48, 85 and so on are reduced modulo the vocabulary size to stay valid ids.
    // They are fed whatever the logits would have picked, so the reference can be given the full
    // sequence in advance.
    for (int32_t j = 0; j < kSteps; ++j) fed.push_back((37 * j + 11) % v);

    write_f32(m.dir / "audio.f32", audio);
    std::vector<int32_t> all = ids;
    all.insert(all.end(), fed.begin(), fed.end());
    const std::string fields = decoder_fields(hp, all) + "\"injection\": \"splice\", \"prefix\": " +
                               std::to_string(prefix) + ", \"audio\": \"" + (m.dir / "audio.f32").string() + "\"";
    // The reference yields a row of logits for each of the t + 16 tokens. Row t - 1 belongs to the
    // prefill, and row t + j to the step that feeds token j.
    const std::vector<double> want = audio_lm_reference("decoder", m.dir.path(), m.get().weight_ctx.get(), m.writer,
                                                        fields, static_cast<size_t>(t + kSteps) * v);
    ASSERT_EQ(want.size(), static_cast<size_t>(t + kSteps) * v);
    for (const bool flash : {false, true}) {
        const std::vector<std::vector<float>> got = decode(m, ids, prefix, audio, fed, flash);
        // One row from the prefill and one from each of the 16 steps.
        ASSERT_EQ(got.size(), static_cast<size_t>(kSteps + 1));
        expect_rows_match(got, want, t, v, flash ? 1e-3 : 1e-4, flash ? "flash" : "plain");
    }
}

// Arguments the builders refuse, with their reasons.
TEST(Qwen3AsrDecoder, BuildersRefuseShapesThatDoNotAddUp) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    q3::QwenAsrSession & s = m.state();
    const auto & w = m.get().weights;
    const q3::QwenAsrHParams & hp = m.get().hparams;
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
    ggml_context * ctx = s.graph_ctx.get();
    const int32_t n = s.kv.n_ctx;
    // The builder call is wrapped in a function so that it runs inside the loop, while the log
    // collector of its case is listening.
    struct Case {
        std::function<bool()> refused;
        const char * log;
    };
    // Apart from the first row, where 9 + 5 + 7 is 21 and not 20, the prefill parts add up, so
    // that another check has to refuse: 0 + 9 + 11 is 20 but has no audio, and 9 + 5 + (n - 13) is
    // n + 1, one position more than the cache holds.
    const std::vector<Case> cases = {
        {[&] { return q3::build_prefill_graph(ctx, w, hp, s.kv, 20, 5, 9, 7, {}).graph == nullptr; },
         "qwen3_asr decoder: prefix_len(9) + T_enc(5) + suffix_len(7) != T_prompt(20)"},
        {[&] { return q3::build_prefill_graph(ctx, w, hp, s.kv, 20, 0, 9, 11, {}).graph == nullptr; },
         "qwen3_asr decoder: invalid arg (T_prompt=20, T_enc=0)"},
        {[&] { return q3::build_prefill_graph(ctx, w, hp, s.kv, n + 1, 5, 9, n - 13, {}).graph == nullptr; },
         "exceeds kv_cache.n_ctx"},
        {[&] { return q3::build_step_graph(ctx, w, hp, s.kv, n + 1, true).graph == nullptr; },
         "exceeds kv_cache.n_ctx"},
        {[&] { return q3::build_step_graph(ctx, w, hp, s.kv, 0, true).graph == nullptr; },
         "qwen3_asr step: invalid arg (max_n_kv=0)"},
    };
    for (const Case & c : cases) {
        LogLines log;
        EXPECT_TRUE(c.refused()) << c.log;
        EXPECT_TRUE(log.has(c.log)) << c.log << "\n" << log.all();
    }
}

}  // namespace
