// Cohere v2 transcription through the C interface on files whose decoder is
// scripted: texts, segments and word times, refusals, long-form pieces,
// joining without spaces, failed alignments, aborts, the static step form,
// the per-stream caches, batches through the operations table and the dumps.
#include "arch/cohere_v2/session.h"
#include "cohere_v2_fixture.h"
#include "log_lines.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

namespace {

using namespace orvel::test;
namespace cv = transcribe::cohere_v2;
namespace kit = orvel::test::cohere_v2;

// Marks the start of a word in a scripted piece and becomes a space in the text: M + "Hello", ",",
// M + "World", "!" reads "Hello, World!", with no space before the first word.
const std::string M = "\xE2\x96\x81";
const std::string kJa = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x82";  // こんにちは。

// One script: the first entry is the prompt's language token that selects it, the rest are the
// pieces the decoder then emits. The punctuation pieces carry no marker, so these four pieces make
// only two words.
std::vector<std::string> hello(const char * trigger) { return {trigger, M + "Hello", ",", M + "World", "!"}; }
// No piece carries the word marker, so the six of them join without any space and give exactly
// kJa.
std::vector<std::string> konnichiwa(const char * trigger) {
    return {trigger, "\xE3\x81\x93", "\xE3\x82\x93", "\xE3\x81\xAB", "\xE3\x81\xA1", "\xE3\x81\xAF", "\xE3\x80\x82"};
}

// The remaining fields keep their defaults. A Spec without any script gives a random decoder
// instead, which the step and batch tests use.
kit::Spec scripted(std::vector<std::vector<std::string>> script) {
    kit::Spec s;
    s.script = std::move(script);
    return s;
}

// The language passed to a run picks the script here: "en" and automatic detection give the
// English text, "ja" the Japanese one.
kit::Spec english() { return scripted({hello("<|en|>"), hello("<|auto|>"), konnichiwa("<|ja|>")}); }

// unique_ptr skips the deleter when it holds null, so a session that failed to initialise is not
// passed to the free function.
struct SessionFree {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};
using SessionHolder = std::unique_ptr<transcribe_session, SessionFree>;

// The tests declare the holder after the model, so reverse destruction order frees the session
// before the model it was made on. A failed init is recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value; the holder is then whatever init left in s.
SessionHolder session_on(transcribe_model * m, int32_t n_ctx = 0, int32_t precision = 0) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = 2;
    p.n_ctx = n_ctx;
    p.precision = precision;
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(m, &p, &s), TRANSCRIBE_OK);
    return SessionHolder(s);
}

// Repeatable noise: the seed is fixed, so two clips of the same level agree over their common
// length and a repeated call gives the same samples.
std::vector<float> noise(size_t n, float level = 0.1f) {
    std::vector<float> s(n);
    uint32_t seed = 99;
    for (float & x : s) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed, 0 to 16777215, divided by 2^23 and lowered by 1 give a
        // value in [-1, 1), which level then scales. 24 bits fit a float exactly, so nothing is
        // rounded up to 1.
        x = level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

// Equal energy in every window: the chunker cuts at the start of each search region.
std::vector<float> hum(size_t n) {
    std::vector<float> s(n);
    // Only the sign alternates, so each sample has the same square and a window's energy does not
    // depend on where it starts.
    for (size_t i = 0; i < n; ++i) s[i] = i % 2 == 0 ? 1e-3f : -1e-3f;
    return s;
}

// What one run left in the session. The texts are held as strings of their own, so an Outcome can
// still be compared after a later run on the same session, as the static step and batch tests do.
struct Outcome {
    transcribe_status status;
    std::string text;
    std::vector<transcribe_segment> segments;
    std::vector<transcribe_word> words;
    std::vector<std::string> word_texts, segment_texts;
    int kind;
};

// Runs one clip and collects everything the C getters report. The status is handed back and not
// checked here, because several tests expect a refusal or an abort.
Outcome run(transcribe_session * s, const std::vector<float> & samples, int timestamps = TRANSCRIBE_TIMESTAMPS_AUTO,
        const char * language = nullptr, int style = 0) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.transcript_style = style;
    Outcome r;
    r.status = transcribe_run(s, samples.data(), static_cast<int>(samples.size()), &p);
    // Read whatever the status was: an aborted run still has to show the pieces it finished.
    r.text = transcribe_full_text(s);
    r.kind = transcribe_returned_timestamp_kind(s);
    for (int i = 0; i < transcribe_n_segments(s); ++i) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        transcribe_get_segment(s, i, &seg);
        r.segment_texts.emplace_back(seg.text);
        r.segments.push_back(seg);
    }
    for (int i = 0; i < transcribe_n_words(s); ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        transcribe_get_word(s, i, &w);
        r.word_texts.emplace_back(w.text);
        r.words.push_back(w);
    }
    return r;
}

TEST(CohereV2Run, OnePassTimestampKinds) {
    CohereV2Loaded m(english());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    // 80000 samples at 16 kHz are 5 s, which is where the 5000 ms limits below come from.
    const std::vector<float> five = noise(80000);

    const Outcome none = run(s.get(), five, TRANSCRIBE_TIMESTAMPS_NONE, "en");
    ASSERT_EQ(none.status, TRANSCRIBE_OK);
    EXPECT_EQ(none.text, "Hello, World!");
    EXPECT_EQ(none.kind, TRANSCRIBE_TIMESTAMPS_NONE);
    // Without timestamps there is still one segment to carry the text, but both its times stay 0.
    ASSERT_EQ(none.segments.size(), 1u);
    EXPECT_EQ(none.segments[0].t0_ms, 0);
    EXPECT_EQ(none.segments[0].t1_ms, 0);
    EXPECT_TRUE(none.words.empty());

    const Outcome seg = run(s.get(), five, TRANSCRIBE_TIMESTAMPS_SEGMENT, "en");
    ASSERT_EQ(seg.status, TRANSCRIBE_OK);
    ASSERT_EQ(seg.segments.size(), 1u);
    EXPECT_EQ(seg.segments[0].t1_ms, 5000);  // 500 frames of 10 ms
    EXPECT_TRUE(seg.words.empty());

    // The automatic choice resolves to word times for this model, and the returned kind reports
    // the resolved value, not the request.
    const Outcome word = run(s.get(), five, TRANSCRIBE_TIMESTAMPS_AUTO, "en");
    ASSERT_EQ(word.status, TRANSCRIBE_OK);
    EXPECT_EQ(word.kind, TRANSCRIBE_TIMESTAMPS_WORD);
    // Punctuation joins the word before it, so the four scripted pieces come back as two words.
    EXPECT_EQ(word.word_texts, (std::vector<std::string>{"Hello,", "World!"}));
    ASSERT_EQ(word.segments.size(), 1u);
    EXPECT_EQ(word.segments[0].n_words, 2);
    for (const transcribe_word & w : word.words) {
        EXPECT_EQ(w.seg_index, 0);
        EXPECT_LE(w.t0_ms, w.t1_ms);
        EXPECT_GE(w.t0_ms, 0);
        EXPECT_LE(w.t1_ms, 5000);
        // Word times fall on the 10 ms frame grid.
        EXPECT_EQ(w.t0_ms % 10, 0);
    }
    // Words follow each other in time without overlapping.
    EXPECT_LE(word.words[0].t1_ms, word.words[1].t0_ms);
}

TEST(CohereV2Run, Refusals) {
    CohereV2Loaded m(english());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    struct Case {
        const char * what;
        std::vector<float> samples;
        const char * language;
        int style;
        transcribe_status status;
        const char * log;
    };
    // The 319 and 320 sample cases hold both sides of the minimum length, 20 ms at 16 kHz; the
    // language case is long enough that only its language can be refused.
    for (const Case & c : std::vector<Case>{
             {"319 samples", noise(319), "en", 0, TRANSCRIBE_ERR_INVALID_ARGUMENT,
              "cohere_v2: audio too short (319 samples, need >= 320)"},
             {"320 samples", noise(320), "en", 0, TRANSCRIBE_OK, ""},
             {"unknown language", noise(8000), "fr", 0, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
              "cohere_v2: unsupported language \"fr\""},
         }) {
        // Declared inside the loop, so each case is matched against a log object of its own.
        LogLines log;
        EXPECT_EQ(run(s.get(), c.samples, TRANSCRIBE_TIMESTAMPS_NONE, c.language, c.style).status, c.status) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    // The prompt alone takes 4 positions, so a context of 4 could not hold a single output token
    // and the run is refused outright.
    SessionHolder tight = session_on(m.handle(), 4);
    LogLines log;
    EXPECT_EQ(run(tight.get(), noise(8000)).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("cohere_v2: n_ctx 4 leaves no room for the 4-token prompt")) << log.all();
    // One position more lets decoding start, but the script has four pieces to emit, so the run
    // ends as truncated and not as an invalid argument.
    SessionHolder roomy = session_on(m.handle(), 5);
    EXPECT_EQ(run(roomy.get(), noise(8000), TRANSCRIBE_TIMESTAMPS_NONE, "en").status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);

    // This model offers one style only. The two runs below differ in nothing but the style, so the
    // refusal can come only from that.
    kit::Spec clean_only = english();
    clean_only.styles = {"clean"};
    CohereV2Loaded c(clean_only);
    ASSERT_EQ(c.status, TRANSCRIBE_OK);
    SessionHolder cs = session_on(c.handle());
    LogLines style_log;
    EXPECT_EQ(run(cs.get(), noise(8000), 0, "en", TRANSCRIBE_STYLE_VERBATIM).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(style_log.has("cohere_v2: transcript style \"verbatim\" is not in the model's prompt"));
    EXPECT_EQ(run(cs.get(), noise(8000), 0, "en", TRANSCRIBE_STYLE_CLEAN).status, TRANSCRIBE_OK);
}

// 70 s cut at u = h + L - G (30 s clips searched over their last 5 s): pieces of 25, 25 and 20 s.
TEST(CohereV2Run, LongSilenceIsCutAtTheSearchStart) {
    CohereV2Loaded m(english());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    LogLines log;
    const Outcome r = run(s.get(), hum(70 * 16000), TRANSCRIBE_TIMESTAMPS_SEGMENT, "en");
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.all();
    // The first window ends at 30 s and is searched from 25 s; the next begins at 25 s and is
    // searched from 50 s. The 20 s left fit in one window and are not cut. At 16000 samples a
    // second the cuts are 400000 and 800000.
    EXPECT_TRUE(log.has("cohere_v2: long form: 1120000 samples -> 3 piece(s): [0, 400000) [400000, 800000) [800000, "
                        "1120000)"))
        << log.all();
    // Each piece is decoded with the same script, and the English texts are joined by one space.
    EXPECT_EQ(r.text, "Hello, World! Hello, World! Hello, World!");
    ASSERT_EQ(r.segments.size(), 3u);
    // Piece i spans bounds[i] to bounds[i + 1], so neighbouring segments share a border: sample
    // 400000 / 16 is 25000 ms. The times count from the start of the whole input, not of the
    // piece.
    const int64_t bounds[] = {0, 25000, 50000, 70000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.segments[i].t0_ms, bounds[i]);
        EXPECT_EQ(r.segments[i].t1_ms, bounds[i + 1]);
    }
}

// A word's end anchor can reach a CTC frame past the last mel frame; held
// into the frames, no piece loses its word times at any length, alone, in a
// batch or in long form.
TEST(CohereV2Run, WordTimesAtEveryLength) {
    CohereV2Loaded m(english());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    std::vector<std::vector<float>> clips;
    // Eleven lengths, 2 ms apart, over a span of 320 samples. That is two mel frames of 160
    // samples, so the clip end is tried at several offsets within a frame.
    for (size_t n = 79520; n <= 79840; n += 32) clips.push_back(noise(n));
    clips.push_back(noise(80000));
    // Shared by the single and the batch checks, as both expose the same entry type. The ASSERT
    // leaves only this lambda, so the loops around it go on to the next clip.
    const auto expect_words = [](const std::vector<transcribe_session::WordEntry> & words, size_t n) {
        ASSERT_EQ(words.size(), 2u) << n;
        EXPECT_EQ(words[0].text, "Hello,") << n;
        // 16 samples make a millisecond, so n / 16 is the clip's length: 79520 samples allow no
        // end after 4970 ms.
        for (const auto & w : words) EXPECT_LE(w.t1_ms, static_cast<int64_t>(n / 16)) << n;
    };
    for (const auto & clip : clips) {
        LogLines log;
        ASSERT_EQ(run(s.get(), clip, TRANSCRIBE_TIMESTAMPS_WORD, "en").status, TRANSCRIBE_OK);
        expect_words(s->words, clip.size());
        // A failed alignment does not change the status; it shows only in the log and in the
        // missing words, so both are checked.
        EXPECT_FALSE(log.has("alignment")) << clip.size() << "\n" << log.all();
    }
    // These are bare pointers into clips, which must stay unchanged until the batch call returns.
    std::vector<const float *> arrays;
    std::vector<int> counts;
    for (const auto & clip : clips) {
        arrays.push_back(clip.data());
        counts.push_back(static_cast<int>(clip.size()));
    }
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    p.language = "en";
    ASSERT_EQ(m.model().ops->run_batch(s.get(), arrays.data(), counts.data(), static_cast<int>(clips.size()), &p),
              TRANSCRIBE_OK);
    ASSERT_EQ(s->results.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) expect_words(s->results[i].words, clips[i].size());

    LogLines log;
    // 45 s do not fit in one 30 s window, so this takes the long-form path.
    const Outcome long_form = run(s.get(), noise(45 * 16000), TRANSCRIBE_TIMESTAMPS_WORD, "en");
    ASSERT_EQ(long_form.status, TRANSCRIBE_OK);
    // The cuts follow the energy of the noise, so the number of pieces is bounded from below and
    // not fixed.
    ASSERT_GE(long_form.segments.size(), 2u) << log.all();
    // Each piece emits the two scripted words; a piece whose alignment failed would leave the
    // total short.
    EXPECT_EQ(long_form.words.size(), 2 * long_form.segments.size()) << log.all();
    EXPECT_FALSE(log.has("alignment")) << log.all();
    for (const transcribe_word & w : long_form.words) EXPECT_LE(w.t1_ms, 45000);
}

TEST(CohereV2Run, JoiningWithoutSpaces) {
    // Unlike in english(), the automatic language selects the Japanese script here, so the joining
    // rule is also tried when no language was passed.
    CohereV2Loaded m(scripted({hello("<|en|>"), konnichiwa("<|ja|>"), konnichiwa("<|auto|>")}));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    // 40 s of even energy are cut once, at 25 s, so each text below is the script's text twice.
    const std::vector<float> long_input = hum(40 * 16000);
    EXPECT_EQ(run(s.get(), long_input, TRANSCRIBE_TIMESTAMPS_SEGMENT, "ja").text, kJa + kJa);
    EXPECT_EQ(run(s.get(), long_input, TRANSCRIBE_TIMESTAMPS_SEGMENT, nullptr).text, kJa + kJa);  // auto, by script
    EXPECT_EQ(run(s.get(), long_input, TRANSCRIBE_TIMESTAMPS_SEGMENT, "en").text, "Hello, World! Hello, World!");
    // Japanese words are one per token.
    const Outcome words = run(s.get(), noise(48000), TRANSCRIBE_TIMESTAMPS_WORD, "ja");
    EXPECT_EQ(words.text, kJa);
    ASSERT_EQ(words.status, TRANSCRIBE_OK);
    EXPECT_EQ(words.words.size(), 5u);  // 。 has no labels
}

TEST(CohereV2Run, FailedAlignmentKeepsTheText) {
    // The marker alone gives the space, and the two byte pieces together form one letter. They can
    // be decoded to text but have no counterpart among the CTC labels.
    CohereV2Loaded m(scripted({{"<|en|>", M + "hi", M, "<0xD0>", "<0xB6>"}}));  // "hi ж": ж by byte tokens
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    LogLines log;
    const Outcome r = run(s.get(), noise(32000), TRANSCRIBE_TIMESTAMPS_WORD, "en");
    // Alignment runs on text that is already decoded, so its failure costs the word times only:
    // status, text and segment stay.
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, "hi \xD0\xB6");
    EXPECT_TRUE(r.words.empty());
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_TRUE(log.has("cohere_v2: word alignment of piece 0 failed (pieces outside the CTC vocabulary); its words "
                        "are missing"))
        << log.all();
}

// Counts the abort checks of a run and asks for a stop from check number stop_at onward. The
// default is far beyond what these runs reach, so an untouched object only counts.
struct Abort {
    int calls = 0;
    int stop_at = 1 << 30;
    // Static, so that it converts to the plain function pointer of the callback; the object itself
    // arrives through the user data.
    static bool hook(void * self) {
        auto * a = static_cast<Abort *>(self);
        return ++a->calls >= a->stop_at;
    }
};

TEST(CohereV2Run, AbortKeepsTheFinishedPieces) {
    CohereV2Loaded m(english());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    const std::vector<float> input = hum(70 * 16000);
    Abort counter;
    // Set on the session and not per run, so the second run below needs only new user data.
    s->abort_callback = Abort::hook;
    s->abort_user_data = &counter;
    ASSERT_EQ(run(s.get(), input, TRANSCRIBE_TIMESTAMPS_SEGMENT, "en").status, TRANSCRIBE_OK);
    // The first run measures how many checks a piece makes: one check comes before the pieces, the
    // rest divide equally among the three. With 31 calls, for example, each piece makes 10.
    const int per_piece = (counter.calls - 1) / 3;
    // Proves that the division left no remainder; otherwise the stop below would not land on the
    // start of a piece.
    ASSERT_EQ(counter.calls, 1 + 3 * per_piece);
    Abort stop;
    // With 10 checks per piece this is check 12: one up front, ten for the first piece, then the
    // next one.
    stop.stop_at = 1 + per_piece + 1;  // the second piece's first check
    s->abort_user_data = &stop;
    const Outcome r = run(s.get(), input, TRANSCRIBE_TIMESTAMPS_SEGMENT, "en");
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
    // Only the first piece was complete, so its text and its segment, ending at the 25 s cut, are
    // what remains.
    EXPECT_EQ(r.text, "Hello, World!");
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 25000);
}

// A random decoder, so that the tokens depend on every step.
TEST(CohereV2Run, StaticAndDynamicStepsAgree) {
    CohereV2Loaded m(kit::Spec{});
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    const std::vector<float> input = noise(48000);
    const Outcome dynamic = run(s.get(), input, TRANSCRIBE_TIMESTAMPS_WORD, "en");
    // The switch takes no session, so it is put back right after the run and before any check, to
    // keep it from reaching other tests.
    cv::force_static_steps_for_tests(true);
    const Outcome fixed = run(s.get(), input, TRANSCRIBE_TIMESTAMPS_WORD, "en");
    cv::force_static_steps_for_tests(false);
    EXPECT_EQ(fixed.status, dynamic.status);
    EXPECT_EQ(fixed.text, dynamic.text);
    EXPECT_EQ(fixed.word_texts, dynamic.word_texts);
    // Two empty texts would also be equal, so the comparison counts only if something was decoded.
    EXPECT_FALSE(dynamic.text.empty());
}

TEST(CohereV2Run, CachesAreRemadeOnlyWhenTheirShapeChanges) {
    CohereV2Loaded m(english());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    // A cast to a reference throws when the type is wrong, so a session of another kind cannot go
    // unnoticed.
    auto & session = dynamic_cast<cv::CohereV2Session &>(*s);
    ASSERT_EQ(run(s.get(), noise(16000), 0, "en").status, TRANSCRIBE_OK);
    ASSERT_EQ(session.caches.size(), 1u);
    cv::KvCache & cache = *session.caches[0];
    // The length used when n_ctx is 0; a session with n_ctx 32 gets 32 positions at the end of
    // this test.
    EXPECT_EQ(cache.n_self, 64);
    // A mark at the last self position, which short decoding never writes.
    const float mark = 42.0f;
    // Byte offset of the first value in the last row: with 64 positions, 63 rows of ne[0] elements
    // come before it.
    const size_t last = static_cast<size_t>(cache.n_self - 1) * ggml_element_size(cache.self_k) * cache.self_k->ne[0];
    ggml_backend_tensor_set(cache.self_k, &mark, last, sizeof(mark));
    // Goes through session.caches[0] again instead of the reference above, which may no longer be
    // valid once a run has replaced the cache.
    auto marked = [&] {
        float v = 0.0f;
        ggml_backend_tensor_get(session.caches[0]->self_k, &v, last, sizeof(v));
        return v == mark;
    };
    ASSERT_EQ(run(s.get(), noise(16000), 0, "en").status, TRANSCRIBE_OK);
    EXPECT_TRUE(marked()) << "same shape: kept";
    // 1.5 s instead of 1 s changes the encoder length and with it the cross part. The self part is
    // replaced too, so the mark is gone.
    ASSERT_EQ(run(s.get(), noise(24000), 0, "en").status, TRANSCRIBE_OK);
    EXPECT_FALSE(marked()) << "another cross length: re-made";
    EXPECT_EQ(session.caches[0]->type, GGML_TYPE_F32);
    SessionHolder half = session_on(m.handle(), 0, TRANSCRIBE_PRECISION_F16);
    ASSERT_EQ(run(half.get(), noise(16000), 0, "en").status, TRANSCRIBE_OK);
    EXPECT_EQ(dynamic_cast<cv::CohereV2Session &>(*half).caches[0]->type, GGML_TYPE_F16);
    SessionHolder capped = session_on(m.handle(), 32);
    ASSERT_EQ(run(capped.get(), noise(16000), 0, "en").status, TRANSCRIBE_OK);
    EXPECT_EQ(dynamic_cast<cv::CohereV2Session &>(*capped).caches[0]->n_self, 32);
}

TEST(CohereV2Run, BatchThroughTheOperationsTable) {
    CohereV2Loaded m(kit::Spec{});
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    SessionHolder s = session_on(m.handle());
    // The clips differ in length, and b in level too, so results that were swapped or mixed
    // between entries would show.
    const std::vector<float> a = noise(24000), b = noise(40000, 0.3f), longer = hum(40 * 16000);
    std::vector<Outcome> single;
    // Reference results, taken one by one on the same session before the batch.
    for (const auto * in : {&a, &b}) single.push_back(run(s.get(), *in, TRANSCRIBE_TIMESTAMPS_WORD, "en"));
    // The empty entry sits between good ones: it has to fail in its own result while the call
    // succeeds and its neighbours keep their places.
    const float * arrays[] = {a.data(), nullptr, b.data(), longer.data()};
    const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(longer.size())};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    p.language = "en";
    LogLines log;
    ASSERT_EQ(m.model().ops->run_batch(s.get(), arrays, counts, 4, &p), TRANSCRIBE_OK) << log.all();
    ASSERT_EQ(s->results.size(), 4u);
    EXPECT_EQ(s->results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    for (const size_t i : {size_t{0}, size_t{2}}) {
        // Maps batch entries 0 and 2 to single runs 0 and 1.
        const Outcome & want = single[i / 2];
        const transcribe_session::ResultSet & got = s->results[i];
        // Compared with the single run and not with OK, as the random decoder does not promise how
        // a run ends.
        EXPECT_EQ(got.status, want.status) << i;
        EXPECT_EQ(got.full_text, want.text) << i;
        // Has to stop the test on a mismatch, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(got.words.size(), want.words.size()) << i;
        for (size_t w = 0; w < got.words.size(); ++w) {
            EXPECT_EQ(got.words[w].text, want.word_texts[w]);
            EXPECT_EQ(got.words[w].t0_ms, want.words[w].t0_ms);
            EXPECT_EQ(got.words[w].t1_ms, want.words[w].t1_ms);
        }
    }
    // The long one in long form, after the short ones were decoded together.
    EXPECT_TRUE(log.has("cohere_v2: long form: 640000 samples -> 2 piece(s): [0, 400000) [400000, 640000)")) << log.all();
    // At most one segment per piece; the random decoder's output is not fixed, so only the upper
    // limit is checked.
    EXPECT_LE(s->results[3].segments.size(), 2u);
    // After a batch the plain getters show the first entry.
    EXPECT_EQ(transcribe_full_text(s.get()), s->results[0].full_text);
}

// Names of the dumped tensors. stem() removes only the last extension, so the dots within a name
// survive: "dec.block.1.out.f32" becomes "dec.block.1.out". Directory order is unspecified, hence
// the sort.
std::vector<std::string> dumped(const std::filesystem::path & dir) {
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".f32") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Matches whole names, so "chunk.0.enc.final" does not count as "enc.final".
bool has(const std::vector<std::string> & names, const std::string & name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Dumping is read once per process, so each level runs in a fresh one.
void dump_at(const char * level, size_t samples, const std::function<void(const std::vector<std::string> &)> & check) {
    in_fresh_process([&] {
        TempDir dir;
        // Both variables are set before the model is loaded, as the setting is read only once.
        setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
        // A null level leaves the variable alone, which is how the default level is tested.
        if (level != nullptr) setenv("TRANSCRIBE_COHERE_V2_DUMP_LEVEL", level, 1);
        CohereV2Loaded m(english());
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        SessionHolder s = session_on(m.handle());
        ASSERT_EQ(run(s.get(), hum(samples), TRANSCRIBE_TIMESTAMPS_WORD, "en").status, TRANSCRIBE_OK);
        // Called while the temporary directory still exists; the list holds names only, not
        // contents.
        check(dumped(dir.path()));
    });
}

TEST(CohereV2Run, DumpNamesByLevel) {
    // This level keeps the decoder's stages and its encoder input, but neither the encoder's own
    // stages nor the inner steps of a block.
    dump_at("decoder", 16000, [](const std::vector<std::string> & n) {
        EXPECT_TRUE(has(n, "dec.token_emb"));
        EXPECT_TRUE(has(n, "dec.block.1.out"));
        EXPECT_TRUE(has(n, "dec.logits_raw"));
        EXPECT_TRUE(has(n, "dec.enc_out"));
        EXPECT_FALSE(has(n, "enc.final"));
        EXPECT_FALSE(has(n, "dec.block.0.mlp.swiglu"));
    });
    dump_at(nullptr, 16000, [](const std::vector<std::string> & n) {  // unset: full
        for (const char * name : {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.ff1.swiglu",
                                  "enc.block.0.attn.out", "enc.final", "enc_dec_proj.out", "ctc.logits", "wbh.logits",
                                  "wbh.enc_proj", "wbh.block.1.out", "enc.rope.cos", "dec.block.0.mlp.swiglu",
                                  "dec.out_before_head", "dec.forced.logits_raw", "ctc.align.labels", "ctc.align.scores"})
            EXPECT_TRUE(has(n, name)) << name;
    });
    // Whole block outputs and final logits are kept, while values from inside a block or head are
    // left out.
    dump_at("light", 16000, [](const std::vector<std::string> & n) {
        EXPECT_TRUE(has(n, "enc.block.0.out"));
        EXPECT_FALSE(has(n, "enc.block.0.ff1.swiglu"));
        EXPECT_FALSE(has(n, "wbh.enc_proj"));
        EXPECT_TRUE(has(n, "ctc.logits"));
    });
    // 40 s make two pieces, so names get the prefix "chunk.0." or "chunk.1.". Block outputs, which
    // this level writes for a short clip, are absent here.
    dump_at("light", 40 * 16000, [](const std::vector<std::string> & n) {  // long form: per piece, fewer stages
        EXPECT_TRUE(has(n, "chunk.0.enc.final"));
        EXPECT_TRUE(has(n, "chunk.1.wbh.logits"));
        EXPECT_TRUE(has(n, "chunk.1.enc.mel.in"));
        EXPECT_FALSE(has(n, "chunk.0.enc.block.0.out"));
        EXPECT_FALSE(has(n, "chunk.0.dec.token_emb"));
    });
    // An unknown level writes nothing instead of falling back to full, and the transcription
    // itself still succeeds.
    dump_at("x", 16000, [](const std::vector<std::string> & n) { EXPECT_TRUE(n.empty()); });
}

}  // namespace
