// SAVA's streaming step and sessions against a double-precision reference of
// the whole network: frame by frame, in chunks, padded, batched, and the
// session rules (look-ahead, reset, abort, missing buffers).
#include "arch/sava/sessions.h"
#include "log_lines.h"
#include "sava_reference.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "vad_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace {

using namespace orvel::test;
namespace sava = transcribe::sava;

// Writes a model file from the spec and loads it. A SavaReference keeps a reference to the writer,
// so this object has to outlive it. Members are destroyed in reverse order, so the model goes
// before the directory that holds its file.
struct LoadedSava {
    explicit LoadedSava(const SavaSpec & s = {}) : spec(s) {
        write_sava(writer, spec);
        // A constructor cannot hold a fatal ASSERT, so a failed load is recorded and the test runs
        // on.
        EXPECT_EQ(load_model(writer.write(dir / "m.gguf").string(), model), TRANSCRIBE_OK);
    }
    const sava::Model & get() const { return dynamic_cast<const sava::Model &>(*model); }
    SavaSpec spec;
    TempDir dir;
    GgufWriter writer;
    ModelHolder model;
};

// Repeatable audio at 16 kHz: the same seed gives the same samples, and another seed changes both
// tone and noise, with 340 Hz for seed 1 and 420 Hz for seed 3.
std::vector<float> audio(size_t samples, unsigned seed = 1) {
    std::vector<float> out(samples);
    uint32_t state = seed;
    for (size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        const double tone = std::sin(2 * std::numbers::pi * (300.0 + 40 * seed) * static_cast<double>(i) / 16000);
        // The tone is off for the first 64 of every 192 samples, so the level changes within the
        // clip. The noise stays within 0.05 either way.
        out[i] = static_cast<float>(0.4 * tone * ((i / 64) % 3 != 0) + 0.1 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5));
    }
    return out;
}

// The cast is unchecked, so the session has to come from a SAVA model.
sava::Stream & stream_of(const TurnSession & s) { return static_cast<sava::TurnSession &>(*s).stream; }

// Copies the tensor out of its back end's memory, one float per element, so it has to be a 32-bit
// float tensor.
std::vector<float> read_state(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Both sides get the same frame in turn, so a mismatch names the frame where they part. States are
// compared after the first frame alone; later frames check them through the outputs.
TEST(SavaStep, FramesOneAtATimeMatchTheReference) {
    LoadedSava m;
    const size_t frames = 8, n = m.spec.frame_samples;
    const std::vector<float> pcm = audio(frames * n);
    SavaReference ref(m.spec, m.writer);
    TurnSession s = new_turn_session(m.model);
    double spread = 0;
    std::vector<float> first_turn;
    for (size_t f = 0; f < frames; ++f) {
        const SavaReference::Frame want = ref.step(pcm.data() + f * n);
        float turn = -1, speech = -1;
        ASSERT_EQ(turn_ops(m.model).step(s.get(), pcm.data() + f * n, 1, &turn, &speech), TRANSCRIBE_OK);
        EXPECT_NEAR(turn, want.turn, 1e-4) << f;
        EXPECT_NEAR(speech, want.speech, 1e-4) << f;
        first_turn.push_back(turn);
        // Measures how far the reference moves from the engine's first value. Without this a
        // network stuck on one value could pass; the limit of 1e-3 is ten times the tolerance
        // above.
        spread = std::max(spread, std::fabs(want.turn - first_turn[0]));
        if (f == 0) {
            // One padded step (four columns, one real): the kept states are those after the real frame.
            const sava::Stream & st = stream_of(s);
            EXPECT_EQ(st.graph.columns, 4);
            for (size_t i = 0; i < st.ssm.size(); ++i) {
                const std::vector<float> conv = read_state(st.ssm[i].conv), scan = read_state(st.ssm[i].scan);
                // The sizes are fatal checks because the loops below index the reference by the
                // engine's sizes.
                ASSERT_EQ(conv.size(), ref.conv_state[i].size());
                ASSERT_EQ(scan.size(), ref.scan_state[i].size());
                for (size_t k = 0; k < conv.size(); ++k) EXPECT_NEAR(conv[k], ref.conv_state[i][k], 1e-5) << i << " " << k;
                for (size_t k = 0; k < scan.size(); ++k) EXPECT_NEAR(scan[k], ref.scan_state[i][k], 1e-5) << i << " " << k;
            }
        }
    }
    EXPECT_GT(spread, 1e-3) << "the reference barely moves";
    EXPECT_EQ(stream_of(s).position, 8);
    EXPECT_GT(s->encode_us, 0);
}

// Chunk sizes must not change the results. Session a goes frame by frame, while b takes the same
// two frames at once.
TEST(SavaStep, ChunksAndPaddingGiveTheSameStream) {
    LoadedSava m;
    const transcribe::TurnOps & ops = turn_ops(m.model);
    const size_t n = m.spec.frame_samples;
    const std::vector<float> pcm = audio(130 * n, 3);
    // One step of two frames equals two steps of one.
    TurnSession a = new_turn_session(m.model), b = new_turn_session(m.model);
    float ta[2], sa[2], tb[2], sb[2];
    ASSERT_EQ(ops.step(a.get(), pcm.data(), 1, ta, sa), TRANSCRIBE_OK);
    ASSERT_EQ(ops.step(a.get(), pcm.data() + n, 1, ta + 1, sa + 1), TRANSCRIBE_OK);
    ASSERT_EQ(ops.step(b.get(), pcm.data(), 2, tb, sb), TRANSCRIBE_OK);
    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(ta[j], tb[j], 1e-5);
        EXPECT_NEAR(sa[j], sb[j], 1e-5);
    }
    // 130 frames run as 64, 64 and 2, and match the reference far past the windows.
    ops.reset(b.get());
    std::vector<float> turn(130), speech(130);
    ASSERT_EQ(ops.step(b.get(), pcm.data(), 130, turn.data(), speech.data()), TRANSCRIBE_OK);
    // The graph kept is the one of the last chunk: 130 - 64 - 64 = 2.
    EXPECT_EQ(stream_of(b).graph.frames, 2);
    // The reference has no reset, so a stream from the start needs a new one.
    SavaReference ref(m.spec, m.writer);
    for (size_t f = 0; f < 130; ++f) {
        const SavaReference::Frame want = ref.step(pcm.data() + f * n);
        EXPECT_NEAR(turn[f], want.turn, 1e-4) << f;
        EXPECT_NEAR(speech[f], want.speech, 1e-4) << f;
    }
    // A reset starts the stream again: position 0, silence before it.
    ops.reset(b.get());
    EXPECT_EQ(stream_of(b).position, 0);
    float again[2];
    ASSERT_EQ(ops.step(b.get(), pcm.data(), 2, again, nullptr), TRANSCRIBE_OK);
    // Values from a step of two frames are held against ones computed in a chunk of 64. State left
    // over from the 130 frames would show here.
    EXPECT_NEAR(again[0], turn[0], 1e-6);
    EXPECT_NEAR(again[1], turn[1], 1e-6);
}

TEST(SavaStep, SessionRules) {
    LoadedSava m;
    const size_t n = m.spec.frame_samples;
    const std::vector<float> pcm = audio(6 * n, 5);
    // The sigmoid of -3, about 0.0474, which the fixed no-speech logit of the default spec has to
    // give.
    const float no_speech = 1.0f / (1.0f + std::exp(3.0f));
    // Voice activity: speech only, the first look-ahead frames fixed.
    VadSession v = new_vad_session(m.model);
    vad_ops(m.model).reset(v.get());
    std::vector<float> speech(6, -1.0f);
    ASSERT_EQ(vad_ops(m.model).score(v.get(), pcm.data(), 6, speech.data()), TRANSCRIBE_OK);
    EXPECT_FLOAT_EQ(speech[0], no_speech);
    EXPECT_FLOAT_EQ(speech[1], no_speech);
    EXPECT_NE(speech[2], no_speech);
    // Zero frames succeed, but missing audio or a missing output for one frame is refused.
    EXPECT_EQ(vad_ops(m.model).score(v.get(), pcm.data(), 0, speech.data()), TRANSCRIBE_OK);
    EXPECT_EQ(vad_ops(m.model).score(v.get(), nullptr, 1, speech.data()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vad_ops(m.model).score(v.get(), pcm.data(), 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // Turn steps without outputs still move the stream on.
    TurnSession t = new_turn_session(m.model);
    const transcribe::TurnOps & ops = turn_ops(m.model);
    ASSERT_EQ(ops.step(t.get(), pcm.data(), 3, nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(stream_of(t).position, 3);
    EXPECT_EQ(ops.step(t.get(), nullptr, 1, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // An abort before the first chunk leaves outputs and position alone.
    t->abort_callback = [](void *) { return true; };
    // No sigmoid gives -1, so an untouched output can be told from a written one.
    float turn = -1.0f;
    EXPECT_EQ(ops.step(t.get(), pcm.data(), 2, &turn, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(t->aborted);
    EXPECT_EQ(turn, -1.0f);
    EXPECT_EQ(stream_of(t).position, 3);

    // Releasing the scratch frees the graph; the next step builds it again.
    t->abort_callback = nullptr;
    t->release_scratch();
    EXPECT_EQ(stream_of(t).graph.t.graph, nullptr);
    EXPECT_EQ(ops.step(t.get(), pcm.data(), 1, &turn, nullptr), TRANSCRIBE_OK);
}

// A model loaded without its weights still opens a session and takes a reset; the step has to fail
// and log the reason.
TEST(SavaStep, MetadataOnlyModelIsRefused) {
    TempDir dir;
    GgufWriter w;
    write_sava(w, {});
    ModelHolder m;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf").string(), m, true), TRANSCRIBE_OK);
    TurnSession t = new_turn_session(m);
    turn_ops(m).reset(t.get());
    std::vector<float> pcm(32);
    float turn = -1.0f;
    LogLines log;
    EXPECT_EQ(turn_ops(m).step(t.get(), pcm.data(), 1, &turn, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("metadata_only"));
}

// Runs the same audio through batched sessions and through single twins. Each pair has its own
// seed, 10 to 14, so streams swapped inside the batch would show up as wrong values.
TEST(SavaStep, BatchedTurnsEqualSingleSteps) {
    LoadedSava m;
    const transcribe::TurnOps & ops = turn_ops(m.model);
    const size_t n = m.spec.frame_samples;
    const int count = 5, steps = 3;
    std::vector<std::vector<float>> pcm;
    for (int i = 0; i < count; ++i) pcm.push_back(audio(steps * n, 10 + i));
    std::vector<TurnSession> batched, single;
    std::vector<transcribe_turn_session *> raw;
    for (int i = 0; i < count; ++i) {
        batched.push_back(new_turn_session(m.model));
        single.push_back(new_turn_session(m.model));
        raw.push_back(batched.back().get());
    }
    // Both sets move on by one frame a round, so later rounds also check the states the batch left
    // behind.
    for (int k = 0; k < steps; ++k) {
        std::vector<const float *> frames;
        for (int i = 0; i < count; ++i) frames.push_back(pcm[i].data() + k * n);
        std::vector<float> turn(count), speech(count);
        ASSERT_EQ(ops.step_batch(raw.data(), count, 2, frames.data(), turn.data(), speech.data()), TRANSCRIBE_OK);
        for (int i = 0; i < count; ++i) {
            float t1 = 0, s1 = 0;
            ASSERT_EQ(ops.step(single[i].get(), frames[i], 1, &t1, &s1), TRANSCRIBE_OK);
            EXPECT_NEAR(turn[i], t1, 1e-5) << i << " " << k;
            EXPECT_NEAR(speech[i], s1, 1e-5) << i << " " << k;
        }
    }
    // The first session holds the batch: five streams in five columns, without padding.
    EXPECT_EQ(static_cast<sava::TurnSession &>(*batched[0]).batch.stream_ids.size(), 5u);
    EXPECT_EQ(static_cast<sava::TurnSession &>(*batched[0]).batch.columns, 5);

    std::vector<float> turn(count, -1.0f);
    std::vector<const float *> frames(count, pcm[0].data());
    // A batch has to have somewhere to put the turn values, while the speech output may be null.
    EXPECT_EQ(ops.step_batch(raw.data(), count, 1, frames.data(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // One missing frame among five refuses the whole call.
    frames[3] = nullptr;
    EXPECT_EQ(ops.step_batch(raw.data(), count, 1, frames.data(), turn.data(), nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ops.step_batch(raw.data(), 0, 1, nullptr, nullptr, nullptr), TRANSCRIBE_OK);
}

// The hundred sessions run as groups of 32, 32, 32 and 4, yet have to succeed or fail as one call.
TEST(SavaStep, HundredSessionsGoInGroupsAndFailTogether) {
    SavaSpec spec;
    spec.layers = {"mamba", "attention", "mamba", "mamba", "attention", "mamba", "mamba", "attention", "mamba", "mamba"};
    LoadedSava m(spec);
    const transcribe::TurnOps & ops = turn_ops(m.model);
    const int count = 100;
    std::vector<TurnSession> sessions;
    std::vector<transcribe_turn_session *> raw;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(new_turn_session(m.model));
        raw.push_back(sessions.back().get());
    }
    const std::vector<float> pcm = audio(spec.frame_samples, 2);
    std::vector<const float *> frames(count, pcm.data());
    std::vector<float> turn(count, -1.0f);

    // Any session's abort steps none of them.
    sessions[70]->abort_callback = [](void *) { return true; };
    // Session 70 sits in the third group, 64 to 95, so the first two groups must not have moved on
    // by the time its callback stops the call.
    EXPECT_EQ(ops.step_batch(raw.data(), count, 1, frames.data(), turn.data(), nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(std::count(turn.begin(), turn.end(), -1.0f), count);
    for (const TurnSession & s : sessions) EXPECT_EQ(stream_of(s).position, 0);

    sessions[70]->abort_callback = nullptr;
    ASSERT_EQ(ops.step_batch(raw.data(), count, 2, frames.data(), turn.data(), nullptr), TRANSCRIBE_OK);
    for (int i = 0; i < count; ++i) {
        const size_t group = static_cast<sava::TurnSession &>(*sessions[i]).batch.stream_ids.size();
        // The first session of each group holds the batch: 0, 32 and 64 have 32 streams, 96 has
        // the last four, and the others have none.
        const size_t want = i == 96 ? 4 : i % 32 == 0 && i < 96 ? 32 : 0;
        EXPECT_EQ(group, want) << i;
        EXPECT_EQ(stream_of(sessions[i]).position, 1);
        EXPECT_NEAR(turn[i], turn[0], 1e-5);  // the same audio in every stream
    }
}

// The dump directory is in the environment before the model is loaded. File sizes are read after
// the reset, which writes the trace.
void reset_writes_the_trace() {
    TempDir dumps;
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    LoadedSava m;
    TurnSession t = new_turn_session(m.model);
    const std::vector<float> pcm = audio(5 * m.spec.frame_samples);
    std::vector<float> turn(5);
    // Batched steps run one session after another while dumping, into the same trace.
    transcribe_turn_session * raw[1] = {t.get()};
    const float * frames[1] = {pcm.data()};
    ASSERT_EQ(turn_ops(m.model).step_batch(raw, 1, 1, frames, turn.data(), nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(turn_ops(m.model).step(t.get(), pcm.data() + m.spec.frame_samples, 4, turn.data() + 1, nullptr),
              TRANSCRIBE_OK);
    turn_ops(m.model).reset(t.get());
    const auto size = [&](const char * name) { return std::filesystem::file_size(dumps / (std::string(name) + ".f32")); };
    // Each size is frames times values times 4 bytes: 5 * 8 * 4 = 160 for eight mel values a
    // frame.
    EXPECT_EQ(size("fe.mel"), 5u * 8 * 4);
    EXPECT_EQ(size("fe.log_energy"), 5u * 4);
    EXPECT_EQ(size("mixer.out"), 5u * 16 * 4);
    EXPECT_EQ(size("trunk.0.ssm_y"), 5u * 32 * 4);
    EXPECT_EQ(size("trunk.1.mix"), 5u * 16 * 4);
    // Twenty is the trunk's 16 values followed by 4 from the speech embedding.
    EXPECT_EQ(size("head.turn.input"), 5u * 20 * 4);
    EXPECT_EQ(size("stream.turn"), 5u * 3 * 4);
    std::vector<float> dumped(3);
    // The first 12 bytes are the three horizons of frame 0, and the step returns the first of
    // them.
    std::ifstream(dumps / "stream.turn.f32", std::ios::binary).read(reinterpret_cast<char *>(dumped.data()), 12);
    EXPECT_FLOAT_EQ(dumped[0], turn[0]);
    EXPECT_EQ(stream_of(t).trace.frames, 0);
}

// Run in this process, the body would leave its environment variable set for later tests.
TEST(SavaStep, ResetWritesTheTrace) { in_fresh_process(reset_writes_the_trace); }

}  // namespace
