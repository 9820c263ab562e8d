// The Granite Speech audio side: stacked mel rows, the lengths of blocks and
// windows, the graphs' inputs, and the encoder and Q-Former against a float64
// numpy reference of the same weights.
#include "audio_lm_reference.h"
#include "arch/granite_speech/encoder.h"
#include "blocks/granite_block.h"
#include "granite_speech_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_speech::Loaded;
using orvel::test::granite_speech::Spec;
namespace gs = transcribe::granite;

// Follows audio from samples to decoder-width embeddings and checks each stage by itself before
// the stages are joined. Rows of stacked mel frames go into the encoder graph, its output goes
// into the projector graph, and both are compared with numpy results computed from the same
// weights. The helpers keep a fixed order: build the graph, allocate it, fill the inputs, compute,
// read. GraphContext owns the graph's records and frees them when it goes out of scope, so outputs
// are read while it is alive.
struct GraphContext {
    GraphContext() : ctx(ggml_init(ggml_init_params{32u << 20, nullptr, true})) {}
    ~GraphContext() { ggml_free(ctx); }
    ggml_context * ctx;
};

// The fewest samples for which the front end gives `frames` frames.
int samples_for(const transcribe::MelFrontend & mel, int frames) {
    std::vector<float> out;
    // Tries one length after another, so no frame formula is copied into the test. If no length
    // under 16000 fits, the result is 0, which the caller asserts against.
    for (int n = 1; n < 16000; ++n) {
        const std::vector<float> pcm = granite_speech::pattern(static_cast<size_t>(n), 0.05);
        int mels = 0, got = 0;
        if (mel.compute(pcm.data(), pcm.size(), out, mels, got, 1, 0) == TRANSCRIBE_OK && got == frames) return n;
    }
    return 0;
}

TEST(GraniteSpeechEncoder, MelFramesStackInPairs) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const transcribe::MelFrontend & mel = *m.get().frontend;
    struct Case {
        int mel_frames;
        transcribe_status status;
        int rows;
    };
    // Two mel frames make one row. A single frame makes none and is refused; of three, the last is
    // left over and dropped.
    for (const Case c : {Case{1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}, Case{3, TRANSCRIBE_OK, 1},
                         Case{10, TRANSCRIBE_OK, 5}}) {
        const int n = samples_for(mel, c.mel_frames);
        ASSERT_GT(n, 0) << c.mel_frames;
        const std::vector<float> pcm = granite_speech::pattern(static_cast<size_t>(n), 0.05);
        std::vector<float> rows, frames;
        int T = 0, mels = 0, got = 0;
        EXPECT_EQ(gs::compute_mel_encoder_input(mel, pcm.data(), n, 2, rows, T), c.status) << c.mel_frames;
        if (c.status != TRANSCRIBE_OK) continue;
        ASSERT_EQ(T, c.rows);
        ASSERT_EQ(mel.compute(pcm.data(), pcm.size(), frames, mels, got, 2, 0), TRANSCRIBE_OK);
        ASSERT_EQ(rows.size(), static_cast<size_t>(T * 2 * mels));
        // The front end stores band after band, while a row stores frame after frame. With 8
        // bands, frame 3 of band 2 is read at 2 * stride + 3 and expected at 16 + 8 + 2 = 26. The
        // stride counts all frames, also an odd last one that no row uses.
        const size_t stride = frames.size() / static_cast<size_t>(mels);
        for (int t = 0; t < 2 * T; ++t)
            for (int b = 0; b < mels; ++b)
                ASSERT_EQ(rows[static_cast<size_t>((t / 2) * 2 * mels + (t % 2) * mels + b)],
                          frames[static_cast<size_t>(b) * stride + static_cast<size_t>(t)])
                    << t << " " << b;
    }
    std::vector<float> rows;
    int T = 0;
    // A null pointer with a sample count above 0 must be refused before it is read.
    EXPECT_EQ(gs::compute_mel_encoder_input(mel, nullptr, 100, 1, rows, T), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(GraniteSpeechEncoder, BlocksAndWindows) {
    Loaded m;  // C = 4, W = 6, 3 queries a window
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gs::GraniteHParams & hp = m.get().hparams;
    struct Case {
        int32_t T, blocks, last;
        int64_t zero_pad;  // frames, 0 for no tensor
        int32_t windows, window_pad, tokens;
    };
    // Both lengths round up. Seven frames make two blocks of 4, the last with 3 frames and 1 of
    // padding, and two windows of 6 with 12 - 7 = 5 of padding, so 2 * 3 = 6 tokens. Four frames
    // fill their block and six fill their window, so no padding is needed there.
    for (const Case c : {Case{1, 1, 1, 3, 1, 5, 3}, Case{4, 1, 4, 0, 1, 2, 3}, Case{5, 2, 1, 3, 1, 1, 3},
                         Case{6, 2, 2, 2, 1, 0, 3}, Case{7, 2, 3, 1, 2, 5, 6}}) {
        const gs::AudioLengths l = gs::audio_lengths(hp, c.T);
        EXPECT_EQ(l.n_blocks, c.blocks) << c.T;
        EXPECT_EQ(l.last, c.last) << c.T;
        EXPECT_EQ(l.windows, c.windows) << c.T;
        EXPECT_EQ(l.window_pad, c.window_pad) << c.T;
        EXPECT_EQ(l.tokens, c.tokens) << c.T;
        GraphContext g;
        const gs::EncoderGraph enc = gs::build_encoder_graph(g.ctx, m.get().weights, hp, c.T);
        ASSERT_NE(enc.graph, nullptr) << c.T;
        // When the frames fill the last block the graph has no padding input at all, so code that
        // feeds it must test the pointer first.
        EXPECT_EQ(enc.zero_pad != nullptr ? enc.zero_pad->ne[1] : 0, c.zero_pad) << c.T;
        EXPECT_EQ(enc.mask->ne[3], c.blocks) << c.T;
        EXPECT_EQ(enc.output->ne[0], 16);
        EXPECT_EQ(enc.output->ne[1], c.T);
        const gs::ProjectorGraph prj = gs::build_projector_graph(g.ctx, m.get().weights, hp, c.T);
        ASSERT_NE(prj.graph, nullptr) << c.T;
        EXPECT_EQ(prj.enc_pad != nullptr ? prj.enc_pad->ne[1] : 0, c.window_pad) << c.T;
        EXPECT_EQ(prj.output->ne[0], 32);
        EXPECT_EQ(prj.output->ne[1], c.tokens);
    }

    const float inf = INFINITY;
    // A block of 4 has relative distances from 3 down to -3. Adding the maximum of 4 turns them
    // into table rows 7 down to 1.
    EXPECT_EQ(transcribe::granite_block::pos_rows(4, 4), (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
    // One real frame in a block of 3: only column 0 stays open, and in the padded rows too. A row
    // closed throughout would make its softmax NaN.
    EXPECT_EQ(transcribe::granite_block::last_block_mask(3, 1),
              (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    EXPECT_EQ(transcribe::granite_block::last_block_mask(2, 2), (std::vector<float>(4, 0.0f)));
    // Only the last block is masked. The first four values are the full block, the last four close
    // column 1.
    EXPECT_EQ(transcribe::granite_block::block_masks(2, 2, 1), (std::vector<float>{0, 0, 0, 0, 0, -inf, 0, -inf}));
}

// The encoder output numpy computes from the rows.
std::vector<double> reference_encoder(const Loaded & m, const std::vector<float> & rows, int32_t T) {
    const gs::GraniteHParams & hp = m.get().hparams;
    const auto input = m.dir / "rows.f32";
    write_f32(input, rows);
    std::string cat;
    // Builds the inside of a JSON list: {3, 1} gives "3, 1" in the model's own order, and no
    // entries give an empty list.
    for (const int32_t l : hp.cat_hidden_layers) cat += (cat.empty() ? "" : ", ") + std::to_string(l);
    const std::string fields = "\"input\": \"" + input.string() + "\", \"input_dim\": " + std::to_string(hp.enc_input_dim) +
                               ", \"n_layers\": " + std::to_string(hp.enc_n_layers) +
                               ", \"n_heads\": " + std::to_string(hp.enc_n_heads) +
                               ", \"head_dim\": " + std::to_string(hp.enc_head_dim) +
                               ", \"context\": " + std::to_string(hp.enc_context_size) +
                               ", \"max_pos\": " + std::to_string(hp.enc_max_pos_emb) +
                               ", \"kernel\": " + std::to_string(hp.enc_conv_kernel) + ", \"cat\": [" + cat + "]";
    // The size passed is T rows of the encoder's joined width, which grows with the number of
    // listed blocks.
    return audio_lm_reference("encoder", m.dir.path(), m.get().weight_ctx.get(), m.writer, fields,
                              static_cast<size_t>(T) * static_cast<size_t>(hp.prj_encoder_hidden),
                              "granite_speech_reference.py");
}

std::vector<double> reference_projector(const Loaded & m, const std::vector<float> & encoded, int32_t tokens) {
    const gs::GraniteHParams & hp = m.get().hparams;
    const auto input = m.dir / "encoded.f32";
    write_f32(input, encoded);
    const std::string fields = "\"input\": \"" + input.string() + "\", \"width\": " +
                               std::to_string(hp.prj_encoder_hidden) + ", \"eps\": " +
                               std::to_string(hp.prj_layer_norm_eps) + ", \"n_heads\": " +
                               std::to_string(hp.prj_n_heads) + ", \"n_layers\": " + std::to_string(hp.prj_n_layers) +
                               ", \"window\": " + std::to_string(hp.window_size) +
                               ", \"queries\": " + std::to_string(hp.queries_per_window());
    // The caller supplies the token count because padding to full windows means it doesn't follow
    // from the frame count by a plain division.
    return audio_lm_reference("projector", m.dir.path(), m.get().weight_ctx.get(), m.writer, fields,
                              static_cast<size_t>(tokens) * static_cast<size_t>(hp.dec_hidden),
                              "granite_speech_reference.py");
}

std::vector<float> run_encoder(const Loaded & m, const std::vector<float> & rows, int32_t T) {
    const gs::GraniteHParams & hp = m.get().hparams;
    GraphContext g;
    const gs::EncoderGraph enc = gs::build_encoder_graph(g.ctx, m.get().weights, hp, T);
    // Inputs have no memory before this, so each of the writes below depends on it.
    allocate(m, enc.graph);
    granite_speech::set(enc.mel_in, rows);
    const std::vector<int32_t> pos = transcribe::granite_block::pos_rows(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(enc.pos_rows, pos.data(), 0, ggml_nbytes(enc.pos_rows));
    granite_speech::set(enc.mask, transcribe::granite_block::block_masks(hp.enc_context_size, enc.lengths.n_blocks,
                                                                         enc.lengths.last));
    // Allocated memory isn't cleared, so the padding frames must be written as zeros or old bytes
    // would enter the last block.
    if (enc.zero_pad) granite_speech::set(enc.zero_pad, std::vector<float>(ggml_nelements(enc.zero_pad), 0.0f));
    // A non-fatal check, since googletest's fatal ones can't be used in a function that returns a
    // value.
    EXPECT_EQ(ggml_backend_sched_graph_compute(m.state().sched, enc.graph), GGML_STATUS_SUCCESS);
    return granite_speech::read(enc.output);
}

TEST(GraniteSpeechEncoder, EncoderMatchesFloat64Reference) {
    struct Case {
        const char * what;
        int32_t layers;
        std::vector<int32_t> cat;
        int32_t T;
    };
    // The lengths cover the three shapes of a last block of 4: 7 frames leave 3 in it, 9 leave 1,
    // and 4 fill it. The list {3, 1} also shows that the joined output keeps the listed order and
    // not the order of the blocks.
    const Case cases[] = {
        {"two blocks, block 1 joined, class layer after it", 2, {1}, 7},
        {"blocks listed out of order", 4, {3, 1}, 9},
        {"one block: no class layer", 1, {}, 4},
    };
    for (const Case & c : cases) {
        Spec spec;
        spec.enc_layers = c.layers;
        spec.cat_hidden_layers = c.cat;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        const std::vector<float> rows = granite_speech::pattern(static_cast<size_t>(c.T) * 16, 0.37);
        const std::vector<float> got = run_encoder(m, rows, c.T);
        EXPECT_LT(max_abs_diff(got, reference_encoder(m, rows, c.T)), 1e-4) << c.what;
    }
}

TEST(GraniteSpeechEncoder, ProjectorMatchesFloat64Reference) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gs::GraniteHParams & hp = m.get().hparams;
    // One full window, then two and three windows with 5 frames of padding each: 3, 6 and 9
    // tokens.
    for (const int32_t T : {6, 7, 13}) {
        const std::vector<float> encoded = granite_speech::pattern(static_cast<size_t>(T) * 16, 0.23);
        GraphContext g;
        const gs::ProjectorGraph prj = gs::build_projector_graph(g.ctx, m.get().weights, hp, T);
        allocate(m, prj.graph);
        granite_speech::set(prj.enc_in, encoded);
        if (prj.enc_pad) granite_speech::set(prj.enc_pad, std::vector<float>(ggml_nelements(prj.enc_pad), 0.0f));
        ASSERT_EQ(ggml_backend_sched_graph_compute(m.state().sched, prj.graph), GGML_STATUS_SUCCESS);
        EXPECT_LT(max_abs_diff(granite_speech::read(prj.output), reference_projector(m, encoded, prj.lengths.tokens)),
                  1e-4)
            << T;
    }
}

// The run's own feed of both graphs: the session's rows in, its audio
// embeddings out.
TEST(GraniteSpeechEncoder, EncodeAudioFeedsBothGraphs) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const int32_t T = 9;
    gs::GraniteSession & s = m.state();
    // The rows are put into the session by hand, so the mel front end plays no part and a mismatch
    // lies in the encoding.
    s.features = granite_speech::pattern(static_cast<size_t>(T) * 16, 0.41);
    ASSERT_EQ(gs::encode_audio(s, m.get(), T), TRANSCRIBE_OK);
    // Nine frames need two windows of 6, and each gives 3 tokens.
    EXPECT_EQ(s.n_audio_tokens, 6);
    const std::vector<double> encoded = reference_encoder(m, s.features, T);
    // The reference reads its input as 32-bit floats, so the encoder's doubles are narrowed
    // between the two stages. The tolerance below covers the error of both graphs together.
    const std::vector<float> narrowed(encoded.begin(), encoded.end());
    EXPECT_LT(max_abs_diff(s.audio_embeddings, reference_projector(m, narrowed, 6)), 1e-4);
}

}  // namespace
