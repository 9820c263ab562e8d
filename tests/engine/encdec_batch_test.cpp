// Cohere and Canary batches through their operations tables on scripted and
// random tiny files: the batched decoder (taken on the CPU under the step
// path override) against serial runs, each utterance's own status, the
// cache kept between batches, the sizes, and the fallbacks to serial runs.
#include "arch/canary/run.h"
#include "arch/cohere/run.h"
#include "blocks/cohere/batch_kit.h"
#include "log_lines.h"
#include "model_kit.h"
#include "step_paths.h"
#include "support/canary_model.h"
#include "support/cohere_model.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvel::test::LogLines;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;
namespace co = transcribe::cohere;

// What a test asks of a family's tiny file.
struct FileOptions {
    // Indexes are into the family's own word list, and script_ids turns them into token ids. With
    // no script, neither writer calls script_ids, so ends has no effect.
    std::vector<int32_t> script;  // word indexes, then the end; empty: random decoder
    bool ends = true;             // the script ends with the end token
    // The number of encoder frames the file allows. The status test lowers it to 20 so that a 2.5
    // s clip is refused as too long.
    int32_t pos_emb_max_len = 5000;
    // Read by the Canary writer alone; Cohere's ignores it.
    std::string canary_format = "canary";
};

// What differs between the two families, as plain function pointers, so that one test body runs on
// both. The lambdas below capture nothing, which is what lets them convert.
struct Family {
    const char * name;
    int32_t (*word)(int32_t);
    void (*write)(const FileOptions &, const std::filesystem::path &);
    co::CohereKvCache & (*cache)(transcribe_session &);
};

// A template because each family has its own type of ids; it needs word() and eos from it. With
// script {0, 1, 2} and ends set, the result is word(0), word(1), word(2), eos. Without ends, the
// decoder has to be stopped by something other than the end token.
template <class Ids>
std::vector<int32_t> script_ids(const Ids & ids, const FileOptions & o) {
    std::vector<int32_t> out;
    for (const int32_t k : o.script) out.push_back(ids.word(k));
    if (o.ends) out.push_back(ids.eos);
    return out;
}

const Family kCohere{
    "cohere", [](int32_t k) { return orvel::test::cohere::kIds.word(k); },
    [](const FileOptions & o, const std::filesystem::path & path) {
        namespace synth = orvel::test::cohere;
        synth::Spec spec = synth::tiny();
        spec.pos_emb_max_len = o.pos_emb_max_len;
        // An empty script leaves the decoder of tiny() as it is, which is the random one.
        if (!o.script.empty()) spec.script = synth::follow(script_ids(synth::kIds, o));
        synth::write(spec, path);
    },
    [](transcribe_session & s) -> co::CohereKvCache & { return dynamic_cast<co::CohereSession &>(s).kv_cache; }};

const Family kCanary{
    "canary", [](int32_t k) { return orvel::test::canary::kIds.word(k); },
    [](const FileOptions & o, const std::filesystem::path & path) {
        namespace synth = orvel::test::canary;
        synth::Spec spec = synth::tiny();
        spec.pos_emb_max_len = o.pos_emb_max_len;
        spec.prompt_format = o.canary_format;
        // follow() is given the spec as well, so the prompt format must be set before this call:
        // the prompt's length decides where in the script a run starts.
        if (!o.script.empty()) spec.script = synth::follow(script_ids(synth::kIds, o), spec);
        synth::write(spec, path);
    },
    [](transcribe_session & s) -> co::CohereKvCache & { return dynamic_cast<transcribe::canary::CanarySession &>(s).kv; }};

// Sample i depends on i alone, so a shorter tone is a prefix of a longer one and equal lengths
// give equal clips.
std::vector<float> tone(int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    return s;
}

// cycle(2, 120) is 0, 1, 0, 1 and so on for 60 rounds, the tail that a run is expected to report
// as repetition.
std::vector<int32_t> cycle(int period, int length) {
    std::vector<int32_t> out;
    for (int i = 0; i < length; ++i) out.push_back(i % period);
    return out;
}

// A sequence over the first `symbols` words without a repeating tail.
std::vector<int32_t> aperiodic(int length, int symbols) {
    std::vector<int32_t> out;
    // A fixed seed gives the same sequence on each run, and the unsigned arithmetic wraps by
    // definition.
    uint32_t state = 0xACE1u;
    for (int i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        // The upper 16 bits are used because the low bits of such a generator repeat after a few
        // steps: the lowest would just alternate. symbols must be above zero, and the results lie
        // in 0 .. symbols - 1.
        out.push_back(static_cast<int32_t>((state >> 16) % static_cast<uint32_t>(symbols)));
    }
    return out;
}

struct Loaded {
    // Writes the family's file, loads it and opens a session on it. The directory is local to the
    // constructor, so the model has to do without its file afterwards. The checks are EXPECT
    // because googletest's fatal assertions cannot be used in a constructor.
    Loaded(const Family & f, const FileOptions & o, int n_ctx = 0) {
        TempDir dir;
        f.write(o, dir / "m.gguf");
        EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_OK);
        transcribe_session_params params;
        // Fills in the defaults first; the fields set below would be overwritten if this came
        // after them.
        transcribe_session_params_init(&params);
        params.n_threads = 2;
        params.n_ctx = n_ctx;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(model.get(), &params, &s), TRANSCRIBE_OK);
        session.reset(s);
    }
    transcribe_session & state() { return *session; }

    // NULL for an empty clip.
    transcribe_status batch(const std::vector<std::vector<float>> & clips, const transcribe_run_params * p = nullptr) {
        // Calls run_batch in the operations table directly. The pointers refer to the samples in
        // clips, which must outlive the call. An empty clip goes in as a null pointer with a count
        // of 0.
        std::vector<const float *> ptrs;
        std::vector<int> counts;
        for (const auto & c : clips) {
            ptrs.push_back(c.empty() ? nullptr : c.data());
            counts.push_back(static_cast<int>(c.size()));
        }
        // Cleared here so that the sets a test reads afterwards come from this batch and not from
        // an earlier run on the same session.
        session->results.clear();
        return model->ops->run_batch(session.get(), ptrs.data(), counts.data(), static_cast<int>(clips.size()), p);
    }
    // Goes through the public transcribe_run. The text is returned whatever the status, because
    // runs that end in repetition or truncation still have text to compare with the batch's rows.
    std::pair<transcribe_status, std::string> single(const std::vector<float> & clip,
                                                     const transcribe_run_params * p = nullptr) {
        const transcribe_status st = transcribe_run(session.get(), clip.data(), static_cast<int>(clip.size()), p);
        return {st, transcribe_full_text(session.get())};
    }

    // Members are destroyed in reverse order, so the session, declared second, goes before the
    // model it was made from.
    transcribe::ModelPtr model;
    orvel::test::SessionPtr session;
};

// The start of the timing line that marks a batched decode. Tests append the count to it, as in
// "n=3 T_enc_max=", or look for the bare start to show that no batched decode took place.
std::string perf_line(const Family & f) { return std::string(f.name) + " run_batch: n="; }

// Every test takes the batched path on the CPU unless it says otherwise.
class EncDecBatch : public testing::TestWithParam<const Family *> {
protected:
    void SetUp() override { orvel::test::force_path(1); }
    // Puts the choice back to the CPU's own, also after a test that changed the override itself,
    // so that nothing carries over to later tests.
    void TearDown() override { orvel::test::force_path(-1); }
    const Family & family() const { return *GetParam(); }
};

TEST_P(EncDecBatch, RowsEqualTheirSerialRuns) {
    struct Case {
        const char * what;
        FileOptions file;
        // Empty where the outcome is not fixed in advance, as with random weights; the row must
        // then only agree with its serial run.
        std::optional<transcribe_status> want;  // of every row
    };
    const Case cases[] = {
        {"ends", {.script = {0, 1, 2}}, TRANSCRIBE_OK},
        // Random weights: every frame of the cross cache and every cached position counts.
        {"random decoder", {}, std::nullopt},
        {"repeats", {.script = cycle(2, 120), .ends = false}, TRANSCRIBE_ERR_OUTPUT_REPETITION},
        {"never ends", {.script = aperiodic(200, 8), .ends = false}, TRANSCRIBE_ERR_OUTPUT_TRUNCATED},
    };
    const ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", std::string("1"));
    for (const Case & c : cases) {
        Loaded m(family(), c.file);
        // Three lengths, so that the shorter streams decode over padded frames.
        const std::vector<std::vector<float>> clips = {tone(8000), tone(16000), tone(12000)};
        // The serial runs come first and on the same session, so the batch also has to cope with
        // whatever state they leave behind.
        std::vector<std::pair<transcribe_status, std::string>> alone;
        for (const auto & clip : clips) alone.push_back(m.single(clip));
        LogLines log;
        // The call as a whole succeeds even when each row ends in repetition or truncation; those
        // statuses are found in the result sets.
        ASSERT_EQ(m.batch(clips), TRANSCRIBE_OK) << c.what << "\n" << log.all();
        EXPECT_TRUE(log.has(perf_line(family()) + "3 T_enc_max=")) << c.what;
        EXPECT_TRUE(log.has("(serial x3)  decode=")) << c.what;
        ASSERT_EQ(m.state().results.size(), clips.size()) << c.what;
        bool flagged = false;
        for (size_t i = 0; i < clips.size(); ++i) {
            const transcribe_session::ResultSet & got = m.state().results[i];
            EXPECT_EQ(got.status, alone[i].first) << c.what << " " << i;
            // With no wanted status this compares the status with itself and passes; the check
            // against the serial run above does the work.
            EXPECT_EQ(got.status, c.want.value_or(got.status)) << c.what << " " << i;
            EXPECT_EQ(got.full_text, alone[i].second) << c.what << " " << i;
            // Repetition and truncation keep the text decoded so far, so these rows still have a
            // result, unlike the rows refused before decoding in the next test.
            EXPECT_TRUE(got.has_result) << c.what << " " << i;
            ASSERT_EQ(got.segments.size(), 1u) << c.what << " " << i;
            EXPECT_EQ(got.segments[0].text, got.full_text) << c.what << " " << i;
            flagged = flagged || got.status != TRANSCRIBE_OK;
        }
        // The session's flag covers the whole batch: one row that is not OK is enough to set it.
        EXPECT_EQ(m.state().truncated, flagged) << c.what;
        // A single run of the longest clip decodes on the first stream of the batch's cache.
        EXPECT_EQ(m.single(clips[1]), alone[1]) << c.what;
    }
}

TEST_P(EncDecBatch, EachUtteranceKeepsItsOwnStatus) {
    // 2.5 s needs 32 encoder frames; the file allows 20.
    Loaded m(family(), {.script = {0, 1}, .pos_emb_max_len = 20});
    // The script fixes the text whatever the clip's length, so this one run is the reference for
    // both good rows.
    const std::string text = m.single(tone(8000)).second;
    // Failed rows are expected to have empty text, so an empty reference could not tell them from
    // good ones.
    ASSERT_FALSE(text.empty());
    const ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", std::string("1"));
    LogLines log;
    ASSERT_EQ(m.batch({tone(8000), {}, tone(40000), tone(12000)}), TRANSCRIBE_OK) << log.all();
    // The index counts places in the caller's batch, the missing clip at 1 included. 2.5 s is
    // 40000 samples.
    EXPECT_TRUE(log.has(std::string(family().name) + " run_batch: utterance 2 too long — 32 encoder frames exceed the 20"))
        << log.all();
    // n is the size of the whole batch, with the two failed utterances in it. The space after the
    // 4 keeps 40 from matching.
    EXPECT_TRUE(log.has(perf_line(family()) + "4 ")) << log.all();
    // A reference into the session, so after the second batch below it shows that batch's sets.
    const auto & r = m.state().results;
    ASSERT_EQ(r.size(), 4u);
    const transcribe_status want[] = {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                                      TRANSCRIBE_OK};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].status, want[i]) << i;
        EXPECT_EQ(r[i].has_result, want[i] == TRANSCRIBE_OK) << i;
        EXPECT_EQ(r[i].full_text, want[i] == TRANSCRIBE_OK ? text : "") << i;
    }
    // Nothing to decode: only the statuses.
    ASSERT_EQ(m.batch({{}, tone(40000)}), TRANSCRIBE_OK);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST_P(EncDecBatch, CacheIsClearedForTheSameShapeAndRemadeForAnother) {
    Loaded m(family(), {.script = {3, 4}});
    const std::string text = m.single(tone(8000)).second;
    co::CohereKvCache & cache = family().cache(m.state());
    ASSERT_EQ(m.batch({tone(8000), tone(16000)}), TRANSCRIBE_OK);
    // Kept for comparing addresses only; the cache owns the buffer.
    const ggml_backend_buffer_t first = cache.buffer.get();
    const int32_t t_enc = cache.t_enc;
    EXPECT_EQ(cache.n_batch, 2);
    // The longest clip is 16000 samples again, only now in the other row, so the shape is
    // unchanged and the buffer is reused. The right text then shows that nothing left by the
    // previous batch is read.
    ASSERT_EQ(m.batch({tone(16000), tone(4000)}), TRANSCRIBE_OK);
    EXPECT_EQ(cache.buffer.get(), first);
    EXPECT_EQ(cache.t_enc, t_enc);
    for (const auto & set : m.state().results) EXPECT_EQ(set.full_text, text);
    // 24000 samples need more encoder frames than the cache has room for. Growth is checked
    // through t_enc, since a new buffer could come to lie at the old address.
    ASSERT_EQ(m.batch({tone(8000), tone(24000)}), TRANSCRIBE_OK);
    EXPECT_GT(cache.t_enc, t_enc);
    for (const auto & set : m.state().results) EXPECT_EQ(set.full_text, text);
}

TEST_P(EncDecBatch, FallsBackToSerialRuns) {
    struct Case {
        const char * what;
        int count;
        int path;        // the step path override (-1: the CPU decides)
        bool no_flash;   // TRANSCRIBE_NO_FLASH when the session is made
    };
    const Case cases[] = {
        {"one utterance", 1, 1, false},
        {"CPU back end", 2, -1, false},
        {"no flash", 2, 1, true},
    };
    // Needed for the absence check below: without timing output, a missing line would prove
    // nothing.
    const ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", std::string("1"));
    for (const Case & c : cases) {
        orvel::test::force_path(c.path);
        // Optional, so that the variable is set in one case only and can be dropped before the end
        // of the loop body.
        std::optional<ScopedEnv> no_flash;
        if (c.no_flash) no_flash.emplace("TRANSCRIBE_NO_FLASH", std::string("1"));
        Loaded m(family(), {.script = {5}});
        // The variable is gone before the first run, so the batch can know of it only through what
        // was settled while loading.
        no_flash.reset();
        const std::string text = m.single(tone(8000)).second;
        std::vector<std::vector<float>> clips(static_cast<size_t>(c.count), tone(8000));
        clips.back() = {};  // only the batch of two has a missing clip
        // With a count of 1 the line above has just emptied the only clip, so it is put back.
        if (c.count == 1) clips = {tone(8000)};
        LogLines log;
        ASSERT_EQ(m.batch(clips), TRANSCRIBE_OK) << c.what;
        EXPECT_FALSE(log.has(perf_line(family()))) << c.what;
        const auto & r = m.state().results;
        ASSERT_EQ(r.size(), clips.size()) << c.what;
        EXPECT_EQ(r[0].status, TRANSCRIBE_OK) << c.what;
        EXPECT_EQ(r[0].full_text, text) << c.what;
        if (c.count == 2) {
            // The serial fallback reports a missing clip in that utterance's set too, and does not
            // fail the call.
            EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << c.what;
        }
    }
}

TEST_P(EncDecBatch, AbortEndsTheBatchWithoutResults) {
    Loaded m(family(), {.script = {0}});
    int calls = 0;
    // Lets the first poll pass and aborts from the second on, so the stop comes after the batch
    // has begun. The lambda captures nothing and gets its counter through the user pointer.
    m.state().abort_callback = [](void * user) { return ++*static_cast<int *>(user) >= 2; };
    m.state().abort_user_data = &calls;
    EXPECT_EQ(m.batch({tone(8000), tone(8000), tone(8000)}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(m.state().aborted);
    // An abort ends the whole call: no sets are left, not even for utterances before the stop.
    EXPECT_TRUE(m.state().results.empty());
}

// The family's name becomes the suffix of each test's name, where googletest takes only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, EncDecBatch, testing::Values(&kCohere, &kCanary),
                         [](const testing::TestParamInfo<const Family *> & i) { return std::string(i.param->name); });

TEST(EncDecBatchSizes, BudgetCacheAndFirstWidth) {
    struct Case {
        double ms_per_frame;
        int t_enc, n_prompt, n_ctx;
        co::BatchSizes want;
    };
    // Worked through: 1000 frames of 80 ms are 80 s, at twelve tokens a second 960, and with 10
    // prompt positions 970, which fits in 1024. 1100 frames give 1056, and 1066 positions need
    // 2048. 13 frames come to about 12 tokens, so the least budget of 512 applies unless the
    // context is smaller: 128 - 10 leaves 118, and 40 - 10 leaves 30.
    const Case cases[] = {
        {80.0, 13, 10, 1024, {512, 1024, 64}},     // short audio: the least budget
        {80.0, 13, 10, 128, {118, 128, 64}},       // the context decides
        {80.0, 13, 10, 40, {30, 40, 32}},          // a width below 64
        {80.0, 1000, 10, 4096, {960, 1024, 64}},   // twelve tokens a second
        {80.0, 1100, 10, 4096, {1056, 2048, 64}},  // past 1024 positions
        {0.0, 700, 5, 4096, {700, 1024, 64}},      // no frame duration: a token a frame
    };
    for (const Case & c : cases) {
        co::DecodeLimits limits;
        limits.ms_per_encoder_frame = c.ms_per_frame;
        const co::BatchSizes got = co::batch_sizes(limits, c.t_enc, c.n_prompt, c.n_ctx);
        // The frame count and the context together identify the case, as no two rows share both.
        EXPECT_EQ(got.budget, c.want.budget) << c.t_enc << " " << c.n_ctx;
        EXPECT_EQ(got.kv_cap, c.want.kv_cap) << c.t_enc << " " << c.n_ctx;
        EXPECT_EQ(got.initial_width, c.want.initial_width) << c.t_enc << " " << c.n_ctx;
    }
}

// The same path override for tests that concern one family and so take no parameter.
class FamilyBatch : public testing::Test {
protected:
    void SetUp() override { orvel::test::force_path(1); }
    void TearDown() override { orvel::test::force_path(-1); }
};

TEST_F(FamilyBatch, CohereRefusesAContextBelowItsPromptAndAnUnknownLanguage) {
    {
        // The 5 is the session's context, too small for the prompt alone. That concerns all
        // utterances alike, so the call itself fails and leaves no sets.
        Loaded m(kCohere, {.script = {0}}, 5);
        LogLines log;
        EXPECT_EQ(m.batch({tone(8000), tone(8000)}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("cohere run_batch: decoder context 5 is below the 10 prompt positions")) << log.all();
        EXPECT_TRUE(m.state().results.empty());
    }
    // A new model with the default context, so that the language is the only thing left to refuse.
    Loaded m(kCohere, {.script = {0}});
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "fr";
    EXPECT_EQ(m.batch({tone(8000), tone(8000)}, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(m.state().results.empty());
}

TEST_F(FamilyBatch, CanaryBatchLeavesTheTranscriptPrefixOut) {
    // The prompt's length moves the script: with the prefix a run starts later in it.
    Loaded m(kCanary, {.script = {0, 1, 2, 3}, .canary_format = "canary2"});
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    const std::string plain = m.single(tone(8000), &p).second;
    p.prefix = "hello";
    const std::string prefixed = m.single(tone(8000), &p).second;
    // If both texts were equal, the checks below could not show whether a batch used the prefix.
    ASSERT_NE(prefixed, plain);
    ASSERT_EQ(m.batch({tone(8000), tone(12000)}, &p), TRANSCRIBE_OK);
    for (const auto & set : m.state().results) EXPECT_EQ(set.full_text, plain);
    // A batch of one falls back to a serial run, which does honour the prefix.
    ASSERT_EQ(m.batch({tone(8000)}, &p), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().results[0].full_text, prefixed);

    // Taken out again so that the refusal below can come from the language alone. Canary has its
    // own status for this, where Cohere returns an invalid argument.
    p.prefix = nullptr;
    p.language = "fr";
    EXPECT_EQ(m.batch({tone(8000), tone(8000)}, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(m.state().results.empty());
}

}  // namespace
