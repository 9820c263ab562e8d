// SAVA files: the keys and their checks, the tensors, the host tables, the
// turn record, and the FFT of the front end against a direct DFT.
#include "arch/sava/sava.h"
#include "arch/sava/step.h"
#include "model_kit.h"
#include "log_lines.h"
#include "support/sava_model.h"
#include "support/temp_dir.h"
#include "vad_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

namespace {

using namespace orvel::test;
namespace sava = transcribe::sava;

// The cast is to a reference, so a model of another family throws std::bad_cast instead of being
// read as the wrong type.
const sava::Model & sava_model(const ModelHolder & m) { return dynamic_cast<const sava::Model &>(*m); }

// Loads a small complete file and checks what callers of either role see, then the tables and
// layers held inside the model.
TEST(SavaLoad, SyntheticFileServesBothRoles) {
    TempDir dir;
    GgufWriter w;
    write_sava(w, {});
    ModelHolder m;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf").string(), m), TRANSCRIBE_OK);
    // Compared as a whole mask, so an additional role would fail the test as much as a missing
    // one.
    EXPECT_EQ(transcribe_model_roles(m.get()), uint32_t{TRANSCRIBE_ROLE_VAD | TRANSCRIBE_ROLE_TURN});
    EXPECT_EQ(m->variant, "sava");
    EXPECT_EQ(m->backend_name, "CPU");
    EXPECT_TRUE(m->features & 0x8);
    // A null entry is the expected value here, as it is for score_clip below; code that goes
    // through these tables has to test such an entry before calling it.
    EXPECT_EQ(m->ops->init_context, nullptr);
    EXPECT_EQ(vad_ops(m).frame_samples(m.get()), 32);
    EXPECT_EQ(vad_ops(m).lookahead_frames(m.get()), 2);
    const transcribe::TurnInfo & info = *turn_ops(m).info(m.get());
    EXPECT_EQ(info.max_audio_samples, 0);
    EXPECT_EQ(info.step_samples, 32);
    EXPECT_TRUE(info.family_flag);
    EXPECT_EQ(info.family_size, 2);
    EXPECT_EQ(info.threshold, 0.5);
    EXPECT_EQ(turn_ops(m).score_clip, nullptr);
    const sava::Model & model = sava_model(m);
    // Exact equality: the frequencies must be the file's own values, not ones computed again at
    // load.
    EXPECT_EQ(model.rope_freqs, w.values("rope.freqs"));
    // Entry 8 tells the two Hann forms apart: the periodic one divides by 32 and gives 0.5 - 0.5 *
    // cos(2 * pi * 8 / 32) = 0.5, while the symmetric one divides by 31 and gives about 0.525.
    ASSERT_EQ(model.window.size(), 32u);
    EXPECT_NEAR(model.window[8], 0.5, 1e-15);  // periodic Hann
    // The kinds of layer alternate in what they fill: layer 0 has state-space tensors, layer 1 has
    // attention tensors and leaves ssm_in null. Code walking the layers must not assume both sets.
    EXPECT_EQ(model.weights.layers.size(), 3u);
    EXPECT_NE(model.weights.layers[0].ssm_in, nullptr);
    EXPECT_EQ(model.weights.layers[1].ssm_in, nullptr);
    EXPECT_NE(model.weights.layers[1].attn.qkv, nullptr);
}

// Metadata-only loads run every check without tensors.
TEST(SavaLoad, CheckTable) {
    // Returns an edit that sets one key. The inner lambda captures by copy because it runs after
    // u32 has returned and its parameters are gone.
    auto u32 = [](const std::string & key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    // The trunk and the VAD branch carry separate attention keys, yet head_dim and rope_theta must
    // agree between them, so changing either on one side alone is refused.
    const std::string A = "stt.sava.attention", V = "stt.sava.vad_branch.attention";
    // Each row edits a valid set of keys and names a part of the expected log line; an empty
    // string means the load succeeds. Limits are tried from both sides where it matters: a
    // lookahead of 64 passes and 65 fails, and expand = 64 passes until a hidden size of 2048
    // makes the inner width 131072. Types are strict too: the threshold must be float64, the
    // horizons signed, and xsa a bool rather than a number.
    expect_header_cases([](GgufWriter & w) { write_sava_keys(w, {}); }, {
        {"as written", [](GgufWriter &) {}, ""},
        {"8 kHz", u32("stt.frontend.sample_rate", 8000), "sava: invalid hparams: stt.frontend.sample_rate must be 16000"},
        {"no mels", u32("stt.frontend.num_mels", 0), "sava: invalid hparams: front end sizes"},
        {"hop past n_fft", u32("stt.frontend.hop_length", 33), "front end sizes"},
        {"frame not a multiple of hop", u32("stt.sava.frame_samples", 40),
         "sava: invalid hparams: frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length"},
        {"context", u32("stt.sava.context_samples", 15), "context_samples = n_fft - hop_length"},
        {"NaN floor", [](GgufWriter & w) { w.f32("stt.sava.mel_floor", NAN); }, "floors and rms_eps must be positive"},
        {"zero eps", [](GgufWriter & w) { w.f32("stt.sava.rms_eps", 0.0f); }, "floors and rms_eps must be positive"},
        {"mixer context", u32("stt.sava.mixer_context_frames", 3), "mixer_context_frames must be 2"},
        {"65 layers", [](GgufWriter & w) { w.strs("stt.sava.layers", std::vector<std::string>(65, "mamba")); },
         "sava: KV \"stt.sava.layers\" missing or invalid"},
        {"no layer", [](GgufWriter & w) { w.strs("stt.sava.layers", {}); }, "KV \"stt.sava.layers\" missing or invalid"},
        {"capital kind", [](GgufWriter & w) { w.strs("stt.sava.layers", {"mamba", "Attention"}); },
         "sava: unknown trunk layer kind \"Attention\""},
        {"kernel 1", u32("stt.sava.mamba.conv_kernel", 1), "sava: invalid hparams: mamba sizes"},
        {"inner", u32("stt.sava.mamba.expand", 64), ""},
        {"inner too wide", [](GgufWriter & w) { w.u32("stt.sava.mamba.expand", 64).u32("stt.sava.hidden_size", 2048); },
         "mamba inner / conv widths"},
        {"head size", u32("stt.sava.mamba.head_dim", 6), "expand * hidden must divide by mamba head_dim"},
        {"groups", u32("stt.sava.mamba.num_groups", 3), "mamba heads must divide by num_groups"},
        {"odd head size", u32(A + ".head_dim", 3), "sava: invalid hparams: attention sizes"},
        {"kv heads", u32(A + ".num_kv_heads", 3), "attention sizes"},
        {"no window", u32(V + ".sliding_window", 0), "attention sizes"},
        {"other head size", u32(V + ".head_dim", 8), "every attention layer must share head_dim and rope_theta"},
        {"other theta", [=](GgufWriter & w) { w.f32(V + ".rope_theta", 500.0f); }, "share head_dim and rope_theta"},
        {"xsa missing", [=](GgufWriter & w) { w.remove(A + ".xsa"); },
         "sava: KV \"stt.sava.attention.xsa\" missing or not a bool"},
        {"xsa number", u32(V + ".xsa", 1), "KV \"stt.sava.vad_branch.attention.xsa\" missing or not a bool"},
        {"xsa alpha", [=](GgufWriter & w) { w.f32(A + ".xsa_alpha", INFINITY); }, "attention sizes"},
        {"horizons from 1", [](GgufWriter & w) { w.i32s("stt.sava.turn_horizons", {1, 4}); },
         "sava: KV \"stt.sava.turn_horizons\" missing or invalid"},
        {"65 horizons", [](GgufWriter & w) { w.i32s("stt.sava.turn_horizons", std::vector<int32_t>(65, 0)); },
         "turn_horizons\" missing or invalid"},
        {"horizons unsigned", [](GgufWriter & w) { w.u32s("stt.sava.turn_horizons", {0, 4}); },
         "turn_horizons\" missing or invalid"},
        {"branch", u32("stt.sava.vad_embed_size", 0), "branch sizes"},
        {"lookahead 64", u32("stt.sava.lookahead_frames", 64), ""},
        {"lookahead 65", u32("stt.sava.lookahead_frames", 65), "sava: invalid hparams: lookahead_frames"},
        {"threshold f32", [](GgufWriter & w) { w.f32("stt.sava.threshold", 0.5f); },
         "sava: KV \"stt.sava.threshold\" missing or not float64"},
        {"threshold 2", [](GgufWriter & w) { w.f64("stt.sava.threshold", 2.0); }, "stt.sava.threshold must be 0 to 1"},
        {"threshold NaN", [](GgufWriter & w) { w.f64("stt.sava.threshold", NAN); }, "stt.sava.threshold must be 0 to 1"},
        {"missing key", [](GgufWriter & w) { w.remove("stt.sava.ffn_size"); },
         "sava: required KV \"stt.sava.ffn_size\" missing or wrong type"},
    });
}

// Uses a 400-point transform, which is not a power of two (16 * 25), so splitting in halves alone
// cannot compute it.
TEST(SavaLoad, FrameGeometryAndFft) {
    TempDir dir;
    GgufWriter w;
    SavaSpec spec;
    spec.n_fft = 400;
    spec.hop_length = 160;
    spec.frame_samples = 640;
    write_sava(w, spec);
    ModelHolder m;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf").string(), m), TRANSCRIBE_OK);
    const sava::Model & model = sava_model(m);
    // 640 / 160 = 4 hops in a step, and 400 / 2 + 1 = 201 bins for a real input. The feature width
    // is 4 mels times 4 frames plus one further value, 17 in all.
    EXPECT_EQ(model.hparams.frames_per_step, 4);
    EXPECT_EQ(model.hparams.n_bins, 201);
    EXPECT_EQ(model.hparams.feature_width, 4 * 4 + 1);
    EXPECT_EQ(model.mel_filterbank.size(), 4u * 201);

    // The caller supplies the scratch space, here four doubles for each point of the transform.
    std::vector<double> x(400), re(400), im(400), scratch(1600);
    // An irregular but repeatable signal: it spreads over the spectrum, so an error in one bin is
    // not hidden by a zero there.
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i * i % 97)) + 0.1 * (i % 3);
    sava::fft(model, x.data(), 400, 1, re.data(), im.data(), scratch.data());
    double worst = 0;
    for (size_t k = 0; k < 400; ++k) {
        double r = 0, j = 0;
        for (size_t n = 0; n < 400; ++n) {
            // The product is reduced modulo 400 while still an integer. A whole turn changes
            // nothing, and the angle stays below 2 * pi, where sine and cosine lose less
            // precision: 399 * 399 = 159201 becomes 1.
            const double angle = 2 * std::numbers::pi * static_cast<double>(k * n % 400) / 400;
            r += x[n] * std::cos(angle);
            // The minus sign makes this the forward transform, the sum of x[n] * exp(-i * angle).
            j -= x[n] * std::sin(angle);
        }
        // All 400 bins are compared, including the upper half, which for a real input mirrors the
        // lower one.
        worst = std::max({worst, std::fabs(r - re[k]), std::fabs(j - im[k])});
    }
    EXPECT_LT(worst, 1e-9);

    // frame_samples 600 is not a multiple of the hop; context 160 is not n_fft - hop.
    for (auto edit : {std::function<void(GgufWriter &)>([](GgufWriter & g) { g.u32("stt.sava.frame_samples", 600); }),
                      std::function<void(GgufWriter &)>([](GgufWriter & g) { g.u32("stt.sava.context_samples", 160); })}) {
        // A new writer for each edit keeps the two faults apart. The keys alone suffice, since
        // both refusals come from checks that need no tensors. 600 / 160 is 3.75, and the context
        // has to be 400 - 160 = 240.
        GgufWriter bad;
        write_sava_keys(bad, spec);
        edit(bad);
        ModelHolder refused;
        EXPECT_EQ(load_model(bad.write(dir / "bad.gguf").string(), refused, true), TRANSCRIBE_ERR_GGUF);
    }
}

// Each case leaves one tensor out of an otherwise complete file, and some then write it back with
// a wrong shape or type. All end in the same status, so the log line is what shows that the
// intended check fired.
TEST(SavaLoad, TensorFaults) {
    struct Case {
        const char * what;
        SavaSpec spec;
        // May be empty, meaning the tensor simply stays missing; calling an empty std::function
        // would throw, hence the test before its use.
        std::function<void(GgufWriter &)> extra;
        const char * log;
    };
    SavaSpec no_rope;
    no_rope.omit = {"rope.freqs"};
    SavaSpec no_bank;
    no_bank.omit = {"frontend.mel_filterbank"};
    SavaSpec no_a;
    no_a.omit = {"trunk.2.ssm.a"};
    SavaSpec no_turn;
    no_turn.omit = {"head.turn.readout.bias"};
    // The filterbank's 17 columns are 32 / 2 + 1 bins of the default 32-point transform. The
    // readout bias is refused for its type alone, since F16 is not accepted for it.
    const std::vector<Case> cases = {
        {"rope", no_rope, nullptr, "sava: rope.freqs missing or not [2] F32"},
        {"rope too long", no_rope, [](GgufWriter & w) { w.tensor("rope.freqs", {3}); }, "rope.freqs missing or not [2] F32"},
        {"filterbank", no_bank, nullptr, "sava: frontend.mel_filterbank missing or not [4, 17] F32"},
        {"decay", no_a, nullptr, "sava: missing tensor \"trunk.2.ssm.a\""},
        {"decay shape", no_a, [](GgufWriter & w) { w.tensor("trunk.2.ssm.a", {4}); }, "tensor \"trunk.2.ssm.a\""},
        {"readout bias", no_turn, [](GgufWriter & w) { w.tensor("head.turn.readout.bias", {3}, GGML_TYPE_F16); },
         "tensor \"head.turn.readout.bias\" type mismatch"},
    };
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_sava(w, c.spec);
        if (c.extra) c.extra(w);
        // Set up before the load, so that it is already listening when the message is written.
        LogLines log;
        ModelHolder m;
        EXPECT_EQ(load_model(w.write(dir / "m.gguf").string(), m), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    // Matrices may be stored half precision or quantised.
    TempDir dir;
    GgufWriter w;
    SavaSpec half;
    // Omitted first so that the tensor can be written again under the same name, this time as F16.
    half.omit = {"mixer.proj.weight"};
    write_sava(w, half);
    w.tensor("mixer.proj.weight", {18, 16}, GGML_TYPE_F16);
    ModelHolder m;
    // The same type that was refused for the readout bias is accepted for a weight matrix.
    EXPECT_EQ(load_model(w.write(dir / "m.gguf").string(), m), TRANSCRIBE_OK);
}

}  // namespace
