// Scoring clips with the ECAPA-TDNN language identifier: the graph against a
// float64 reference, repeated and mixed-length runs, too-short clips, abort
// and the dumps of its stages.
#include "ecapa_fixture.h"
#include "ecapa_reference.h"
#include "log_lines.h"
#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <ggml-backend.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::ecapa::Loaded;

// The weights as written, before any conversion.
ecapa_reference::Weights written(const Loaded & m) {
    // Holds a reference to m and hands out references into its writer, so the result must not
    // outlive m.
    return [&m](const std::string & name) -> const std::vector<float> & { return m.writer.values(name); };
}

// The weights as the model holds them, read back from its tensors as floats.
ecapa_reference::Weights held(const Loaded & m) {
    // Shared, because a std::function may be copied and the copies should fill one cache. A
    // std::map keeps its elements in place when others are inserted, so references returned
    // earlier stay valid while more weights are looked up.
    auto cache = std::make_shared<std::map<std::string, std::vector<float>>>();
    return [&m, cache](const std::string & name) -> const std::vector<float> & {
        // Inserts an empty vector for a new name, which the code below fills; a name seen before
        // returns at once.
        auto [it, fresh] = cache->try_emplace(name);
        if (!fresh) return it->second;
        const ggml_tensor * t = ggml_get_tensor(m.get().weight_ctx.get(), name.c_str());
        std::vector<uint8_t> raw(ggml_nbytes(t));
        // Copies the bytes out through the backend, so this does not depend on where the tensor's
        // memory is.
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        it->second.resize(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(it->second.data(), raw.data(), raw.size());
        } else {
            // The type is the one held after loading, so a weight stored as Q8_0 and widened at
            // load is read here as F16.
            ggml_get_type_traits(t->type)->to_float(raw.data(), it->second.data(), ggml_nelements(t));
        }
        return it->second;
    };
}

// The scores the reference gives for the clip, from the model's own front end.
std::vector<double> reference_scores(const Loaded & m, const std::vector<float> & pcm,
                                     const ecapa_reference::Weights & weights) {
    std::vector<float> mel;
    int n_mels = 0, T = 0;
    // The reference starts from the same features as the graph, so the comparison covers the
    // encoder and classifier but not the front end. EXPECT is used because ASSERT cannot return
    // from a function that has a result.
    EXPECT_EQ(m.get().mel->compute(pcm.data(), pcm.size(), mel, n_mels, T, 1, 0), TRANSCRIBE_OK);
    std::vector<float> frames(mel.size());
    // The front end writes one band after another, the reference reads one frame after another.
    // With 8 bands and 126 frames, band 2 of frame 5 moves from 2 * 126 + 5 = 257 to 5 * 8 + 2 =
    // 42.
    for (int k = 0; k < n_mels; ++k)
        for (int t = 0; t < T; ++t) frames[static_cast<size_t>(t * n_mels + k)] = mel[static_cast<size_t>(k * T + t)];
    return ecapa_reference::logits(weights, m.get().hparams, frames, T);
}

// Uses the weights as written, which suits files whose weights are stored in F32; after rounding
// or widening, pass held(m) instead.
std::vector<double> reference_scores(const Loaded & m, const std::vector<float> & pcm) {
    return reference_scores(m, pcm, written(m));
}

void expect_near_reference(const std::vector<float> & got, const std::vector<double> & want, double tolerance) {
    // A failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "label " << i;
}

TEST(EcapaTdnnRun, ScoresMatchFloat64Reference) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    auto session = ecapa::new_session(m);
    // At hop 32 these give 4000 / 32 + 1 = 126 and 2300 / 32 + 1 = 72 frames, so the two clips
    // need graphs of different sizes.
    const std::vector<float> a = ecapa::clip(4000), b = ecapa::clip(2300, 11);
    std::vector<float> first, other, again;
    ASSERT_EQ(m.ops().run(session.get(), a.data(), static_cast<int>(a.size()), first), TRANSCRIBE_OK);
    expect_near_reference(first, reference_scores(m, a), 1e-4);
    EXPECT_GT(session->encode_us, 0);
    // A shorter clip rebuilds the graph; the first clip again gives the same bits.
    ASSERT_EQ(m.ops().run(session.get(), b.data(), static_cast<int>(b.size()), other), TRANSCRIBE_OK);
    expect_near_reference(other, reference_scores(m, b), 1e-4);
    ASSERT_EQ(m.ops().run(session.get(), a.data(), static_cast<int>(a.size()), again), TRANSCRIBE_OK);
    // Exact equality: anything the shorter run left behind in the session would show in these
    // bits.
    EXPECT_EQ(again, first);
    // The thread count changes nothing.
    auto single = ecapa::new_session(m, 1);
    ASSERT_EQ(m.ops().run(single.get(), a.data(), static_cast<int>(a.size()), again), TRANSCRIBE_OK);
    // Held to the reference within the tolerance, not to the exact bits of the first run.
    expect_near_reference(again, reference_scores(m, a), 1e-4);
}

TEST(EcapaTdnnRun, HalfPrecisionWeights) {
    EcapaSpec spec;
    // Reduced types in different parts of the network: the first convolution, one inside a block,
    // one in the aggregation and the Q8_0 weight that is widened at load.
    spec.types = {{"blk.0.conv.weight", GGML_TYPE_F16},
                  {"blk.1.res2.3.conv.weight", GGML_TYPE_F16},
                  {"mfa.w2.weight", GGML_TYPE_F16},
                  {"fc.weight", GGML_TYPE_Q8_0}};
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    auto session = ecapa::new_session(m);
    const std::vector<float> a = ecapa::clip(4000);
    std::vector<float> scores;
    ASSERT_EQ(m.ops().run(session.get(), a.data(), static_cast<int>(a.size()), scores), TRANSCRIBE_OK);
    // The reference gets the weights as the model holds them, so their rounding is on both sides
    // and does not count as an error of the graph.
    expect_near_reference(scores, reference_scores(m, a, held(m)), 5e-3);
}

// At hop 32, n samples give n / 32 + 1 frames; the paddings are 2, 2, 3, 4.
TEST(EcapaTdnnRun, ClipsTooShortForThePadding) {
    struct Case {
        int samples;
        transcribe_status want;
        const char * log;
    };
    // Reflection by p needs at least p + 1 frames. 40 samples give 2 frames, too few for padding
    // 2; 70 give 3, which passes 2 and fails at 3; 100 give 4 and fail at 4; 130 give 5 and pass.
    // The message therefore names the first stage that does not fit. The 20 samples of the first
    // case are refused with a different status.
    const std::vector<Case> cases = {
        {20, TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
        {40, TRANSCRIBE_ERR_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=2 is too short for reflect padding 2"},
        {70, TRANSCRIBE_ERR_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=3 is too short for reflect padding 3"},
        {100, TRANSCRIBE_ERR_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=4 is too short for reflect padding 4"},
        {130, TRANSCRIBE_OK, ""},
    };
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // One session serves all cases, so the last one also shows that refused clips leave it usable.
    auto session = ecapa::new_session(m);
    for (const Case & c : cases) {
        const std::vector<float> pcm = ecapa::clip(c.samples);
        // A marker no run is expected to produce: a refused clip must leave it in place, a scored
        // one must replace it.
        std::vector<float> scores = {42.0f};
        LogLines log;
        EXPECT_EQ(m.ops().run(session.get(), pcm.data(), c.samples, scores), c.want) << c.samples;
        EXPECT_TRUE(log.has(c.log)) << c.samples << "\n" << log.all();
        if (c.want == TRANSCRIBE_OK) {
            expect_near_reference(scores, reference_scores(m, pcm), 1e-4);
        } else {
            EXPECT_EQ(scores, std::vector<float>{42.0f}) << c.samples;
        }
    }
}

struct AbortAfter {
    int calls = 0;
    int stop_at = 0;  // the call that asks to stop, counted from 1
    static bool check(void * self) {
        auto * a = static_cast<AbortAfter *>(self);
        // Counts first, then compares: with stop_at 2 the first call returns false and the second
        // true. Later calls would return true as well.
        return ++a->calls >= a->stop_at;
    }
};

// Before the front end, or once it has run: 13 and the scores as they were.
TEST(EcapaTdnnRun, AbortLeavesScoresUntouched) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = ecapa::clip(4000);
    for (const int stop_at : {1, 2}) {
        // A new session for each turn, so that the aborted flag and the front-end time do not
        // carry over.
        auto session = ecapa::new_session(m);
        AbortAfter hook{0, stop_at};
        session->abort_callback = AbortAfter::check;
        // The session keeps only the address, so the hook has to live until run has returned.
        session->abort_user_data = &hook;
        std::vector<float> scores = {1.0f, 2.0f};
        EXPECT_EQ(m.ops().run(session.get(), pcm.data(), static_cast<int>(pcm.size()), scores), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(session->aborted);
        // Once told to stop, the run must not ask again.
        EXPECT_EQ(hook.calls, stop_at);
        EXPECT_EQ(scores, (std::vector<float>{1.0f, 2.0f}));
        // Shows where the stop happened: at the first call no front-end time has been recorded, at
        // the second it has.
        EXPECT_EQ(session->mel_us > 0, stop_at == 2);
    }
}

// Without weights there is nothing to run; with bad input nothing is read.
TEST(EcapaTdnnRun, RefusesWhatItCannotRun) {
    TempDir dir;
    transcribe::ModelPtr header;
    // The last argument asks for a metadata-only load: the model has its operations and header but
    // no weights.
    ASSERT_EQ(load_model(write_ecapa({}, dir / "m.gguf"), header, true), TRANSCRIBE_OK);
    const transcribe::LangidOps & ops = *header->ops->langid;
    // new_session hands over a raw pointer, which the unique_ptr has to free; the model is then
    // set by hand.
    std::unique_ptr<transcribe_langid_session> s(ops.new_session());
    s->model = header.get();
    const std::vector<float> pcm = ecapa::clip(4000);
    std::vector<float> scores;
    EXPECT_EQ(ops.run(s.get(), pcm.data(), 4000, scores), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    Loaded m;
    auto session = ecapa::new_session(m);
    EXPECT_EQ(m.ops().run(session.get(), nullptr, 4000, scores), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(m.ops().run(session.get(), pcm.data(), -1, scores), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Covers all three refusals, since they share this vector.
    EXPECT_TRUE(scores.empty());
}

std::string slurp(const std::filesystem::path & path) {
    std::ostringstream text;
    // A file that does not exist yields an empty string, so a missing dump fails the searches
    // below instead of passing unseen.
    text << std::ifstream(path).rdbuf();
    return text.str();
}

void dumps_every_stage() {
    TempDir dir;
    // Set before the model is loaded and the session made, so the directory is known to whatever
    // reads it first. The variable belongs to the whole process, which is why this body runs in
    // one of its own.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    auto session = ecapa::new_session(m);
    const std::vector<float> pcm = ecapa::clip(4000);  // 126 frames
    std::vector<float> scores;
    ASSERT_EQ(m.ops().run(session.get(), pcm.data(), 4000, scores), TRANSCRIBE_OK);
    // The copies kept for the dump change nothing of the result.
    expect_near_reference(scores, reference_scores(m, pcm), 1e-4);
    EXPECT_NE(slurp(dir / "fe.mel.json").find("\"shape\": [126, 8],"), std::string::npos) << slurp(dir / "fe.mel.json");
    EXPECT_EQ(std::filesystem::file_size(dir / "fe.mel.f32"), 126u * 8 * 4);
    // Pooling removes the time dimension, so no factor 126: 6 x 16 = 96 values, two statistics for
    // each of the 48 aggregation channels.
    EXPECT_EQ(std::filesystem::file_size(dir / "enc.asp.out.f32"), 6u * 16 * 4);
    EXPECT_EQ(std::filesystem::file_size(dir / "enc.blk.1.tdnn1.out.f32"), 126u * 16 * 4);
    EXPECT_EQ(std::filesystem::file_size(dir / "enc.asp.attn_logits.f32"), 126u * 48 * 4);
    for (const char * name : {"enc.blk.0.out", "enc.blk.1.res2.out", "enc.blk.1.se.out", "enc.blk.1.out",
                              "enc.blk.2.out", "enc.blk.3.out", "enc.mfa.out", "enc.emb"})
        EXPECT_NE(slurp(dir / (std::string(name) + ".json")).find("\"stage\": \"encoder\""), std::string::npos) << name;
    for (const char * name : {"cls.hidden", "cls.logits_raw"})
        EXPECT_NE(slurp(dir / (std::string(name) + ".json")).find("\"stage\": \"classifier\""), std::string::npos)
            << name;
    std::vector<float> logits(3);
    // Three labels of 4 bytes each. If the file were missing, the zeros would stay and the
    // comparison would fail.
    std::ifstream(dir / "cls.logits_raw.f32", std::ios::binary).read(reinterpret_cast<char *>(logits.data()), 12);
    // Bit for bit the same: the scores returned are the raw classifier outputs, with nothing
    // applied after them.
    EXPECT_EQ(logits, scores);
}

TEST(EcapaTdnnRun, DumpsEveryStage) { in_fresh_process(dumps_every_stage); }

}  // namespace
