// Sortformer diarisation through the engine's interface and the role table:
// offline runs with every preset, their refusals, push streaming that
// matches the offline run, and the runs' dumps.
#include "arch/sortformer/diarize_ops.h"
#include "base/diarize.h"
#include "sortformer_fixture.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace {

using namespace orvel::test;
namespace sf = transcribe::sortformer;

// Tests build a tiny Sortformer model from a spec, open a single-threaded session on it and run
// seeded noise through one of two ways in: the public transcribe_diarize_run call, or the
// k_diarize_ops table, which also exposes stream begin, feed, flush and reset. Results are read
// back as segments, as per-frame probabilities, from the family session's own state, or from dump
// files. Sessions are reused within a test, so several checks also depend on a new run or begin
// replacing what the last one left. Tests that set the dump directory run in a process of their
// own.
struct SessionFree {
    void operator()(transcribe_diarize_session * s) const { transcribe_diarize_session_free(s); }
};
using Session = std::unique_ptr<transcribe_diarize_session, SessionFree>;

// Uses EXPECT because ASSERT cannot return from a function with a result; if init fails, the test
// records it and still gets whatever s holds, which starts as null.
Session new_session(const ModelHolder & model) {
    // One thread: the tiny graphs would spend their time in the pool's barriers.
    transcribe_diarize_session_params params;
    transcribe_diarize_session_params_init(&params);
    params.n_threads = 1;
    transcribe_diarize_session * s = nullptr;
    EXPECT_EQ(transcribe_diarize_session_init(model.get(), &params, &s), TRANSCRIBE_OK);
    return Session(s);
}

// Gives tests the internal state behind the public handle. The session must not be empty, and a
// session of another family makes the reference cast throw std::bad_cast.
sf::SortformerSession & family(const Session & s) { return dynamic_cast<sf::SortformerSession &>(*s); }

// The same seed and length give the same samples again, so runs can be compared. The scale is the
// standard deviation around zero, and values are not clipped.
std::vector<float> noise(size_t n, uint32_t seed, float scale = 0.1f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, scale);
    std::vector<float> v(n);
    for (float & x : v) x = g(rng);
    return v;
}

// The defaulted comparison lets whole segment lists be compared exactly, with times in
// milliseconds.
struct Segment {
    int64_t t0, t1;
    int32_t speaker;
    bool operator==(const Segment &) const = default;
};

// Copies the session's current result out, so a list taken here can be compared with that of a
// later run on the same session.
std::vector<Segment> segments(const Session & s) {
    std::vector<Segment> out;
    for (int i = 0; i < transcribe_diarize_n_segments(s.get()); ++i) {
        transcribe_speaker_segment seg;
        // Each struct is initialised before the library fills it, as with the params and extension
        // structs in these tests.
        transcribe_speaker_segment_init(&seg);
        EXPECT_EQ(transcribe_diarize_get_segment(s.get(), i, &seg), TRANSCRIBE_OK);
        out.push_back({seg.t0_ms, seg.t1_ms, seg.speaker_id});
    }
    return out;
}

// Head biases +10, -10, +10, -10: speakers 1 and 3 talk all the time.
SortformerSpec two_speakers() {
    SortformerSpec spec;
    spec.head_bias = {10.0f, -10.0f, 10.0f, -10.0f};
    return spec;
}

TEST(SortformerRun, FixedHeadGivesTwoWholeSegmentsForEveryPreset) {
    LoadedSortformer m(two_speakers());
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    transcribe_sortformer_diarize_ext ext;
    transcribe_sortformer_diarize_ext_init(&ext);
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    // Only the address is stored, so changing ext.preset in the loop reaches the next run without
    // touching params again.
    params.extension = &ext;
    const std::vector<float> five = noise(16000 * 5, 1), half = noise(8000, 2);
    for (int32_t preset = 0; preset <= 3; ++preset) {
        ext.preset = preset;
        ASSERT_EQ(transcribe_diarize_run(session.get(), five.data(), int(five.size()), &params), TRANSCRIBE_OK);
        // 80000 samples at a 160-sample hop are 500 mel frames; eight of these make one encoder
        // frame, so 62.5 rounds up to 63, and 63 frames of 80 ms end at 5040 ms. Head outputs 0
        // and 2 are reported as speakers 1 and 3.
        EXPECT_EQ(segments(session), (std::vector<Segment>{{0, 5040, 1}, {0, 5040, 3}})) << "preset " << preset;
        ASSERT_EQ(transcribe_diarize_run(session.get(), half.data(), int(half.size()), &params), TRANSCRIBE_OK);
        // 8000 samples are 50 mel frames, rounded up to 7 encoder frames, which end at 560 ms.
        // Finding just two segments also shows that the five-second result was replaced.
        EXPECT_EQ(segments(session), (std::vector<Segment>{{0, 560, 1}, {0, 560, 3}})) << "preset " << preset;
    }
}

TEST(SortformerRun, RefusedExtensionsAndAborts) {
    LoadedSortformer m(two_speakers());
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    transcribe_sortformer_diarize_ext ext;
    transcribe_sortformer_diarize_ext_init(&ext);
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    params.extension = &ext;
    const std::vector<float> audio = noise(16000, 3);
    struct Case {
        const char * what;
        uint64_t size;
        uint32_t kind;
        int32_t preset;
        transcribe_status want;
    };
    // Each row spoils one field and keeps the others acceptable, so the status can be tied to that
    // field. A wrong size has its own status, while a wrong kind or preset is an invalid argument.
    const Case cases[] = {
        {"preset 4", 24, ext.kind, 4, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"size 20", 20, ext.kind, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"kind PKST", 24, TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T'), 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        // Works on a copy so that ext keeps its initialised size and kind for the stream calls
        // further down.
        transcribe_sortformer_diarize_ext bad = ext;
        bad.struct_size = c.size;
        bad.kind = c.kind;
        bad.preset = c.preset;
        params.extension = &bad;
        EXPECT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), &params), c.want) << c.what;
    }
    // A stream start does not validate: an unknown preset means the file's values.
    ext.preset = 4;
    // Until here params still points at the last loop's copy, which no longer exists, so it must
    // be aimed at ext again before the next call.
    params.extension = &ext;
    ASSERT_EQ(sf::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    EXPECT_EQ(family(session).push.params.chunk_len, 6);
    ext.preset = 3;
    ASSERT_EQ(sf::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    // The second begin follows the first with no reset between them, and the stream's parameters
    // are those of preset 3.
    EXPECT_EQ(family(session).push.params.chunk_right_context, 7);

    {
        // A negative context from the environment is refused, not run past the chunk.
        const ScopedEnv lc("TRANSCRIBE_SORTFORMER_STREAM_LC", "-3");
        EXPECT_EQ(sf::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        transcribe::DiarizeProbs out;
        // The offline run reads the same variables as the stream start, and both read them at call
        // time: the begin just above this block succeeded before the variable was set.
        EXPECT_EQ(sf::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, out),
                  TRANSCRIBE_ERR_INVALID_ARGUMENT);
        const ScopedEnv cache("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "0");
        const ScopedEnv fine("TRANSCRIBE_SORTFORMER_STREAM_LC", "1");
        // The left context is back to a valid 1 here, so the refusal must come from the speaker
        // cache length of 0. The guards are destroyed in reverse order, which unwinds the nested
        // setting of the same variable correctly.
        EXPECT_EQ(sf::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, out),
                  TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }

    // Feed or flush without a begin (or after a reset) is refused.
    sf::k_diarize_ops.stream_reset(session.get());
    transcribe::DiarizeProbs out;
    EXPECT_EQ(sf::k_diarize_ops.stream_feed(session.get(), audio.data(), 100, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sf::k_diarize_ops.stream_flush(session.get(), out), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // Emptying the features first makes the last check meaningful: whatever is there after the
    // aborted run would have come from that run.
    family(session).features.clear();
    family(session).abort_callback = [](void *) { return true; };
    EXPECT_EQ(sf::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), nullptr, out),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(family(session).aborted);
    EXPECT_TRUE(family(session).features.empty());
}

TEST(SortformerRun, PushStreamMatchesTheOfflineRun) {
    SortformerSpec spec;
    spec.normalize = "none";  // per-call normalisation would make streamed features differ
    LoadedSortformer m(spec);
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    const std::vector<float> audio = noise(160 * 300, 4, 0.3f);
    transcribe::DiarizeProbs offline;
    ASSERT_EQ(sf::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), nullptr, offline), TRANSCRIBE_OK);
    ASSERT_EQ(offline.n_frames, 38);
    // Makes sure the audio is long enough for the speaker cache to be compressed, so the
    // comparison covers that path and not just the first chunks.
    EXPECT_GT(family(session).scratch.state.compress_count, 0);

    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    ASSERT_EQ(sf::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    std::mt19937 rng(5);
    std::vector<float> streamed;
    transcribe::DiarizeProbs piece;
    for (size_t at = 0; at < audio.size();) {
        // Piece sizes from 1 to 3000 bear no relation to the 160-sample hop, so frames and chunks
        // straddle feed boundaries. The lower bound keeps the loop advancing, and the min trims
        // the last piece to what is left.
        const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 3000)(rng), audio.size() - at);
        ASSERT_EQ(sf::k_diarize_ops.stream_feed(session.get(), audio.data() + at, int(n), piece), TRANSCRIBE_OK);
        // The whole piece is appended after each call, so a feed must replace its contents; a feed
        // that completes no chunk has to leave it empty or old frames would be counted twice.
        streamed.insert(streamed.end(), piece.probabilities.begin(), piece.probabilities.end());
        at += n;
    }
    // The flush returns the frames that the feeds held back while waiting for more audio; without
    // it the stream would come out shorter than the offline run.
    ASSERT_EQ(sf::k_diarize_ops.stream_flush(session.get(), piece), TRANSCRIBE_OK);
    streamed.insert(streamed.end(), piece.probabilities.begin(), piece.probabilities.end());
    ASSERT_EQ(streamed.size(), offline.probabilities.size());
    for (size_t i = 0; i < streamed.size(); ++i) EXPECT_NEAR(streamed[i], offline.probabilities[i], 1e-5) << i;
    // Memory stays bounded: the kept samples and frames are a few chunks' worth.
    EXPECT_LT(family(session).push.pcm.size(), 2000u);
}

TEST(SortformerRun, StreamedMelFramesWaitForTheirWindows) {
    LoadedSortformer m(two_speakers());
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    const std::vector<float> audio = noise(1000, 6);
    ASSERT_EQ(sf::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    transcribe::DiarizeProbs out;
    ASSERT_EQ(sf::k_diarize_ops.stream_feed(session.get(), audio.data(), 1000, out), TRANSCRIBE_OK);
    // 1000 samples span 6.25 hops, which makes 7 mel frames in the end, but the last two need
    // samples past the end and wait for the flush. Five mel frames are also far from the 48 behind
    // a chunk of 6 encoder frames, so no output appears yet.
    EXPECT_EQ(family(session).push.mel_frames, 5);
    EXPECT_EQ(out.n_frames, 0);
    ASSERT_EQ(sf::k_diarize_ops.stream_flush(session.get(), out), TRANSCRIBE_OK);
    EXPECT_EQ(family(session).push.mel_frames, 7);
    EXPECT_EQ(out.n_frames, 1);  // ceil(7 / 8)

    // Fewer than two frames' worth of samples: nothing.
    ASSERT_EQ(sf::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    ASSERT_EQ(sf::k_diarize_ops.stream_feed(session.get(), audio.data(), 150, out), TRANSCRIBE_OK);
    ASSERT_EQ(sf::k_diarize_ops.stream_flush(session.get(), out), TRANSCRIBE_OK);
    // The struct still held one frame from the earlier flush, so 0 shows that it was overwritten
    // and that the new begin dropped the old stream's samples.
    EXPECT_EQ(out.n_frames, 0);
}

// The dump switch is read once per process.
void dumps_compressions_and_the_probabilities() {
    TempDir dumps;
    // Both variables are set before the model is loaded, ahead of anything that could read and
    // keep the dump switch.
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    setenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1", 1);
    LoadedSortformer m;
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    const std::vector<float> audio = noise(16000 * 3, 7);
    ASSERT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_OK);
    // Numbering starts at 000, so at least three compressions are needed for the 002 files to
    // exist.
    ASSERT_GE(family(session).scratch.state.compress_count, 3);
    // The third compression is numbered 002.
    for (const char * name : {"compress.002.input_preds", "compress.002.frame_idx", "compress.002.is_disabled",
                              "compress.002.spkcache_preds", "diar.probs"})
        EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
    // Dumps hold 32-bit floats even for indices: 12 entries make 48 bytes.
    EXPECT_EQ(std::filesystem::file_size(dumps / "compress.002.frame_idx.f32"), 12u * sizeof(float));
    EXPECT_EQ(std::filesystem::file_size(dumps / "diar.probs.f32"), 38u * 4 * sizeof(float));
}

// An earlier test in the same process may already have fixed the dump switch as unset, so the body
// needs a new process.
TEST(SortformerRun, DumpsCompressionsAndTheProbabilities) { in_fresh_process(dumps_compressions_and_the_probabilities); }

std::vector<float> dumped(const TempDir & dir, const std::string & name) {
    return read_f32(dir / (name + ".f32"));
}

// Parsing with exceptions turned off makes a missing or malformed file yield a non-object, which
// becomes an empty stage and a failed comparison instead of a throw.
std::string stage_of(const TempDir & dir, const std::string & name) {
    const nlohmann::json meta = nlohmann::json::parse(std::ifstream(dir / (name + ".json")), nullptr, false);
    return meta.is_object() ? meta.value("stage", "") : "";
}

// With the variable set, each run first passes the whole utterance through
// the encoder and the head and dumps every stage; the streamed result stays.
void dumps_the_whole_utterance_pass() {
    TempDir dumps;
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    const SortformerSpec spec;
    LoadedSortformer m(spec);
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    const int E = 16, D = 8, S = 4, M = 16;
    // Three seconds: 300 mel frames, 38 encoder frames, many chunks behind the speaker cache.
    const std::vector<float> audio = noise(16000 * 3, 8, 0.3f);
    ASSERT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_OK);
    const std::vector<Segment> plain = segments(session);
    // Read now because the next run writes the same file name again.
    const std::vector<float> plain_probs = dumped(dumps, "diar.probs");
    ASSERT_EQ(plain_probs.size(), 38u * S);
    // Sizes are frames times values per frame: the mel input has 300 x 16 = 4800 floats, and
    // everything after the encoder's reduction by eight has 38 frames.
    const std::pair<const char *, size_t> passes[] = {
        {"enc.mel.in", 300 * M},           {"enc.fastconformer.out", 38 * E}, {"enc.encoder_proj.out", 38 * D},
        {"enc.transformer.out", 38 * D}, {"diar.preds_offline", 38 * S},
    };
    for (const auto & [name, size] : passes)
        EXPECT_FALSE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;

    // Set after a run has already taken place, so this switch has to be read for each run, unlike
    // the dump directory.
    const ScopedEnv offline("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "1");
    ASSERT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(segments(session), plain);
    // Exact equality, with no tolerance: the additional pass must leave the streaming state and
    // its results untouched.
    EXPECT_EQ(dumped(dumps, "diar.probs"), plain_probs);
    for (const auto & [name, size] : passes) {
        EXPECT_EQ(dumped(dumps, name).size(), size) << name;
        // Only the mel input counts as front end, despite its "enc." prefix; the offline
        // predictions are filed under the encoder stage.
        EXPECT_EQ(stage_of(dumps, name), name == std::string("enc.mel.in") ? "frontend" : "encoder") << name;
    }
    EXPECT_EQ(dumped(dumps, "enc.mel.in"), family(session).features);
    // The offline predictions are the head's over the dumped encoder output.
    expect_close(dumped(dumps, "diar.preds_offline"),
                 reference(m, spec, "head", dumped(dumps, "enc.fastconformer.out"), E, 38 * S), 1e-4);

    // An utterance within one chunk is streamed exactly as the whole pass runs it.
    const std::vector<float> short_audio = noise(6400, 9, 0.3f);
    ASSERT_EQ(transcribe_diarize_run(session.get(), short_audio.data(), int(short_audio.size()), nullptr),
              TRANSCRIBE_OK);
    const std::vector<float> streamed = dumped(dumps, "diar.probs"), whole = dumped(dumps, "diar.preds_offline");
    // 20 values in place of the earlier 152 also show that the files were rewritten by this run.
    ASSERT_EQ(streamed.size(), 5u * S);
    ASSERT_EQ(whole.size(), streamed.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], streamed[i], 1e-5) << i;
}

TEST(SortformerRun, OfflineDumpWritesTheWholeUtterancePass) { in_fresh_process(dumps_the_whole_utterance_pass); }

}  // namespace
