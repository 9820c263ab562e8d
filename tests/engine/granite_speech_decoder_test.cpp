// The Granite Speech decoder graphs against a float64 numpy reference of the
// same weights, with every multiplier away from 1: the prefill's last logits
// with the audio spliced into the prompt, and sixteen cached steps, each the
// last row of a whole prompt one longer; flash and explicit attention alike.
#include "arch/granite_speech/decoder.h"
#include "arch/granite_speech/prompt.h"
#include "audio_lm_reference.h"
#include "granite_speech_fixture.h"
#include "log_lines.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_speech::Loaded;
using orvel::test::granite_speech::Spec;
namespace gs = transcribe::granite;
namespace lm = transcribe::causal_lm;

// Runs the decoder as a transcription does, one prefill and then cached steps, and compares each
// row of logits with numpy's. The test builds a prompt with room for the audio, has the reference
// compute all positions in one pass, then calls decode once per attention kind against that same
// result. Prompt, audio and fed ids must be identical on both sides, and the scheduler has to
// exist before decode is called. The cache, the step graph and the decoding loop share one window
// of 1024 positions.
constexpr int32_t kAudio = 5, kSteps = 16, kWindow = 1024;

// The prefill's logits, then those of each step feeding `fed`.
std::vector<std::vector<float>> decode(const Loaded & m, const std::vector<int32_t> & ids, int32_t prefix,
                                       const std::vector<float> & audio, const std::vector<int32_t> & fed, bool flash) {
    gs::GraniteSession & s = m.state();
    const gs::GraniteHParams & hp = m.get().hparams;
    const auto & w = m.get().weights;
    const int32_t t = static_cast<int32_t>(ids.size());
    // Keys and values are cached as 32-bit floats, so half-precision rounding can't use up the
    // tolerance of the comparison.
    EXPECT_TRUE(lm::ensure_kv(s.kv, m.get().primary_backend, kWindow, gs::decoder_shape(hp), lm::KV_F32));
    const DecoderBuilders builders{
        [&](ggml_context * c) {
            // The three parts must add up to t: the prefix, the 5 audio positions, and what is
            // left as the suffix.
            return gs::build_prefill_graph(c, w, hp, s.kv, t, kAudio, prefix, t - prefix - kAudio, flash);
        },
        [&](ggml_context * c) { return gs::build_step_graph(c, w, hp, s.kv, kWindow, flash); },
    };
    return decode_by_hand(s, builders, ids, audio, fed, kWindow);
}

TEST(GraniteSpeechDecoder, PrefillAndCachedStepsMatchFloat64Reference) {
    Spec spec;
    spec.embedding_multiplier = 2.0f;
    spec.logits_scaling = 4.0f;
    spec.attention_multiplier = 0.3f;
    spec.residual_multiplier = 0.5f;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gs::GraniteHParams & hp = m.get().hparams;
    // Has to come before decode, which works through the session and creates only the cache
    // itself.
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(m.state(), m.get().plan), TRANSCRIBE_OK);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gs::build_granite_affixes(m.get(), nullptr, 100, prefix, suffix), TRANSCRIBE_OK);
    std::vector<int32_t> ids = prefix;
    // The audio positions hold id 0 as filler. The splice puts the audio rows there, so the id's
    // own embedding has no effect on the logits.
    ids.resize(prefix.size() + kAudio, 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int32_t t = static_cast<int32_t>(ids.size()), v = hp.dec_vocab_size;
    std::vector<float> audio(static_cast<size_t>(hp.dec_hidden) * kAudio);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i)));
    std::vector<int32_t> fed;
    for (int32_t j = 0; j < kSteps; ++j) fed.push_back((37 * j + 11) % v);

    write_f32(m.dir / "audio.f32", audio);
    // The reference reads prompt and fed ids as one sequence and gives a row for each position, t
    // + 16 in all, so it needs no cache.
    std::vector<int32_t> all = ids;
    all.insert(all.end(), fed.begin(), fed.end());
    // The scales repeat the Spec's values by hand and must change with them. The logits are
    // divided by their factor, so 4 there is 0.25 here.
    const std::string fields = decoder_fields(hp, all) + "\"injection\": \"splice\", \"prefix\": " +
                               std::to_string(prefix.size()) + ", \"audio\": \"" + (m.dir / "audio.f32").string() +
                               "\", \"embed_scale\": 2.0, \"attn_scale\": 0.3, \"branch_scale\": 0.5, "
                               "\"logits_scale\": 0.25";
    const std::vector<double> want = audio_lm_reference("decoder", m.dir.path(), m.get().weight_ctx.get(), m.writer,
                                                        fields, static_cast<size_t>(t + kSteps) * v);
    ASSERT_EQ(want.size(), static_cast<size_t>(t + kSteps) * v);
    for (const bool flash : {false, true}) {
        const std::vector<std::vector<float>> got = decode(m, ids, static_cast<int32_t>(prefix.size()), audio, fed, flash);
        // Seventeen rows: one from the prefill and one from each of the 16 steps.
        ASSERT_EQ(got.size(), static_cast<size_t>(kSteps + 1));
        // Row 0 belongs to prompt position t - 1 and row j to position t - 1 + j. Flash attention
        // is allowed ten times the error of the explicit form.
        expect_rows_match(got, want, t, v, flash ? 1e-3 : 1e-4, flash ? "flash" : "plain");
    }
}

}  // namespace
