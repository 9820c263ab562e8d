// The Qwen3-ASR encoder: its timing arithmetic, the chunk packing, the
// position table, the stem in 512-chunk graphs, and the encoder output
// against a float64 numpy reference, with and without flash attention, for
// one utterance and for a padded batch.
#include "arch/qwen3_asr/encoder.h"
#include "audio_lm_reference.h"
#include "log_lines.h"
#include "qwen3_asr_fixture.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::qwen3_asr::clip;
using orvel::test::qwen3_asr::Loaded;
using orvel::test::qwen3_asr::compute;
using orvel::test::qwen3_asr::read;
namespace q3 = transcribe::qwen3_asr;

// Follows audio through the encoder piece by piece: frame counts to chunks and tokens, features to
// packed chunks, chunks through the convolution stem, and stem vectors through the attention
// graph. The arithmetic tests need no model; the others load a synthetic one and either run it or
// build graphs on its scheduler. Graph tests keep one order: reset the compute context, build,
// allocate, set the inputs, compute, read. Results are held against a float64 reference or against
// another way of computing the same thing.
TEST(Qwen3AsrEncoder, TimingOfChunks) {
    q3::QwenAsrHParams hp;
    // A chunk is two windows long, so 50 gives chunks of 100 frames.
    hp.enc_n_window = 50;
    struct Case {
        int frames;
        q3::EncoderTiming want;
    };
    // Three halvings, rounded up, turn frames into tokens: 100, 50, 25, 13. With 1001 frames the
    // eleventh chunk holds one frame and gives one token, so 11 x 13 = 143 are padded and 10 x 13
    // + 1 = 131 valid, while the uncut length gives 501, 251, 126. With 150 frames the second
    // chunk goes 50, 25, 13, 7, hence 20 valid tokens against 19 uncut. No frames leave a zero
    // timing.
    const Case cases[] = {
        {1000, {1000, 100, 10, 100, 13, 13, 130, 130, 125}},
        {1001, {1001, 100, 11, 1, 13, 1, 143, 131, 126}},
        {150, {150, 100, 2, 50, 13, 7, 26, 20, 19}},
        {100, {100, 100, 1, 100, 13, 13, 13, 13, 13}},
        {0, {}},
    };
    for (const Case & c : cases) {
        const q3::EncoderTiming t = q3::compute_encoder_timing(c.frames, hp);
        // Both timings are laid out as arrays in the order of the fields, so a failure can name
        // the field by its index.
        const int32_t got[] = {t.n_mel_frames, t.chunk_frames, t.n_chunks, t.last_chunk_frames, t.tokens_per_chunk,
                               t.last_chunk_tokens, t.padded_tokens, t.valid_tokens, t.whole_tokens};
        const int32_t want[] = {c.want.n_mel_frames, c.want.chunk_frames, c.want.n_chunks, c.want.last_chunk_frames,
                                c.want.tokens_per_chunk, c.want.last_chunk_tokens, c.want.padded_tokens,
                                c.want.valid_tokens, c.want.whole_tokens};
        for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], want[i]) << c.frames << " field " << i;
    }
    // A window of 0 would mean chunks of no frames; the answer is a timing without chunks.
    hp.enc_n_window = 0;
    EXPECT_EQ(q3::compute_encoder_timing(1000, hp).n_chunks, 0);
    EXPECT_EQ(q3::aftercnn_len(1), 1);
    // 17 goes to 9, 5 and 3, rounding up each time, and a single frame stays 1 throughout.
    EXPECT_EQ(q3::aftercnn_len(17), 3);
}

TEST(Qwen3AsrEncoder, PacksChunksAndBuildsPositions) {
    q3::QwenAsrHParams hp;
    hp.enc_n_window = 2;  // chunks of 4 frames
    const q3::EncoderTiming t = q3::compute_encoder_timing(6, hp);
    const std::vector<float> mel = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};  // 2 rows of 6 frames
    std::vector<float> packed;
    q3::pack_mel_chunks(mel.data(), 2, 6, t, packed);
    // The layout changes from whole rows to one block per chunk, with the mel rows inside it.
    // Chunk 0 takes frames 0 to 3 of both rows; chunk 1 has only frames 4 and 5, so two zeros fill
    // up each of its rows.
    EXPECT_EQ(packed, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 4, 5, 0, 0, 14, 15, 0, 0}));

    // An odd width cannot be split into sine and cosine halves, and the table comes back at its
    // full size of 5 x 3 but zero.
    EXPECT_EQ(q3::build_sinusoid_pe(5, 3, 10000.0), std::vector<float>(15, 0.0f));
    const std::vector<float> pe = q3::build_sinusoid_pe(8, 3, 10000.0);
    // The first four columns are sines and the last four cosines, so position 0 reads sin 0 = 0
    // and then cos 0 = 1.
    EXPECT_EQ(std::vector<float>(pe.begin(), pe.begin() + 8), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}));
    // Row 2, column 1: sin(2 x 10000^(-1/3)).
    EXPECT_FLOAT_EQ(pe[17], static_cast<float>(std::sin(2.0 * std::pow(10000.0, -1.0 / 3.0))));
    // Index 23 is 2 x 8 + 7, the last cosine of row 2, where the exponent has reached -3/3.
    EXPECT_FLOAT_EQ(pe[23], static_cast<float>(std::cos(2.0 * std::pow(10000.0, -1.0))));
}

TEST(Qwen3AsrEncoder, StemGraphsOf512ChunksEqualOnePass) {
    Qwen3AsrSpec spec;
    spec.n_window = 4;  // 8 frames, one vector a chunk
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    q3::QwenAsrSession & s = m.state();
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(s, m.get().plan), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 64), TRANSCRIBE_OK);
    // 1100 chunks split into graphs of 512, 512 and 76, so both full groups and a partial last one
    // are covered.
    const int chunks = 1100;
    // Each chunk is 8 frames of 16 mel rows.
    std::vector<float> packed(static_cast<size_t>(chunks) * 8 * 16);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    std::vector<float> grouped;
    ASSERT_EQ(q3::run_subsample(s, m.get(), packed.data(), chunks, grouped), TRANSCRIBE_OK);

    // The grouped pass has used the compute context for its own graphs, so the single large graph
    // starts from an empty one.
    ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 64), TRANSCRIBE_OK);
    const q3::SubsampleGraph whole = q3::build_subsample_graph(s.graph_ctx.get(), m.get().weights, m.get().hparams, chunks);
    // Despite its name this only allocates the graph. The input has no memory before it, so the
    // data is set afterwards and the computation is started separately.
    compute(s, whole.graph);
    ggml_backend_tensor_set(whole.input, packed.data(), 0, ggml_nbytes(whole.input));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, whole.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> one = read(whole.output);
    // Eight frames shrink to 4, 2 and 1, which makes one vector of width 16 for each chunk.
    ASSERT_EQ(one.size(), size_t{chunks} * 16);
    EXPECT_LT(max_abs_diff(grouped, std::vector<double>(one.begin(), one.end())), 1e-6);
}

TEST(Qwen3AsrEncoder, StemWidthOtherThanTheChunksIsRefused) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // The context is a raw pointer freed at the end of the test, so the checks in between must be
    // ones that do not return early.
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead_custom(256, false), nullptr, true});
    // The weights struct is copied, and swapping the kernel in the copy leaves the loaded model as
    // it was.
    q3::QwenAsrWeights w = m.get().weights;
    w.conv0_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 7, 7, 1, 4);  // a wider kernel shortens every chunk
    LogLines log;
    // The chunks of 100 frames should come out as 13 vectors, but the wider first kernel leaves
    // 12. The builder compares the two and gives up instead of returning a graph whose tokens no
    // longer match the timing.
    const q3::SubsampleGraph g = q3::build_subsample_graph(ctx, w, m.get().hparams, 2);
    EXPECT_EQ(g.output, nullptr);
    EXPECT_TRUE(log.has("qwen3_asr encoder: post-conv W=12 does not match per_chunk_aftercnn=13")) << log.all();
    EXPECT_EQ(q3::build_subsample_graph(ctx, w, m.get().hparams, 0).graph, nullptr);
    EXPECT_TRUE(log.has("qwen3_asr subsample: invalid arg (ctx="));
    ggml_free(ctx);
}

// The encoder output numpy computes from the session's features; with
// `positions`, its input vectors with the positions added instead.
std::vector<double> reference_encoder(const Loaded & m, const q3::EncoderTiming & t, bool positions = false) {
    const q3::QwenAsrHParams & hp = m.get().hparams;
    const auto features = m.dir / "features.f32";
    write_f32(features, m.state().features);
    const std::string fields = "\"num_mels\": " + std::to_string(hp.enc_num_mel_bins) +
                               ", \"n_frames\": " + std::to_string(t.n_mel_frames) +
                               ", \"n_window\": " + std::to_string(hp.enc_n_window) +
                               ", \"d_model\": " + std::to_string(hp.enc_d_model) +
                               ", \"n_heads\": " + std::to_string(hp.enc_n_heads) +
                               ", \"n_layers\": " + std::to_string(hp.enc_n_layers) +
                               ", \"valid_tokens\": " + std::to_string(t.valid_tokens) + ", \"features\": \"" +
                               features.string() + "\"" + (positions ? ", \"stage\": \"pos_add\"" : "");
    return audio_lm_reference("qwen3_encoder", m.dir.path(), m.get().weight_ctx.get(), m.writer, fields,
                              static_cast<size_t>(t.valid_tokens) *
                                  static_cast<size_t>(positions ? hp.enc_d_model : hp.enc_output_dim));
}

TEST(Qwen3AsrEncoder, MatchesFloat64Reference) {
    Qwen3AsrSpec spec = qwen3_asr::scripted();  // ends at once: the run is all encoder
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    for (const bool flash : {false, true}) {
        // The flag is read by the next run, so each pass of the loop makes a new run with the same
        // audio.
        m.state().flash_encoder = flash;
        const std::vector<float> pcm = clip(40000);  // 2.5 s: three chunks, the last one short
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 40000, nullptr), TRANSCRIBE_OK);
        // The features hold 16 mel rows, so dividing by 16 gives the frame count.
        const int frames = static_cast<int>(m.state().features.size() / 16);
        const q3::EncoderTiming t = q3::compute_encoder_timing(frames, m.get().hparams);
        ASSERT_EQ(t.n_chunks, 3);
        // A short last chunk is required here: it makes the run pad that chunk and cut its surplus
        // tokens.
        ASSERT_LT(t.last_chunk_frames, 100);
        // Flash attention is allowed ten times the error of the plain path.
        EXPECT_LT(max_abs_diff(m.state().enc_out, reference_encoder(m, t)), flash ? 1e-3 : 1e-4) << flash;
    }
}

// Whole chunks, nothing cut after the positions: the dumped stage is the
// graph's own node, not memory reused after it.
void positions_dump_matches_the_reference() {
    TempDir dumps;
    // The directory and the variable are declared before the model, so they are still in place
    // when the model and its session are destroyed.
    ScopedEnv dump("TRANSCRIBE_DUMP_DIR", dumps.path().string());
    Loaded m(qwen3_asr::scripted());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip(32000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 32000, nullptr), TRANSCRIBE_OK);
    const int frames = static_cast<int>(m.state().features.size() / 16);
    const q3::EncoderTiming t = q3::compute_encoder_timing(frames, m.get().hparams);
    // Two seconds are about 200 frames, two full chunks and 2 x 13 = 26 tokens. The check guards
    // the premise of the test: with a short last chunk a cut would follow the positions, and the
    // case of interest would be missed.
    ASSERT_EQ(t.valid_tokens, t.n_chunks * t.tokens_per_chunk) << frames;
    const std::vector<float> dumped = read_f32(dumps / "enc.pos_add.out.f32");
    // The reference is stopped at the same stage, so both sides have the width of the encoder's
    // inner vectors and not of its output.
    EXPECT_LT(max_abs_diff(dumped, reference_encoder(m, t, true)), 1e-4);
}

TEST(Qwen3AsrEncoder, PositionsDumpMatchesTheReferenceWhenNothingIsCut) {
    // A process of its own keeps the dump variable, and whatever the library has set up from it,
    // away from the other tests.
    in_fresh_process(positions_dump_matches_the_reference);
}

// Two utterances of 3 and 1 chunks through the batched graph equal their own passes.
TEST(Qwen3AsrEncoder, BatchedGraphEqualsSinglePasses) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    q3::QwenAsrSession & s = m.state();
    const q3::QwenAsrHParams & hp = m.get().hparams;
    ASSERT_EQ(transcribe::audio_lm::ensure_sched(s, m.get().plan), TRANSCRIBE_OK);
    // 13 is the token count of a full chunk of 100 frames.
    const int per = 13, d = hp.enc_d_model, o = hp.enc_output_dim;
    const int frames[2] = {260, 70};
    // 260 frames are two full chunks and one of 60, which shrinks to 30, 15 and 8, so 26 + 8 = 34
    // tokens are valid. 70 frames shrink to 35, 18 and 9.
    const int valid[2] = {q3::compute_encoder_timing(260, hp).valid_tokens, q3::compute_encoder_timing(70, hp).valid_tokens};
    std::vector<std::vector<float>> single(2), stems(2);
    // The table has 13 rows, one chunk's worth, and the same one is fed to the single graphs and
    // to the batched one.
    std::vector<float> pe = q3::build_sinusoid_pe(d, per, 10000.0);
    for (const bool flash : {false, true}) {
        for (int u = 0; u < 2; ++u) {
            const q3::EncoderTiming t = q3::compute_encoder_timing(frames[u], hp);
            // The stem is skipped and its output made up, at the padded size: 39 vectors for the
            // first utterance and 13 for the second. The shift by 7 in the cosine makes the two
            // differ.
            stems[u].resize(static_cast<size_t>(t.n_chunks) * per * d);
            for (size_t i = 0; i < stems[u].size(); ++i) stems[u][i] = static_cast<float>(std::cos(0.01 * (i + 7 * u)));
            ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
            const q3::EncoderGraph g = q3::build_encoder_graph(s.graph_ctx.get(), m.get().weights, hp, t, flash);
            compute(s, g.graph);
            ggml_backend_tensor_set(g.subsample_in, stems[u].data(), 0, ggml_nbytes(g.subsample_in));
            ggml_backend_tensor_set(g.pos_in, pe.data(), 0, ggml_nbytes(g.pos_in));
            ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
            // The output is copied out here because the next reset of the compute context ends
            // this graph.
            single[u] = read(g.output);
        }
        ASSERT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 16), TRANSCRIBE_OK);
        // Room for 3 chunks in each of 2 utterances, hence 3 x 13 = 39 tokens a row.
        const q3::BatchedEncoderGraph b =
            q3::build_encoder_graph_batched(s.graph_ctx.get(), m.get().weights, hp, 3, 2, flash);
        ASSERT_EQ(b.tokens, 39);
        compute(s, b.graph);
        std::vector<float> stem(static_cast<size_t>(2 * 3 * per * d), 0.0f);
        std::copy(stems[0].begin(), stems[0].end(), stem.begin());
        // The second utterance starts after the full 39 vectors of the first. It fills one chunk
        // of its three, and the other two stay zero.
        std::copy(stems[1].begin(), stems[1].end(), stem.begin() + 3 * per * d);
        ggml_backend_tensor_set(b.subsample_in, stem.data(), 0, ggml_nbytes(b.subsample_in));
        ggml_backend_tensor_set(b.pos_in, pe.data(), 0, ggml_nbytes(b.pos_in));
        // Each utterance has a 39 x 39 block with a row per query. Zero opens a key and minus
        // infinity closes it: in the second block every row opens 9 keys and closes 30. The rows
        // of padded queries open the valid keys as well, since a row closed throughout would turn
        // the softmax into NaN.
        std::vector<float> mask(static_cast<size_t>(2) * 39 * 39, -INFINITY);
        for (int u = 0; u < 2; ++u)
            for (int r = 0; r < 39; ++r) std::fill_n(mask.begin() + (u * 39 + r) * 39, valid[u], 0.0f);
        if (flash) {
            // The flash graph takes its mask in F16. Zero and minus infinity both convert exactly,
            // so the two masks mean the same.
            std::vector<ggml_fp16_t> half(mask.size());
            for (size_t i = 0; i < mask.size(); ++i) half[i] = ggml_fp32_to_fp16(mask[i]);
            ggml_backend_tensor_set(b.mask, half.data(), 0, ggml_nbytes(b.mask));
        } else {
            ggml_backend_tensor_set(b.mask, mask.data(), 0, ggml_nbytes(b.mask));
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, b.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> batched = read(b.output);
        for (int u = 0; u < 2; ++u) {
            ASSERT_EQ(single[u].size(), static_cast<size_t>(valid[u] * o));
            // The batched output keeps its padding, so an utterance starts every 39 vectors and
            // only its first valid ones are compared; the single graph has already cut its own.
            const auto first = batched.begin() + u * 39 * o;
            EXPECT_LT(max_abs_diff(std::vector<float>(first, first + valid[u] * o),
                                   std::vector<double>(single[u].begin(), single[u].end())),
                      1e-5)
                << u << " flash " << flash;
        }
    }
}

}  // namespace
