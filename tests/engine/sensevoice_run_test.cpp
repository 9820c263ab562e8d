// SenseVoice runs: the encoder graph against a float64 reference, the queries
// a run chooses, greedy CTC decoding and its texts, long and short audio,
// batches against single runs, and the dumps of the graph's taps.
#include "arch/sensevoice/encoder.h"
#include "log_lines.h"
#include "reference_script.h"
#include "sensevoice_fixture.h"
#include "support/fresh_process.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::sensevoice::clip;
using orvel::test::sensevoice::Loaded;
using orvel::test::sensevoice::run_params;
namespace sv = transcribe::sensevoice;

// Ids of the test vocabulary.
constexpr int32_t kBlank = 0, kEn = 1, kZh = 2, kNoSpeech = 3, kHappy = 4, kSpeech = 5, kWithItn = 6, kHello = 7,
                  kWorld = 8, kA = 9, kB = 10, kVocab = 11;

// The log-probabilities numpy gives for the features the run computed.
std::vector<double> reference_log_probs(const Loaded & m, const std::vector<int32_t> & queries) {
    // Everything the script needs is left in the fixture's directory: one .f32 file per weight,
    // the features and a JSON file naming them. queries must hold four row numbers, and the call
    // must follow a run, since the features come from the session. A second call overwrites the
    // files of the first.
    const sv::SenseVoiceHParams & hp = m.get().hparams;
    const std::filesystem::path dir = m.dir.path();
    std::ostringstream shapes;
    const char * sep = "";
    ggml_context * tensors = m.get().weight_ctx.get();
    for (ggml_tensor * t = ggml_get_first_tensor(tensors); t != nullptr; t = ggml_get_next_tensor(tensors, t)) {
        // The values are those handed to the writer, not read back from the loaded model, so an
        // error in loading shows up as a difference too.
        write_f32(dir / (std::string(t->name) + ".f32"), m.writer.values(t->name));
        // Shapes keep ggml's order, fastest dimension first, the reverse of numpy's. ggml_n_dims
        // drops trailing dimensions of 1, so a vector of 16 is written as [16].
        shapes << sep << "\"" << t->name << "\": [" << t->ne[0];
        for (int i = 1; i < ggml_n_dims(t); ++i) shapes << ", " << t->ne[i];
        shapes << "]";
        sep = ", ";
    }
    write_f32(dir / "features.f32", m.state().features);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script opens it.
    std::ofstream(dir / "config.json") << "{\"d_model\": " << hp.d_model << ", \"n_heads\": " << hp.n_heads
                                       << ", \"kernel_size\": " << hp.kernel_size << ", \"d_input\": " << hp.d_input
                                       << ", \"n_blocks\": " << hp.n_blocks << ", \"tp_blocks\": " << hp.tp_blocks
                                       << ", \"queries\": [" << queries[0] << ", " << queries[1] << ", " << queries[2]
                                       << ", " << queries[3] << "], \"dir\": \"" << dir.string()
                                       << "\", \"features\": \"" << (dir / "features.f32").string()
                                       << "\", \"shapes\": {" << shapes.str() << "}}";
    const std::string printed =
        run_reference_script("sensevoice_reference.py", {(dir / "config.json").string(), (dir / "out.f64").string()});
    // Four query rows stand in front of the stacked frames: 13 frames of 24 features give 312 / 24
    // + 4 = 17 positions.
    const size_t positions = m.state().features.size() / static_cast<size_t>(hp.d_input) + 4;
    EXPECT_EQ(printed, std::to_string(positions) + " " + std::to_string(hp.vocab_size) + "\n");
    return read_f64(dir / "out.f64", positions * static_cast<size_t>(hp.vocab_size));
}

double max_diff(const std::vector<float> & got, const std::vector<double> & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    return worst;
}

TEST(SenseVoiceRun, EncoderMatchesFloat64Reference) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // With windows of 400 samples every 160, 12000 samples give 1 + 11600 / 160 = 73 frames,
    // rounding down.
    const std::vector<float> pcm = clip(12000);
    transcribe_run_params p = run_params();
    p.language = "en";
    p.itn = TRANSCRIBE_TOGGLE_OFF;
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 12000, &p), TRANSCRIBE_OK);
    // 73 filterbank frames, every sixth starts a stacked frame.
    ASSERT_EQ(m.state().features.size(), 13u * 24);
    // Row 4 is the query for en and row 15 the one for itn switched off; rows 1 and 2 are the same
    // in each case tried here.
    EXPECT_LT(max_diff(m.state().log_probs, reference_log_probs(m, {4, 1, 2, 15})), 1e-4);

    // Another length and the other queries on the same session.
    const std::vector<float> other = clip(9000, 8);
    // 9000 samples give 54 frames and 9 stacked ones, so the session has to build a graph of
    // another size. Null parameters mean no language and the default itn, which pick rows 0 and
    // 14.
    ASSERT_EQ(transcribe_run(m.session.get(), other.data(), 9000, nullptr), TRANSCRIBE_OK);
    EXPECT_LT(max_diff(m.state().log_probs, reference_log_probs(m, {0, 1, 2, 14})), 1e-4);
}

// The rows of the query table the run looked up, found by their values in
// the embedding taps (kept for the dump, so they outlive the compute).
std::vector<int32_t> queries_of(const Loaded & m, const transcribe_run_params * params) {
    const std::vector<float> pcm = clip(6000);
    // The family's run is called directly because transcribe_run releases the graph context
    // afterwards, and the taps are looked up in that context below.
    EXPECT_EQ(sv::run(m.session.get(), pcm.data(), 6000, params), TRANSCRIBE_OK);
    const std::vector<float> & table = m.writer.values("enc.embed.weight");
    const size_t width = static_cast<size_t>(m.get().hparams.d_input);
    std::vector<int32_t> rows;
    for (const char * name : {"enc.prefix.lid_emb", "enc.prefix.event_emo_emb", "enc.prefix.textnorm_emb"}) {
        const ggml_tensor * t = ggml_get_tensor(m.state().graph_ctx.get(), name);
        // The copy by ggml_nbytes fits this vector only while the tap holds 32-bit floats.
        std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
        // The event_emo tap carries two rows and the other two one each, so a run yields four row
        // numbers in prefix order.
        for (size_t at = 0; at < values.size(); at += width) {
            int32_t row = -1;
            // The first equal row wins, so the lookup depends on the 16 rows being distinct. With
            // no match row stays -1 and the caller's comparison fails.
            for (size_t r = 0; r < 16 && row < 0; ++r)
                if (std::equal(values.begin() + at, values.begin() + at + width, table.begin() + r * width))
                    row = static_cast<int32_t>(r);
            rows.push_back(row);
        }
    }
    return rows;
}

void queries_follow_language_and_itn() {
    TempDir dumps;
    // This comes before the load and the runs, because the taps are kept for the dump and
    // queries_of reads them after the compute.
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    struct Case {
        const char * language;
        int32_t itn;
        int32_t lid, textnorm;
    };
    // A language without a query of its own falls back to row 0 like null, the empty string and
    // auto. Matching is by exact case: EN gets 0 where en gets 4. For itn, 0 and 2 choose row 14
    // and 1 chooses row 15.
    const std::vector<Case> cases = {
        {nullptr, 0, 0, 14},     {"", 0, 0, 14},    {"auto", 2, 0, 14}, {"zh", 1, 3, 15},
        {"en", 0, 4, 14},        {"yue", 0, 7, 14}, {"ja", 0, 11, 14},  {"ko", 0, 12, 14},
        {"nospeech", 0, 13, 14}, {"fr", 0, 0, 14},  {"EN", 1, 0, 15},
    };
    for (const Case & c : cases) {
        transcribe_run_params p = run_params();
        p.language = c.language;
        p.itn = c.itn;
        EXPECT_EQ(queries_of(m, &p), (std::vector<int32_t>{c.lid, 1, 2, c.textnorm}))
            << (c.language ? c.language : "NULL") << " itn " << c.itn;
        EXPECT_EQ(sv::resolve_lid_idx(m.get().hparams, c.language), c.lid);
    }
    EXPECT_EQ(queries_of(m, nullptr), (std::vector<int32_t>{0, 1, 2, 14}));
}

// setenv changes the whole process, so the body gets a process of its own and the other tests run
// without dumps.
TEST(SenseVoiceRun, QueriesFollowLanguageAndItn) { in_fresh_process(queries_follow_language_and_itn); }

// Log-probabilities whose arg max at each position is the given id.
std::vector<float> peaks(const std::vector<int32_t> & ids) {
    // The rows are not normalised, which is enough for a decoder that looks for the largest value.
    // With 11 ids a row, position 1 and id 8 land at 1 * 11 + 8 = 19.
    std::vector<float> lp(ids.size() * kVocab, -5.0f);
    for (size_t p = 0; p < ids.size(); ++p) lp[p * kVocab + static_cast<size_t>(ids[p])] = -0.1f;
    return lp;
}

TEST(SenseVoiceRun, GreedyCtcDecoding) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    struct Case {
        const char * what;
        std::vector<int32_t> argmax;
        const char * language;
        bool keep_specials;
        std::vector<int32_t> ids;
        const char *full, *raw, *detected;
    };
    // Eight positions become six ids: the repeated hello merges into one and the blank disappears.
    const std::vector<int32_t> tagged = {kEn, kHappy, kSpeech, kWithItn, kHello, kHello, kBlank, kWorld};
    const std::vector<int32_t> tagged_ids = {kEn, kHappy, kSpeech, kWithItn, kHello, kWorld};
    const char * tagged_raw = "<|en|><|HAPPY|><|Speech|><|withitn|> hello world";
    // Repeats merge only when adjacent, so the blank in a a blank a keeps two. A language is
    // reported when the caller left it open (null, empty or auto) and the first id is a language
    // tag; fr counts as given although it has no query, and nospeech is no language. The full text
    // drops tags and the leading space; the raw text keeps both.
    const std::vector<Case> cases = {
        {"a a blank a", {kA, kA, kBlank, kA}, nullptr, false, {kA, kA}, "aa", "aa", ""},
        {"tags, language left to the model", tagged, "auto", false, tagged_ids, "hello world", tagged_raw, "en"},
        {"no language given", tagged, nullptr, false, tagged_ids, "hello world", tagged_raw, "en"},
        {"language given", tagged, "en", false, tagged_ids, "hello world", tagged_raw, ""},
        {"language without a query", tagged, "fr", false, tagged_ids, "hello world", tagged_raw, ""},
        {"special tokens kept", tagged, "auto", true, tagged_ids, tagged_raw, tagged_raw, "en"},
        {"no speech", {kNoSpeech, kHappy}, nullptr, false, {kNoSpeech, kHappy}, "", "<|nospeech|><|HAPPY|>", ""},
        {"chinese tag", {kZh, kB}, "", false, {kZh, kB}, "b", "<|zh|>b", "zh"},
        {"tags only", {kEn, kHappy, kHappy}, nullptr, false, {kEn, kHappy}, "", "<|en|><|HAPPY|>", "en"},
        {"first id not a tag", {kHello, kEn}, nullptr, false, {kHello, kEn}, "hello", " hello<|en|>", ""},
    };
    auto & s = m.state();
    for (const Case & c : cases) {
        transcribe_run_params p = run_params();
        p.keep_special_tokens = c.keep_specials;
        // The cases share one session state, so the earlier result is cleared or its tokens could
        // pass for this case's.
        s.clear_result();
        const std::vector<float> lp = peaks(c.argmax);
        // The sample count is independent of the number of positions and serves for the segment's
        // end: 24008 samples at 16 a millisecond.
        sv::decode_and_populate(s, m.get(), &p, lp.data(), static_cast<int>(c.argmax.size()), kVocab, c.language,
                                24008);
        ASSERT_TRUE(s.has_result) << c.what;
        std::vector<int32_t> ids;
        for (const auto & t : s.tokens) {
            ids.push_back(t.id);
            EXPECT_EQ(t.word_index, -1);
            EXPECT_EQ(t.text, m.get().tokenizer_.decode(&t.id, 1));
        }
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(s.full_text, c.full) << c.what;
        EXPECT_EQ(s.raw_text, c.raw) << c.what;
        EXPECT_EQ(s.detected_language, c.detected) << c.what;
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, c.full);
        EXPECT_EQ(s.segments[0].t1_ms, 1501);  // 1500.5 ms, rounded away from zero
        EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
    }
    // Nothing but blanks leaves no result; ties go to the lower id.
    s.clear_result();
    // The result is cleared first, so has_result can only be true if this call sets it; the null
    // parameters have to be accepted as well.
    const std::vector<float> blanks = peaks({kBlank, kBlank});
    sv::decode_and_populate(s, m.get(), nullptr, blanks.data(), 2, kVocab, nullptr, 16000);
    EXPECT_FALSE(s.has_result);
    EXPECT_TRUE(s.segments.empty());
    std::vector<float> tie(kVocab, -3.0f);
    tie[kB] = tie[kA] = -1.0f;
    sv::decode_and_populate(s, m.get(), nullptr, tie.data(), 1, kVocab, nullptr, 16000);
    ASSERT_EQ(s.tokens.size(), 1u);
    EXPECT_EQ(s.tokens[0].id, kA);
}

// A head that prefers <|en|> everywhere: one tag and nothing else.
TEST(SenseVoiceRun, AllTagResultThroughTheInterface) {
    SenseVoiceSpec spec;
    // With the head's weights scaled to zero only the bias counts, so the audio has no influence
    // and id 1 has the highest score at each position, which CTC merges into one token.
    spec.ctc_weight_scale = 0.0f;
    spec.ctc_bias.assign(kVocab, 0.0f);
    spec.ctc_bias[kEn] = 4.0f;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(16000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "");
    EXPECT_STREQ(transcribe_raw_text(m.session.get()), "<|en|>");
    EXPECT_STREQ(transcribe_detected_language(m.session.get()), "en");
    ASSERT_EQ(transcribe_n_tokens(m.session.get()), 1);
    transcribe_token token;
    transcribe_token_init(&token);
    ASSERT_EQ(transcribe_get_token(m.session.get(), 0, &token), TRANSCRIBE_OK);
    EXPECT_EQ(token.id, kEn);
    EXPECT_STREQ(token.text, "<|en|>");
    ASSERT_EQ(transcribe_n_segments(m.session.get()), 1);
    transcribe_segment segment;
    transcribe_segment_init(&segment);
    ASSERT_EQ(transcribe_get_segment(m.session.get(), 0, &segment), TRANSCRIBE_OK);
    EXPECT_EQ(segment.t1_ms, 1000);
    EXPECT_STREQ(segment.text, "");

    transcribe_run_params p = run_params();
    // The head still yields <|en|>, but naming a language turns detection off, so the detected
    // language is empty while the kept tag now appears in the full text.
    p.keep_special_tokens = true;
    p.language = "zh";
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), "<|en|>");
    EXPECT_STREQ(transcribe_detected_language(m.session.get()), "");
}

TEST(SenseVoiceRun, LongAndShortAudio) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    {
        // 31 s give 496000 samples, 3098 frames and, one in six and rounded up, 517 stacked ones.
        const std::vector<float> pcm = clip(31 * 16000);
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
        EXPECT_TRUE(
            log.has("sensevoice run: audio is 31.0 s, beyond the ~30 s window this model was trained on; "
                    "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                    "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms."))
            << log.all();
        EXPECT_EQ(m.state().log_probs.size(), (517u + 4) * kVocab);
    }
    {
        // Thirty seconds exactly is still inside the window, so the warning must start above it.
        // The collector of this block sees just this run.
        const std::vector<float> pcm = clip(30 * 16000);
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
        EXPECT_FALSE(log.has("beyond the ~30 s window")) << log.all();
    }
    // One sample short of the 400 that a window needs, so no frame can be made.
    const std::vector<float> pcm = clip(399);
    LogLines log;
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("sensevoice run: input too short for kaldi fbank (n_samples=399 \u2192 T_lfr=0)")) << log.all();
    // The collector is emptied so that the last check covers the three calls below, which are to
    // be refused without a message.
    log.lines.clear();
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(m.session.get(), nullptr, 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sv::run(m.session.get(), pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines.empty()) << log.all();
    EXPECT_EQ(transcribe_run(m.session.get(), clip(400).data(), 400, nullptr), TRANSCRIBE_OK);
}

bool abort_now(void *) { return true; }

// Without weights there is nothing to run; an abort stops before the features.
TEST(SenseVoiceRun, RefusesWhatItCannotRun) {
    TempDir dir;
    transcribe::ModelPtr header;
    ASSERT_EQ(load_model(write_sensevoice({}, dir / "m.gguf"), header, true), TRANSCRIBE_OK);
    transcribe_session * raw = nullptr;
    // transcribe_session_init refuses a model loaded for its metadata, so the family's own
    // function is needed to get a session on one.
    ASSERT_EQ(sv::init_context(header.get(), nullptr, &raw), TRANSCRIBE_OK);
    // Declared after header, so it is destroyed first and the session does not outlive its model.
    SessionPtr bare(raw);
    const std::vector<float> pcm = clip(8000);
    EXPECT_EQ(sv::run(bare.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    const float * batch[1] = {pcm.data()};
    const int lengths[1] = {8000};
    EXPECT_EQ(sv::run_batch(bare.get(), batch, lengths, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    Loaded m;
    // The session is new, so mel_us staying 0 shows that no feature time was recorded before the
    // abort.
    m.session->abort_callback = abort_now;
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(m.session->aborted);
    EXPECT_EQ(m.session->mel_us, 0);
}

// A later run overwrites the session's buffers, so what one run gave is copied out here.
struct Single {
    std::vector<float> log_probs;
    transcribe_session::ResultSet result;
};

Single single_run(const Loaded & m, const std::vector<float> & pcm, const transcribe_run_params * p) {
    EXPECT_EQ(sv::run(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), p), TRANSCRIBE_OK);
    return {m.state().log_probs, m.state().capture_result(TRANSCRIBE_OK)};
}

// A failed ASSERT leaves this helper only, and the calling test goes on. The ones on sizes keep
// the loop and the [0] below inside both vectors.
void expect_same_result(const transcribe_session::ResultSet & got, const transcribe_session::ResultSet & want,
                        size_t index) {
    EXPECT_EQ(got.status, TRANSCRIBE_OK) << index;
    EXPECT_EQ(got.has_result, want.has_result) << index;
    EXPECT_EQ(got.full_text, want.full_text) << index;
    EXPECT_EQ(got.raw_text, want.raw_text) << index;
    EXPECT_EQ(got.detected_language, want.detected_language) << index;
    ASSERT_EQ(got.tokens.size(), want.tokens.size()) << index;
    for (size_t t = 0; t < got.tokens.size(); ++t) EXPECT_EQ(got.tokens[t].id, want.tokens[t].id) << index;
    ASSERT_EQ(got.segments.size(), want.segments.size()) << index;
    if (!got.segments.empty()) {
        EXPECT_EQ(got.segments[0].t1_ms, want.segments[0].t1_ms) << index;
    }
}

TEST(SenseVoiceRun, PaddedBatchOnThreadsEqualsSingleRuns) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_run_params p = run_params();
    p.language = "ko";
    // The clips give 13, 5 and 9 stacked frames, thus 17, 9 and 13 positions, and the two shorter
    // ones have to be padded to 17.
    const std::vector<std::vector<float>> clips = {clip(12000, 1), clip(5000, 2), clip(9000, 3)};
    std::vector<Single> singles;
    for (const auto & c : clips) singles.push_back(single_run(m, c, &p));

    const float * pcm[3] = {clips[0].data(), clips[1].data(), clips[2].data()};
    const int lengths[3] = {12000, 5000, 9000};
    ASSERT_EQ(sv::run_batch(m.session.get(), pcm, lengths, 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(m.session->results.size(), 3u);
    EXPECT_NE(ggml_get_tensor(m.state().graph_ctx.get(), "batch.attn_pad_mask"), nullptr);
    const std::vector<float> batch = m.state().log_probs;
    const size_t longest = singles[0].log_probs.size();  // the first clip is the longest
    // Each utterance starts at a multiple of the longest one's size, 17 * 11 = 187 values, so the
    // second begins at 187 and 99 of its values are real. The padded rest is left out because
    // one.size() ends the loop.
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<float> & one = singles[i].log_probs;
        double worst = 0.0;
        for (size_t k = 0; k < one.size(); ++k)
            worst = std::max(worst, double(std::abs(batch[i * longest + k] - one[k])));
        EXPECT_LT(worst, 1e-4) << i;
        expect_same_result(m.session->results[i], singles[i].result, i);
    }

    // Equal lengths need no masks.
    const float * same[2] = {clips[2].data(), clips[2].data()};
    const int same_lengths[2] = {9000, 9000};
    ASSERT_EQ(sv::run_batch(m.session.get(), same, same_lengths, 2, &p), TRANSCRIBE_OK);
    EXPECT_EQ(ggml_get_tensor(m.state().graph_ctx.get(), "batch.attn_pad_mask"), nullptr);
    EXPECT_EQ(ggml_get_tensor(m.state().graph_ctx.get(), "batch.conv_pad_mask"), nullptr);
    ASSERT_EQ(m.session->results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) expect_same_result(m.session->results[i], singles[2].result, i);

    // A missing utterance sends the batch through single runs.
    const float * holed[3] = {clips[0].data(), nullptr, clips[1].data()};
    const int holed_lengths[3] = {12000, 9000, 5000};
    // The call as a whole succeeds; the null entry gets its own status and keeps its place, so
    // results stay lined up with the inputs.
    ASSERT_EQ(sv::run_batch(m.session.get(), holed, holed_lengths, 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(m.session->results.size(), 3u);
    EXPECT_EQ(m.session->results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    expect_same_result(m.session->results[0], singles[0].result, 0);
    expect_same_result(m.session->results[2], singles[1].result, 2);
}

// Which blocks a graph taps for its dumps, by block count.
TEST(SenseVoiceRun, GraphTaps) {
    struct Case {
        uint32_t n_blocks, tp_blocks;
        const char *mid, *last, *tp_mid, *tp_last;  // null: no such tap
    };
    // The first block is named encoders0.0, so n_blocks = 5 leaves encoders.0 to 3, with 4 / 2 = 2
    // as the middle and 3 as the last. With 3 blocks the middle, 1, is already the last, and with
    // 2 it is block 0, so no further tap is made. The tp blocks are counted from 0 without such an
    // offset: 3 give 1 and 2.
    const std::vector<Case> cases = {
        {2, 0, nullptr, nullptr, nullptr, nullptr},
        {3, 1, "enc.encoders.1.out", nullptr, nullptr, nullptr},
        {5, 3, "enc.encoders.2.out", "enc.encoders.3.out", "enc.tp_encoders.1.out", "enc.tp_encoders.2.out"},
    };
    for (const Case & c : cases) {
        SenseVoiceSpec spec;
        spec.n_blocks = c.n_blocks;
        spec.tp_blocks = c.tp_blocks;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        ggml_context_ptr ctx(ggml_init(ggml_init_params{size_t{8} << 20, nullptr, true}));
        const sv::SenseVoiceEncoderGraph g =
            sv::build_encoder_graph(ctx.get(), m.get().weights, m.get().hparams, 5, 1, false);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_STREQ(g.block0_out->name, "enc.encoders.0.out");
        EXPECT_EQ(g.tp0_out != nullptr, c.tp_blocks > 0);
        for (const auto & [tap, name] : {std::pair{g.block_mid_out, c.mid}, std::pair{g.block_last_out, c.last},
                                         std::pair{g.tp_mid_out, c.tp_mid}, std::pair{g.tp_last_out, c.tp_last}}) {
            // EXPECT_STREQ takes null pointers and treats two of them as equal, so one line covers
            // taps that are present and taps that are not.
            EXPECT_STREQ(tap != nullptr ? tap->name : nullptr, name) << c.n_blocks;
        }
        EXPECT_EQ(g.output->ne[1], 9);
        EXPECT_EQ(g.attn_pad_mask, nullptr);
    }
    LogLines log;
    EXPECT_EQ(sv::build_encoder_graph(nullptr, {}, {}, 5, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("sensevoice encoder: invalid arg (ctx=(nil), n_lfr_frames=5, n_batch=1)")) << log.all();
}

// A file that cannot be opened gives an empty string, so a dump that was not written fails the
// search in the caller.
std::string slurp(const std::filesystem::path & path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

void dumps_every_tap() {
    TempDir dir;
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(12000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 12000, nullptr), TRANSCRIBE_OK);
    // Each pair is a file name without its ending and the stage its JSON has to carry. Middle taps
    // have the block number in the file name but mid in the stage.
    const std::pair<const char *, const char *> dumps[] = {
        {"frontend.in", "frontend.in"},
        {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
        {"enc.prefix.lid_emb", "encoder.prefix.lid"},
        {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo"},
        {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm"},
        {"enc.input.with_prefix", "encoder.input.with_prefix"},
        {"enc.embed.out", "encoder.embed.pos_added"},
        {"enc.encoders0.0.out", "encoder.encoders0.0"},
        {"enc.encoders.0.out", "encoder.encoders.0"},
        {"enc.encoders.1.out", "encoder.encoders.mid"},
        {"enc.after_norm.out", "encoder.after_norm"},
        {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
        {"enc.tp_encoders.1.out", "encoder.tp_encoders.mid"},
        {"enc.tp_norm.out", "encoder.tp_norm"},
        {"ctc.logits.raw", "ctc.logits.raw"},
        {"ctc.log_probs", "ctc.log_probs"},
    };
    for (const auto & [name, stage] : dumps)
        EXPECT_NE(slurp(dir / (std::string(name) + ".json")).find("\"stage\": \"" + std::string(stage) + "\""),
                  std::string::npos)
            << name;
    EXPECT_NE(slurp(dir / "frontend.in.json").find("\"shape\": [13, 24],"), std::string::npos);
    // 17 positions of 11 floats, 4 bytes each, make 748 bytes: the file holds the values and no
    // header.
    EXPECT_EQ(std::filesystem::file_size(dir / "ctc.log_probs.f32"), 17u * kVocab * 4);

    const std::vector<float> other = clip(5000);
    const float * pcm_batch[2] = {pcm.data(), other.data()};
    const int lengths[2] = {12000, 5000};
    ASSERT_EQ(sv::run_batch(m.session.get(), pcm_batch, lengths, 2, nullptr), TRANSCRIBE_OK);
    // Dumps of a batch carry the utterance's index, and the shape is the utterance's own: 5000
    // samples give 5 stacked frames and 4 queries, not the 17 padded positions.
    EXPECT_NE(slurp(dir / "ctc.log_probs.b1.json").find("\"shape\": [9, 11],"), std::string::npos)
        << slurp(dir / "ctc.log_probs.b1.json");
}

TEST(SenseVoiceRun, DumpsEveryTap) { in_fresh_process(dumps_every_tap); }

}  // namespace
