// The Voxtral Realtime graphs: the encoder's argument checks and window, the
// streaming embedder and encoder chunks against the whole clip, the time
// conditioning, and the decoder's verify and step graphs against its prefill.
#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/time_conditioning.h"
#include "audio_lm_reference.h"
#include "blocks/audio_lm/model.h"
#include "log_lines.h"
#include "voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral_realtime::Loaded;
namespace vr = transcribe::voxtral_realtime;

// Builds the encoder, embedder, time conditioning and decoder graphs directly, feeds them made-up
// inputs and checks that different routes to the same numbers agree. A graph test goes through one
// order of calls: make a Scratch, build a graph in its context, allocate it, set the inputs,
// compute, then copy the outputs out. The Scratch objects share the session's scheduler and graph
// context, so results are read into vectors before the next one is made. Streaming and decoder
// tests also carry state from graph to graph, in caches that must be filled in position order.
// Refused arguments are checked by a null graph and, in most cases, the logged line.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

// Compares sizes in bytes, so a wrong count or a wrong element width fails: rows need int64_t and
// the masks ggml_fp16_t. It can't tell float from int32_t, which are equally wide. A failed ASSERT
// leaves this function alone, and the calling test carries on.
template <class T>
void set(ggml_tensor * t, const std::vector<T> & values) {
    ASSERT_EQ(ggml_nbytes(t), values.size() * sizeof(T)) << ggml_get_name(t);
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

// A fresh graph context and the graph allocated on the session's scheduler.
struct Scratch {
    // EXPECT is used because a googletest ASSERT returns from its function, which a constructor
    // does not allow.
    explicit Scratch(vr::Session & session, const vr::Model & model) : s(session) {
        EXPECT_EQ(transcribe::audio_lm::ensure_sched(s, model.plan), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe::audio_lm::reset_compute_ctx(s, 64), TRANSCRIBE_OK);
    }
    ggml_context * ctx() const { return s.graph_ctx.get(); }
    void alloc(ggml_cgraph * graph) const {
        ASSERT_NE(graph, nullptr);
        // The scheduler still holds the previous graph's allocation, which has to be dropped
        // before another graph is allocated. Tensors of an earlier graph must not be read after
        // this.
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, graph));
    }
    void compute(ggml_cgraph * graph) const {
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, graph), GGML_STATUS_SUCCESS);
    }
    // A reference, so the session has to outlive the Scratch.
    vr::Session & s;
};

// Repeatable values between -0.8 and 0.8 that depend on the flat index alone, so neighbouring bins
// and frames differ and a shifted or transposed input shows up.
std::vector<float> features(int32_t mels, int32_t frames) {
    std::vector<float> x(static_cast<size_t>(mels) * static_cast<size_t>(frames));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.8);
    return x;
}

// Consecutive positions: iota(8, 8) gives 8 to 15, the absolute positions of a second chunk of
// eight.
std::vector<int32_t> iota(int32_t from, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

// Checks the sizes first, then stops at the first value out of tolerance, so one bad graph doesn't
// print a line for each element.
void expect_near(const std::vector<float> & a, const std::vector<float> & b, float tolerance, const char * what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << what << " at " << i;
}

TEST(VoxtralRealtimeGraph, EncoderRefusesTooFewFrames) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    Scratch scratch(m.state(), m.get());
    const vr::HParams & hp = m.get().hparams;
    // Two mel frames make one encoder frame, rounded down: 5 gives 2 and 6 gives 3, both short of
    // the 4 that one audio token takes. 4 mel frames are turned down earlier, with a message about
    // the mel count itself.
    const struct {
        int32_t n_mel;
        const char * log;
    } cases[] = {{4, "voxtral_realtime encoder: invalid n_mel_frames=4"},
                 {5, "voxtral_realtime encoder: T_enc=2 too small"},
                 {6, "voxtral_realtime encoder: T_enc=3 too small"}};
    for (const auto & c : cases) {
        LogLines log;
        EXPECT_EQ(vr::build_encoder_graph(scratch.ctx(), m.get().weights, hp, c.n_mel, true, false).graph, nullptr);
        EXPECT_TRUE(log.has(c.log)) << log.all();
    }
    LogLines log;
    // 40 frames are enough for a single clip, so it is the batch of 0 that is refused.
    EXPECT_EQ(vr::build_encoder_graph_batched(scratch.ctx(), m.get().weights, hp, 40, 0, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral_realtime encoder(batched): invalid arg (n_mel_frames=40, n_batch=0)")) << log.all();
    // T_enc 10 with R 4: two tokens, frames 8 and 9 dropped.
    const vr::EncoderGraph g = vr::build_encoder_graph(scratch.ctx(), m.get().weights, hp, 20, true, false);
    EXPECT_EQ(g.t_enc, 10);
    EXPECT_EQ(g.n_audio, 2);
    // Dimension 1 of the output counts audio tokens, so it has to agree with n_audio: 10 / 4
    // rounded down is 2.
    EXPECT_EQ(g.output->ne[1], 2);
}

// The run's audio embeddings against numpy's encoder over the run's own
// features, with a window shorter than the clip.
TEST(VoxtralRealtimeGraph, EncoderMatchesFloat64Reference) {
    VoxtralRealtimeSpec spec;
    // 76 tokens of 4 encoder frames each make at least 304 frames, far more than 40, so the window
    // cuts off most of the keys for late frames.
    spec.enc_window = 40;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const vr::HParams & hp = m.get().hparams;
    vr::Session & s = m.state();
    const std::vector<float> pcm = orvel::test::voxtral_realtime::clip_for_tokens(76);
    for (const bool flash : {false, true}) {
        // Set on the session before the run, so that both attention paths are held to the same
        // reference.
        s.flash_encoder = flash;
        const transcribe_run_params p = orvel::test::voxtral_realtime::run_params(0);
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
        const int frames = static_cast<int>(s.features.size()) / hp.enc_num_mel_bins;
        const auto features = m.dir / "features.f32";
        // The reference reads the features that this run computed, so differences in the mel front
        // end stay out of the comparison.
        write_f32(features, s.features);
        // Members of a JSON object without its braces, taken from the loaded hyperparameters so
        // that the reference follows the model under test.
        const std::string fields =
            "\"num_mels\": " + std::to_string(hp.enc_num_mel_bins) + ", \"n_frames\": " + std::to_string(frames) +
            ", \"n_heads\": " + std::to_string(hp.enc_n_heads) + ", \"head_dim\": " + std::to_string(hp.enc_head_dim) +
            ", \"eps\": " + std::to_string(hp.enc_rms_norm_eps) + ", \"theta\": " + std::to_string(hp.enc_rope_theta) +
            ", \"window\": " + std::to_string(hp.enc_sliding_window) + ", \"n_layers\": " +
            std::to_string(hp.enc_n_layers) + ", \"downsample\": " + std::to_string(hp.proj_downsample) +
            ", \"features\": \"" + features.string() + "\"";
        // The expected count is 76 tokens times the decoder's width, as the embeddings are already
        // projected for the decoder.
        const std::vector<double> want =
            audio_lm_reference("encoder", m.dir.path(), m.get().weight_ctx.get(), m.writer, fields,
                               static_cast<size_t>(76) * static_cast<size_t>(hp.dec_hidden), "voxtral_realtime_reference.py");
        EXPECT_LT(max_abs_diff(s.audio_embeds, want), 1e-4) << flash;
    }
}

// Two clips through the batched graph equal their own passes.
TEST(VoxtralRealtimeGraph, BatchedEncoderEqualsSinglePasses) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const vr::Model & model = m.get();
    const vr::HParams & hp = model.hparams;
    vr::Session & s = m.state();
    const int32_t n_mel = 40, mels = hp.enc_num_mel_bins;
    std::vector<float> both = features(mels, 2 * n_mel);
    // Reverses the second clip as a whole, bins and frames together, so that the clips differ
    // clearly and a swap or leak between them would show.
    std::reverse(both.begin() + static_cast<ptrdiff_t>(mels) * n_mel, both.end());
    const int32_t t_enc = vr::encoder_frames(n_mel);
    // Queries and keys are both the full range of encoder frames. Clips in a batch have equal
    // length, so this one mask serves the single passes and the batched one.
    const std::vector<ggml_fp16_t> mask = vr::window_mask(t_enc, 0, t_enc, 0, hp.enc_sliding_window);
    std::vector<float> singles;
    for (int32_t clip = 0; clip < 2; ++clip) {
        Scratch scratch(s, model);
        const vr::EncoderGraph g = vr::build_encoder_graph(scratch.ctx(), model.weights, hp, n_mel, s.flash_encoder, false);
        scratch.alloc(g.graph);
        // Clips lie one after the other, so clip 1 starts at mels * 40 values.
        const auto from = both.begin() + static_cast<ptrdiff_t>(clip) * mels * n_mel;
        set(g.mel, std::vector<float>(from, from + static_cast<ptrdiff_t>(mels) * n_mel));
        set(g.positions, iota(0, t_enc));
        set(g.mask, mask);
        scratch.compute(g.graph);
        const std::vector<float> out = read(g.output);
        // Appended in clip order, which is the layout the batched output is compared in.
        singles.insert(singles.end(), out.begin(), out.end());
    }
    // Positions and mask are set once for the whole batch; the mel input is the one that holds
    // data per clip.
    Scratch scratch(s, model);
    const vr::EncoderGraph g = vr::build_encoder_graph_batched(scratch.ctx(), model.weights, hp, n_mel, 2, s.flash_encoder);
    scratch.alloc(g.graph);
    EXPECT_STREQ(ggml_get_name(g.output), "proj.out.batched");
    set(g.mel, both);
    set(g.positions, iota(0, t_enc));
    set(g.mask, mask);
    scratch.compute(g.graph);
    expect_near(read(g.output), singles, 1e-5f, "batched");
}

TEST(VoxtralRealtimeGraph, WindowMask) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Shows a row as text, with 1 for a key that may be attended to (a mask value of zero) and 0
    // for any other value.
    const auto opened = [&](const std::vector<ggml_fp16_t> & mask, int32_t row, int32_t keys) {
        std::string out;
        for (int32_t j = 0; j < keys; ++j) out += mask[static_cast<size_t>(row * keys + j)] == open ? '1' : '0';
        return out;
    };
    // A window of 1 leaves each query its own position and nothing else, which gives the diagonal.
    const std::vector<ggml_fp16_t> one = vr::window_mask(4, 0, 4, 0, 1);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(opened(one, i, 4), std::string(4, '0').replace(static_cast<size_t>(i), 1, "1"));
    const std::vector<ggml_fp16_t> three = vr::window_mask(2, 5, 6, 2, 3);  // queries 5, 6 over keys 2..7
    // Query 5 with a window of 3 sees positions 3, 4 and 5. The keys start at 2, so these are
    // columns 1 to 3; query 6 moves one column to the right.
    EXPECT_EQ(opened(three, 0, 6), "011100");
    EXPECT_EQ(opened(three, 1, 6), "001110");
}

// Chunks of mel frames through the embedder with its caches, then chunks of
// embedder frames through the encoder against its cache, give the whole clip.
TEST(VoxtralRealtimeGraph, StreamingChunksEqualTheWholeClip) {
    VoxtralRealtimeSpec spec;
    // Shorter than a chunk of 8 embedder frames, yet long enough that the first frames of a chunk
    // still need rows cached by the one before.
    spec.enc_window = 6;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const vr::Model & model = m.get();
    const vr::HParams & hp = model.hparams;
    vr::Session & s = m.state();
    const int32_t n_mel = 48, mels = hp.enc_num_mel_bins, d = hp.enc_d_model;
    const std::vector<float> mel = features(mels, n_mel);  // frame-major

    std::vector<float> whole_embed, whole_proj;
    {
        Scratch scratch(s, model);
        // The last argument asks for the dump stages, which is how the embedder's output inside
        // the graph can be reached.
        const vr::EncoderGraph g = vr::build_encoder_graph(scratch.ctx(), model.weights, hp, n_mel, s.flash_encoder, true);
        // Has to come before the allocation: an intermediate tensor not marked as output may have
        // its memory reused by later nodes, and the read below would then return other data.
        for (const transcribe::DumpStage & stage : g.dumps) ggml_set_output(stage.tensor);  // kept without a dump folder
        scratch.alloc(g.graph);
        set(g.mel, mel);
        set(g.positions, iota(0, g.t_enc));
        set(g.mask, vr::window_mask(g.t_enc, 0, g.t_enc, 0, hp.enc_sliding_window));
        scratch.compute(g.graph);
        for (const transcribe::DumpStage & stage : g.dumps)
            if (std::string(ggml_get_name(stage.tensor)) == "enc.embedder.out") whole_embed = read(stage.tensor);
        whole_proj = read(g.output);
    }
    // 48 mel frames halve to 24 embedder frames of width d.
    ASSERT_EQ(whole_embed.size(), static_cast<size_t>(d) * 24);

    // The state carried between chunks is the last two mel frames for the first convolution and
    // one frame of width d for the second. Zeros stand for the time before the clip, and must
    // match the padding the whole-clip graph uses at its start.
    std::vector<float> conv0(static_cast<size_t>(mels) * 2, 0.0f), conv1(static_cast<size_t>(d), 0.0f), embed;
    // Six chunks of 8 mel frames give 4 embedder frames each, 24 in all.
    for (int32_t start = 0; start < n_mel; start += 8) {
        Scratch scratch(s, model);
        const vr::EmbedderChunkGraph g = vr::build_embedder_chunk_graph(scratch.ctx(), model.weights, hp, 8);
        scratch.alloc(g.graph);
        const auto from = mel.begin() + static_cast<ptrdiff_t>(start) * mels;
        set(g.mel, std::vector<float>(from, from + 8 * mels));
        set(g.conv0_cache, conv0);
        set(g.conv1_cache, conv1);
        scratch.compute(g.graph);
        const std::vector<float> out = read(g.output);
        embed.insert(embed.end(), out.begin(), out.end());
        // Frames 6 and 7 of this chunk are what the next one needs as its past. They come straight
        // from the input, while the second convolution's state is an output of the graph and has
        // to be read after compute.
        conv0.assign(from + 6 * mels, from + 8 * mels);
        conv1 = read(g.conv1_next);
    }
    expect_near(embed, whole_embed, 1e-4f, "embedder");

    transcribe::causal_lm::KvCache cache;
    // One slot for each of the 24 embedder frames, so a chunk is written at its own start position
    // and nothing wraps around. F32 keeps half-precision rounding out of the comparison.
    ASSERT_TRUE(transcribe::causal_lm::kv_init(cache, model.primary_backend, 24, hp.enc_n_heads, hp.enc_head_dim,
                                               hp.enc_n_layers, transcribe::causal_lm::KV_F32));
    std::vector<float> proj;
    // Chunks must run in order, since each one attends to rows that earlier ones left in the
    // cache.
    for (int32_t start = 0; start < 24; start += 8) {
        Scratch scratch(s, model);
        // Only the rows the window reaches are read.
        const int32_t read_start = std::max(0, start - hp.enc_sliding_window + 1), read_len = start + 8 - read_start;
        // With a window of 6, the chunk at 0 reads 8 rows from 0, the one at 8 reads 13 rows from
        // 3, and the one at 16 reads 13 from 11. That is 5 earlier rows plus the 8 new ones.
        const vr::EncoderChunkGraph g = vr::build_encoder_chunk_graph(scratch.ctx(), model.weights, hp, cache, 8, start,
                                                                      read_start, read_len, s.flash_encoder);
        scratch.alloc(g.graph);
        // Takes the embedder chunks' own output, not the whole clip's, so the comparison below
        // covers both streaming stages end to end.
        const auto from = embed.begin() + static_cast<ptrdiff_t>(start) * d;
        set(g.embed, std::vector<float>(from, from + 8 * d));
        set(g.positions, iota(start, 8));
        set(g.mask, vr::window_mask(8, start, read_len, read_start, hp.enc_sliding_window));
        scratch.compute(g.graph);
        const std::vector<float> out = read(g.output);
        proj.insert(proj.end(), out.begin(), out.end());
    }
    expect_near(proj, whole_proj, 1e-4f, "encoder");

    LogLines log;
    Scratch scratch(s, model);
    // The embedder halves the frame count, and an odd chunk would leave half a frame over.
    EXPECT_EQ(vr::build_embedder_chunk_graph(scratch.ctx(), model.weights, hp, 7).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral_realtime embedder chunk: invalid n_new_mel=7")) << log.all();
    // Six frames fit the cache of 24 but are no multiple of the 4 frames that make a token.
    EXPECT_EQ(vr::build_encoder_chunk_graph(scratch.ctx(), model.weights, hp, cache, 6, 0, 0, 6, true).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral_realtime enc-chunk: invalid arg (n_new=6 write_slot=0 read_start=0 read_len=6 n_ctx=24)"))
        << log.all();
    // Eight frames from slot 20 would end at 28, past the cache's 24 slots.
    EXPECT_EQ(vr::build_encoder_chunk_graph(scratch.ctx(), model.weights, hp, cache, 8, 20, 0, 8, true).graph, nullptr);
}

TEST(VoxtralRealtimeGraph, TimeConditioning) {
    const std::vector<float> inv = {1.0f, 0.5f, 0.25f};
    // At time 0 the cosines are 1 and the sines 0. Three frequencies fill six of the eight places,
    // and the rest stay zero.
    EXPECT_EQ(vr::time_embedding(inv, 0, 8), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
    const std::vector<float> t = vr::time_embedding(inv, 3, 6);
    // Cosines come first, then sines: place 1 is cos(3 * 0.5), and place 5 is the third sine,
    // sin(3 * 0.25).
    EXPECT_FLOAT_EQ(t[1], static_cast<float>(std::cos(1.5)));
    EXPECT_FLOAT_EQ(t[5], static_cast<float>(std::sin(0.75)));

    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    vr::Session & s = m.state();
    ASSERT_EQ(vr::compute_ada_scales(s, m.get(), 30), TRANSCRIBE_OK);
    // The repeated call with the same delay reuses the scales, so the counter stays at 1; the
    // later call with 6 raises it to 2.
    ASSERT_EQ(vr::compute_ada_scales(s, m.get(), 30), TRANSCRIBE_OK);
    EXPECT_EQ(s.ada_computed, 1);
    EXPECT_STREQ(ggml_get_name(s.ada_scales), "ada.scale_all");
    // Copied out now because the call with delay 6 below replaces the scales held by the session.
    const std::vector<float> at30 = read(s.ada_scales);
    ASSERT_EQ(vr::compute_ada_scales(s, m.get(), 6), TRANSCRIBE_OK);
    EXPECT_EQ(s.ada_computed, 2);
    EXPECT_EQ(s.ada_delay, 6);
    EXPECT_NE(read(s.ada_scales), at30);

    // Against a double-precision loop over the file's values.
    const vr::HParams & hp = m.get().hparams;
    const int32_t h = hp.dec_hidden, a = hp.ada_hidden;
    std::vector<float> inv_freq = m.writer.values("dec.time_embed.inv_freq");
    const std::vector<float> t30 = vr::time_embedding(inv_freq, 30, h);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        const std::vector<float> & w1 = m.writer.values(p + "ada.linear_1.weight");
        const std::vector<float> & w2 = m.writer.values(p + "ada.linear_2.weight");
        const std::vector<float> & norm = m.writer.values(p + "norm_ffn.weight");
        // The first linear layer takes the time embedding of width h down to a values, followed by
        // the exact, erf-based GELU.
        std::vector<double> inner(static_cast<size_t>(a));
        for (int32_t o = 0; o < a; ++o) {
            double x = 0;
            for (int32_t i = 0; i < h; ++i) x += double{w1[static_cast<size_t>(o * h + i)]} * t30[static_cast<size_t>(i)];
            inner[static_cast<size_t>(o)] = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        }
        for (int32_t j = 0; j < h; ++j) {
            double y = 0;
            for (int32_t i = 0; i < a; ++i) y += double{w2[static_cast<size_t>(j * a + i)]} * inner[static_cast<size_t>(i)];
            // The scales hold one row of h values per layer, so layer l starts at l * h. Each
            // value is one plus the second layer's output, already multiplied by the feed-forward
            // norm's weight.
            EXPECT_NEAR(at30[static_cast<size_t>(l * h + j)], (1.0 + y) * norm[static_cast<size_t>(j)], 1e-5) << l << " " << j;
        }
    }
}

// The verify rows and the single steps after a short prefill give the
// logits of one longer prefill.
TEST(VoxtralRealtimeGraph, StepsAndVerifyAgreeWithThePrefill) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const vr::Model & model = m.get();
    const vr::HParams & hp = model.hparams;
    vr::Session & s = m.state();
    // Has to run first, as the decoder graphs below take the session's scales as an input.
    ASSERT_EQ(vr::compute_ada_scales(s, model, 30), TRANSCRIBE_OK);
    transcribe::causal_lm::KvCache cache;
    // 16 slots for 10 tokens, so the steps also run over rows that hold no token yet and rely on
    // the mask to hide them.
    ASSERT_TRUE(transcribe::causal_lm::kv_init(cache, model.primary_backend, 16, hp.dec_n_kv_heads, hp.dec_head_dim,
                                               hp.dec_n_layers, transcribe::causal_lm::KV_F32));
    const int32_t n = 10, first = 6, h = hp.dec_hidden, v = hp.dec_vocab_size;
    const std::vector<int32_t> ids = {1, 40, 32, 32, 77, 5, 200, 12, 12, 90};
    const std::vector<float> audio = features(h, n);
    // A window as long as the sequence reaches back to position 0, which leaves plain causal
    // attention.
    const auto causal = [](int32_t t) { return vr::window_mask(t, 0, t, 0, t); };
    // Writes cache rows 0 to t - 1 and returns logits for every position when all is true,
    // otherwise for the last one.
    const auto prefill = [&](int32_t t, bool all) {
        Scratch scratch(s, model);
        const vr::PrefillGraph g =
            vr::build_prefill_graph(scratch.ctx(), model.weights, hp, cache, s.ada_scales, t, s.flash_decoder, all);
        scratch.alloc(g.graph);
        set(g.ids, std::vector<int32_t>(ids.begin(), ids.begin() + t));
        set(g.audio, std::vector<float>(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(t) * h));
        set(g.positions, iota(0, t));
        set(g.mask, causal(t));
        scratch.compute(g.graph);
        return read(g.logits);
    };
    const std::vector<float> all = prefill(n, true);
    ASSERT_EQ(all.size(), static_cast<size_t>(v) * n);
    // Logits lie position by position, v values each, so position p starts at p * v.
    const auto column = [&](int32_t p) {
        return std::vector<float>(all.begin() + static_cast<ptrdiff_t>(p) * v, all.begin() + static_cast<ptrdiff_t>(p + 1) * v);
    };
    // Besides checking position 5, this rewrites cache rows 0 to 5. Rows 6 to 9 still hold the
    // long prefill's values, but the mask closes them until a step or verify pass writes them
    // anew.
    expect_near(prefill(first, false), column(first - 1), 1e-4f, "last logits");

    // Rows first.. at positions first.. over the first `keys` cache rows.
    const auto rows = [&](int32_t from, int32_t count, int32_t keys, bool step, std::vector<int32_t> & argmax) {
        Scratch scratch(s, model);
        // The step graph takes no row count, so step goes with a count of 1; verify handles any
        // run of rows.
        const vr::RowsGraph g =
            step ? vr::build_step_graph(scratch.ctx(), model.weights, hp, cache, s.ada_scales, keys, s.flash_decoder)
                 : vr::build_verify_graph(scratch.ctx(), model.weights, hp, cache, s.ada_scales, count, keys,
                                          s.flash_decoder);
        scratch.alloc(g.graph);
        set(g.ids, std::vector<int32_t>(ids.begin() + from, ids.begin() + from + count));
        set(g.audio, std::vector<float>(audio.begin() + static_cast<ptrdiff_t>(from) * h,
                                        audio.begin() + static_cast<ptrdiff_t>(from + count) * h));
        set(g.positions, iota(from, count));
        // Token positions double as cache slots here, widened to 64 bits because that is the type
        // of the rows input.
        const std::vector<int32_t> positions = iota(from, count);
        set(g.rows, std::vector<int64_t>(positions.begin(), positions.end()));
        set(g.mask, vr::window_mask(count, from, keys, 0, keys));
        scratch.compute(g.graph);
        // The read below writes into raw memory, so the vector needs its full size first.
        argmax.resize(static_cast<size_t>(count));
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
        return read(g.logits);
    };
    std::vector<int32_t> best;
    // Steps go in ascending order, as position 7 attends to the row that position 6 has just
    // stored.
    for (int32_t p = first; p < n; ++p) {
        const std::vector<float> logits = rows(p, 1, 16, true, best);
        expect_near(logits, column(p), 1e-4f, "step");
        // The token chosen inside the graph must be the index of the largest logit read back from
        // it.
        EXPECT_EQ(best[0], static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
    }
    std::vector<int32_t> step_best, verify_best;
    // Position 6 is run again into its own slot with the same inputs; later rows are filled by
    // now, but closed to it by the mask. The one-row verify can therefore be held to a tighter
    // tolerance.
    const std::vector<float> step = rows(first, 1, 16, true, step_best);
    expect_near(rows(first, 1, 16, false, verify_best), step, 1e-6f, "one-row verify");
    EXPECT_EQ(verify_best, step_best);
    // Positions 6 to 9 in one pass: each row must see the rows written alongside it, up to its own
    // position.
    const std::vector<float> four = rows(first, n - first, 16, false, verify_best);
    expect_near(four, std::vector<float>(all.begin() + static_cast<ptrdiff_t>(first) * v, all.end()), 1e-4f, "verify");

    LogLines log;
    Scratch scratch(s, model);
    // 17 tokens overrun the 16 slots, while 16 fill them exactly and are accepted below. That
    // second call passes null scales too, so it is the length that is refused here.
    EXPECT_EQ(vr::build_prefill_graph(scratch.ctx(), model.weights, hp, cache, nullptr, 17, true, false).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral_realtime prefill: invalid arg (T=17)"));
    EXPECT_NE(vr::build_prefill_graph(scratch.ctx(), model.weights, hp, cache, nullptr, 16, true, false).graph, nullptr);
}

}  // namespace
