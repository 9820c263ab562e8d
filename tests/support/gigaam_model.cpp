/*
 * Builds synthetic GigaAM model files from a Spec, with either a zapformer or a conformer encoder
 * and either an RNN-T or a CTC head. Metadata and tensors are produced by separate functions that
 * read the same Spec, so a size changed in one has to be matched in the other. The preset
 * functions fill in Specs, from tiny shapes to large ones, and write runs the whole path to a
 * file. Encoder and head tensors pass through the local Tensors helper, which applies the Spec's
 * changes and counts parameters.
 */
#include "support/gigaam_model.h"

#include "support/tensor_changes.h"

#include <cmath>
#include <numbers>
#include <string>

namespace orvel::test::gigaam {
namespace {

constexpr int32_t kSampleRate = 16000;

// Both numbers are passed on every call; a format with one %d ignores the second. Results longer
// than 127 characters are cut off, so formats have to stay short.
std::string name_of(const char * format, int a, int b = 0) {
    char name[128];
    std::snprintf(name, sizeof name, format, a, b);
    return name;
}

// Adds tensors with the description's per-tensor changes applied, counting parameters.
class Tensors {
public:
    // Keeps references into spec, including its shape changes, so the Spec must outlive this
    // object.
    Tensors(GgufWriter & w, const Spec & spec) : spec_(spec), add_(w, spec.omit, spec.types, &spec.shapes) {}

    void matrix(const std::string & name, std::vector<int64_t> ne) {
        add_.add(name, std::move(ne), spec_.matrix_type, nullptr);
    }
    void conv(const std::string & name, std::vector<int64_t> ne) {
        add_.add(name, std::move(ne), spec_.conv_type, nullptr);
    }
    void vector(const std::string & name, int64_t n) { f32(name, {n}); }
    // The same with `last` added to its last value.
    void vector(const std::string & name, int64_t n, float last) {
        // Without a shift the weights come from the ordinary path. Otherwise explicit values are
        // built, which requires n to be at least 1 for back() below.
        if (last == 0.0f) return vector(name, n);
        std::vector<float> values(static_cast<size_t>(n));
        for (size_t i = 0; i < values.size(); ++i)  // spread like the uniform weights
            values[i] = std::sin(static_cast<float>(i) * 12.9898f) / std::sqrt(static_cast<float>(n));
        // For 1025 values the spread is at most 1 / sqrt(1025), about 0.031 either way, so a shift
        // of 0.1 puts the last entry above all the others.
        values.back() += last;
        table(name, {n}, values);
    }
    void f32(const std::string & name, std::vector<int64_t> ne) { add_.add(name, std::move(ne), GGML_TYPE_F32, nullptr); }
    void scale(const std::string & name, int64_t n) { add_.scale(name, n); }
    void table(const std::string & name, std::vector<int64_t> ne, const std::vector<float> & values) {
        add_.add(name, std::move(ne), GGML_TYPE_F32, &values);
    }

    int64_t count() const { return add_.count(); }

private:
    const Spec & spec_;
    ChangedTensors add_;
};

// Only a zapformer derives its depth from the stages; any other encoder uses n_layers. The tiny
// zapformer has 1 + 2 + 1 = 4 layers.
int32_t total_layers(const Spec & spec) {
    if (spec.encoder != "zapformer") return spec.n_layers;
    int32_t n = 0;
    for (const Stage & s : spec.stages) n += s.layers;
    return n;
}

// Turns the list of stages into parallel arrays, where entry i of each array describes stage i. A
// new per-stage setting needs a push in this loop, so that all arrays keep the same length.
void add_zapformer_keys(GgufWriter & w, const Spec & spec) {
    std::vector<int32_t> layers, dims, heads, qdim, vdim, ff, conv, down;
    std::vector<float> input_scales;
    for (const Stage & s : spec.stages) {
        layers.push_back(s.layers);
        dims.push_back(s.dim);
        heads.push_back(s.heads);
        qdim.push_back(s.qdim);
        vdim.push_back(s.vdim);
        ff.push_back(s.ff_mult);
        conv.push_back(s.conv_kernel);
        down.push_back(s.downsampling);
        input_scales.push_back(1.0f);
    }
    w.str("stt.gigaam.encoder.activation", "silu")
        .boolean("stt.gigaam.encoder.causal_frontend", true)
        .f32("stt.gigaam.encoder.out_norm.scale", 0.2f)
        .f32("stt.gigaam.encoder.out_norm.eps", 0.1f)
        .f32("stt.gigaam.encoder.rope_base", 10000.0f)
        .i32s("stt.gigaam.encoder.frontend_channels", spec.frontend_channels)
        .i32s("stt.gigaam.encoder.stage_layers", layers)
        .i32s("stt.gigaam.encoder.stage_dims", dims)
        .i32s("stt.gigaam.encoder.stage_heads", heads)
        .i32s("stt.gigaam.encoder.stage_qdim", qdim)
        .i32s("stt.gigaam.encoder.stage_vdim", vdim)
        .i32s("stt.gigaam.encoder.stage_ff_mult", ff)
        .i32s("stt.gigaam.encoder.stage_conv_kernel", conv)
        .i32s("stt.gigaam.encoder.stage_downsampling", down)
        .f32s("stt.gigaam.encoder.stage_input_scales", input_scales);
    for (size_t s = 0; s < spec.stages.size(); ++s) {
        // One value more than the stage has layers: a stage of two layers gets three scales of
        // 0.5.
        const std::vector<float> residual(static_cast<size_t>(spec.stages[s].layers) + 1, 0.5f);
        w.f32s(name_of("stt.gigaam.encoder.stage_%d.residual_scales", static_cast<int>(s)), residual);
    }
}

// Shapes list the fastest-varying dimension first, so a convolution reads kernel, input channels,
// output channels, and a linear weight reads input, output. The reverse of the usual framework
// order is intended here.
void add_conformer_tensors(Tensors & t, const Spec & spec) {
    const int64_t d = spec.d_model, f = spec.d_ff, ks = spec.subs_kernel_size;
    t.conv("enc.pre_encode.conv.0.weight", {ks, spec.feat_in, d});
    t.vector("enc.pre_encode.conv.0.bias", d);
    t.conv("enc.pre_encode.conv.2.weight", {ks, d, d});
    t.vector("enc.pre_encode.conv.2.bias", d);
    for (int i = 0; i < spec.n_layers; ++i) {
        // The two lambdas capture the loop index by reference and join the block prefix, the
        // part's name and the suffix, so that weight and bias always share one name.
        const auto norm = [&](const char * part) {
            t.scale(name_of("enc.blocks.%d.", i) + part + ".weight", d);
            t.vector(name_of("enc.blocks.%d.", i) + part + ".bias", d);
        };
        const auto linear = [&](const char * part, int64_t in, int64_t out) {
            t.matrix(name_of("enc.blocks.%d.", i) + part + ".weight", {in, out});
            t.vector(name_of("enc.blocks.%d.", i) + part + ".bias", out);
        };
        norm("norm_ff1");
        linear("ff1.linear1", d, f);
        linear("ff1.linear2", f, d);
        norm("norm_conv");
        // The output is 2 * d wide while the depthwise convolution after it takes d channels, as
        // with the gated linear unit of a Conformer, which halves the width in between.
        t.conv(name_of("enc.blocks.%d.conv.pointwise1.weight", i), {1, d, 2 * d});
        t.vector(name_of("enc.blocks.%d.conv.pointwise1.bias", i), 2 * d);
        // The middle dimension is 1 because each of the d channels is filtered on its own.
        t.conv(name_of("enc.blocks.%d.conv.depthwise.weight", i), {spec.conv_kernel, 1, d});
        t.vector(name_of("enc.blocks.%d.conv.depthwise.bias", i), d);
        norm("conv.ln");
        t.conv(name_of("enc.blocks.%d.conv.pointwise2.weight", i), {1, d, d});
        t.vector(name_of("enc.blocks.%d.conv.pointwise2.bias", i), d);
        norm("norm_attn");
        for (const char * p : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(p, d, d);
        norm("norm_ff2");
        linear("ff2.linear1", d, f);
        linear("ff2.linear2", f, d);
        norm("norm_out");
    }
}

void add_zapformer_tensors(Tensors & t, const Spec & spec) {
    // Exactly the first three frontend channels are used, and at() throws when the Spec lists
    // fewer.
    const int64_t c0 = spec.frontend_channels.at(0), c1 = spec.frontend_channels.at(1),
                  c2 = spec.frontend_channels.at(2), d = spec.d_model;
    // The feature bins left after two 3-wide convolutions of stride 2 without padding. For 64 bins
    // this is 63 / 2 = 31, then 30 / 2 = 15, and with 64 channels the output layer below takes 64
    // * 15 = 960 inputs.
    const int64_t reduced = ((spec.feat_in - 1) / 2 - 1) / 2;
    t.conv("enc.frontend.conv.0.weight", {3, 3, 1, c0});
    t.vector("enc.frontend.conv.0.bias", c0);
    t.conv("enc.frontend.conv.1.weight", {3, 3, c0, c1});
    t.vector("enc.frontend.conv.1.bias", c1);
    t.conv("enc.frontend.conv.2.weight", {3, 3, c1, c2});
    t.vector("enc.frontend.conv.2.bias", c2);
    t.conv("enc.frontend.convnext.conv.dw.weight", {3, 3, 1, c2});
    t.vector("enc.frontend.convnext.conv.dw.bias", c2);
    t.conv("enc.frontend.convnext.conv.pw1.weight", {1, 1, c2, 3 * c2});
    t.vector("enc.frontend.convnext.conv.pw1.bias", 3 * c2);
    t.conv("enc.frontend.convnext.conv.pw2.weight", {1, 1, 3 * c2, c2});
    t.vector("enc.frontend.convnext.conv.pw2.bias", c2);
    t.matrix("enc.frontend.out.weight", {c2 * reduced, d});
    t.vector("enc.frontend.out.bias", d);

    // Numbers the layers across all stages, while l starts again in each. The film layers of the
    // Spec refer to this running number.
    int global = 0;
    for (size_t si = 0; si < spec.stages.size(); ++si) {
        const Stage & st = spec.stages[si];
        const int s = static_cast<int>(si);
        const int64_t dim = st.dim, ff = static_cast<int64_t>(st.ff_mult) * st.dim;
        // The input width is multiplied by the downsampling factor and proj_out restores it. In
        // the middle stage of v4 that is 768 * 2 = 1536 in, 768 inside the stage and 1536 out
        // again.
        t.matrix(name_of("enc.stages.%d.proj.weight", s), {d * st.downsampling, dim});
        t.matrix(name_of("enc.stages.%d.proj_out.weight", s), {dim, d * st.downsampling});
        for (int l = 0; l < st.layers; ++l, ++global) {
            const std::string prefix = name_of("enc.stages.%d.layers.%d.", s, l);
            const auto linear = [&](const char * part, int64_t in, int64_t out) {
                t.matrix(prefix + part + ".weight", {in, out});
                t.vector(prefix + part + ".bias", out);
            };
            linear("ff1.in", dim, ff);
            linear("ff1.out", ff, dim);
            t.scale(prefix + "attn.in_norm.weight", dim);
            // Attention widths depend on heads and per-head sizes, not on dim. With 12 heads of
            // 64, qk_in gives 2 * 12 * 64 = 1536 values and vg_in 3 * 12 * 64 = 2304, while
            // attn.out takes in only 12 * 64 = 768. The LL constants make the products 64-bit.
            linear("attn.qk_in", dim, 2LL * st.heads * st.qdim);
            linear("attn.vg_in", dim, 3LL * st.heads * st.vdim);
            linear("attn.out", 1LL * st.heads * st.vdim, dim);
            // A kernel of 0 drops the second feed-forward pair along with the convolution, so such
            // a layer has only ff1 and attention.
            if (st.conv_kernel > 0) {
                linear("conv_in", dim, 2 * dim);
                t.conv(prefix + "conv.dw.weight", {st.conv_kernel, 1, dim});
                t.vector(prefix + "conv.dw.bias", dim);
                t.scale(prefix + "conv.weighted_mean.weight", dim);
                linear("conv_out", dim, dim);
                linear("ff2.in", dim, ff);
                linear("ff2.out", ff, dim);
            }
            t.scale(prefix + "out_norm.weight", dim);
            // A listed number beyond the last layer matches nothing and adds no tensor. A number
            // listed twice would add the same name twice, so entries must be unique.
            for (int32_t film : spec.film_layers) {
                if (film != global || spec.languages.empty()) continue;
                t.matrix(name_of("lang.film.%d.weight", global), {spec.language_dim, 2 * dim});
                t.vector(name_of("lang.film.%d.bias", global), 2 * dim);
            }
        }
    }
    if (spec.languages.empty()) return;
    // One row more than there are languages unless the Spec sets its own count: two languages give
    // three rows. Setting language_rows lets a test write a table of another size.
    const int64_t rows = spec.language_rows > 0 ? spec.language_rows : static_cast<int64_t>(spec.languages.size()) + 1;
    const int64_t p = spec.fusion_width, e = spec.language_dim;
    t.f32("lang.embed.weight", {e, rows});
    // The model width and the language embedding are both projected to the fusion width p, with a
    // single bias for the pair, and the second layer leads back to the model width.
    t.matrix("lang.fusion.0.weight", {d, p});
    t.matrix("lang.fusion.0.emb.weight", {e, p});
    t.vector("lang.fusion.0.bias", p);
    t.matrix("lang.fusion.1.weight", {p, d});
    t.vector("lang.fusion.1.bias", d);
}

}  // namespace

// The middle stage differs from its neighbours in each respect that changes the tensors: two
// layers, half the width, no convolution and a downsampling of 2.
Spec tiny_zapformer() {
    Spec s;
    s.stages = {{1, 32, 2, 8, 8, 2, 3, 1}, {2, 16, 2, 8, 8, 2, 0, 2}, {1, 32, 2, 8, 8, 2, 3, 1}};
    return s;
}

// Layers 0 and 3 are the first and last of the four, so film tensors appear in the outer stages
// and not in the middle one.
Spec tiny_multilingual() {
    Spec s = tiny_zapformer();
    s.languages = {"ru", "en"};
    s.film_layers = {0, 3};
    return s;
}

Spec tiny_conformer() {
    Spec s;
    s.encoder = "conformer";
    s.head = "ctc";
    return s;
}

namespace {

// Every stage keeps the model width, and the factors 1, 2, 1 repeat if more than three stages are
// given. The 1025 classes are 1024 pieces and the blank.
Spec production(int32_t d_model, int32_t heads, std::vector<int32_t> stage_layers) {
    Spec s;
    s.d_model = d_model;
    s.feat_in = 64;
    s.frontend_channels = {16, 32, 64};
    const int32_t downsampling[] = {1, 2, 1};
    for (size_t i = 0; i < stage_layers.size(); ++i)
        s.stages.push_back({stage_layers[i], d_model, heads, 64, 64, 4, 31, downsampling[i % 3]});
    s.pred_hidden = 320;
    s.joint_hidden = 320;
    s.classes = 1025;
    s.n_fft = 320;
    s.win_length = 320;
    s.hop_length = 160;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

}  // namespace

Spec v4() { return production(768, 12, {4, 8, 4}); }

Spec v4_speechlike() {
    Spec s = v4();
    // Raises the bias of the last class, which is the blank, so the joint's scores lean towards
    // emitting nothing.
    s.blank_bias = 0.1f;
    return s;
}

Spec multi() {
    Spec s = production(1024, 16, {6, 17, 6});
    s.languages = {"ru", "en", "be", "uk", "kk", "uz", "ky", "tt"};
    s.language_dim = 64;
    // Running layer numbers over stages of 6, 17 and 6 layers: 0, 6 and 23 each open a stage,
    // while 12 and 18 lie inside the middle one.
    s.film_layers = {0, 6, 12, 18, 23};
    s.fusion_width = 1024;
    s.classes = 2049;
    return s;
}

// This is the periodic form, which divides by length and not by length - 1. A length of 4 gives 0,
// 0.5, 1, 0.5, without a closing zero.
std::vector<float> hann_window(int32_t length) {
    std::vector<float> w(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i)
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / length));
    return w;
}

// Triangular filters evenly spaced on the HTK mel scale from 0 Hz to half the sample rate, without
// area normalisation. The result holds one row of n_fft / 2 + 1 bins per filter, which is the
// layout of the {bins, mels} tensor it fills.
std::vector<float> mel_filterbank(int32_t n_fft, int32_t num_mels, int32_t sample_rate) {
    const int32_t bins = n_fft / 2 + 1;
    const auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const auto to_hz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    const double top = to_mel(sample_rate / 2.0);
    // Neighbouring filters share edges, so filter m uses entries m to m + 2 and num_mels filters
    // need two entries more.
    std::vector<double> edges(static_cast<size_t>(num_mels) + 2);
    for (size_t i = 0; i < edges.size(); ++i) edges[i] = to_hz(top * static_cast<double>(i) / (num_mels + 1));
    std::vector<float> fb(static_cast<size_t>(num_mels) * static_cast<size_t>(bins), 0.0f);
    for (int32_t m = 0; m < num_mels; ++m) {
        const double lo = edges[static_cast<size_t>(m)], mid = edges[static_cast<size_t>(m) + 1],
                     hi = edges[static_cast<size_t>(m) + 2];
        for (int32_t k = 0; k < bins; ++k) {
            const double f = static_cast<double>(sample_rate) * k / n_fft;
            // The lower of the rising and falling slopes, cut off at zero outside the triangle.
            // With 64 filters and n_fft 320 the bins are 50 Hz apart; filter 0 peaks near 27.7 Hz
            // and ends near 56.4 Hz, so the bin at 50 Hz gets about 0.22.
            const double v = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            fb[static_cast<size_t>(m) * static_cast<size_t>(bins) + static_cast<size_t>(k)] = static_cast<float>(v);
        }
    }
    return fb;
}

void add_metadata(GgufWriter & w, const Spec & spec) {
    const bool zapformer = spec.encoder == "zapformer";
    w.str("general.architecture", "gigaam")
        .str("stt.gigaam.head_kind", spec.head)
        .str("stt.gigaam.encoder.type", spec.encoder)
        .u32("stt.gigaam.encoder.n_layers", static_cast<uint32_t>(total_layers(spec)))
        .u32("stt.gigaam.encoder.d_model", static_cast<uint32_t>(spec.d_model))
        .u32("stt.gigaam.encoder.subsampling_factor", 4)
        .u32("stt.gigaam.encoder.feat_in", static_cast<uint32_t>(spec.feat_in));
    if (zapformer) {
        add_zapformer_keys(w, spec);
    } else {
        w.u32("stt.gigaam.encoder.n_heads", static_cast<uint32_t>(spec.n_heads))
            .u32("stt.gigaam.encoder.d_ff", static_cast<uint32_t>(spec.d_ff))
            .u32("stt.gigaam.encoder.conv_kernel", static_cast<uint32_t>(spec.conv_kernel))
            .u32("stt.gigaam.encoder.subs_kernel_size", static_cast<uint32_t>(spec.subs_kernel_size))
            .u32("stt.gigaam.encoder.pos_emb_max_len", 5000)
            .str("stt.gigaam.encoder.self_attention_model", "rotary")
            .str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
    }
    // Without languages no language key is written at all, and add_zapformer_tensors leaves out
    // the language tensors on the same condition.
    if (!spec.languages.empty()) {
        w.strs("stt.gigaam.language.codes", spec.languages)
            .u32("stt.gigaam.language.embedding_dim", static_cast<uint32_t>(spec.language_dim))
            .i32s("stt.gigaam.language.film_layers", spec.film_layers);
    }
    // The head should be "rnnt" or "ctc". This test treats other names as CTC, whereas add_tensors
    // treats them as RNN-T, so a third kind needs a branch in both places.
    if (spec.head == "rnnt") {
        w.u32("stt.gigaam.predictor.hidden", static_cast<uint32_t>(spec.pred_hidden))
            .u32("stt.gigaam.predictor.n_layers", 1)
            .u32("stt.gigaam.predictor.vocab", static_cast<uint32_t>(spec.classes))
            .u32("stt.gigaam.joint.hidden", static_cast<uint32_t>(spec.joint_hidden))
            .u32("stt.gigaam.joint.num_classes", static_cast<uint32_t>(spec.classes))
            .str("stt.gigaam.joint.activation", "relu")
            .i32("stt.gigaam.rnnt.max_symbols", 10);
    } else {
        w.u32("stt.gigaam.head.feat_in", static_cast<uint32_t>(spec.d_model))
            .u32("stt.gigaam.head.num_classes", static_cast<uint32_t>(spec.classes));
    }
    w.str("stt.frontend.type", "log_mel")
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(spec.feat_in))
        .u32("stt.frontend.sample_rate", kSampleRate)
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(spec.n_fft))
        .u32("stt.frontend.win_length", static_cast<uint32_t>(spec.win_length))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(spec.hop_length))
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "none")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .boolean("stt.frontend.center", false)
        .str("stt.frontend.mel_norm", "none")
        .f32("stt.frontend.log_clamp_min", 1e-9f)
        .f32("stt.frontend.log_clamp_max", 1e9f);

    std::vector<std::string> pieces;
    // Every third piece starts with the SentencePiece word mark, so decoded text has word
    // boundaries: piece 0 opens a word, 1 and 2 continue it, and 3 opens the next.
    for (int32_t i = 0; i + 1 < spec.classes; ++i) pieces.push_back((i % 3 == 0 ? "\u2581" : "") + std::to_string(i));
    // The blank takes the last id, classes - 1, which brings the list to exactly the number of
    // classes when that is at least 1. The shifted bias in add_tensors relies on this position.
    pieces.push_back("<blk>");
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces);
}

int64_t add_tensors(GgufWriter & w, const Spec & spec) {
    Tensors t(w, spec);
    // Both tables are computed from the same sizes that add_metadata writes, so the stored
    // filterbank and window agree with the frontend keys.
    t.table("frontend.mel_filterbank", {spec.n_fft / 2 + 1, spec.feat_in},
            mel_filterbank(spec.n_fft, spec.feat_in, kSampleRate));
    t.table("frontend.window", {spec.win_length}, hann_window(spec.win_length));
    if (spec.encoder == "zapformer") {
        add_zapformer_tensors(t, spec);
    } else {
        add_conformer_tensors(t, spec);
    }
    const int64_t d = spec.d_model;
    if (spec.head == "ctc") {
        // The CTC head is a convolution of kernel 1, hence the leading 1 and the convolution type
        // where the RNN-T layers use the matrix type.
        t.conv("head.ctc.weight", {1, d, spec.classes});
        t.vector("head.ctc.bias", spec.classes);
        return t.count();
    }
    const int64_t p = spec.pred_hidden, j = spec.joint_hidden;
    t.matrix("pred.embed.weight", {p, spec.classes});
    // The input, forget, cell and output parts of the LSTM are stacked in one matrix, which makes
    // the output 4 * p wide: 1280 for a hidden size of 320.
    t.matrix("pred.lstm.0.Wx", {p, 4 * p});
    t.matrix("pred.lstm.0.Wh", {p, 4 * p});
    t.vector("pred.lstm.0.bias", 4 * p);
    t.matrix("joint.enc.weight", {d, j});
    t.vector("joint.enc.bias", j);
    t.matrix("joint.pred.weight", {p, j});
    t.vector("joint.pred.bias", j);
    t.matrix("joint.out.weight", {j, spec.classes});
    t.vector("joint.out.bias", spec.classes, spec.blank_bias);
    return t.count();
}

int64_t write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    // Turned off before any tensor is added, as it only affects later ones. Large presets would
    // otherwise hold a float copy of every weight beside the converted data.
    w.keep_values(false);
    add_metadata(w, spec);
    const int64_t parameters = add_tensors(w, spec);
    w.write(path);
    return parameters;
}

}  // namespace orvel::test::gigaam
