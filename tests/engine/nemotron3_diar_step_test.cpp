// The Nemotron-3 chunked encoder step against a double-precision reference,
// and the diarize operations: offline runs, streams and the interface.
#include "arch/nemotron3_diar/diarize_ops.h"
#include "arch/nemotron3_diar/encoder_step.h"
#include "base/cpu.h"
#include "base/int8_product.h"
#include "nemotron_fixture.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"
#include "support/speak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace {

using namespace orvel::test;
namespace n3 = transcribe::nemotron3_diar;

using Rows = std::vector<double>;  // row-major, one row per frame

// The chunk graph written out plainly in double precision.
class Reference {
public:
    // Borrows the writer and the spec, so both must outlive it. The weights come from the writer
    // and not from the loaded model, which keeps the comparison independent of the loader.
    Reference(const GgufWriter & w, const NemotronSpec & s) : w_(w), s_(s) {}

    // Returns the probabilities (U * (P + T) rows of S) and the input
    // projection (T rows of D).
    std::pair<Rows, Rows> chunk(const std::vector<float> & mel, const std::vector<float> & prev, int T, int P) const {
        const int D = int(s_.d_model), H = int(s_.head_d_model), U = int(s_.upsample_factor), S = int(s_.max_speakers);
        // One encoder frame takes subsampling_factor consecutive mel rows laid end to end, so mel
        // needs no rearranging. The n rows put the P earlier frames before the T new ones.
        const int in = int(s_.num_mels * s_.subsampling_factor), n = P + T;
        const Rows proj = linear("enc.pre_encode.proj.weight", nullptr, Rows(mel.begin(), mel.end()), in, D, T);
        Rows x(prev.begin(), prev.end());
        x.insert(x.end(), proj.begin(), proj.end());
        // The earlier rows are kept as bare projections, so this norm runs over old and new rows
        // alike. That is also why proj is returned from before the norm.
        x = norm(x, "enc.embed.norm", D, n);
        for (uint32_t b = 0; b < s_.n_layers; ++b) {
            const std::string p = "enc.blocks." + std::to_string(b) + ".";
            const Rows qkv = linear(p + "attn.qkv.weight", nullptr, norm(x, p + "norm_1", D, n), D, 3 * D, n);
            add(x, linear(p + "attn.out.weight", &vals(p + "attn.out.bias"), attention(qkv, n), D, D, n));
            Rows h = linear(p + "ff.in.weight", &vals(p + "ff.in.bias"), norm(x, p + "norm_2", D, n), D,
                            int(s_.d_ff), n);
            // The exact GELU with erf, not the tanh approximation: an input of 1 gives 0.5 * (1 +
            // 0.6827) = 0.841.
            for (double & v : h) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            add(x, linear(p + "ff.out.weight", &vals(p + "ff.out.bias"), h, int(s_.d_ff), D, n));
        }
        x = norm(x, "enc.final_norm", D, n);
        const Rows e = linear("diar.encoder_proj.weight", &vals("diar.encoder_proj.bias"), x, D, H, n);
        // Kernel-3 convolution over time, padding 1; channel block k of frame t is output frame t*U+k.
        const std::vector<float> & kw = vals("diar.upsample.conv.weight");
        const std::vector<float> & kb = vals("diar.upsample.conv.bias");
        Rows up(static_cast<size_t>(n) * U * H);
        for (int t = 0; t < n; ++t) {
            for (int o = 0; o < U * H; ++o) {
                double acc = kb[o];
                for (int c = 0; c < H; ++c) {
                    for (int k = 0; k < 3; ++k) {
                        const int src = t + k - 1;
                        // Weights run over the kernel position fastest, then the input channel,
                        // then the output channel. Positions before the first or after the last
                        // frame are skipped, which equals padding with zeros: at t = 0, k = 0 the
                        // source would be -1. With P above 0, the first new frame also sees the
                        // last earlier one.
                        if (src >= 0 && src < n) acc += kw[(o * H + c) * 3 + k] * e[src * H + c];
                    }
                }
                // Storing by o within a frame already yields U rows of H values. With H = 16, o =
                // 35 lands in row t * U + 2, channel 3, so the next layer can read n * U rows
                // directly. The maximum with 0 is the ReLU.
                up[static_cast<size_t>(t) * U * H + o] = std::max(acc, 0.0);
            }
        }
        Rows h = linear("diar.fc1.weight", &vals("diar.fc1.bias"), up, H, H, n * U);
        for (double & v : h) v = std::max(v, 0.0);
        Rows probs = linear("diar.single_spk_head.weight", &vals("diar.single_spk_head.bias"), h, H, S, n * U);
        // A sigmoid per speaker, so several may be active in one frame and a row need not sum to
        // 1.
        for (double & v : probs) v = 1.0 / (1.0 + std::exp(-v));
        return {probs, proj};
    }

private:
    const std::vector<float> & vals(const std::string & name) const { return w_.values(name); }

    Rows linear(const std::string & weight, const std::vector<float> * bias, const Rows & x, int in, int out,
                int rows) const {
        // The weight is row-major with one row of in values per output, and a null bias counts as
        // zero.
        const std::vector<float> & W = vals(weight);
        Rows y(static_cast<size_t>(rows) * out);
        for (int t = 0; t < rows; ++t) {
            for (int o = 0; o < out; ++o) {
                double acc = bias != nullptr ? (*bias)[o] : 0.0;
                for (int i = 0; i < in; ++i) acc += double(W[size_t(o) * in + i]) * x[size_t(t) * in + i];
                y[size_t(t) * out + o] = acc;
            }
        }
        return y;
    }

    Rows norm(const Rows & x, const std::string & name, int width, int rows) const {
        const std::vector<float> & g = vals(name + ".weight");
        const std::vector<float> & b = vals(name + ".bias");
        Rows y(x.size());
        for (int t = 0; t < rows; ++t) {
            double mean = 0, var = 0;
            for (int i = 0; i < width; ++i) mean += x[size_t(t) * width + i];
            mean /= width;
            for (int i = 0; i < width; ++i) var += std::pow(x[size_t(t) * width + i] - mean, 2);
            // The variance divides by width, not width - 1, and the small constant is added inside
            // the root. A row of equal values thus comes out as the bias instead of dividing by
            // zero.
            var /= width;
            for (int i = 0; i < width; ++i)
                y[size_t(t) * width + i] = (x[size_t(t) * width + i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
        }
        return y;
    }

    static void add(Rows & x, const Rows & y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }

    // Rotary (rotating halves) queries and keys, attention over every frame.
    Rows attention(const Rows & qkv, int n) const {
        // The head width d must be even, since the rotation pairs element i with element i + d /
        // 2.
        const int D = int(s_.d_model), heads = int(s_.n_heads), d = D / heads;
        // A qkv row holds D queries, then D keys, then D values, and each head takes d of each.
        // Positions count from the first row of the chunk's input, earlier frames included, so
        // they restart with each call. Row 0 has angle 0 and stays as it is; at t = 1 the pair i =
        // 0 turns by one radian.
        auto rotated = [&](int t, int offset) {
            std::vector<double> v(qkv.begin() + size_t(t) * 3 * D + offset, qkv.begin() + size_t(t) * 3 * D + offset + d);
            std::vector<double> r(v);
            for (int i = 0; i < d / 2; ++i) {
                const double theta = t * std::pow(10000.0, -2.0 * i / d);
                r[i] = v[i] * std::cos(theta) - v[i + d / 2] * std::sin(theta);
                r[i + d / 2] = v[i] * std::sin(theta) + v[i + d / 2] * std::cos(theta);
            }
            return r;
        };
        Rows out(static_cast<size_t>(n) * D);
        for (int h = 0; h < heads; ++h) {
            std::vector<std::vector<double>> q, k;
            for (int t = 0; t < n; ++t) {
                q.push_back(rotated(t, h * d));
                k.push_back(rotated(t, D + h * d));
            }
            for (int i = 0; i < n; ++i) {
                std::vector<double> wts(n);
                double top = -1e300, sum = 0;
                for (int j = 0; j < n; ++j) {
                    double dot = 0;
                    for (int c = 0; c < d; ++c) dot += q[i][c] * k[j][c];
                    wts[j] = dot / std::sqrt(double(d));
                    top = std::max(top, wts[j]);
                }
                // The largest score is taken off first, so its exponent is 0 and its weight 1. No
                // exponential can overflow, and the sum is at least 1.
                for (double & v : wts) sum += (v = std::exp(v - top));
                for (int c = 0; c < d; ++c) {
                    double acc = 0;
                    // Values are read straight from qkv at offset 2 * D, because the rotation
                    // applies to queries and keys alone.
                    for (int j = 0; j < n; ++j) acc += wts[j] / sum * qkv[size_t(j) * 3 * D + 2 * D + h * d + c];
                    out[size_t(i) * D + h * d + c] = acc;
                }
            }
        }
        return out;
    }

    const GgufWriter & w_;
    const NemotronSpec & s_;
};

struct SessionFree {
    void operator()(transcribe_diarize_session * s) const { transcribe_diarize_session_free(s); }
};

std::unique_ptr<transcribe_diarize_session, SessionFree> new_session(const ModelHolder & model) {
    // One thread: the tiny graphs would spend their time in the pool's barriers.
    transcribe_diarize_session_params params;
    transcribe_diarize_session_params_init(&params);
    params.n_threads = 1;
    transcribe_diarize_session * s = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile
    // here. If the pointer is still null after a failure, the unique_ptr does not call its
    // deleter.
    EXPECT_EQ(transcribe_diarize_session_init(model.get(), &params, &s), TRANSCRIBE_OK);
    return std::unique_ptr<transcribe_diarize_session, SessionFree>(s);
}

n3::Nemotron3DiarSession & family(const std::unique_ptr<transcribe_diarize_session, SessionFree> & s) {
    // Casting to a reference throws std::bad_cast for a session of another family. The result
    // borrows from the pointer, which must stay alive.
    return dynamic_cast<n3::Nemotron3DiarSession &>(*s);
}

std::vector<float> noise(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, scale);
    std::vector<float> v(n);
    for (float & x : v) x = g(rng);
    return v;
}

TEST(Nemotron3DiarStep, ChunkAfterCacheAndFifoMatchesTheReference) {
    for (const char * flash : {"1", "0"}) {
        // The flash choice is visible right after loading, so the switches must be set before the
        // model is built. The force switch is given no value in either pass, so that it cannot
        // mask the one under test.
        const ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", flash[0] == '0' ? std::optional<std::string>("1") : std::nullopt);
        const ScopedEnv force_flash("TRANSCRIBE_FORCE_FLASH", std::nullopt);
        const NemotronSpec spec;
        LoadedNemotron m(spec);
        ASSERT_TRUE(m.model);
        EXPECT_EQ(m.get().use_flash_attn, flash[0] == '1');
        // Fused attention is our tiled kernel where the CPU has one, ggml's flash kernel elsewhere.
        EXPECT_EQ(m.get().tiled_attention, flash[0] == '1' && transcribe::avx2_supported());
        auto session = new_session(m.model);
        n3::Nemotron3DiarSession & s = family(session);
        const int D = int(spec.d_model), S = int(spec.max_speakers), U = int(spec.upsample_factor);
        const int sub = int(spec.subsampling_factor), mels = int(spec.num_mels);
        n3::Utterance & utt = s.utt;
        utt.params = n3::resolve_stream_params(m.get().hparams, 0);
        // Five cached frames and three in the FIFO; 45 mel frames finish in one
        // chunk of six encoder frames, the last one partly zero padding.
        utt.state.cache_rows = 5;
        utt.state.cache_emb = noise(5 * D, 1);
        utt.state.cache_preds.assign(5 * S, 0.2f);
        utt.state.fifo_rows = 3;
        utt.state.fifo_emb = noise(3 * D, 2);
        utt.state.fifo_preds.assign(3 * S, 0.2f);
        // 45 / 8 gives 5 whole encoder frames and 5 mel rows over, so a sixth frame is filled up
        // with 3 zero rows. P is the 5 + 3 rows set above.
        const int frames = 45, T = 6, P = 8;
        utt.mel = noise(size_t(frames) * mels, 3);
        utt.mel_frames = frames;
        std::vector<float> mel_rows = utt.mel;
        // The reference gets the padding explicitly, as 48 rows, while utt.mel keeps its 45 and
        // leaves the padding to the code under test.
        mel_rows.resize(size_t(T) * sub * mels, 0.0f);
        // Copied before the step runs, because advance_chunks changes the cache and FIFO. The
        // order matters: cache first, then FIFO.
        std::vector<float> prev = utt.state.cache_emb;
        prev.insert(prev.end(), utt.state.fifo_emb.begin(), utt.state.fifo_emb.end());

        ASSERT_EQ(n3::advance_chunks(s, m.get(), utt, frames), TRANSCRIBE_OK);
        const auto [probs, proj] = Reference(m.writer, spec).chunk(mel_rows, prev, T, P);
        ASSERT_EQ(s.probs_raw.size(), size_t(U) * (P + T) * S);
        double worst = 0;
        for (size_t i = 0; i < probs.size(); ++i) worst = std::max(worst, std::abs(probs[i] - s.probs_raw[i]));
        for (size_t i = 0; i < proj.size(); ++i) worst = std::max(worst, std::abs(proj[i] - s.proj_out[i]));
        EXPECT_LT(worst, 1e-4) << "flash " << flash;
        // The chunk's own rows are queued: T * U of them after the cached ones.
        ASSERT_EQ(utt.state.output_rows.size(), size_t(T) * U * S);
        EXPECT_EQ(utt.state.output_frames, T * U);
        // The offset skips the rows of the 8 earlier frames, 8 * 8 * 4 = 256 values with the
        // defaults, as these are not handed out again.
        for (size_t i = 0; i < utt.state.output_rows.size(); ++i)
            EXPECT_NEAR(utt.state.output_rows[i], probs[size_t(P) * U * S + i], 1e-4);
        // The next start stops at the 45 real mel rows and does not count the 3 of padding.
        EXPECT_EQ(utt.next_chunk_start, frames);
        EXPECT_EQ(utt.chunks_processed, 1);
        // No frame is lost between FIFO and cache: 8 + 6 = 14 remain, whatever the split.
        EXPECT_EQ(utt.state.fifo_rows + utt.state.cache_rows, P + T);
    }
}

TEST(Nemotron3DiarStep, FirstChunkHasNoCacheInput) {
    LoadedNemotron m;
    ASSERT_TRUE(m.model);
    // The last field is no_alloc: the context holds just tensor and graph descriptions, so the
    // graphs can be inspected but not computed. They live in ctx and are gone after ggml_free.
    ggml_context * ctx = ggml_init(ggml_init_params{size_t{8} << 20, nullptr, true});
    const n3::StepGraph first = n3::build_step_graph(ctx, m.get(), 6, 0, false);
    ASSERT_NE(first.graph, nullptr);
    EXPECT_EQ(first.prev_in, nullptr);
    EXPECT_EQ(ggml_graph_get_tensor(first.graph, "step.prev.in"), nullptr);
    const n3::StepGraph later = n3::build_step_graph(ctx, m.get(), 6, 4, false);
    EXPECT_NE(ggml_graph_get_tensor(later.graph, "step.prev.in"), nullptr);
    // Output rows cover earlier and new frames, at 8 rows each. Zero new frames give a null graph,
    // even with 4 earlier ones.
    EXPECT_EQ(later.probs->ne[1], 8 * 10);
    EXPECT_EQ(n3::build_step_graph(ctx, m.get(), 0, 4, false).graph, nullptr);
    ggml_free(ctx);
}

n3::Nemotron3DiarSession & as_family(transcribe_diarize_session * s) {
    return dynamic_cast<n3::Nemotron3DiarSession &>(*s);
}

TEST(Nemotron3DiarRun, OfflineRunsAreRepeatableAndStreamsCoverEveryMelFrame) {
    NemotronSpec spec;
    spec.head_bias = {2.0f, -2.0f, 0.0f, 0.5f};
    LoadedNemotron m(spec);
    ASSERT_TRUE(m.model);
    const n3::Nemotron3DiarModel & model = m.get();
    const std::vector<float> audio = noise(16000 * 3 + 77, 5, 0.1f);  // 3 s: 300 mel frames
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);

    auto session = new_session(m.model);
    transcribe::DiarizeProbs a, b;
    ASSERT_EQ(n3::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, a), TRANSCRIBE_OK);
    // The second run uses the same session, so exact equality also shows that the first left no
    // cache or FIFO rows behind.
    ASSERT_EQ(n3::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, b), TRANSCRIBE_OK);
    EXPECT_EQ(a.n_frames, 300);
    EXPECT_EQ(a.n_speakers, 4);
    EXPECT_DOUBLE_EQ(a.ms_per_frame, 10.0);
    EXPECT_EQ(a.probabilities, b.probabilities);
    EXPECT_EQ(as_family(session.get()).utt.mel_frames, 0) << "the run keeps nothing";

    // Too short for one mel frame: no rows, but the geometry.
    transcribe::DiarizeProbs none;
    ASSERT_EQ(n3::k_diarize_ops.run(session.get(), audio.data(), 100, &params, none), TRANSCRIBE_OK);
    EXPECT_EQ(none.n_frames, 0);
    EXPECT_EQ(none.n_speakers, 4);
    EXPECT_DOUBLE_EQ(none.ms_per_frame, 10.0);

    // A stream in random pieces, then flushed.
    ASSERT_EQ(n3::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    transcribe::DiarizeProbs piece;
    ASSERT_EQ(n3::k_diarize_ops.stream_feed(session.get(), audio.data(), 0, piece), TRANSCRIBE_OK);
    EXPECT_EQ(piece.n_frames, 0);
    std::mt19937 rng(11);
    // Sizes from 1 to 4000 samples give pieces shorter than one hop of 160 as well as pieces of up
    // to 25 hops.
    std::uniform_int_distribution<int> size(1, 4000);
    int64_t rows = 0;
    std::vector<float> streamed;
    for (size_t at = 0; at < audio.size();) {
        const int n = std::min<int>(size(rng), int(audio.size() - at));
        ASSERT_EQ(n3::k_diarize_ops.stream_feed(session.get(), audio.data() + at, n, piece), TRANSCRIBE_OK);
        rows += piece.n_frames;
        at += size_t(n);
    }
    // Frames that still wait for right context are released by the flush. 48077 / 160 makes 300
    // rows in all, with the last 77 samples too few for another.
    ASSERT_EQ(n3::k_diarize_ops.stream_flush(session.get(), piece), TRANSCRIBE_OK);
    rows += piece.n_frames;
    EXPECT_EQ(rows, int64_t(audio.size()) / model.hparams.frontend.hop_length);

    // The first chunk waits for its right context: (6 + 2) * 8 mel frames.
    ASSERT_EQ(n3::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    // Mel frame 63, the 64th, needs 63 * 160 + 256 = 10336 samples. One short of that the chunk
    // must wait, and the next call adds the single sample.
    ASSERT_EQ(n3::k_diarize_ops.stream_feed(session.get(), audio.data(), 63 * 160 + 256 - 1, piece), TRANSCRIBE_OK);
    EXPECT_EQ(as_family(session.get()).utt.chunks_processed, 0);
    ASSERT_EQ(n3::k_diarize_ops.stream_feed(session.get(), audio.data(), 1, piece), TRANSCRIBE_OK);
    EXPECT_EQ(as_family(session.get()).utt.chunks_processed, 1);
    // The 16 mel frames of right context are used but not handed out, so 6 * 8 = 48 rows come
    // back.
    EXPECT_EQ(piece.n_frames, 48);
}

// The offline run computes its features a chunk's worth at a time; its rows
// are those of the chunk loop over the whole recording's features at once.
TEST(Nemotron3DiarRun, FeaturesByChunkGiveTheWholeRecordingsRows) {
    NemotronSpec spec;
    spec.head_bias = {2.0f, -2.0f, 0.0f, 0.5f};
    LoadedNemotron m(spec);
    ASSERT_TRUE(m.model);
    const n3::Nemotron3DiarModel & model = m.get();
    const std::vector<float> audio = noise(16000 * 3 + 77, 6, 0.1f);  // about seven chunks
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    auto session = new_session(m.model);
    transcribe::DiarizeProbs by_chunk, whole;
    ASSERT_EQ(n3::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, by_chunk), TRANSCRIBE_OK);

    n3::Nemotron3DiarSession & s = as_family(session.get());
    std::vector<float> mel;
    int mels = 0, frames = 0;
    ASSERT_EQ(model.mel->compute(audio.data(), audio.size(), mel, mels, frames, 2, 0), TRANSCRIBE_OK);
    // The front end may return more frames than whole hops, so the count is capped at 48077 / 160
    // = 300, the number of rows the run gives.
    const int used = std::min(int(audio.size()) / model.hparams.frontend.hop_length, frames);
    s.utt = n3::Utterance{};
    s.utt.params = n3::resolve_stream_params(model.hparams, 0);
    // The front end stores one band after another, while the chunk loop wants one frame after
    // another, so the matrix is transposed here.
    for (int t = 0; t < used; ++t)
        for (int k = 0; k < mels; ++k) s.utt.mel.push_back(mel[size_t(k) * frames + t]);
    s.utt.mel_frames = used;
    ASSERT_EQ(n3::advance_chunks(s, model, s.utt, used), TRANSCRIBE_OK);
    n3::hand_out_rows(s.utt, model, whole);
    // 300 mel frames at 48 per chunk make 7 chunks, the last one short. Requiring more than 5
    // ensures that the comparison covers later chunks with earlier frames, not just the first.
    EXPECT_GT(s.utt.chunks_processed, 5);
    EXPECT_EQ(by_chunk.n_frames, whole.n_frames);
    // Compared without tolerance, so a feature at a chunk border must not depend on how the audio
    // was cut.
    EXPECT_EQ(by_chunk.probabilities, whole.probabilities);
}

// Every linear layer of a Q8_0 file on the int8 product against ggml's own
// over the same weights: both quantise the activations alike, so the
// probabilities differ by the order of float additions and what that moves
// across a rounding step.
TEST(Nemotron3DiarKernels, PackedProductsMatchGgmls) {
    NemotronSpec spec;
    // Q8_0 packs 32 values to a block, so a matrix row must be a multiple of 32 long.
    spec.head_d_model = 32;  // so fc1 and the head can be Q8_0 too
    spec.head_bias = {2.0f, -2.0f, 0.0f, 0.5f};
    std::vector<std::string> linear = {"enc.pre_encode.proj.weight", "diar.encoder_proj.weight", "diar.fc1.weight",
                                       "diar.single_spk_head.weight"};
    for (uint32_t n = 0; n < spec.n_layers; ++n)
        for (const char * w : {"attn.qkv.weight", "attn.out.weight", "ff.in.weight", "ff.out.weight"})
            linear.push_back("enc.blocks." + std::to_string(n) + "." + w);
    for (const std::string & name : linear) spec.types[name] = GGML_TYPE_Q8_0;
    LoadedNemotron packed(spec);
    ASSERT_TRUE(packed.model);
    ModelHolder plain;
    {
        // The same file is loaded again with the int8 product switched off. The inner scope limits
        // the switch to this load, since the choice is made on loading.
        const ScopedEnv no_int8("TRANSCRIBE_NO_INT8", "1");
        ASSERT_EQ(load_model(packed.dir / "nemotron.gguf", plain), TRANSCRIBE_OK);
    }
    ASSERT_TRUE(nemotron(plain).int8.empty());
    if (transcribe::int8_best_kernel() == transcribe::Int8Kernel::Portable) GTEST_SKIP() << "no int8 kernel here";

    // Two nodes per product (quantise, multiply), none left to ggml's.
    const auto products = [](const n3::Nemotron3DiarModel & model) {
        ggml_context * ctx = ggml_init(ggml_init_params{size_t{8} << 20, nullptr, true});
        const n3::StepGraph g = n3::build_step_graph(ctx, model, 6, 4, false);
        int custom = 0, quantised = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
            const ggml_tensor * t = ggml_graph_node(g.graph, i);
            // Tiled attention is a custom node as well and is left out by name; rfind from
            // position 0 is a test for a prefix.
            custom += t->op == GGML_OP_CUSTOM && std::string(t->name).rfind("tiled_attention", 0) != 0 ? 1 : 0;
            quantised += t->op == GGML_OP_MUL_MAT && t->src[0]->type == GGML_TYPE_Q8_0 ? 1 : 0;
        }
        ggml_free(ctx);
        return std::pair{custom, quantised};
    };
    // The list holds 4 products outside the blocks and 4 in each. With two blocks that is 12,
    // hence 24 custom nodes in one model and 12 ggml products in the other.
    EXPECT_EQ(products(packed.get()), std::pair(2 * int(linear.size()), 0));
    EXPECT_EQ(products(nemotron(plain)), std::pair(0, int(linear.size())));

    // Several chunks, so the cache and FIFO carry the difference forward.
    const std::vector<float> audio = noise(16000 * 3 + 77, 7, 0.1f);
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    transcribe::DiarizeProbs ours, theirs;
    auto session = new_session(packed.model);
    ASSERT_EQ(n3::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, ours), TRANSCRIBE_OK);
    auto reference = new_session(plain);
    ASSERT_EQ(n3::k_diarize_ops.run(reference.get(), audio.data(), int(audio.size()), &params, theirs), TRANSCRIBE_OK);
    ASSERT_EQ(ours.n_frames, 300);
    ASSERT_EQ(ours.probabilities.size(), theirs.probabilities.size());
    double worst = 0, spread = 0;
    for (size_t i = 0; i < ours.probabilities.size(); ++i) {
        worst = std::max(worst, double(std::abs(ours.probabilities[i] - theirs.probabilities[i])));
        // Spread is the largest distance from the first probability. Above 0.05 it is over 250
        // times the tolerance of 2e-4, so near-constant outputs cannot pass.
        spread = std::max(spread, double(std::abs(theirs.probabilities[i] - theirs.probabilities[0])));
    }
    EXPECT_LT(worst, 2e-4);
    EXPECT_GT(spread, 0.05) << "the probabilities must vary for the comparison to mean anything";
}

TEST(Nemotron3DiarRun, PresetsAndAborts) {
    LoadedNemotron m;
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    transcribe_nemotron3_diar_diarize_ext ext;
    transcribe_nemotron3_diar_diarize_ext_init(&ext);
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    params.extension = &ext;
    const std::vector<float> audio = noise(16000, 6, 0.1f);

    ext.preset = 5;
    EXPECT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), &params),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ext.preset = 1;
    ASSERT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), &params), TRANSCRIBE_OK);
    // Streams keep their resolved parameters: preset 1 gives 340-frame chunks.
    ASSERT_EQ(n3::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    EXPECT_EQ(as_family(session.get()).utt.params.chunk_len, 340);
    ext.preset = 0;
    ASSERT_EQ(n3::k_diarize_ops.stream_begin(session.get(), &params), TRANSCRIBE_OK);
    EXPECT_EQ(as_family(session.get()).utt.params.chunk_len, 6);
    // Null parameters are an error at this level, although transcribe_diarize_run takes null in
    // other tests here.
    EXPECT_EQ(n3::k_diarize_ops.stream_begin(session.get(), nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // The callback asks for an abort whenever it is called, so the run has to end with its own
    // status and set the flag.
    as_family(session.get()).abort_callback = [](void *) { return true; };
    transcribe::DiarizeProbs out;
    EXPECT_EQ(n3::k_diarize_ops.run(session.get(), audio.data(), int(audio.size()), &params, out),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(as_family(session.get()).aborted);
}

// The dump switch is read once per process.
void dumps_the_first_chunk_and_the_probabilities() {
    TempDir dumps;
    // Set before the model or session exists, since the first read of the switches fixes them for
    // the process. They are not restored, so this function belongs in a process of its own.
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    setenv("TRANSCRIBE_NEMOTRON3_DIAR_ENCODER_DUMP", "1", 1);
    setenv("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_DUMP", "1", 1);
    LoadedNemotron m;
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    const std::vector<float> audio = noise(16000 * 3, 8, 0.1f);
    ASSERT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_OK);
    for (const char * name : {"enc.mel.in", "enc.pre_encode.out", "enc.embed_norm.out", "enc.layers.1.out",
                              "enc.final_norm.out", "diar.encoder_proj.out", "diar.subpixel_conv.out",
                              "diar.upsample.out", "diar.logits", "diar.probs", "compress.000.topk_indices",
                              "compress.000.spkcache_preds"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
    }
    // The probabilities span the whole recording, not one chunk: 48000 / 160 = 300 rows of 4
    // floats, 4800 bytes.
    EXPECT_EQ(std::filesystem::file_size(dumps / "diar.probs.f32"), 300u * 4 * sizeof(float));
}

TEST(Nemotron3DiarRun, DumpsTheFirstChunkAndTheProbabilities) {
    in_fresh_process(dumps_the_first_chunk_and_the_probabilities);
}

TEST(Nemotron3DiarRun, TwoVoicesGiveSpeakerSegments) {
    const std::vector<float> audio = dialogue(20);  // the second voice answers the first
    ASSERT_EQ(audio.size(), size_t(20 * 16000));

    NemotronSpec spec;
    // The weights are synthetic, so the test judges the form of the segments and not who speaks.
    // The biases favour the first speaker and hold the fourth down.
    spec.head_bias = {1.0f, -1.0f, 0.0f, -3.0f};
    LoadedNemotron m(spec);
    ASSERT_TRUE(m.model);
    auto session = new_session(m.model);
    ASSERT_EQ(transcribe_diarize_run(session.get(), audio.data(), int(audio.size()), nullptr), TRANSCRIBE_OK);
    const int count = transcribe_diarize_n_segments(session.get());
    // Asserted because with no segments the loop would check nothing and still pass.
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        transcribe_speaker_segment seg;
        transcribe_speaker_segment_init(&seg);
        ASSERT_EQ(transcribe_diarize_get_segment(session.get(), i, &seg), TRANSCRIBE_OK);
        // Speaker numbers run from 1, not 0. The strict comparison of times below rules out empty
        // segments, and 20000 ms is the recording's end.
        EXPECT_GE(seg.speaker_id, 1);
        EXPECT_LE(seg.speaker_id, 4);
        EXPECT_GE(seg.t0_ms, 0);
        EXPECT_LT(seg.t0_ms, seg.t1_ms);
        EXPECT_LE(seg.t1_ms, 20000);
    }
}

}  // namespace
