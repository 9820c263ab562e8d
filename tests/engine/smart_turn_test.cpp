// Smart Turn files: the key checks, the turn role through the interface, and
// the end-of-turn probability against a double-precision reference of the
// waveform normalisation, encoder and head.
#include "arch/smart_turn/smart_turn.h"
#include "support/scoped_env.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
namespace st = transcribe::smart_turn;
using orvel::test::GgufWriter;
using orvel::test::LoadedFile;
using orvel::test::LogLines;
using orvel::test::ScopedEnv;
using orvel::test::Vec;
using orvel::test::WhisperReference;
using orvel::test::WriterEdit;

struct TurnFile : LoadedFile<synth::TurnSpec> {
    // Building the object writes the file and tries to load it. A refused file does not throw: the
    // outcome is in status and log, and a test has to check status before it touches the model.
    explicit TurnFile(const synth::TurnSpec & spec, const WriterEdit & edit = {},
                      const transcribe_model_load_params * params = nullptr)
        : LoadedFile(spec, synth::add_turn_metadata, synth::add_turn_tensors, edit, params), spec(spec) {}

    // Dereferences the model, so it is valid only after a successful load.
    const st::Model & turn() const { return dynamic_cast<const st::Model &>(*model); }

    // A session made the way a caller of the role table makes one.
    std::unique_ptr<transcribe_turn_session> session(int threads = 2) const {
        // The table returns a bare pointer that the unique_ptr takes over. The session in turn
        // only points at the model, so the TurnFile must outlive it.
        std::unique_ptr<transcribe_turn_session> s(model->ops->turn->new_session());
        s->model = model.get();
        s->n_threads = threads;
        return s;
    }

    // A copy of the test's own; the base is built from the constructor argument before this member
    // exists.
    synth::TurnSpec spec;
};

transcribe_status score(const TurnFile & f, transcribe_turn_session & s, const std::vector<float> & clip, float & p) {
    return f.model->ops->turn->score_clip(&s, clip.data(), static_cast<int64_t>(clip.size()), &p);
}

// Two sines with fixed phases, at most 0.4 in size, so the clip is the same on every run and is
// neither silent nor a pure tone.
std::vector<float> speechy(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.9f * static_cast<float>(i) + 1.0f);
    return v;
}

TEST(SmartTurnLoad, Checks) {
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const auto f32 = [](const char * key, float v) { return [=](GgufWriter & w) { w.f32(key, v); }; };
    // Faults in the tensors are made through the spec, which decides what gets written; faults in
    // the keys are made through an edit of the writer.
    synth::TurnSpec no_head = synth::tiny_turn();
    no_head.omit.insert("head.cls.4.weight");
    synth::TurnSpec no_window = synth::tiny_turn();
    no_window.omit.insert("frontend.window");
    synth::TurnSpec bad_bias = synth::tiny_turn();
    bad_bias.types["head.cls.1.bias"] = GGML_TYPE_F16;
    struct Case {
        const char * name;
        synth::TurnSpec spec;
        WriterEdit edit;
        std::string message;
    };
    // The length cases rest on one relation: a position covers two mel frames, and the clip has to
    // fill them exactly. 1600 samples give 100 frames, but 49 positions need 98, and 1601 samples
    // do not give 100 frames without a remainder. The threshold 1.2 lies above any probability,
    // and an eps of 0 would no longer protect the normalisation from dividing by zero.
    const std::vector<Case> cases = {
        {"heads", synth::tiny_turn(), u32("stt.smart_turn.encoder.n_heads", 3), "smart_turn: invalid encoder hparams"},
        {"layers_missing", synth::tiny_turn(), [](GgufWriter & w) { w.remove("stt.smart_turn.encoder.n_layers"); },
         "smart_turn: required KV \"stt.smart_turn.encoder.n_layers\" missing or wrong type"},
        {"activation", synth::tiny_turn(), [](GgufWriter & w) { w.str("stt.smart_turn.encoder.activation", "relu"); },
         "smart_turn: unsupported encoder activation \"relu\""},
        {"mels", synth::tiny_turn(), u32("stt.smart_turn.encoder.num_mel_bins", 80),
         "smart_turn: front end does not match the encoder (16 mels, 16000 Hz)"},
        {"rate", synth::tiny_turn(), u32("stt.frontend.sample_rate", 8000),
         "smart_turn: front end does not match the encoder (16 mels, 8000 Hz)"},
        {"samples", synth::tiny_turn(), u32("stt.smart_turn.encoder.max_source_positions", 49),
         "smart_turn: max_audio_samples 1600 does not give 98 mel frames"},
        {"samples_off_hop", synth::tiny_turn(), u32("stt.smart_turn.max_audio_samples", 1601),
         "smart_turn: max_audio_samples 1601 does not give 100 mel frames"},
        {"threshold", synth::tiny_turn(), f32("stt.smart_turn.threshold", 1.2f),
         "smart_turn: invalid threshold or normalisation eps"},
        {"eps", synth::tiny_turn(), f32("stt.smart_turn.waveform_normalize_eps", 0.0f),
         "smart_turn: invalid threshold or normalisation eps"},
        {"frontend", synth::tiny_turn(), [](GgufWriter & w) { w.str("stt.frontend.window", "hamming"); },
         "smart_turn: Whisper front-end metadata rejected"},
        {"head", no_head, {}, "smart_turn: missing head tensors"},
        {"window", no_window, {}, "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"bias_type", bad_bias, {}, "smart_turn: tensor \"head.cls.1.bias\" type mismatch"},
    };
    for (const Case & c : cases) {
        // A new file is written and loaded for every case, and its log is kept in the object, so
        // messages do not mix between cases.
        const TurnFile f(c.spec, c.edit);
        EXPECT_EQ(f.status, TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_NE(f.log.find(c.message), std::string::npos) << c.name << "\n" << f.log;
    }
    // 8 s at hop 160 needs 400 encoder positions.
    synth::TurnSpec v3 = synth::tiny_turn();
    v3.n_fft = 400;
    v3.hop = 160;
    // 400 positions stand for 800 mel frames, and 800 * 160 = 128000 samples, 8 s at 16 kHz. With
    // 399 positions the frames would be 798 and the clip no longer fits.
    v3.max_source_positions = 400;
    v3.d_model = v3.ffn = 8;
    EXPECT_EQ(TurnFile(v3).status, TRANSCRIBE_OK);
    EXPECT_EQ(TurnFile(v3, u32("stt.smart_turn.encoder.max_source_positions", 399)).status, TRANSCRIBE_ERR_GGUF);
}

TEST(SmartTurnLoad, TurnRoleThroughTheInterface) {
    const TurnFile f(synth::tiny_turn(), [](GgufWriter & w) { w.f32("stt.smart_turn.threshold", 0.7f); });
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    EXPECT_EQ(transcribe_model_roles(f.model.get()), static_cast<uint32_t>(TRANSCRIBE_ROLE_TURN));
    transcribe_session * s = nullptr;
    // The file loads, but it serves the turn role alone, so the transcription calls must answer
    // with the role error, not with a general failure.
    EXPECT_EQ(transcribe_session_init(f.model.get(), nullptr, &s), TRANSCRIBE_ERR_ROLE);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(transcribe_model_get_capabilities(f.model.get(), &caps), TRANSCRIBE_ERR_ROLE);
    const st::Model & m = f.turn();
    EXPECT_EQ(m.variant, "smart-turn-v3.2");
    // The whole mask is compared, so any additional feature bit fails the test.
    EXPECT_EQ(m.features, 0x8u);
    EXPECT_EQ(m.backend_name, "CPU");  // automatic request: the CPU back end
    EXPECT_FALSE(m.use_flash);
    const transcribe::TurnInfo * info = m.ops->turn->info(f.model.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->max_audio_samples, 1600);
    EXPECT_EQ(info->step_samples, 0);
    // The key was written as a 32-bit float, so the comparison is made at that precision.
    EXPECT_FLOAT_EQ(static_cast<float>(info->threshold), 0.7f);
    EXPECT_EQ(m.head_pool_dim, 16);
    EXPECT_EQ(m.head_cls2_dim, 8);

    // Set after the first file was loaded and checked, so the same kind of file is seen with the
    // default and with the forced setting.
    ScopedEnv force("TRANSCRIBE_FORCE_FLASH", "1");
    EXPECT_TRUE(TurnFile(synth::tiny_turn()).turn().use_flash);
}

// The parameter says whether the waveform is normalised, so the whole path is compared once with
// that step and once without.
class SmartTurnScore : public ::testing::TestWithParam<bool> {};

TEST_P(SmartTurnScore, ProbabilityMatchesTheReference) {
    synth::TurnSpec spec = synth::tiny_turn();
    spec.waveform_normalize = GetParam();
    const TurnFile f(spec);
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    const st::Model & m = f.turn();
    const std::vector<float> clip = speechy(1200);

    // The reference pads, normalises in double and encodes; the mel front end is the model's own.
    std::vector<double> wave(1600, 0.0);
    // The clip sits at the end of the window: 1600 - 1200 = 400 zeros come first.
    std::copy(clip.begin(), clip.end(), wave.begin() + 400);
    if (spec.waveform_normalize) {
        double mean = 0.0, var = 0.0;
        // Mean and variance are taken over all 1600 samples, padding included, so the zeros in
        // front change the scale of the clip.
        for (double x : wave) mean += x;
        mean /= 1600.0;
        for (double x : wave) var += (x - mean) * (x - mean);
        // eps is added under the root, which keeps the divisor above zero even for a clip of pure
        // silence.
        for (double & x : wave) x = (x - mean) / std::sqrt(var / 1600.0 + spec.eps);
    }
    // Rounded to float only after normalisation, since the front end takes single-precision
    // samples.
    const std::vector<float> wave_f(wave.begin(), wave.end());
    std::vector<float> mel;
    int mels = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(wave_f.data(), wave_f.size(), mel, mels, frames, 1, 0), TRANSCRIBE_OK);
    ASSERT_EQ(frames, 100);
    // The front end returns its values band by band, while the reference wants them frame by
    // frame. With 16 bands and 100 frames, band 2 of frame 5 moves from index 205 to 82.
    Vec frame_major(mel.size());
    for (int t = 0; t < frames; ++t)
        for (int b = 0; b < mels; ++b) frame_major[static_cast<size_t>(t) * mels + b] = mel[static_cast<size_t>(b) * frames + t];
    const WhisperReference ref(*f.writer, {32, 16, 2, 2, 64, 0, 0, 0, 0});
    // The encoder halves the time axis, so the head sees 100 / 2 = 50 steps.
    const double want = ref.turn_head(ref.encoder(frame_major, frames), frames / 2);

    auto s = f.session();
    float p = -1.0f;
    ASSERT_EQ(score(f, *s, clip, p), TRANSCRIBE_OK);
    EXPECT_NEAR(p, want, 1e-4);
    EXPECT_GT(s->mel_us, 0);
    // Encoding may take less than the clock's one-microsecond step, so zero is accepted here but
    // not for the mel time.
    EXPECT_GE(s->encode_us, 0);
}

// Bool() yields false and true, so every test of this suite runs twice.
INSTANTIATE_TEST_SUITE_P(Normalisation, SmartTurnScore, ::testing::Bool());

TEST(SmartTurnClip, LengthsAndPadding) {
    const TurnFile f(synth::tiny_turn());
    ASSERT_EQ(f.status, TRANSCRIBE_OK) << f.log;
    auto s = f.session();
    float p = -1.0f;

    // A short clip scores as the same clip with the zeros in front written out.
    const std::vector<float> one = {0.25f};
    // One sample padded to 1600 must equal this buffer, with the value in the last place.
    std::vector<float> padded(1600, 0.0f);
    padded.back() = 0.25f;
    float p_one = 0.0f, p_padded = 0.0f;
    ASSERT_EQ(score(f, *s, one, p_one), TRANSCRIBE_OK);
    ASSERT_EQ(score(f, *s, padded, p_padded), TRANSCRIBE_OK);
    // Both calls hand the encoder the same waveform, so the results must be identical. It also
    // shows that the session carries nothing from one clip to the next.
    EXPECT_EQ(p_one, p_padded);
    EXPECT_GE(p_one, 0.0f);
    EXPECT_LE(p_one, 1.0f);
    // The session keeps the prepared waveform after a call, which lets the test check that it was
    // filled to the full window.
    const auto & session = dynamic_cast<const st::Session &>(*s);
    ASSERT_EQ(session.waveform.size(), 1600u);

    LogLines log;
    // Put back to -1 so that the check below can tell whether a refused clip wrote a result.
    p = -1.0f;
    EXPECT_EQ(score(f, *s, std::vector<float>(1601, 0.1f), p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("smart_turn: clip of 1601 samples outside 1..1600"));
    // Called directly because the helper takes its length from a vector, and an empty one may hand
    // over a null pointer; here the pointer is good and the length alone is at fault.
    EXPECT_EQ(f.model->ops->turn->score_clip(s.get(), one.data(), 0, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("smart_turn: clip of 0 samples outside 1..1600"));
    EXPECT_EQ(p, -1.0f);

    // Without normalisation the padded clip reaches the front end as it is.
    synth::TurnSpec raw = synth::tiny_turn();
    raw.waveform_normalize = false;
    const TurnFile g(raw);
    auto t = g.session();
    ASSERT_EQ(score(g, *t, one, p), TRANSCRIBE_OK);
    const auto & plain = dynamic_cast<const st::Session &>(*t);
    // Normalisation would subtract the mean, 0.25 / 1600, and leave the padding slightly below
    // zero. An exact 0 in front and 0.25 at the end show that the step was skipped.
    EXPECT_EQ(plain.waveform.front(), 0.0f);
    EXPECT_EQ(plain.waveform.back(), 0.25f);

    // An abort after the features stops the clip.
    t->abort_callback = [](void *) { return true; };
    EXPECT_EQ(score(g, *t, one, p), TRANSCRIBE_ERR_ABORTED);
    // The session records the abort as well, so a caller can see it there and not only in the
    // returned status.
    EXPECT_TRUE(t->aborted);
}

}  // namespace
