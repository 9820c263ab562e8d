// Silero voice-activity scoring against a double-precision reference of the
// network, and the stream rules: carried state, blocks, reset, abort, dumps.
#include "arch/silero_vad/scoring.h"
#include "log_lines.h"
#include "silero_reference.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "vad_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using namespace orvel::test;
namespace sv = transcribe::silero_vad;

// Writes a synthetic model, loads it and keeps the writer, so that a SileroReference can be built
// from the very weights the engine loaded.
struct LoadedSilero {
    explicit LoadedSilero(const SileroSpec & s = {}) : spec(s) {
        write_silero(writer, spec);
        // ASSERT macros cannot be used in a constructor, so a failed load is only recorded here; a
        // test that must not go on checks the model itself.
        EXPECT_EQ(load_model(writer.write(dir / "m.gguf").string(), model), TRANSCRIBE_OK);
    }
    std::vector<float> score(VadSession & s, const float * pcm, int64_t n) const {
        std::vector<float> out(static_cast<size_t>(n));
        EXPECT_EQ(vad_ops(model).score(s.get(), pcm, n, out.data()), TRANSCRIBE_OK);
        return out;
    }
    SileroSpec spec;
    // Members are destroyed in reverse order, so the model goes before the directory that holds
    // its file.
    TempDir dir;
    GgufWriter writer;
    ModelHolder model;
};

void expect_near(const std::vector<float> & got, const std::vector<double> & want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    double spread = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "frame " << i;
        // Tracks how far the reference moves from its first value. It must exceed 1e-3, a hundred
        // times the 1e-5 tolerance the tests pass, or a constant output could match by chance. An
        // empty result fails as well, since its spread is 0.
        spread = std::max(spread, std::fabs(want[i] - want[0]));
    }
    EXPECT_GT(spread, 1e-3) << "the reference barely moves: the comparison would prove little";
}

TEST(SileroVadScore, MatchesTheDoublePrecisionNetwork) {
    for (const SileroSpec & spec : {SileroSpec{.weight_scale = 0.2f}, tiny_silero()}) {
        LoadedSilero m(spec);
        ASSERT_TRUE(m.model);
        // 300 frames do not fit in one block of 256, so a single call also tests the state carried
        // from the first block to the remaining 44 frames.
        const size_t frames = 300;
        const std::vector<float> pcm = mixed_audio(frames * spec.frame_samples);
        SileroReference ref(spec, m.writer);
        const std::vector<double> want = ref.score(pcm, frames);

        VadSession s = new_vad_session(m.model, 4);
        vad_ops(m.model).reset(s.get());
        expect_near(m.score(s, pcm.data(), frames), want, 1e-5);

        // Three calls of 100 carry the stream exactly as one of 300 does.
        vad_ops(m.model).reset(s.get());
        std::vector<float> pieces;
        for (int k = 0; k < 3; ++k) {
            // The offset is in samples: the third part starts at frame 200, or 200 *
            // frame_samples.
            const std::vector<float> part = m.score(s, pcm.data() + k * 100 * spec.frame_samples, 100);
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        expect_near(pieces, want, 1e-5);
    }
}

TEST(SileroVadScore, StreamRules) {
    LoadedSilero m(SileroSpec{.weight_scale = 0.2f});
    const transcribe::VadOps & ops = vad_ops(m.model);
    const std::vector<float> pcm = mixed_audio(40 * 512);
    SileroReference ref(m.spec, m.writer);
    const std::vector<double> want = ref.score(pcm, 40);

    // Never reset: the stream starts from silence all the same.
    VadSession s = new_vad_session(m.model);
    std::vector<float> first = m.score(s, pcm.data(), 40);
    expect_near(first, want, 1e-5);
    ops.reset(s.get());
    // Equality is exact: the same session and input after a reset must give the same bits, so no
    // state may survive the reset.
    EXPECT_EQ(m.score(s, pcm.data(), 40), first);

    // One frame: a graph of four, one value written, the stream one frame on.
    ops.reset(s.get());
    // -1 cannot be a probability, so a slot that still holds it was not written. The second slot
    // shows whether a call for one frame writes too much.
    float out[2] = {-1.0f, -1.0f};
    ASSERT_EQ(ops.score(s.get(), pcm.data(), 1, out), TRANSCRIBE_OK);
    EXPECT_EQ(static_cast<sv::Session &>(*s).graph_batch, 4);
    EXPECT_NEAR(out[0], want[0], 1e-5);
    EXPECT_EQ(out[1], -1.0f);
    // Scoring the second frame alone checks that the stream moved on by one frame and not by the
    // four the graph holds.
    EXPECT_NEAR(m.score(s, pcm.data() + 512, 1)[0], want[1], 1e-5);

    // Nothing to score writes nothing; missing buffers are refused.
    EXPECT_EQ(ops.score(s.get(), pcm.data(), 0, out), TRANSCRIBE_OK);
    // A count of zero or less succeeds even with null buffers, so the count has to be looked at
    // before the pointers; with a count of 1 the same null pointers are refused.
    EXPECT_EQ(ops.score(s.get(), nullptr, -3, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(ops.score(s.get(), nullptr, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ops.score(s.get(), pcm.data(), 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // Releasing the scratch forgets the graph; the next block builds another.
    s->release_scratch();
    EXPECT_EQ(static_cast<sv::Session &>(*s).graph_batch, 0);
    ops.reset(s.get());
    // The rebuilt graph must give the same bits as the first one.
    EXPECT_EQ(m.score(s, pcm.data(), 40), first);
}

TEST(SileroVadScore, MetadataOnlyModelIsRefused) {
    TempDir dir;
    GgufWriter w;
    write_silero(w, {});
    ModelHolder m;
    // The last argument loads the metadata alone. Making and resetting a session must still work
    // on such a model; the refusal comes from scoring, which leaves the output alone.
    ASSERT_EQ(load_model(w.write(dir / "m.gguf").string(), m, true), TRANSCRIBE_OK);
    VadSession s = new_vad_session(m);
    vad_ops(m).reset(s.get());
    std::vector<float> pcm(512), out(1, -1.0f);
    LogLines log;
    EXPECT_EQ(vad_ops(m).score(s.get(), pcm.data(), 1, out.data()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("metadata_only"));
    EXPECT_EQ(out[0], -1.0f);
}

TEST(SileroVadScore, AbortBeforeABlock) {
    LoadedSilero m(tiny_silero());
    const transcribe::VadOps & ops = vad_ops(m.model);
    const std::vector<float> pcm = mixed_audio(300 * 32);
    // The callback returns true once it has been called more than stop_at times: 0 stops before
    // the first block, 1 lets one block through.
    struct Hook {
        int calls = 0;
        int stop_at = 0;
    } hook;
    VadSession s = new_vad_session(m.model);
    s->abort_user_data = &hook;
    s->abort_callback = [](void * user) {
        auto * h = static_cast<Hook *>(user);
        return ++h->calls > h->stop_at;
    };
    std::vector<float> out(300, -1.0f);
    ops.reset(s.get());
    EXPECT_EQ(ops.score(s.get(), pcm.data(), 300, out.data()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(std::count(out.begin(), out.end(), -1.0f), 300);

    // Assigns to the same object, so the pointer already stored in the session stays valid and the
    // call count starts again at 0.
    hook = {0, 1};
    ops.reset(s.get());
    EXPECT_EQ(ops.score(s.get(), pcm.data(), 300, out.data()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(std::count(out.begin(), out.begin() + 256, -1.0f), 0);
    // One block of 256 was finished, which leaves 300 - 256 = 44 values untouched. Results written
    // before the abort remain valid and are compared with the reference below.
    EXPECT_EQ(std::count(out.begin() + 256, out.end(), -1.0f), 44);
    SileroReference ref(m.spec, m.writer);
    const std::vector<double> want = ref.score(pcm, 256);
    for (size_t i = 0; i < 256; ++i) EXPECT_NEAR(out[i], want[i], 1e-5) << i;
}

void reset_writes_the_trace() {
    TempDir dumps;
    // Set before the model is loaded and never unset, which is why the test runs this function in
    // a process of its own.
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    LoadedSilero m;
    const transcribe::VadOps & ops = vad_ops(m.model);
    VadSession s = new_vad_session(m.model);
    ops.reset(s.get());
    const std::vector<float> pcm = mixed_audio(5 * 512);
    const std::vector<float> probs = m.score(s, pcm.data(), 5);
    // The files are checked after this second reset, which ends the stream and must write out the
    // trace collected for its five frames.
    ops.reset(s.get());
    const std::vector<std::string> names = {"fe.stft_mag", "enc.0.out", "enc.3.out", "dec.lstm_h", "dec.lstm_c",
                                            "vad.probs"};
    for (const std::string & name : names) EXPECT_TRUE(std::filesystem::exists(dumps / (name + ".f32"))) << name;
    // 5 frames of 4 steps by 129 bins at 4 bytes each make 10320 bytes. The second encoder layer
    // has 2 steps of 64 channels, which makes 2560.
    EXPECT_EQ(std::filesystem::file_size(dumps / "fe.stft_mag.f32"), 5u * 4 * 129 * 4);
    EXPECT_EQ(std::filesystem::file_size(dumps / "enc.1.out.f32"), 5u * 2 * 64 * 4);
    std::ifstream json(dumps / "fe.stft_mag.json");
    const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("5, 4, 129"), std::string::npos) << text;
    std::vector<float> dumped(5);
    // Reads 20 bytes, five floats. The buffer starts at zero, which a sigmoid output does not
    // normally reach, so a short file would not pass as equal.
    std::ifstream(dumps / "vad.probs.f32", std::ios::binary).read(reinterpret_cast<char *>(dumped.data()), 20);
    EXPECT_EQ(dumped, probs);
}

TEST(SileroVadScore, ResetWritesTheTrace) { in_fresh_process(reset_writes_the_trace); }

}  // namespace
