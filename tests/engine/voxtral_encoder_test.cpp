// The Voxtral encoder: audio tokens per started chunk, the graph's refusals,
// one chunk against a float64 numpy reference with and without flash
// attention, and the batched graph against single chunks.
#include "audio_lm_reference.h"
#include "arch/voxtral/encoder.h"
#include "base/backend.h"
#include "blocks/audio_lm/model.h"
#include "log_lines.h"
#include "voxtral_fixture.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral::clip;
using orvel::test::voxtral::Loaded;
namespace vx = transcribe::voxtral;

// Drives the encoder on generated clips of chosen lengths and checks token counts, embeddings and
// refused graph sizes. The helper here runs the full path from samples to embeddings; the token
// count comes back as its result, while features and audio_embeddings stay in the session, where
// the tests read them. The reference test feeds those features to the numpy model, and the batch
// test cuts them into chunks again for a graph it builds and runs itself. A new encode replaces
// both vectors, so they have to be compared before the next call.
int32_t encode(const Loaded & m, int n) {
    const std::vector<float> pcm = clip(n);
    int32_t tokens = 0;
    EXPECT_EQ(vx::encode(m.state(), m.get(), pcm.data(), n, tokens), TRANSCRIBE_OK) << n;
    return tokens;
}

TEST(VoxtralEncoder, EveryStartedChunkGivesItsTokens) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    struct Case {
        int samples;
        int32_t tokens;
    };
    // A chunk is 16000 samples and gives 25 tokens however little of it is filled: one sample
    // still gives 25, and 16001 samples start a second chunk and give 50. Each token is a row of
    // 32 floats.
    for (const Case c : {Case{1, 25}, Case{16000, 25}, Case{16001, 50}, Case{48000, 75}}) {
        EXPECT_EQ(encode(m, c.samples), c.tokens) << c.samples;
        EXPECT_EQ(m.state().audio_embeddings.size(), static_cast<size_t>(c.tokens) * 32) << c.samples;
    }
    EXPECT_EQ(vx::chunk_count(480000, m.get().hparams), 30);
}

TEST(VoxtralEncoder, GraphRefusesOtherLengths) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(m.state(), 16), TRANSCRIBE_OK);
    ggml_context * ctx = m.state().graph_ctx.get();
    const vx::VoxtralWeights & w = m.get().weights;
    // A copy, so that the limits can be changed below without touching the loaded model.
    vx::VoxtralHParams hp = m.get().hparams;
    LogLines log;
    // One length is odd and the other is even but not positive, so each half of the condition is
    // tried.
    for (const int frames : {2999, 0}) {
        EXPECT_EQ(vx::build_encoder_graph(ctx, w, hp, frames, true).graph, nullptr);
        EXPECT_TRUE(log.has("voxtral encoder: invalid n_mel_frames=" + std::to_string(frames) + " (must be positive even)"))
            << log.all();
    }
    // 3002 is even and passes the first check, then halves to 1501 positions, one more than the
    // 1500 allowed.
    hp.enc_max_source_positions = 1500;
    EXPECT_EQ(vx::build_encoder_graph(ctx, w, hp, 3002, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral encoder: T_enc=1501 != max_source_positions=1500 (mel must be padded to 3000 frames)"));
    EXPECT_EQ(vx::build_encoder_graph_batched(ctx, w, hp, 3002, 2, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral encoder(batched): T_enc=1501 != max_source_positions=1500"));
    // The batched graph has no path without fused attention.
    hp = m.get().hparams;
    EXPECT_EQ(vx::build_encoder_graph_batched(ctx, w, hp, 100, 2, false).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral encoder(batched): invalid arg (n_mel_frames=100, n_chunks=2, use_flash=0)"));
    EXPECT_EQ(vx::build_encoder_graph_batched(ctx, w, hp, 100, 0, true).graph, nullptr);
    // The same 100 frames without flash attention build as a single chunk, which shows that the
    // batched refusal came from the flag and not from the length.
    EXPECT_NE(vx::build_encoder_graph(ctx, w, hp, 100, false).graph, nullptr);
}

TEST(VoxtralEncoder, MatchesFloat64Reference) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const vx::VoxtralHParams & hp = m.get().hparams;
    for (const bool flash : {false, true}) {
        // Set before encode(), which takes the attention path from the session. Each pass encodes
        // anew, so the features and embeddings compared belong to the same run.
        m.state().flash_encoder = flash;
        ASSERT_EQ(encode(m, 20000), 50);  // two chunks, the second mostly zeros
        const auto features = m.dir / "features.f32";
        write_f32(features, m.state().features);
        const size_t frames = m.state().features.size() / static_cast<size_t>(hp.enc_num_mel_bins);
        // The inner part of a JSON object, without braces. Features travel as a file path, and
        // factor 2 matches the projector's downsampling: 100 frames become 50 positions and then
        // 25 tokens per chunk.
        const std::string fields = "\"num_mels\": " + std::to_string(hp.enc_num_mel_bins) +
                                   ", \"n_frames\": " + std::to_string(frames) + ", \"chunk_frames\": 100" +
                                   ", \"n_chunks\": 2, \"factor\": 2, \"n_heads\": " + std::to_string(hp.enc_n_heads) +
                                   ", \"n_layers\": " + std::to_string(hp.enc_n_layers) + ", \"features\": \"" +
                                   features.string() + "\"";
        const std::vector<double> want = audio_lm_reference("voxtral_encoder", m.dir.path(), m.get().weight_ctx.get(),
                                                            m.writer, fields, m.state().audio_embeddings.size());
        EXPECT_LT(max_abs_diff(m.state().audio_embeddings, want), 1e-4) << flash;
    }
}

TEST(VoxtralEncoder, BatchedGraphEqualsSingleChunks) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // 40000 samples are two and a half chunks, so three are started and 3 * 25 = 75 tokens come
    // out. These embeddings are the baseline for the batch.
    ASSERT_EQ(encode(m, 40000), 75);
    transcribe::voxtral::VoxtralSession & s = m.state();
    const vx::VoxtralHParams & hp = m.get().hparams;
    const int n_mels = hp.enc_num_mel_bins, n_frames = static_cast<int>(s.features.size()) / n_mels;
    std::vector<float> input, chunk;
    // Lays the chunks end to end in index order, the order in which the output is compared. chunk
    // is refilled on each pass, hence the copy into input.
    for (int32_t i = 0; i < 3; ++i) {
        vx::chunk_input(s.features, n_mels, n_frames, i, 100, chunk);
        input.insert(input.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 32), TRANSCRIBE_OK);
    const vx::EncoderGraph g = vx::build_encoder_graph_batched(s.graph_ctx.get(), m.get().weights, hp, 100, 3, true);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
    ggml_backend_tensor_set(g.input, input.data(), 0, ggml_nbytes(g.input));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> batched(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, batched.data(), 0, ggml_nbytes(g.output));
    // Fatal on a mismatch, because the loop below indexes both vectors by the size of the first.
    ASSERT_EQ(batched.size(), s.audio_embeddings.size());
    double worst = 0.0;
    for (size_t i = 0; i < batched.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(batched[i] - s.audio_embeddings[i])));
    EXPECT_LT(worst, 1e-5);
}

}  // namespace
