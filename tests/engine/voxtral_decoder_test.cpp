// The Voxtral decoder graphs: a prompt prefilled in chunks that cut through
// the audio run (chunks of audio only and of text only among them) against
// the one-shot prefill, a step after a prefill of T against a prefill of
// T + 1, and the builders' refusals.
#include "arch/voxtral/decoder.h"
#include "arch/voxtral/prompt.h"
#include "blocks/audio_lm/model.h"
#include "blocks/kv_cache.h"
#include "log_lines.h"
#include "voxtral_fixture.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral::Loaded;
namespace vx = transcribe::voxtral;
namespace lm = transcribe::causal_lm;

// Runs the decoder graphs on a synthetic model and compares their last logits within 1e-4, with
// flash attention off and on. Fixture owns the loaded model, a prompt with an audio run of kAudio
// positions and the embeddings that fill it; its two methods build graphs, pass them to computed()
// and return logits. All runs share the session's one key/value cache and start again at position
// 0, so call order matters wherever a graph reads what an earlier one wrote. The refusal test
// computes nothing and looks for a null graph and, in the log, the reason.
constexpr int32_t kAudio = 25;

// Copies exactly ggml_nbytes(t) bytes without converting, so the source must hold that many in the
// tensor's own element type. A null tensor is skipped, which lets one fill callback serve chunks
// that have no ids input or no audio input.
void upload(ggml_tensor * t, const void * data) {
    if (t != nullptr) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void, so a null graph has
// to leave by hand with an empty vector. A graph without logits is still run, for what it writes
// to the cache, and gives an empty vector too.
std::vector<float> computed(vx::VoxtralSession & s, ggml_cgraph * graph, const ggml_tensor * logits,
                            const std::function<void()> & fill) {
    EXPECT_NE(graph, nullptr);
    if (graph == nullptr) return {};
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
    // The inputs have no memory before the scheduler allocates the graph, so they can be filled
    // only between allocation and compute.
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(logits != nullptr ? ggml_nelements(logits) : 0));
    if (logits != nullptr) ggml_backend_tensor_get(logits, out.data(), 0, ggml_nbytes(logits));
    return out;
}

std::vector<int32_t> iota(int32_t from, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

struct Fixture {
    // The scheduler has to exist before computed() uses it. F32 precision gives an F32 cache,
    // which keeps half-precision rounding of keys and values out of the comparisons.
    Fixture() : m({}, TRANSCRIBE_PRECISION_F32) {
        EXPECT_EQ(m.status, TRANSCRIBE_OK);
        EXPECT_EQ(transcribe::audio_lm::ensure_sched(m.state(), m.get().plan), TRANSCRIBE_OK);
        EXPECT_EQ(vx::build_transcription_prompt(m.get(), nullptr, kAudio, prompt), TRANSCRIBE_OK);
        audio.resize(static_cast<size_t>(kAudio) * static_cast<size_t>(m.get().hparams.dec_hidden));
        // The values carry no meaning but vary from row to row, so that embeddings put at the
        // wrong position would change the logits.
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    }

    // The last position's logits of the first t prompt ids in one graph.
    std::vector<float> whole(const std::vector<int32_t> & ids, bool flash) {
        vx::VoxtralSession & s = m.state();
        // Everything behind the audio run counts as suffix. In the 30-id prompt, prefix and suffix
        // share the 5 positions that are not audio; with one id appended t is 31 and the suffix is
        // one longer.
        const int32_t t = static_cast<int32_t>(ids.size()), suffix = t - prompt.prefix - kAudio;
        EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
        const lm::PrefillGraph g = vx::build_prefill_graph(s.graph_ctx.get(), m.get().weights, m.get().hparams, s.kv,
                                                           t, kAudio, prompt.prefix, suffix, flash, true);
        const std::vector<int32_t> positions = iota(0, t);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t);
        lm::fill_prefill_chunk_mask(mask.data(), t, t, 0);
        return computed(s, g.graph, g.logits, [&] {
            upload(g.ids, ids.data());
            upload(g.audio, audio.data());
            upload(g.positions, positions.data());
            upload(g.mask, mask.data());
        });
    }

    // The same prompt in chunks of c against the cache.
    std::vector<float> chunked(int32_t c, bool flash) {
        vx::VoxtralSession & s = m.state();
        const int32_t t = static_cast<int32_t>(prompt.ids.size()), audio_end = prompt.prefix + kAudio;
        std::vector<float> logits;
        // Chunks must run in rising order, since each attends to cache rows written by the ones
        // before it. The last may be short: 30 ids in chunks of 7 make four of 7 and one of 2.
        for (int32_t p0 = 0; p0 < t; p0 += c) {
            const int32_t n = std::min(c, t - p0), n_kv = p0 + n;
            // Intersects the chunk [p0, n_kv) with the audio run [prefix, audio_end). With a
            // prefix of 3 and chunks of 4, the first chunk has before = 3, from = 3, to = 4 and
            // rows = 1, and the second lies inside the run with rows = 4. At p0 = 28 from and to
            // meet, so rows = 0 and the 2 remaining ids count as text after the audio.
            const int32_t from = std::max(prompt.prefix, p0), to = std::min(audio_end, n_kv);
            const int32_t before = std::max(0, std::min(prompt.prefix, n_kv) - p0), rows = std::max(0, to - from);
            seen_audio_only |= rows == n;
            seen_text_only |= rows == 0 && p0 > 0;
            EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
            const lm::ChunkGraph g =
                vx::build_prefill_chunk_graph(s.graph_ctx.get(), m.get().weights, m.get().hparams, s.kv, n, n_kv,
                                              before, rows, n - before - rows, flash, n_kv == t);
            EXPECT_EQ(g.ids == nullptr, rows == n);
            EXPECT_EQ(g.audio == nullptr, rows == 0);
            const std::vector<int32_t> positions = iota(p0, n);
            // The same numbers as the positions, widened because upload() copies raw bytes and the
            // rows input holds 64-bit indices.
            const std::vector<int64_t> cache_rows(positions.begin(), positions.end());
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n_kv);
            lm::fill_prefill_chunk_mask(mask.data(), n_kv, n, p0);
            // Each chunk overwrites logits, and only the one that reaches t asks for them, so the
            // caller gets the last chunk's.
            logits = computed(s, g.graph, g.logits, [&] {
                upload(g.ids, prompt.ids.data() + p0);
                upload(g.audio, audio.data() + static_cast<size_t>(from - prompt.prefix) * m.get().hparams.dec_hidden);
                upload(g.positions, positions.data());
                upload(g.rows, cache_rows.data());
                upload(g.mask, mask.data());
            });
        }
        return logits;
    }

    Loaded m;
    vx::Prompt prompt;
    std::vector<float> audio;
    bool seen_audio_only = false, seen_text_only = false;
};

double worst(const std::vector<float> & a, const std::vector<float> & b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, static_cast<double>(std::abs(a[i] - b[i])));
    return d;
}

TEST(VoxtralDecoder, ChunkedPrefillEqualsOneShot) {
    Fixture f;
    ASSERT_EQ(f.prompt.ids.size(), 30u);
    for (const bool flash : {false, true}) {
        const std::vector<float> want = f.whole(f.prompt.ids, flash);
        for (const int32_t c : {4, 7, 29}) EXPECT_LT(worst(f.chunked(c, flash), want), 1e-4) << c << " " << flash;
    }
    // Without these two checks a changed prompt layout could make the cuts miss the audio-only or
    // text-only case while the comparisons still passed.
    EXPECT_TRUE(f.seen_audio_only);
    EXPECT_TRUE(f.seen_text_only);
}

TEST(VoxtralDecoder, StepAfterPrefillEqualsLongerPrefill) {
    Fixture f;
    vx::VoxtralSession & s = f.m.state();
    const int32_t t = static_cast<int32_t>(f.prompt.ids.size()), next = voxtral_vocab().id(" hello");
    std::vector<int32_t> longer = f.prompt.ids;
    longer.push_back(next);
    for (const bool flash : {false, true}) {
        const std::vector<float> want = f.whole(longer, flash);
        // Run for the cache, not for its result: the step below continues from the prompt's 30
        // positions, and the longer prefill before it started from position 0 as well.
        f.whole(f.prompt.ids, flash);
        ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 8), TRANSCRIBE_OK);
        const int32_t window = 64;
        const lm::StepGraph g =
            vx::build_step_graph(s.graph_ctx.get(), f.m.get().weights, f.m.get().hparams, s.kv, window, flash);
        // Minus infinity removes a cache position from the softmax. Of the 64 entries the first 31
        // are opened, 30 for the prompt and one for the step's own token, which must be able to
        // attend to itself.
        std::vector<ggml_fp16_t> mask(window, ggml_fp32_to_fp16(-INFINITY));
        std::fill_n(mask.begin(), t + 1, ggml_fp32_to_fp16(0.0f));
        const int64_t row = t;
        const std::vector<float> got = computed(s, g.graph, g.logits, [&] {
            upload(g.token, &next);
            upload(g.position, &t);
            upload(g.row, &row);
            upload(g.mask, mask.data());
        });
        EXPECT_LT(worst(got, want), 1e-4) << flash;
        int32_t best = -1;
        // The graph's own argmax has to be read before the next pass resets the scheduler. It must
        // name the token that a host-side search finds in the longer prefill's logits.
        ggml_backend_tensor_get(g.argmax, &best, 0, sizeof best);
        EXPECT_EQ(best, static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin()));
    }
}

TEST(VoxtralDecoder, BuildersRefuseWhatDoesNotAddUp) {
    Fixture f;
    vx::VoxtralSession & s = f.m.state();
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 8), TRANSCRIBE_OK);
    ggml_context * ctx = s.graph_ctx.get();
    const vx::VoxtralWeights & w = f.m.get().weights;
    const vx::VoxtralHParams & hp = f.m.get().hparams;
    LogLines log;
    EXPECT_EQ(vx::build_prefill_graph(ctx, w, hp, s.kv, 30, 0, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral decoder: invalid arg (T_prompt=30, T_enc=0)"));
    EXPECT_EQ(vx::build_prefill_graph(ctx, w, hp, s.kv, 30, 25, 3, 3, true, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral decoder: prefix(3)+T_enc(25)+suffix(3) != T_prompt(30)"));
    // The segments add up here, 3 + 4995 + 2 = 5000, so the cache size is the one thing left to
    // refuse.
    EXPECT_EQ(vx::build_prefill_graph(ctx, w, hp, s.kv, 5000, 4995, 3, 2, true, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral decoder: T_prompt=5000 exceeds kv_cache.n_ctx=4096"));
    EXPECT_EQ(vx::build_prefill_chunk_graph(ctx, w, hp, s.kv, 8, 4, 8, 0, 0, true, false).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral decoder: invalid chunk (T_chunk=8 max_n_kv=4)"));
    EXPECT_EQ(vx::build_prefill_chunk_graph(ctx, w, hp, s.kv, 8, 8, 2, 2, 2, true, false).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral decoder: chunk segments 2+2+2 != T_chunk(8)"));
    EXPECT_EQ(vx::build_prefill_chunk_graph(ctx, w, hp, s.kv, 8, 5000, 8, 0, 0, true, false).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral decoder: max_n_kv=5000 exceeds kv_cache.n_ctx=4096"));
    EXPECT_EQ(vx::build_step_graph(ctx, w, hp, s.kv, 0, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral step: invalid arg (max_n_kv=0)"));
    EXPECT_EQ(vx::build_step_graph(ctx, w, hp, s.kv, 8192, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096"));
    // Freed last, because each check above needs a live cache; a window of 8 would fit otherwise.
    s.kv.free();
    EXPECT_EQ(vx::build_step_graph(ctx, w, hp, s.kv, 8, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral step: kv_cache not initialized"));
}

}  // namespace
