// FunASR-Nano audio side: the encoder and adaptor a run computes against a
// float64 reference, the audio token count, and the placeholder rows that
// carry every adaptor frame at the low frame rate.
#include "arch/funasr_nano/encoder.h"
#include "funasr_nano_fixture.h"
#include "reference_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::funasr_nano::clip;
using orvel::test::funasr_nano::Loaded;
namespace fn = transcribe::funasr_nano;

// Flat, one frame after another: enc_d_model values a frame for the encoder, ad_llm_dim for the
// adaptor.
struct Reference {
    std::vector<double> encoder, adaptor;
};

// What numpy gives for the features the run computed.
Reference reference(const Loaded & m) {
    const fn::FunAsrNanoHParams & hp = m.get().hparams;
    const std::filesystem::path dir = m.dir.path();
    std::ostringstream shapes;
    const char * sep = "";
    ggml_context * tensors = m.get().weight_ctx.get();
    for (ggml_tensor * t = ggml_get_first_tensor(tensors); t != nullptr; t = ggml_get_next_tensor(tensors, t)) {
        const std::string name = t->name;
        // Decoder weights are left out: the reference covers the audio side only.
        if (name.rfind("dec.", 0) == 0) continue;
        write_f32(dir / (name + ".f32"), m.writer.values(name));
        // Sizes are in ggml's order, innermost first, the reverse of a numpy shape. ggml_n_dims
        // leaves out trailing sizes of 1.
        shapes << sep << "\"" << name << "\": [" << t->ne[0];
        for (int i = 1; i < ggml_n_dims(t); ++i) shapes << ", " << t->ne[i];
        shapes << "]";
        sep = ", ";
    }
    write_f32(dir / "features.f32", m.state().features);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the script opens it.
    std::ofstream(dir / "config.json") << "{\"d_model\": " << hp.enc_d_model << ", \"n_heads\": " << hp.enc_n_heads
                                       << ", \"kernel_size\": " << hp.enc_kernel_size
                                       << ", \"d_input\": " << hp.enc_d_input << ", \"n_blocks\": " << hp.enc_n_blocks
                                       << ", \"tp_blocks\": " << hp.enc_tp_blocks
                                       << ", \"adaptor_blocks\": " << hp.ad_n_blocks
                                       << ", \"adaptor_heads\": " << hp.ad_n_heads
                                       << ", \"adaptor_eps\": " << hp.ad_layer_norm_eps << ", \"dir\": \""
                                       << dir.string() << "\", \"features\": \"" << (dir / "features.f32").string()
                                       << "\", \"shapes\": {" << shapes.str() << "}}";
    const std::string printed = run_reference_script(
        "funasr_nano_reference.py",
        {(dir / "config.json").string(), (dir / "enc.f64").string(), (dir / "adaptor.f64").string()});
    const size_t frames = m.state().features.size() / static_cast<size_t>(hp.enc_d_input);
    // The script prints the sizes it worked with; they must agree with the frames counted here
    // before its output is read with them.
    EXPECT_EQ(printed, std::to_string(frames) + " " + std::to_string(hp.enc_d_model) + " " +
                           std::to_string(hp.ad_llm_dim) + "\n");
    return {read_f64(dir / "enc.f64", frames * static_cast<size_t>(hp.enc_d_model)),
            read_f64(dir / "adaptor.f64", frames * static_cast<size_t>(hp.ad_llm_dim))};
}

double max_diff(const std::vector<float> & got, const std::vector<double> & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    // Stops at the shorter length, so a size mismatch is reported by the check above without
    // reading past the end.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    return worst;
}

TEST(FunAsrNanoEncoder, MatchesFloat64Reference) {
    struct Case {
        const char * what;
        int32_t adaptor_blocks, tp_blocks, n;
    };
    // The cases vary the number of adaptor and tp blocks, down to none, and the clip's length,
    // down to the 400 samples that make a single frame.
    for (const Case c : {Case{"one adaptor block", 1, 2, 12000}, Case{"two of each", 2, 2, 7000},
                         Case{"no adaptor or tp blocks", 0, 0, 12000}, Case{"one frame", 1, 2, 400}}) {
        FunAsrNanoSpec spec = funasr_nano_scripted();
        spec.adaptor_blocks = c.adaptor_blocks;
        spec.tp_blocks = c.tp_blocks;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        const std::vector<float> pcm = clip(c.n);
        // The run leaves its features, encoder output and adaptor output in the session, where the
        // comparison picks them up.
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), c.n, nullptr), TRANSCRIBE_OK) << c.what;
        const Reference want = reference(m);
        EXPECT_LT(max_diff(m.state().enc_out, want.encoder), 1e-4) << c.what;
        EXPECT_LT(max_diff(m.state().adaptor_out, want.adaptor), 1e-4) << c.what;
    }
}

// At the low frame rate one token stands for up to eight frames, and a started group counts: 8
// frames give 1, 9 give 2, and 17 give 3. Without it there is a token for each frame.
TEST(FunAsrNanoEncoder, AudioTokenCount) {
    for (int32_t t = 1; t <= 8; ++t) EXPECT_EQ(fn::compute_fake_token_len(t, true), 1) << t;
    EXPECT_EQ(fn::compute_fake_token_len(9, true), 2);
    EXPECT_EQ(fn::compute_fake_token_len(17, true), 3);
    EXPECT_EQ(fn::compute_fake_token_len(17, false), 17);
}

// Row k of the placeholders averages adaptor rows 8k .. 8k + 7 (those there
// are); without the low frame rate every row goes in as it is.
TEST(FunAsrNanoEncoder, PlaceholderRowsCarryEveryFrame) {
    // Two full groups of eight and a last one with a single row.
    const int32_t t = 17, width = 2;
    std::vector<float> adaptor;
    // Row r is {r, r * r}. The squares tell a true mean from a shortcut: over rows 0 to 7 the
    // average of the first and last value is 3.5, just like the mean, but for the squares it is
    // 24.5 against a mean of 17.5.
    for (int32_t r = 0; r < t; ++r) adaptor.insert(adaptor.end(), {static_cast<float>(r), static_cast<float>(r * r)});
    std::vector<float> rows;
    fn::audio_rows(adaptor, t, width, true, rows);
    const auto mean = [&](int first, int last, bool squares) {
        double sum = 0;
        for (int r = first; r <= last; ++r) sum += squares ? r * r : r;
        // Divides by the rows really present, so the last group gives 16 and 256. The expected
        // means are exact in float, which allows comparing with equality.
        return static_cast<float>(sum / (last - first + 1));
    };
    const std::vector<float> want = {mean(0, 7, false),  mean(0, 7, true),  mean(8, 15, false),
                                     mean(8, 15, true), mean(16, 16, false), mean(16, 16, true)};
    EXPECT_EQ(rows, want);
    // rows still holds the six values from above; the call has to replace them, not append.
    fn::audio_rows(adaptor, t, width, false, rows);
    EXPECT_EQ(rows, adaptor);
}

}  // namespace
