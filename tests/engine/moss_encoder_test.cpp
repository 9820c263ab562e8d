// The MOSS encoder and adaptor of a padded, trimmed chunk against a float64
// numpy reference, with and without flash attention, and the graphs' refusals.
#include "arch/moss/encoder.h"
#include "audio_lm_reference.h"
#include "log_lines.h"
#include "moss_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::moss::clip;
using orvel::test::moss::Loaded;
using orvel::test::moss::scripted;
namespace ms = transcribe::moss;

// Goes through a whole `transcribe_run` and then compares what the run left in the session. The
// reference starts from the session's own features, so this covers the encoder and adaptor but not
// the mel front end.
TEST(MossEncoder, PaddedChunkMatchesFloat64Reference) {
    Loaded m(scripted());  // ends at once: the run is all encoder
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const ms::MossHParams & hp = m.get().hparams;
    // A token covers 1,280 samples, so 5000 / 1280 = 3.9 rounds up to four; the other six tokens
    // of the chunk are padding that must be trimmed.
    const int n = 5000;  // four audio tokens of a 12,800-sample chunk
    const std::vector<float> pcm = clip(n);
    for (const bool flash : {false, true}) {
        m.state().flash_encoder = flash;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), TRANSCRIBE_OK);
        const size_t frames = m.state().features.size() / static_cast<size_t>(hp.enc_num_mel_bins);
        // 80 frames are the full 12,800 samples at 160 a frame. The 5000 samples alone would give
        // about 32, so this shows that the chunk was padded before the encoder.
        ASSERT_EQ(frames, 80u);
        write_f32(m.dir / "features.f32", m.state().features);
        // The reference trims as the run does: 80 frames become 40 encoder positions, of which 4
        // tokens * 4 merged positions = 16 are kept.
        const std::string fields = "\"num_mels\": " + std::to_string(hp.enc_num_mel_bins) +
                                   ", \"n_frames\": " + std::to_string(frames) +
                                   ", \"n_heads\": " + std::to_string(hp.enc_n_heads) +
                                   ", \"n_layers\": " + std::to_string(hp.enc_n_layers) + ", \"keep\": 16" +
                                   ", \"merge\": " + std::to_string(hp.merge_size) +
                                   ", \"eps\": " + std::to_string(hp.dec_rms_norm_eps) + ", \"features\": \"" +
                                   (m.dir / "features.f32").string() + "\"";
        const std::vector<double> want = audio_lm_reference("moss_encoder", m.dir.path(), m.get().weight_ctx.get(),
                                                            m.writer, fields, 4u * static_cast<size_t>(hp.dec_hidden));
        // The embeddings must hold just the four kept tokens, each `dec_hidden` wide. Flash
        // attention gets a tolerance ten times wider.
        EXPECT_LT(max_abs_diff(m.state().audio_embeddings, want), flash ? 1e-3 : 1e-4) << flash;
    }
}

TEST(MossEncoder, GraphsRefuseShapesTheyCannotTake) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // The builders need a live graph context, and all four calls below share this one. The graphs
    // are only built, never allocated or computed.
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(m.state(), 16), TRANSCRIBE_OK);
    ggml_context * ctx = m.state().graph_ctx.get();
    const auto & w = m.get().weights;
    const ms::MossHParams & hp = m.get().hparams;
    LogLines log;
    // 81 frames cannot be halved evenly. 3002 can, but give 1501 encoder positions, one more than
    // the position table holds.
    EXPECT_EQ(ms::build_encoder_graph(ctx, w, hp, 81, true).graph, nullptr);
    EXPECT_TRUE(log.has("moss encoder: invalid n_mel_frames=81"));
    EXPECT_EQ(ms::build_encoder_graph(ctx, w, hp, 3002, true).graph, nullptr);
    EXPECT_TRUE(log.has("moss encoder: T_enc=1501 exceeds max_source_positions=1500"));
    // The adaptor joins 4 encoder positions into a token, so 6 is refused and 8 gives 2 tokens. A
    // refusal shows as a null graph together with a log line.
    EXPECT_EQ(ms::build_adaptor_graph(ctx, w, hp, 6).graph, nullptr);
    EXPECT_TRUE(log.has("moss adaptor: invalid T_trim=6 (merge=4)"));
    const ms::AdaptorGraph a = ms::build_adaptor_graph(ctx, w, hp, 8);
    ASSERT_NE(a.graph, nullptr);
    EXPECT_EQ(a.tokens, 2);
    EXPECT_EQ(a.output->ne[0], hp.dec_hidden);
}

}  // namespace
