// The FunASR-Nano decoder graphs against a float64 numpy reference of the
// same weights: the prefill's last logits with the audio rows spliced into
// the placeholders, and cached steps, each the last row of a whole prompt
// one longer; and the arguments the builders refuse.
#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/prompt.h"
#include "audio_lm_reference.h"
#include "funasr_nano_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::funasr_nano::Loaded;
namespace fn = transcribe::funasr_nano;
namespace lm = transcribe::causal_lm;

// The prompt and the eight fed tokens together must fit in the window of 1024 positions.
constexpr int32_t kAudio = 4, kSteps = 8, kWindow = 1024;

TEST(FunAsrNanoDecoder, PrefillAndCachedStepsMatchFloat64Reference) {
    Loaded m({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    fn::FunAsrNanoSession & s = m.state();
    const fn::FunAsrNanoHParams & hp = m.get().hparams;
    const auto & w = m.get().weights;
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(s, m.get().plan), TRANSCRIBE_OK);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // Fills ids with the whole prompt, kAudio placeholders included, and prefix with the number of
    // tokens before the first placeholder.
    ASSERT_EQ(fn::build_funasr_nano_prompt(m.get().tokenizer_, m.get().chat, "", "en", false, kAudio, ids, prefix),
              TRANSCRIBE_OK);
    const int32_t t = static_cast<int32_t>(ids.size()), v = hp.dec_vocab_size;
    // One row of dec_hidden values for each placeholder. The same numbers go to the reference
    // through a file and to the graphs from memory.
    std::vector<float> audio(static_cast<size_t>(hp.dec_hidden) * kAudio);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
    std::vector<int32_t> fed;
    // Fixed tokens instead of the decoder's own choices, so a small difference in logits cannot
    // send the two sides down different paths. They start 11, 48, 85 before the modulo, which
    // keeps them inside the vocabulary.
    for (int32_t j = 0; j < kSteps; ++j) fed.push_back((37 * j + 11) % v);

    write_f32(m.dir / "audio.f32", audio);
    // The reference takes prompt and fed tokens as one sequence and returns logits for each
    // position. Row t - 1 then answers the prefill, and row t + j the cached step that feeds token
    // j.
    std::vector<int32_t> all = ids;
    all.insert(all.end(), fed.begin(), fed.end());
    const std::string fields = decoder_fields(hp, all, "dec.layers.%d.") + "\"injection\": \"splice\", \"prefix\": " +
                               std::to_string(prefix) + ", \"audio\": \"" + (m.dir / "audio.f32").string() + "\"";
    const std::vector<double> want = audio_lm_reference("decoder", m.dir.path(), m.get().weight_ctx.get(), m.writer,
                                                        fields, static_cast<size_t>(t + kSteps) * v);
    ASSERT_EQ(want.size(), static_cast<size_t>(t + kSteps) * v);
    // Both attention variants are held to the same reference values.
    for (const bool flash : {false, true}) {
        ASSERT_TRUE(lm::ensure_kv(s.kv, m.get().primary_backend, kWindow, fn::decoder_shape(hp), lm::KV_F32));
        lm::PrefillShape shape;
        shape.tokens = t;
        shape.audio = kAudio;
        shape.prefix = prefix;
        // Whatever is left after prefix and audio, so that the three parts add up to t; the
        // prefill builder refuses a shape where they do not.
        shape.suffix = t - prefix - kAudio;
        shape.flash = flash;
        const DecoderBuilders builders{
            [&](ggml_context * c) { return fn::build_prefill_graph(c, w, hp, s.kv, shape); },
            [&](ggml_context * c) { return fn::build_step_graph(c, w, hp, s.kv, kWindow, flash); },
        };
        const std::vector<std::vector<float>> got = decode_by_hand(s, builders, ids, audio, fed, kWindow);
        // One row from the prefill and one from each step, nine in all.
        ASSERT_EQ(got.size(), static_cast<size_t>(kSteps + 1));
        // Flash attention is allowed ten times the difference of the plain path.
        expect_rows_match(got, want, t, v, flash ? 1e-3 : 1e-4, flash ? "flash" : "plain");
    }
}

TEST(FunAsrNanoDecoder, BuildersRefuseShapesThatDoNotAddUp) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    fn::FunAsrNanoSession & s = m.state();
    const auto & w = m.get().weights;
    const fn::FunAsrNanoHParams & hp = m.get().hparams;
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
    ggml_context * ctx = s.graph_ctx.get();
    // 2048 by default; the expected messages below spell it out, so they change with that default.
    const int32_t n = s.kv.n_ctx;
    const auto prefill = [&](int32_t t, int32_t audio, int32_t prefix, int32_t suffix) {
        lm::PrefillShape shape;
        shape.tokens = t;
        shape.audio = audio;
        shape.prefix = prefix;
        shape.suffix = suffix;
        // A builder signals refusal by returning a null graph.
        return fn::build_prefill_graph(ctx, w, hp, s.kv, shape).graph == nullptr;
    };
    struct Case {
        // Put off until the loop calls it, so that the message is logged while that case's
        // LogLines is listening.
        std::function<bool()> refused;
        const char * log;
    };
    // Two shapes do add up and are refused for another reason: -1 + 5 + 16 is 20, but the prefix
    // is negative, and 9 + 5 + (n - 13) is n + 1, one more than the cache holds. The last step
    // case has a valid width of 8 and fails on the null context.
    const std::vector<Case> cases = {
        {[&] { return prefill(20, 5, 9, 7); }, "funasr_nano decoder: prefix_len(9) + T_audio(5) + suffix_len(7) != T_prompt(20)"},
        {[&] { return prefill(20, 5, -1, 16); }, "funasr_nano decoder: prefix_len(-1) + T_audio(5) + suffix_len(16) != T_prompt(20)"},
        {[&] { return prefill(0, 5, 0, 0); }, "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=5)"},
        {[&] { return prefill(n + 1, 5, 9, n - 13); }, "funasr_nano decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"},
        {[&] { return fn::build_step_graph(ctx, w, hp, s.kv, n + 1, true).graph == nullptr; },
         "funasr_nano step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"},
        {[&] { return fn::build_step_graph(ctx, w, hp, s.kv, 0, true).graph == nullptr; },
         "funasr_nano step: invalid arg (max_n_kv=0)"},
        {[&] { return fn::build_step_graph(nullptr, w, hp, s.kv, 8, true).graph == nullptr; },
         "funasr_nano step: invalid arg (max_n_kv=8)"},
    };
    for (const Case & c : cases) {
        LogLines log;
        EXPECT_TRUE(c.refused()) << c.log;
        EXPECT_TRUE(log.has(c.log)) << c.log << "\n" << log.all();
    }
}

}  // namespace
