// Parakeet recognition through transcribe_run (and the family table's batch
// slot): forced heads with known outputs, random weights against the numpy
// encoder and the plain decoder, the full-attention limit, prompts, aborts,
// dumps, long-form pieces and batches.
#include "arch/parakeet/attention.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/run.h"
#include "base/dump.h"
#include "log_lines.h"
#include "parakeet_fixture.h"
#include "parakeet_naive_decoder.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::parakeet;
namespace pk = transcribe::parakeet;
using orvel::test::LogLines;
using orvel::test::ParakeetLoaded;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;

using orvel::test::noise;

transcribe_run_params defaults() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

// Returns a tiny model whose head bias makes token win on every frame. CTC has a bias field of its
// own; the other heads take the joint's, which also covers durations.
synth::Spec forced(const char * head, int32_t token = 1) {
    synth::Spec s = synth::tiny();
    s.head = head;
    if (std::string(head) == "ctc") {
        s.ctc_bias = synth::forced_bias(s, token);
    } else {
        s.joint_bias = synth::forced_bias(s, token, 1);  // durations {0, 1, ...}: index 1 is one frame
    }
    return s;
}

// Takes the bias itself as the logits of a frame, so it fits only the forced specs with token 1
// and duration index 1, the values forced() uses by default. plain_confidence reads the first
// classes(spec) values, and the duration entries behind them do not count.
double bias_confidence(const synth::Spec & spec) {
    const std::vector<float> bias = synth::forced_bias(spec, 1, 1);
    return orvel::test::plain_confidence(orvel::test::Vec(bias.begin(), bias.end()), synth::classes(spec));
}

TEST(ParakeetRun, ForcedTdtEmitsOneTokenPerFrame) {
    const synth::Spec spec = forced("tdt");
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // 16000 samples make 100 hops of 160 and, at 8 hops per encoder frame, 12.5 frames, rounded up
    // to 13.
    const std::vector<float> pcm = noise(16000);
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_n_tokens(g.handle()), 13);
    ASSERT_EQ(transcribe_n_words(g.handle()), 13);
    ASSERT_EQ(transcribe_n_segments(g.handle()), 1);
    const double p = bias_confidence(spec);
    for (int i = 0; i < 13; ++i) {
        transcribe_token t;
        t.struct_size = sizeof t;
        ASSERT_EQ(transcribe_get_token(g.handle(), i, &t), TRANSCRIBE_OK);
        EXPECT_EQ(t.id, 1);
        // The token's text keeps the space from its word marker; the word's text below does not.
        EXPECT_STREQ(t.text, " a");
        EXPECT_EQ(t.t0_ms, 80 * i);
        EXPECT_EQ(t.t1_ms, std::min(80 * i + 80, 1000));  // the last frame's end held within the clip
        EXPECT_EQ(t.word_index, i);
        EXPECT_NEAR(t.p, p, 1e-6);
        transcribe_word w;
        w.struct_size = sizeof w;
        ASSERT_EQ(transcribe_get_word(g.handle(), i, &w), TRANSCRIBE_OK);
        EXPECT_STREQ(w.text, "a");
    }
    transcribe_segment seg;
    seg.struct_size = sizeof seg;
    ASSERT_EQ(transcribe_get_segment(g.handle(), 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1000);
    std::string thirteen = "a";
    for (int i = 1; i < 13; ++i) thirteen += " a";
    EXPECT_STREQ(seg.text, thirteen.c_str());
    EXPECT_STREQ(transcribe_full_text(g.handle()), thirteen.c_str());
    EXPECT_EQ(transcribe_returned_timestamp_kind(g.handle()), TRANSCRIBE_TIMESTAMPS_TOKEN);
    transcribe_timings times;
    times.struct_size = sizeof times;
    ASSERT_EQ(transcribe_get_timings(g.handle(), &times), TRANSCRIBE_OK);
    EXPECT_GT(times.mel_ms, 0.0f);
    EXPECT_GT(times.encode_ms, 0.0f);
}

TEST(ParakeetRun, ForcedRnntAndCtc) {
    {
        ParakeetLoaded g(forced("rnnt"));
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        const std::vector<float> pcm = noise(16000);
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
        // The forced token is not blank, so only the symbol limit moves the decoder on. Dividing i
        // by 10 then gives the frame: tokens 0 to 9 start at 0 ms, 10 to 19 at 80 ms.
        ASSERT_EQ(g.session().tokens.size(), 130u);  // ten symbols on each of 13 frames
        for (size_t i = 0; i < 130; ++i) EXPECT_EQ(g.session().tokens[i].t0_ms, 80 * static_cast<int64_t>(i / 10));
    }
    {
        ParakeetLoaded g(forced("ctc"));
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        const std::vector<float> pcm = noise(16000);
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
        // The same class wins on all 13 frames, and CTC collapses direct repeats into one token,
        // which keeps the span of its first frame.
        ASSERT_EQ(g.session().tokens.size(), 1u);
        const auto & t = g.session().tokens[0];
        EXPECT_EQ(t.t0_ms, 0);
        EXPECT_EQ(t.t1_ms, 80);
        // One class has logit 4 and the other 12 have 0, so the softmax gives about 54.6 / 66.6 =
        // 0.82.
        EXPECT_NEAR(t.p, std::exp(4.0) / (std::exp(4.0) + 12.0), 1e-6);
    }
}

TEST(ParakeetRun, RandomWeightsMatchTheReferenceEncoderAndDecoder) {
    const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        synth::Spec spec = synth::tiny();
        spec.head = head;
        spec.att_left = spec.att_right = 16;
        spec.weight_scale = 2.0f;
        ParakeetLoaded g(spec);
        ASSERT_EQ(g.status, TRANSCRIBE_OK);
        const std::vector<float> pcm = noise(24000, 11);
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK) << head;

        // The reference encodes the features the run computed.
        pk::ParakeetSession & s = g.session();
        const int mels = spec.num_mels, frames = static_cast<int>(s.features.size()) / mels;
        TempDir dir;
        g.export_weights(dir.path());
        orvel::test::write_f32(dir / "mel.f32", s.features);
        orvel::test::write_config(dir / "config.txt", orvel::test::reference_config(spec, mels, frames));
        const int T = orvel::test::encoder_frames(frames, false), d = spec.d_model;
        const std::vector<double> enc =
            orvel::test::run_parakeet_reference(dir.path(), "enc.f64", static_cast<size_t>(T) * d);
        ASSERT_EQ(enc.size(), static_cast<size_t>(T) * d);
        const pk::HostDecoderWeights & w = g.model().host;
        const std::vector<pk::TdtToken> want =
            std::string(head) == "ctc" ? orvel::test::naive_ctc(w, enc, T) : orvel::test::naive_transducer(w, enc, T);
        // Two empty results would agree and prove nothing.
        ASSERT_FALSE(want.empty()) << head;
        ASSERT_EQ(s.tokens.size(), want.size()) << head;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, want[i].id) << head << " " << i;
            // 24000 samples last 1500 ms, and the last of the 19 frames starts at 18 * 80 = 1440
            // ms, so no start is cut to the clip. An end could be, and comparing it would need
            // that rule here too.
            EXPECT_EQ(s.tokens[i].t0_ms, std::llround(want[i].frame * 80.0)) << head << " " << i;
            // The engine's confidence is a float and the reference's comes from doubles, so the
            // match is by tolerance; ids and start times must be equal.
            EXPECT_NEAR(s.tokens[i].p, want[i].confidence, 1e-4) << head << " " << i;
        }
    }
}

// A chunked style whose attention reach repeats in its chunk lists: 16 frames left and 4 right,
// around chunks of 4. The tests below run it on whole clips through transcribe_run.
synth::Spec buffered() {
    synth::Spec s = synth::tiny();
    s.style = "chunked_limited_with_rc";
    s.att_left = 16;
    s.att_right = 4;
    s.chunk_left = {16};
    s.chunk_chunk = {4};
    s.chunk_right = {4};
    return s;
}

TEST(ParakeetRun, PastTheFullAttentionLimitTheOfflineEncoderRuns) {
    // Unset for the length of the test, so that a value from the caller's environment cannot
    // replace the 120 s default.
    const ScopedEnv limit("TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S", std::nullopt);
    ParakeetLoaded g(buffered());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const char * line =
        "parakeet: 120.0 s is past the 120 s full-attention limit; offline encoder uses local attention [256, 256]";
    // 1920000 samples are exactly 120 s and still within the limit; one more sample is past it,
    // although the message prints 120.0 s after rounding.
    for (const int n : {1920000, 1920001}) {
        const std::vector<float> pcm = noise(n);
        LogLines log;
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), n, nullptr), TRANSCRIBE_OK) << n;
        EXPECT_EQ(log.has(line), n == 1920001) << log.all();
    }
}

TEST(ParakeetRun, TheLimitVariableTakesSecondsAndRefusesTheRest) {
    ParakeetLoaded g(buffered());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const int n = 330000;  // past 256 x 8 x 160 = 327680 samples, the bound of a limit of 0
    const std::vector<float> pcm = noise(n);
    // warned means that the value was refused. Such a run goes by the 120 s default, which this
    // clip is far below, so offline is false with it.
    struct Case {
        const char * value;
        bool warned, offline;
    };
    // 330000 samples are 20.6 s: past the limits 0 and 2.5, within 30 and 120. -0 counts as 0 and
    // is accepted, while inf, nan and a number with a tail such as 10x are refused.
    const Case cases[] = {{"abc", true, false}, {"10x", true, false}, {"-5", true, false}, {"inf", true, false},
                          {"nan", true, false}, {"", false, false},   {"0", false, true},   {"-0", false, true},
                          {"2.5", false, true}, {"30", false, false}};
    for (const Case & c : cases) {
        // Set anew for each case while the model stays loaded, so the variable has to be read on
        // each run and not once at load.
        const ScopedEnv limit("TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S", std::string(c.value));
        LogLines log;
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), n, nullptr), TRANSCRIBE_OK) << c.value;
        const std::string warning = "parakeet: ignoring TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S=\"" +
                                    std::string(c.value) + "\" (want seconds >= 0); using 120 s";
        EXPECT_EQ(log.has(warning), c.warned) << c.value << "\n" << log.all();
        EXPECT_EQ(log.has("offline encoder uses local attention"), c.offline) << c.value << "\n" << log.all();
    }
}

// Says stop on every call, so the run ends at the first place that asks.
bool always(void *) { return true; }

TEST(ParakeetRun, AbortStopsBeforeAnyFeature) {
    ParakeetLoaded g(synth::tiny());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    g.session().abort_callback = always;
    const std::vector<float> pcm = noise(16000);
    EXPECT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(g.session().aborted);
    // No features and no mel time show that the question comes before the front end runs, and not
    // just between later stages.
    EXPECT_TRUE(g.session().features.empty());
    EXPECT_EQ(g.session().mel_us, 0);
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 0);
}

TEST(ParakeetRun, PromptsFollowTheLanguage) {
    synth::Spec spec = forced("tdt");
    spec.n_prompts = 3;
    spec.locales = {"en-US", "de-DE"};
    spec.indices = {0, 2};
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000);
    for (const char * language : {"en-US", "de-DE", static_cast<const char *>(nullptr)}) {
        transcribe_run_params p = defaults();
        p.language = language;
        EXPECT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, &p), TRANSCRIBE_OK);
    }
    transcribe_run_params p = defaults();
    p.language = "xx";
    LogLines log;
    // A language outside the dictionary fails the run, and the tokens of the runs before it must
    // not remain on the session.
    EXPECT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("parakeet run: language \"xx\" not in prompt dictionary")) << log.all();
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 0);
}

TEST(ParakeetRun, ALongThenAShortUtteranceOnOneSession) {
    ParakeetLoaded g(forced("tdt"));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // 30 s, 0.5 s, 40 s and 0.1 s: the work shrinks and grows in turn, so anything still sized for
    // an earlier run would show as a wrong count. The forced head gives one token per encoder
    // frame, which makes the token count the frame count.
    for (const int n : {480000, 8000, 640000, 1600}) {
        const std::vector<float> pcm = noise(n);
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), n, nullptr), TRANSCRIBE_OK) << n;
        EXPECT_EQ(g.session().tokens.size(), static_cast<size_t>(orvel::test::encoder_frames(n / 160, false))) << n;
    }
}

void dumps_run_and_encoder_stages() {
    TempDir dir;
    const ScopedEnv dump("TRANSCRIBE_DUMP_DIR", dir.path().string());
    ParakeetLoaded g(forced("tdt"));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000);
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    ASSERT_TRUE(transcribe::debug::enabled());
    for (const char * name : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.out",
                              "enc.block.1.out", "enc.final", "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0",
                              "dec.lstm.0.c.0", "dec.joint.0"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    // The decoder dumps log-probabilities: the forced bias shifted by its log-sum-exp.
    EXPECT_EQ(std::filesystem::file_size(dir / "dec.joint.0.f32"), (13 + 5) * sizeof(float));

    // A batch names each utterance's decoder input by its index; a prompted
    // model dumps the input before and after the prompt layer.
    synth::Spec prompted = forced("tdt");
    prompted.n_prompts = 2;
    prompted.locales = {"en-US", "de-DE"};
    prompted.indices = {0, 1};
    ParakeetLoaded p(prompted);
    ASSERT_EQ(p.status, TRANSCRIBE_OK);
    // The same clip four times, so the utterance suffixes run from b0 to b3.
    const std::vector<const float *> four(4, pcm.data());
    const std::vector<int> counts(4, 16000);
    ASSERT_EQ(pk::arch.run_batch(p.handle(), four.data(), counts.data(), 4, nullptr), TRANSCRIBE_OK);
    for (const char * name : {"dec.enc_out.b3", "dec.enc_out_prompted.b3", "dec.enc_out_prompted.b0"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "dec.enc_out_prompted.b4.f32"));
}

// The process is fresh, so models that other tests loaded without the dump variable cannot affect
// whether dumping is on.
TEST(ParakeetRun, DumpsUnderTheDumpDirectory) { orvel::test::in_fresh_process(dumps_run_and_encoder_stages); }

// ---- long form ----

synth::Spec long_form(float vad_bias) {
    synth::Spec s = forced("tdt");
    s.vad = true;
    // The bias alone settles the speech decision in these tests: 8 makes the whole clip speech, -8
    // makes none of it speech.
    s.vad_bias = vad_bias;
    // A clip longer than 30 s is split into pieces, and 30 s is also the longest piece.
    s.max_segment = 30.0f;
    s.scan_block = 30.0f;
    return s;
}

TEST(ParakeetLongformRun, SpeechEverywhereIsCutAtTheMaximum) {
    ParakeetLoaded g(long_form(8.0f));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(70 * 16000);
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
    const auto & s = g.session();
    ASSERT_EQ(s.segments.size(), 3u);
    const int64_t bounds[3][2] = {{0, 30000}, {30000, 60000}, {60000, 70000}};
    // A 30 s piece has 3000 hops and 375 encoder frames, one token each; the last 10 s add 125,
    // which makes 875 in all.
    const int32_t first_tokens[3] = {0, 375, 750};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.segments[i].t0_ms, bounds[i][0]) << i;
        EXPECT_EQ(s.segments[i].t1_ms, bounds[i][1]) << i;
        // Token and word positions count through the whole clip, not from the start of each piece.
        EXPECT_EQ(s.segments[i].first_token, first_tokens[i]) << i;
        EXPECT_EQ(s.segments[i].first_word, first_tokens[i]) << i;
    }
    ASSERT_EQ(s.tokens.size(), 875u);
    EXPECT_EQ(s.tokens[375].seg_index, 1);
    EXPECT_EQ(s.tokens[375].word_index, 375);
    // This is the first token of the second piece: its time includes the piece's offset of 30000
    // ms.
    EXPECT_EQ(s.tokens[375].t0_ms, 30000);
    EXPECT_EQ(s.words[874].seg_index, 2);
    EXPECT_EQ(s.words[874].first_token, 874);
    EXPECT_EQ(s.tokens[874].t1_ms, 70000);
    // 875 letters and 874 spaces between them: the pieces are joined with a space too.
    EXPECT_EQ(s.full_text.size(), 875u * 2 - 1);
    EXPECT_TRUE(s.has_result);

    transcribe_run_params p = defaults();
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_n_segments(g.handle()), 3);
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 0);
    EXPECT_EQ(transcribe_n_words(g.handle()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(g.handle()), TRANSCRIBE_TIMESTAMPS_SEGMENT);
}

TEST(ParakeetLongformRun, SilenceEverywhereGivesNoResult) {
    ParakeetLoaded g(long_form(-8.0f));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(70 * 16000);
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_n_segments(g.handle()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(g.handle()), 0);
    EXPECT_FALSE(g.session().has_result);
    // Within one segment the head is not consulted.
    const std::vector<float> short_pcm = noise(30 * 16000);
    ASSERT_EQ(transcribe_run(g.handle(), short_pcm.data(), static_cast<int>(short_pcm.size()), nullptr), TRANSCRIBE_OK);
    // 30 s is not past the maximum, so all 375 frames give tokens in spite of the bias against
    // speech.
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 375);
}

// ---- batch ----

transcribe_status batch(ParakeetLoaded & g, const std::vector<const float *> & pcm, const std::vector<int> & n,
                        const transcribe_run_params * p = nullptr) {
    // These tests call the batch slot directly, so results from an earlier call on the session are
    // cleared here.
    g.session().results.clear();
    return pk::arch.run_batch(g.handle(), pcm.data(), n.data(), static_cast<int>(n.size()), p);
}

TEST(ParakeetBatch, RefusesNothingToDo) {
    ParakeetLoaded g(forced("tdt"));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000);
    const float * one[] = {pcm.data()};
    const int n[] = {16000};
    // An empty batch, a missing audio array and a missing length array are each refused before any
    // result is stored.
    EXPECT_EQ(pk::arch.run_batch(g.handle(), one, n, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::arch.run_batch(g.handle(), nullptr, n, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::arch.run_batch(g.handle(), one, nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(g.session().results.empty());
}

TEST(ParakeetBatch, ANullUtteranceSendsAllSeriallyWithItsOwnStatus) {
    ParakeetLoaded g(forced("tdt"));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> a = noise(16000), c = noise(24000);
    // One null clip does not fail the batch: it gets its own error and an empty result, the others
    // decode, and the call returns OK. 24000 samples give 150 hops and 19 frames.
    ASSERT_EQ(batch(g, {a.data(), nullptr, c.data()}, {16000, 16000, 24000}), TRANSCRIBE_OK);
    const auto & results = g.session().results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, TRANSCRIBE_OK);
    EXPECT_EQ(results[0].tokens.size(), 13u);
    EXPECT_TRUE(results[1].tokens.empty());
    EXPECT_EQ(results[2].tokens.size(), 19u);
}

TEST(ParakeetBatch, BatchedEqualsSerialAndEachUtteranceKeepsItsFrames) {
    const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    synth::Spec spec = synth::tiny();
    spec.att_left = spec.att_right = 16;
    spec.weight_scale = 2.0f;
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> a = noise(24000, 3), b = noise(24000, 4);
    ASSERT_EQ(batch(g, {a.data(), b.data()}, {24000, 24000}), TRANSCRIBE_OK);
    const std::vector<transcribe_session::ResultSet> batched = g.session().results;
    ASSERT_EQ(batched.size(), 2u);
    for (size_t u = 0; u < 2; ++u) {
        const std::vector<float> & pcm = u == 0 ? a : b;
        ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), 24000, nullptr), TRANSCRIBE_OK);
        const auto & solo = g.session().tokens;
        ASSERT_EQ(batched[u].tokens.size(), solo.size()) << u;
        ASSERT_FALSE(solo.empty());
        for (size_t i = 0; i < solo.size(); ++i) {
            EXPECT_EQ(batched[u].tokens[i].id, solo[i].id) << u << " " << i;
            EXPECT_EQ(batched[u].tokens[i].t0_ms, solo[i].t0_ms) << u << " " << i;
            // Ids and starts must match exactly; confidences may differ slightly, as the batch
            // computes them in other shapes.
            EXPECT_NEAR(batched[u].tokens[i].p, solo[i].p, 1e-4) << u << " " << i;
        }
        EXPECT_GT(batched[u].encode_us, 0);
    }

    ParakeetLoaded f(forced("tdt"));
    ASSERT_EQ(f.status, TRANSCRIBE_OK);
    // With unequal lengths, each token count must follow the clip's own hops and not those of the
    // longest clip: 100, 60 and 31999 / 160 = 199, whole hops only.
    const std::vector<int> lengths = {16000, 9600, 31999};
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pointers;
    for (int n : lengths) audio.push_back(noise(n));
    for (const auto & x : audio) pointers.push_back(x.data());
    ASSERT_EQ(batch(f, pointers, lengths), TRANSCRIBE_OK);
    ASSERT_EQ(f.session().results.size(), 3u);
    for (size_t u = 0; u < 3; ++u)
        EXPECT_EQ(f.session().results[u].tokens.size(), static_cast<size_t>(orvel::test::encoder_frames(lengths[u] / 160, false)))
            << u;
}

// The batch asks before each utterance and the one-shot pass once more: the
// third call is the one before the second utterance.
bool third_call(void * calls) { return ++*static_cast<int *>(calls) == 3; }

TEST(ParakeetBatch, AbortBeforeTheSecondUtteranceKeepsTheFirst) {
    ParakeetLoaded g(forced("tdt"));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // The counter lives in the test and reaches the callback through abort_user_data, so it must
    // outlive the batch call.
    int calls = 0;
    g.session().abort_callback = third_call;
    g.session().abort_user_data = &calls;
    const std::vector<float> a = noise(16000);
    // A null third utterance takes the serial path.
    EXPECT_EQ(batch(g, {a.data(), a.data(), nullptr}, {16000, 16000, 0}), TRANSCRIBE_ERR_ABORTED);
    // The aborted utterance and the one after it get no entry, so the results are a prefix of the
    // batch.
    ASSERT_EQ(g.session().results.size(), 1u);
    EXPECT_EQ(g.session().results[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(g.session().results[0].tokens.size(), 13u);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(g.session().aborted);
}

TEST(ParakeetBatch, BlockWindowedMasksHideEachUtterancesPadding) {
    synth::Spec spec = synth::tiny();
    spec.att_left = 12;
    spec.att_right = 4;
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // Sizes the clips backwards from the wanted encoder frames, 40 and 100, so the first has 60
    // frames of padding in the batch.
    const std::vector<int> lengths = {orvel::test::mel_frames_for(40, false) * 160,
                                      orvel::test::mel_frames_for(100, false) * 160};
    const std::vector<float> a = noise(lengths[0]), b = noise(lengths[1]);
    ASSERT_EQ(batch(g, {a.data(), b.data()}, lengths), TRANSCRIBE_OK);
    // The mask of the last pass: blocks of 16 queries, keys b*16-12 ... b*16+19.
    const pk::AttentionPlan plan = pk::plan_attention(pk::ATT_REGULAR, 12, 4, 100, false);
    ASSERT_EQ(plan.form, pk::AttentionForm::windowed_local);
    const std::vector<float> & mask = g.session().mask;
    // Values per utterance for 100 frames, and keys per row: 12 + 16 + 4 = 32.
    const int64_t block = plan.mask_values(100), width = plan.width;
    ASSERT_EQ(mask.size(), static_cast<size_t>(2 * block));
    // 100 queries take 7 blocks of 16, hence 112 rows. The rows read here belong to the first
    // utterance, with 40 real frames, whose part comes first in the mask.
    for (int64_t q = 0; q < 7 * 16; ++q) {
        const float * row = mask.data() + q * width;
        for (int64_t r = 0; r < width; ++r) {
            // Integer division finds the query's block: q = 35 lies in block 2, whose keys start
            // at 32 - 12 = 20, so from r = 20 on the key is 40 or more, which is padding.
            const int64_t key = q / 16 * 16 - 12 + r;
            // 0 leaves a key open and any other value hides it. A padded query keeps just column 0
            // open, so that its softmax still has a key to weigh.
            if (q >= 40) {
                EXPECT_EQ(row[r] == 0.0f, r == 0) << q << " " << r;
            } else if (key >= 40) {
                // Keys below 40 are not checked, since the window and the clip's start may hide
                // some of them as well.
                EXPECT_NE(row[r], 0.0f) << q << " " << r;
            }
        }
    }
    EXPECT_EQ(g.session().results[0].status, TRANSCRIBE_OK);
}

}  // namespace
