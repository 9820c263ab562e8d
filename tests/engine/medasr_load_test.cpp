// MedASR files through transcribe_model_load_file: the key rules and their
// messages, the timing the keys imply, the folded batch norm, and loads on
// two threads at once.
#include "arch/medasr/medasr.h"
#include "ctc_fixture.h"
#include "support/medasr_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace synth = orvel::test::medasr;
using orvel::test::GgufWriter;
using transcribe::medasr::MedAsrHParams;
using transcribe::medasr::MedAsrModel;
using transcribe::medasr::MedAsrSession;
using Edit = std::function<void(GgufWriter &)>;
using Loaded = orvel::test::Loaded<MedAsrModel, MedAsrSession>;

// Binds a spec and an optional edit to the MedASR metadata and tensor writers, giving the callback
// from which a Loaded gets its file. Tests that want the unmodified model leave the edit empty.
Loaded::Write writer(const synth::Spec & spec, const Edit & edit = {}) {
    return orvel::test::edited_file(spec, edit, synth::add_metadata, synth::add_tensors);
}

TEST(MedAsrLoad, ReportsTheFamilyAndItsTiming) {
    Loaded g(writer(synth::tiny()));
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const MedAsrModel & m = g.model();
    EXPECT_EQ(m.variant, "medasr");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m.caps.translate || m.caps.lang_detect || m.caps.streaming);
    // An encoder frame lasts 40 ms: a hop of 160 samples at 16 kHz is 10 ms, and two stride-2
    // convolutions make that four hops. The 64 is the number of encoder positions.
    EXPECT_EQ(m.caps.max_audio_ms, 40 * 64);
    EXPECT_EQ(m.caps.min_samples, 400 + 160 * 6);  // one window, then a hop for each of 6 more mel frames
    // The mask limits the check to the four lowest bits, of which bit 3 alone may be set; higher
    // bits can change without failing here.
    EXPECT_EQ(m.features & 0xF, 0x8u);
    EXPECT_EQ(m.backend_name, "CPU");
    ASSERT_TRUE(m.mel.has_value());
    ASSERT_EQ(m.weights.blocks.size(), 2u);
    // One folded vector per block, each as long as the hidden width of 16.
    ASSERT_EQ(m.weights.bn_scale.size(), 2u);
    EXPECT_EQ(m.weights.bn_scale[1].size(), 16u);
}

// Calls the two timing functions on hand-filled parameters, so no model file is needed and values
// a load might refuse can be tried.
TEST(MedAsrLoad, TimingOfTheKeys) {
    struct Case {
        int32_t hop, rate, stride, layers, max_pos;
        int64_t frame_ms, max_audio_ms;
    };
    // A frame lasts hop * stride^layers * 1000 / rate ms, and the audio limit is that times
    // max_pos. Second row: 128 * 4 * 1000 / 16000 = 32 ms, and 32 * 100 = 3200 ms. A zero hop
    // makes both results 0, while a zero max_pos leaves the frame length at 40 ms and zeroes just
    // the limit.
    const Case cases[] = {
        {160, 16000, 2, 2, 2048, 40, 81920},
        {128, 16000, 2, 2, 100, 32, 3200},
        {160, 16000, 0, 2, 10, 40, 400},  // an unknown stride counts as four in all
        {0, 16000, 2, 2, 10, 0, 0},
        {160, 16000, 2, 2, 0, 40, 0},
    };
    for (const Case & c : cases) {
        MedAsrHParams hp;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        hp.sub_stride = c.stride;
        hp.sub_n_layers = c.layers;
        hp.max_pos_emb = c.max_pos;
        EXPECT_EQ(transcribe::medasr::medasr_ms_per_encoder_frame(hp), c.frame_ms) << c.hop << " " << c.stride;
        EXPECT_EQ(transcribe::medasr::medasr_max_audio_ms(hp), c.max_audio_ms) << c.hop << " " << c.max_pos;
    }
}

// One edit that breaks a key rule, with the log line and status it must produce. The status
// defaults to the GGUF error, so a row names one only if it differs.
struct RuleCase {
    const char * what;
    Edit edit;
    std::string message;
    transcribe_status status = TRANSCRIBE_ERR_GGUF;
};

TEST(MedAsrLoad, RefusesEveryRuleWithItsMessage) {
    const auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    // With zero heads the message is the same as with three, so the loader has to test for zero
    // before it takes a remainder. The three-layer row also removes the vocabulary size; seeing
    // the subsampling message shows which check comes first. The momentum row rewrites a float key
    // as an integer, and a wrong type is reported like a missing key.
    const RuleCase cases[] = {
        {"heads that do not divide", u32("stt.medasr.encoder.n_heads", 3),
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
        {"no heads", u32("stt.medasr.encoder.n_heads", 0),
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        {"three subsampling layers, before the vocabulary is read",
         [](GgufWriter & w) { w.u32("stt.medasr.encoder.sub_n_layers", 3).remove("stt.medasr.ctc.vocab_size"); },
         "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
        {"stride", u32("stt.medasr.encoder.sub_stride", 3),
         "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
        {"rope type", [](GgufWriter & w) { w.str("stt.medasr.encoder.rope_type", "yarn"); },
         "medasr: unsupported rope_type=yarn (expected default)"},
        {"kernel of no taps", u32("stt.medasr.encoder.conv_kernel", 0),
         "medasr: conv_kernel and sub_kernel must be positive (conv_kernel=0, sub_kernel=3)"},
        {"mel width", u32("stt.medasr.encoder.num_mel_bins", 10),
         "medasr: encoder.num_mel_bins 10 differs from frontend.num_mels 8"},
        {"mel_norm, although unused", [](GgufWriter & w) { w.remove("stt.frontend.mel_norm"); },
         "medasr: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        {"momentum type", [](GgufWriter & w) { w.u32("stt.medasr.encoder.batch_norm_momentum", 1); },
         "medasr: required KV \"stt.medasr.encoder.batch_norm_momentum\" missing or wrong type"},
    };
    for (const RuleCase & c : cases) {
        Loaded g(writer(synth::tiny(), c.edit));
        EXPECT_EQ(g.status, c.status) << c.what;
        // The added newline pins the end of the message, so a line with extra text after it does
        // not match. What precedes the message on the line is left open.
        EXPECT_NE(g.log.find(c.message + "\n"), std::string::npos) << c.what << "\n" << g.log;
    }
    synth::Spec bare = synth::tiny();
    // Zero layers pass the key rules and fail later, when the batch norm is folded, hence a
    // different status from the rows above.
    bare.n_layers = 0;
    Loaded none(writer(bare));
    EXPECT_EQ(none.status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << none.log;
    EXPECT_NE(none.log.find("medasr fuse_batch_norm: no layers to fold (n_layers=0, hidden=16)"), std::string::npos)
        << none.log;

    synth::Spec missing = synth::tiny();
    // Leaving out a tensor of block 1 rather than block 0 shows that the message carries the right
    // block index.
    missing.edits.omit = {"enc.blocks.1.conv_bn.running_mean"};
    Loaded partial(writer(missing));
    EXPECT_EQ(partial.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(partial.log.find("medasr: missing tensor \"enc.blocks.1.conv_bn.running_mean\""), std::string::npos)
        << partial.log;
}

// Keeps its own GgufWriter after writing the file, so the raw batch norm vectors can be read back
// from it and folded here independently of the loader.
TEST(MedAsrLoad, FoldsTheBatchNormOnTheHost) {
    GgufWriter w;
    const synth::Spec spec = synth::tiny();
    synth::add_metadata(w, spec);
    synth::add_tensors(w, spec);
    Loaded g([&](const std::filesystem::path & path) { w.write(path); });
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << g.log;
    const auto & fused = g.model().weights;
    for (int i = 0; i < 2; ++i) {
        const auto raw = [&](const char * part) {
            return w.values("enc.blocks." + std::to_string(i) + ".conv_bn." + part);
        };
        const std::vector<float> weight = raw("weight"), bias = raw("bias"), mean = raw("running_mean"),
                                 var = raw("running_var");
        for (size_t c = 0; c < weight.size(); ++c) {
            // Folding turns (x - mean) / sqrt(var + eps) * weight + bias into x * scale + shift.
            // With weight 2, var 4, mean 1 and bias 0.5, scale is about 1 and shift about -0.5; x
            // = 3 gives 2.5 either way.
            const double s = weight[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            EXPECT_NEAR(fused.bn_scale[static_cast<size_t>(i)][c], s, 1e-6);
            EXPECT_NEAR(fused.bn_shift[static_cast<size_t>(i)][c], bias[c] - mean[c] * s, 1e-6);
        }
    }
}

// The two files differ in layer count, so state mixed up between the loads would show in the
// number of folded vectors.
TEST(MedAsrLoadThreads, TwoLoadsAtOnce) {
    orvel::test::TempDir dir;
    synth::Spec other = synth::tiny();
    other.n_layers = 3;
    synth::write(synth::tiny(), dir / "a.gguf");
    synth::write(other, dir / "b.gguf", 5);
    for (int round = 0; round < 4; ++round) {
        transcribe_model * models[2] = {nullptr, nullptr};
        // Starting from an error status means that an OK below must have been written by the load
        // itself.
        transcribe_status status[2] = {TRANSCRIBE_ERR_NOT_IMPLEMENTED, TRANSCRIBE_ERR_NOT_IMPLEMENTED};
        // The thread writes element 1 of both arrays and the main thread element 0. Nothing is
        // read until after the join, so the arrays need no lock.
        std::thread second([&] { status[1] = transcribe_model_load_file((dir / "b.gguf").c_str(), nullptr, &models[1]); });
        status[0] = transcribe_model_load_file((dir / "a.gguf").c_str(), nullptr, &models[0]);
        second.join();
        EXPECT_EQ(status[0], TRANSCRIBE_OK);
        EXPECT_EQ(status[1], TRANSCRIBE_OK);
        // Guards the dereferences: after a failed load the status checks have already reported it,
        // and the test goes on to the next round instead of crashing.
        if (models[0] && models[1]) {
            EXPECT_EQ(dynamic_cast<MedAsrModel &>(*models[0]).weights.bn_scale.size(), 2u);
            EXPECT_EQ(dynamic_cast<MedAsrModel &>(*models[1]).weights.bn_scale.size(), 3u);
        }
        transcribe_model_free(models[0]);
        transcribe_model_free(models[1]);
    }
}

}  // namespace
