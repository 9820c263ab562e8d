// Batch runs of a family's loaded model (a fixture's Loaded: session,
// state(), get()) through its operations table, against separate runs.
#pragma once

#include "base/session.h"
#include "blocks/audio_lm/model.h"
#include "blocks/kv_cache.h"
#include "blocks/audio_lm/batch_decode.h"
#include "log_lines.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

struct SingleRun {
    transcribe_status status;
    std::string raw, text;
    size_t segments;  // 0 without a result
    int64_t t1_ms;    // of the last segment
};

template <class Loaded>
SingleRun run_alone(Loaded & m, const std::vector<float> & pcm, const transcribe_run_params * p) {
    transcribe_session * s = m.session.get();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
    const auto & segments = m.state().segments;
    return {st, transcribe_raw_text(s), transcribe_full_text(s), segments.size(),
            segments.empty() ? -1 : segments.back().t1_ms};
}

// Runs the batch (NULL where `pcm` holds an empty clip) and returns its status.
template <class Loaded>
transcribe_status run_batch(Loaded & m, const std::vector<std::vector<float>> & pcm,
                            const transcribe_run_params * p = nullptr) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto & c : pcm) {
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    m.state().results.clear();
    return m.get().ops->run_batch(m.session.get(), ptrs.data(), counts.data(), static_cast<int>(pcm.size()), p);
}

template <class Loaded>
void expect_sets_equal_single_runs(Loaded & m, const std::vector<std::vector<float>> & clips, const char * what,
                                   const transcribe_run_params * given = nullptr) {
    // Defaults on both sides for none given: the interface hands them to a single run for NULL.
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    if (given != nullptr) p = *given;
    std::vector<SingleRun> single;
    for (const auto & c : clips)
        single.push_back(c.empty() ? SingleRun{TRANSCRIBE_ERR_INVALID_ARGUMENT, "", "", 0, -1} : run_alone(m, c, &p));
    LogLines log;
    ASSERT_EQ(run_batch(m, clips, &p), TRANSCRIBE_OK) << what << "\n" << log.all();
    ASSERT_EQ(m.state().results.size(), clips.size()) << what;
    for (size_t i = 0; i < clips.size(); ++i) {
        const transcribe_session::ResultSet & got = m.state().results[i];
        EXPECT_EQ(got.status, single[i].status) << what << " " << i;
        EXPECT_EQ(got.raw_text, single[i].raw) << what << " " << i;
        EXPECT_EQ(got.full_text, single[i].text) << what << " " << i;
        ASSERT_EQ(got.segments.size(), single[i].segments) << what << " " << i;
        if (single[i].segments > 0) {
            EXPECT_EQ(got.segments.back().t1_ms, single[i].t1_ms) << what << " " << i;
        } else {
            EXPECT_FALSE(got.has_result) << what << " " << i;
        }
    }
}

// Every stream of a scripted decoder stopped by the budget (a cycle of the
// printable pieces after the prompt's last token) or by repetition (`word`
// forever): 18 or 19 in each set as in the separate runs, each with its text,
// and the session's truncated flag; an abort of the decode appends no set.
template <class Loaded, class Spec>
void expect_stops(const Spec & scripted, int32_t prompt_end, int32_t word, const std::vector<std::vector<float>> & clips) {
    std::vector<int32_t> printable;
    for (int32_t b = 33; b <= 126; ++b) printable.push_back(b);
    Spec cycle = scripted, forever = scripted;
    cycle.decoder.cycle(prompt_end, printable);
    forever.decoder.chain(prompt_end, {word}, word);
    for (const auto & [spec, want] : {std::pair{&cycle, TRANSCRIBE_ERR_OUTPUT_TRUNCATED},
                                      std::pair{&forever, TRANSCRIBE_ERR_OUTPUT_REPETITION}}) {
        Loaded m(*spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        expect_sets_equal_single_runs(m, clips, "stopped");
        m.state().truncated = false;
        ASSERT_EQ(run_batch(m, clips), TRANSCRIBE_OK);
        for (const auto & set : m.state().results) {
            EXPECT_EQ(set.status, want);
            EXPECT_TRUE(set.has_result);
            EXPECT_FALSE(set.full_text.empty());
        }
        EXPECT_TRUE(m.state().truncated) << want;
        m.state().abort_callback = [](void *) { return true; };
        EXPECT_EQ(run_batch(m, clips), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(m.state().results.empty());
    }
}

// In a session of a small context: `beyond` fails with 17 in its set only
// (logged as "<tag> run_batch: utterance 1 input too long"), the others give
// `text`; a batch of such utterances alone gives 17 in every set and 0.
template <class Loaded>
void expect_too_long_in_sets(Loaded & m, const std::vector<float> & fits, const std::vector<float> & beyond,
                             const std::string & text, const std::string & tag) {
    {
        LogLines log;
        ASSERT_EQ(run_batch(m, {fits, beyond, fits}), TRANSCRIBE_OK);
        EXPECT_TRUE(log.has(tag + " run_batch: utterance 1 input too long")) << log.all();
        const auto & r = m.state().results;
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(r[1].has_result);
        for (const size_t i : {size_t{0}, size_t{2}}) EXPECT_EQ(r[i].full_text, text) << i;
    }
    ASSERT_EQ(run_batch(m, {beyond, beyond}), TRANSCRIBE_OK);
    ASSERT_EQ(m.state().results.size(), 2u);
    for (const auto & set : m.state().results) EXPECT_EQ(set.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

// The sets of decoded utterances share the batch's times evenly; a set not
// decoded carries none.
inline void expect_even_shares(const std::vector<transcribe_session::ResultSet> & sets) {
    const transcribe_session::ResultSet * first = nullptr;
    for (const auto & set : sets) {
        if (!set.has_result) {
            EXPECT_EQ(set.mel_us + set.encode_us + set.decode_us, 0);
            continue;
        }
        if (first == nullptr) first = &set;
        EXPECT_EQ(set.mel_us, first->mel_us);
        EXPECT_EQ(set.encode_us, first->encode_us);
        EXPECT_EQ(set.decode_us, first->decode_us);
    }
    ASSERT_NE(first, nullptr);
    EXPECT_GT(first->encode_us, 0);
    EXPECT_GT(first->decode_us, 0);
}

// The serial path: dumping on (in a fresh process, before anything reads
// it: dumping is read once a process), one utterance, and the decoder's flash
// switched off by TRANSCRIBE_NO_FLASH. Each gives the separate runs' sets and
// no multi-stream cache. The child process reruns its test up to this call,
// so it comes before any run of the test.
template <class Loaded, class Spec>
void expect_serial_paths(const Spec & spec, const std::vector<std::vector<float>> & clips) {
    const auto serial = [&](Loaded & m, const std::vector<std::vector<float>> & batch, const char * what) {
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << what;
        expect_sets_equal_single_runs(m, batch, what);
        EXPECT_EQ(m.state().kv_batched.k, nullptr) << what;
    };
    in_fresh_process([&] {
        TempDir dir;
        ScopedEnv dump("TRANSCRIBE_DUMP_DIR", dir.path().string());
        Loaded m(spec);
        serial(m, clips, "dumping");
    });
    {
        Loaded m(spec);
        serial(m, {clips.front()}, "one utterance");
    }
    {
        ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        Loaded m(spec);
        EXPECT_FALSE(m.state().flash_decoder);
        serial(m, clips, "no flash");
    }
}

namespace detail {

// Allocates the graph with a copy of `logits` as its output, computes it
// after `upload` and returns that copy's values.
template <class Upload>
std::vector<float> logits_of(transcribe::audio_lm::Session & s, ggml_cgraph * graph, ggml_tensor * logits,
                             const Upload & upload) {
    ggml_tensor * out = ggml_cont(s.graph_ctx.get(), logits);
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return {};
    upload();
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) return {};
    std::vector<float> v(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, v.data(), 0, ggml_nbytes(out));
    return v;
}

inline void set(ggml_tensor * t, const void * data) {
    if (t != nullptr) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

}  // namespace detail

// Prompts of random ids and audio rows, of `lengths` tokens with audio
// vectors from position 3 to 3 + audio, through the batched prefill of one
// multi-stream cache and through the single-stream blend prefill one by one:
// every stream's last-position logits agree within 1e-4 (an F32 session).
template <class Loaded, class Shape, class Params>
void expect_batched_prefill_logits_equal_single(Loaded & m, const Shape & shape_of, const Params & params_of,
                                                const std::vector<int32_t> & lengths,
                                                const std::vector<int32_t> & audio, const char * tag) {
    namespace lm = transcribe::causal_lm;
    namespace alm = transcribe::audio_lm;
    auto & s = m.state();
    const auto & model = m.get();
    const lm::DecoderWeights & w = model.weights.decoder;
    const lm::DecoderShape shape = shape_of(model.hparams);
    const lm::BlockParams p = params_of(model.hparams);
    ASSERT_EQ(alm::ensure_sched(s, model.plan), TRANSCRIBE_OK);
    const auto n = static_cast<int32_t>(lengths.size());
    const int32_t g_len = *std::max_element(lengths.begin(), lengths.end()), h = shape.hidden;
    const auto vocab = static_cast<int32_t>(w.token_embd->ne[1]);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> token(0, vocab - 1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<std::vector<int32_t>> ids(lengths.size());
    std::vector<std::vector<float>> rows(lengths.size());
    for (size_t b = 0; b < lengths.size(); ++b) {
        for (int32_t t = 0; t < lengths[b]; ++t) ids[b].push_back(token(rng));
        for (int32_t k = 0; k < audio[b] * h; ++k) rows[b].push_back(value(rng));
    }
    // Stream b's audio rows and keep values, its prompt starting at token `at`.
    const auto blend = [&](size_t b, std::vector<float> & dense, std::vector<float> & keep, size_t at) {
        for (int32_t k = 0; k < audio[b]; ++k) {
            const size_t row = at + 3 + static_cast<size_t>(k);
            keep[row] = 0.0f;
            std::copy_n(rows[b].begin() + static_cast<ptrdiff_t>(k) * h, h, dense.begin() + static_cast<ptrdiff_t>(row) * h);
        }
    };

    std::vector<std::vector<float>> single;
    for (size_t b = 0; b < lengths.size(); ++b) {
        const int32_t t = lengths[b];
        ASSERT_TRUE(lm::ensure_kv(s.kv, model.primary_backend, 1024, shape, alm::kv_type(s)));
        ASSERT_EQ(alm::reset_compute_ctx(s, 32), TRANSCRIBE_OK);
        lm::PrefillShape ps;
        ps.tokens = t;
        ps.injection = lm::Injection::blend;
        ps.flash = true;
        const lm::PrefillGraph g = lm::build_prefill(s.graph_ctx.get(), w, p, s.kv, ps, false, tag);
        ASSERT_NE(g.graph, nullptr) << tag;
        std::vector<float> dense(static_cast<size_t>(t) * h, 0.0f), keep(static_cast<size_t>(t), 1.0f);
        blend(b, dense, keep, 0);
        std::vector<int32_t> pos(static_cast<size_t>(t));
        for (int32_t i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = i;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t);
        lm::fill_prefill_chunk_mask(mask.data(), t, t, 0);
        single.push_back(detail::logits_of(s, g.graph, g.logits, [&] {
            detail::set(g.ids, ids[b].data());
            detail::set(g.audio, dense.data());
            detail::set(g.keep, keep.data());
            detail::set(g.positions, pos.data());
            detail::set(g.mask, mask.data());
        }));
        ASSERT_EQ(single.back().size(), static_cast<size_t>(vocab)) << tag;
    }

    ASSERT_TRUE(alm::ensure_kv_batched(s, model.primary_backend, n, 1024, shape));
    ASSERT_EQ(alm::reset_compute_ctx(s, 32), TRANSCRIBE_OK);
    const int32_t most = *std::max_element(audio.begin(), audio.end());
    const lm::BatchedPrefillGraph g = lm::build_prefill_batched(s.graph_ctx.get(), w, p, s.kv_batched, g_len, most, n, true, tag);
    ASSERT_NE(g.graph, nullptr) << tag;
    const size_t cells = static_cast<size_t>(g_len) * static_cast<size_t>(n);
    std::vector<int32_t> all_ids(cells, 0), pos(cells), last;
    std::vector<int64_t> kv_rows(cells);
    std::vector<float> dense(cells * static_cast<size_t>(h), 0.0f), keep(cells, 1.0f);
    for (size_t b = 0; b < lengths.size(); ++b) {
        const size_t base = b * static_cast<size_t>(g_len);
        std::copy(ids[b].begin(), ids[b].end(), all_ids.begin() + static_cast<ptrdiff_t>(base));
        blend(b, dense, keep, base);
        for (int32_t i = 0; i < g_len; ++i) {
            pos[base + static_cast<size_t>(i)] = i;
            kv_rows[base + static_cast<size_t>(i)] = i;
        }
        last.push_back(lengths[b] - 1);
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(g_len) * g_len);
    lm::fill_prefill_chunk_mask(mask.data(), g_len, g_len, 0);
    const std::vector<float> batched = detail::logits_of(s, g.graph, g.logits, [&] {
        detail::set(g.ids, all_ids.data());
        detail::set(g.audio, dense.data());
        detail::set(g.keep, keep.data());
        detail::set(g.positions, pos.data());
        detail::set(g.mask, mask.data());
        detail::set(g.rows, kv_rows.data());
        detail::set(g.last, last.data());
    });
    ASSERT_EQ(batched.size(), static_cast<size_t>(vocab) * lengths.size()) << tag;
    for (size_t b = 0; b < lengths.size(); ++b) {
        double worst = 0.0;
        for (int32_t v = 0; v < vocab; ++v)
            worst = std::max(worst, std::abs(double{batched[b * static_cast<size_t>(vocab) + static_cast<size_t>(v)]} -
                                             double{single[b][static_cast<size_t>(v)]}));
        EXPECT_LT(worst, 1e-4) << tag << " stream " << b;
    }
}

}  // namespace orvel::test
