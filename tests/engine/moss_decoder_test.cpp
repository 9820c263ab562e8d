// The MOSS decoder's blended prefill: a prompt in chunks of 64 against one
// graph and against a float64 numpy reference of the same weights.
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "audio_lm_reference.h"
#include "blocks/kv_cache.h"
#include "blocks/audio_lm/decoder.h"
#include "moss_fixture.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::moss::Loaded;
namespace ms = transcribe::moss;
namespace lm = transcribe::causal_lm;

// In chunks of 64, 150 positions split into 64, 64 and 22, so the chunked run has a first chunk,
// one that continues from cached rows, and a short last one.
constexpr int32_t kPrompt = 150;

// Host copies of the prompt inputs, indexed by prompt position: `ids` and `keep` hold one value a
// position, `dense` holds `dec_hidden` floats a position, row after row. A chunk can therefore be
// uploaded by offsetting the pointers.
struct Inputs {
    std::vector<int32_t> ids;
    std::vector<float> dense, keep;
};

// Reads exactly `ggml_nbytes(t)` bytes, so the host buffer must be at least as large as the tensor
// and hold the tensor's own element type; nothing here checks either.
void upload(ggml_tensor * t, const void * data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

// Runs one graph on the session's scheduler and copies the logits to host memory. The inputs are
// written by `fill` only after allocation, since the graph's tensors have no backend memory before
// it. With null `logits` the graph still runs, for the rows it leaves in the cache, and the result
// is empty.
std::vector<float> computed(ms::MossSession & s, ggml_cgraph * graph, const ggml_tensor * logits,
                            const std::function<void()> & fill) {
    // The scheduler is shared by the successive chunks, so the previous graph's allocation is
    // dropped before this one is allocated.
    ggml_backend_sched_reset(s.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(logits != nullptr ? ggml_nelements(logits) : 0));
    if (logits != nullptr) ggml_backend_tensor_get(logits, out.data(), 0, ggml_nbytes(logits));
    return out;
}

// The last position's logits of the prompt in chunks of `chunk` (one graph
// when it covers the prompt).
std::vector<float> prefill(const Loaded & m, const Inputs & in, int32_t chunk, bool flash) {
    ms::MossSession & s = m.state();
    const ms::MossHParams & hp = m.get().hparams;
    const lm::BlockParams p = ms::decoder_params(hp);
    const auto & w = m.get().weights.decoder;
    // F32 keeps the cached keys and values from being rounded to half precision between chunks.
    // The 1024 positions leave ample room for the 150 of the prompt.
    EXPECT_TRUE(lm::ensure_kv(s.kv, m.get().primary_backend, 1024, ms::decoder_shape(hp), lm::KV_F32));
    const auto h = static_cast<size_t>(hp.dec_hidden);
    std::vector<float> logits;
    for (int32_t start = 0; start < kPrompt; start += chunk) {
        // `written` is the number of cache positions filled once this chunk has run. With chunks
        // of 64 the passes are start 0, n 64, written 64; start 64, n 64, written 128; start 128,
        // n 22, written 150.
        const int32_t n = std::min(chunk, kPrompt - start), written = start + n;
        // Each pass builds its graph in the session's graph context, so the context is reset
        // first. Tensors of the previous pass must not be used after this, which is why `computed`
        // returns a host copy.
        EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
        std::vector<int32_t> positions(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = start + i;
        const std::vector<int64_t> rows(positions.begin(), positions.end());
        // One mask row for each new position and one column for each position written so far: the
        // last chunk of 64 needs 22 * 150 half floats, the whole prompt 150 * 150.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * written);
        lm::fill_prefill_chunk_mask(mask.data(), written, n, start);
        // A chunk that covers the prompt has start 0 and n equal to `kPrompt`, so the single graph
        // takes the same positions and mask, and the function returns from the first pass.
        if (chunk >= kPrompt) {
            lm::PrefillShape shape;
            shape.tokens = kPrompt;
            shape.injection = lm::Injection::blend;
            shape.flash = flash;
            const lm::PrefillGraph g = lm::build_prefill(s.graph_ctx.get(), w, p, s.kv, shape, false, "moss");
            return computed(s, g.graph, g.logits, [&] {
                upload(g.ids, in.ids.data());
                upload(g.audio, in.dense.data());
                upload(g.keep, in.keep.data());
                upload(g.positions, positions.data());
                upload(g.mask, mask.data());
            });
        }
        // The last value in the braces is true only when `written` reaches 150. Earlier chunks may
        // have null logits, which `computed` accepts, and the later assignment leaves the last
        // chunk's logits to be returned.
        const lm::ChunkGraph g =
            lm::build_prefill_chunk(s.graph_ctx.get(), w, p, s.kv, {n, written, written == kPrompt}, flash, false, "moss");
        logits = computed(s, g.graph, g.logits, [&] {
            upload(g.ids, in.ids.data() + start);
            // `dense` advances by whole rows, so the chunk at start 64 begins 64 * h floats in,
            // while `ids` and `keep` advance by 64 entries.
            upload(g.audio, in.dense.data() + static_cast<size_t>(start) * h);
            upload(g.keep, in.keep.data() + start);
            upload(g.positions, positions.data());
            upload(g.rows, rows.data());
            upload(g.mask, mask.data());
        });
    }
    return logits;
}

TEST(MossDecoder, ChunkedPrefillMatchesOneGraphAndFloat64Reference) {
    Loaded m({}, TRANSCRIBE_PRECISION_F32);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const ms::MossHParams & hp = m.get().hparams;
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(m.state(), m.get().plan), TRANSCRIBE_OK);
    Inputs in;
    std::vector<int64_t> at;
    std::vector<float> audio;
    const int32_t fixed = static_cast<int32_t>(hp.prefix.size() + hp.suffix.size());
    ms::MossHParams no_markers = hp;
    // Marker digits would lengthen the audio span. Without them each audio token takes one id, so
    // `kPrompt - fixed` audio tokens give a prompt of exactly 150.
    no_markers.enable_time_marker = false;
    ms::build_prompt_tokens(no_markers, kPrompt - fixed, in.ids, at);
    ASSERT_EQ(in.ids.size(), static_cast<size_t>(kPrompt));
    audio.resize(at.size() * static_cast<size_t>(hp.dec_hidden));
    // Values vary from row to row, so an audio row blended in at the wrong position would change
    // the logits.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::sin(0.29 * static_cast<double>(i)));
    ms::build_injection(hp.dec_hidden, kPrompt, audio, at, in.dense, in.keep);

    // The reference reads both inputs by path, so they must be written before it is called.
    write_f32(m.dir / "dense.f32", in.dense);
    write_f32(m.dir / "keep.f32", in.keep);
    const std::string fields = decoder_fields(hp, in.ids) + "\"injection\": \"blend\", \"audio\": \"" +
                               (m.dir / "dense.f32").string() + "\", \"keep\": \"" + (m.dir / "keep.f32").string() +
                               "\"";
    const size_t v = static_cast<size_t>(hp.dec_vocab_size);
    const std::vector<double> all = audio_lm_reference("decoder", m.dir.path(), m.get().weight_ctx.get(), m.writer,
                                                       fields, kPrompt * v);
    ASSERT_EQ(all.size(), kPrompt * v);
    // The reference yields logits for each of the 150 positions, while `prefill` returns one row,
    // so just the last `v` values are compared.
    const std::vector<double> want(all.end() - static_cast<std::ptrdiff_t>(v), all.end());
    for (const bool flash : {false, true}) {
        const std::vector<float> whole = prefill(m, in, kPrompt, flash), chunked = prefill(m, in, 64, flash);
        // Chunks and single graph use the same attention kind here, so the tolerance stays at 1e-4
        // even with flash attention; the float64 comparisons below allow flash 1e-3.
        EXPECT_LT(max_abs_diff(chunked, std::vector<double>(whole.begin(), whole.end())), 1e-4) << flash;
        EXPECT_LT(max_abs_diff(whole, want), flash ? 1e-3 : 1e-4) << flash;
        EXPECT_LT(max_abs_diff(chunked, want), flash ? 1e-3 : 1e-4) << flash;
    }
}

}  // namespace
