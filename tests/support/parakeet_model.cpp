/*
 * Builds synthetic Parakeet model files in which the head kind, streaming settings, voice
 * activity, language prompt, speaker kernels and embedded diariser can be switched by the Spec.
 * add_metadata writes the keys and add_tensors the weights; both test the same Spec fields, so a
 * part's keys and tensors appear together. Tensors is the gateway for the recogniser's own
 * weights: it applies the per-tensor changes and counts parameters. Fixed biases over zero weights
 * let a test dictate what a head outputs. When a diariser is embedded, it must be written before
 * the shared front-end keys are restored.
 */
#include "support/parakeet_model.h"

#include "support/sortformer_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvel::test::parakeet {
namespace {

// format must contain exactly one %d, which takes a. The result is cut at 127 characters.
std::string named(const char * format, int a) {
    char name[128];
    std::snprintf(name, sizeof name, format, a);
    return name;
}

// An empty list stands for the default pieces. classes and add_metadata both go through here, so
// the class count and the written token list cannot drift apart.
std::vector<std::string> pieces_of(const Spec & spec) { return spec.pieces.empty() ? default_pieces() : spec.pieces; }

// Adds tensors with the description's per-tensor changes applied, counting parameters.
class Tensors {
public:
    // Holds references to the writer and the spec, so both must outlive this object; passing a
    // temporary Spec would leave spec_ dangling.
    Tensors(GgufWriter & w, const Spec & spec, std::string prefix = "") : w_(w), spec_(spec), prefix_(std::move(prefix)) {}

    void matrix(const std::string & name, std::vector<int64_t> ne) { random(name, std::move(ne), spec_.matrix_type); }
    void conv(const std::string & name, std::vector<int64_t> ne) { random(name, std::move(ne), spec_.conv_type); }
    // Biases stay in F32 at a fixed scale of 0.1, whatever types the spec picks for matrices and
    // convolutions.
    void vector(const std::string & name, int64_t n) { small(name, {n}); }
    void small(const std::string & name, std::vector<int64_t> ne) { random(name, std::move(ne), GGML_TYPE_F32, 0.1f); }
    // Values near 1, as norm weights and variances are.
    void near_one(const std::string & name, int64_t n) {
        // The values are computed, not random, and lie between 0.8 and 1.2. That keeps them well
        // away from zero, which matters for a variance that is divided by. The first is 1 + 0.2 *
        // sin(0.3), about 1.06.
        std::vector<float> values(static_cast<size_t>(n));
        for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + 0.2f * std::sin(static_cast<float>(i) * 0.7f + 0.3f);
        given(name, {n}, values, GGML_TYPE_F32);
    }
    // values must hold as many numbers as ne multiplies out to. Only a pointer is passed on, which
    // is enough because add uses it before returning. The scale of 0 comes into play only when a
    // shape change makes add drop the values.
    void given(const std::string & name, std::vector<int64_t> ne, const std::vector<float> & values, ggml_type type) {
        add(name, std::move(ne), type, &values, 0.0f);
    }
    // Used for the weights of a head whose bias is given: with zero weights the input has no
    // influence and the bias alone is the output.
    void zeros(const std::string & name, std::vector<int64_t> ne, ggml_type type) {
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        given(name, std::move(ne), std::vector<float>(static_cast<size_t>(n), 0.0f), type);
    }

    // The parameters passed to the writer so far through this object, after shape changes and
    // without omitted tensors.
    int64_t count() const { return count_; }

private:
    // Uniform weights scaled by the fan-in, so activations stay near 1.
    void random(const std::string & name, std::vector<int64_t> ne, ggml_type type, float scale = 0.0f) {
        int64_t fan_in = 1;
        // The fan-in is the product of all dimensions but the last, which in ggml's order is the
        // output. A {1024, 4096} matrix has fan-in 1024, so its scale is weight_scale / 32.
        for (size_t i = 0; i + 1 < ne.size(); ++i) fan_in *= ne[i];
        // A scale of 0 asks for the derived one; small passes its own. The max keeps a shape with
        // a zero dimension from dividing by zero.
        if (scale == 0.0f) scale = spec_.weight_scale / std::sqrt(static_cast<float>(std::max<int64_t>(fan_in, 1)));
        add(name, std::move(ne), type, nullptr, scale);
    }

    // The one place where a tensor reaches the writer. Changes are looked up by the full name,
    // prefix included, and in a fixed order: omission, type, shape, values.
    void add(const std::string & bare, std::vector<int64_t> ne, ggml_type type, const std::vector<float> * values,
             float scale) {
        const std::string name = prefix_ + bare;
        if (spec_.omit.count(name) != 0) return;
        if (auto it = spec_.types.find(name); it != spec_.types.end()) type = it->second;
        // Values made for the old shape would no longer fit the new one, so they are dropped and
        // the writer fills the tensor by scale.
        if (auto it = spec_.shapes.find(name); it != spec_.shapes.end()) {
            ne = it->second;
            values = nullptr;
        }
        // Comes after the shape change, so values listed in the spec survive it; they must match
        // the final shape.
        if (auto it = spec_.values.find(name); it != spec_.values.end()) values = &it->second;
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        // Counts the shape really written, after changes. An omitted tensor has returned above and
        // adds nothing.
        count_ += n;
        if (values != nullptr) {
            w_.tensor(name, ne, *values, type);
        } else {
            w_.tensor(name, ne, type, scale);
        }
    }

    GgufWriter & w_;
    const Spec & spec_;
    std::string prefix_;
    int64_t count_ = 0;
};

void add_encoder(Tensors & t, const Spec & spec) {
    const int64_t c = spec.subsampling_channels, d = spec.d_model, f = spec.d_ff;
    // ggml order: a 3 by 3 kernel, one input channel, c outputs.
    t.conv("enc.pre_encode.conv.0.weight", {3, 3, 1, c});
    t.vector("enc.pre_encode.conv.0.bias", c);
    // Stages 2 and 5 are depthwise, with one input channel per filter, and the 1 by 1 convolution
    // at the next index mixes the c channels. Indices 1 and 4 get no tensors, which explains the
    // gaps in the numbering.
    for (int stage : {2, 5}) {
        t.conv(named("enc.pre_encode.conv.%d.weight", stage), {3, 3, 1, c});
        t.vector(named("enc.pre_encode.conv.%d.bias", stage), c);
        t.conv(named("enc.pre_encode.conv.%d.weight", stage + 1), {1, 1, c, c});
        t.vector(named("enc.pre_encode.conv.%d.bias", stage + 1), c);
    }
    // Each frame is flattened to channels times the remaining frequency rows. With 256 channels
    // and 128 mel bands that is 256 * 16 = 4096 inputs, or 256 * 17 = 4352 in the chunked_limited
    // style.
    t.matrix("enc.pre_encode.out.weight", {c * subsampled_width(spec), d});
    t.vector("enc.pre_encode.out.bias", d);
    for (int i = 0; i < spec.n_layers; ++i) {
        const std::string p = named("enc.blocks.%d.", i);
        // Norm biases are written even when use_bias is false; that flag covers the linear and
        // convolution layers only.
        const auto norm = [&](const char * part) {
            t.near_one(p + part + ".weight", d);
            t.vector(p + part + ".bias", d);
        };
        const auto linear = [&](const char * part, int64_t in, int64_t out) {
            t.matrix(p + part + ".weight", {in, out});
            if (spec.use_bias) t.vector(p + part + ".bias", out);
        };
        // The same weights in two layouts: a plain matrix in matrix_type, or a convolution of
        // width 1 in conv_type. The fan-in is d both ways, so the random scale does not change.
        const auto pointwise = [&](const char * part, int64_t out) {
            if (spec.pointwise_2d) {
                t.matrix(p + part + ".weight", {d, out});
            } else {
                t.conv(p + part + ".weight", {1, d, out});
            }
            if (spec.use_bias) t.vector(p + part + ".bias", out);
        };
        norm("norm_ff1");
        linear("ff1.linear1", d, f);
        linear("ff1.linear2", f, d);
        norm("norm_attn");
        for (const char * part : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(part, d, d);
        // The position projection has no bias, whatever use_bias says.
        t.matrix(p + "attn.linear_pos.weight", {d, d});
        // One row of d / n_heads values per head, 128 by 8 for production(). n_heads must divide
        // d_model for these rows to add up to d.
        t.small(p + "attn.pos_bias_u", {d / spec.n_heads, spec.n_heads});
        t.small(p + "attn.pos_bias_v", {d / spec.n_heads, spec.n_heads});
        norm("norm_conv");
        // Produces 2 * d channels while the depthwise step below takes d: a gated linear unit
        // between them uses one half to gate the other.
        pointwise("conv.pointwise1", 2 * d);
        t.conv(p + "conv.depthwise.weight", {spec.conv_kernel, 1, d});
        if (spec.use_bias) t.vector(p + "conv.depthwise.bias", d);
        pointwise("conv.pointwise2", d);
        // The tensors are called conv.bn for either kind of norm. Batch norm additionally needs
        // its stored statistics, with the variance near 1 since it serves as a divisor.
        norm("conv.bn");
        if (spec.conv_norm == "batch_norm") {
            t.vector(p + "conv.bn.running_mean", d);
            t.near_one(p + "conv.bn.running_var", d);
        }
        norm("norm_ff2");
        linear("ff2.linear1", d, f);
        linear("ff2.linear2", f, d);
        norm("norm_out");
    }
}

}  // namespace

Spec tiny() { return Spec{}; }

Spec production() {
    Spec s;
    s.n_layers = 24;
    s.d_model = 1024;
    s.n_heads = 8;
    s.d_ff = 4096;
    s.conv_kernel = 9;
    s.subsampling_channels = 256;
    s.use_bias = false;
    s.num_mels = 128;
    s.pred_hidden = 640;
    s.pred_layers = 2;
    s.joint_hidden = 640;
    // Starts from the default pieces so their ids stay the same as in the small model, then fills
    // up to 1024. The filler begins at id 12 with a word-start piece "w12", followed by the
    // continuation "p13", and carries its own id in its text, so no two fillers are alike. classes
    // then returns 1025.
    s.pieces = default_pieces();
    for (int i = static_cast<int>(s.pieces.size()); i < 1024; ++i)
        s.pieces.push_back((i % 2 == 0 ? "\u2581w" : "p") + std::to_string(i));
    // Q8_0 packs rows in blocks of 32, so a matrix's first dimension must be a multiple of 32; 640
    // is 20 blocks and 1024 is 32.
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

// A piece's position is its id. U+2581 marks the start of a word, so pieces without it continue
// the previous one: ids 4 and 5 join to "hello", which also exists whole as id 7. Ids 8 and 9 are
// language tags.
std::vector<std::string> default_pieces() {
    return {"<unk>", "\u2581a", "\u2581b", "c", "\u2581hel", "lo", "\u2581", "hello", "<en-US>", "<zh-Hans>", "\u2581x", "y"};
}

// One class more than there are pieces, for the blank, which takes the last id. The 12 default
// pieces give 13 classes, with blank at 12.
int32_t classes(const Spec & spec) { return static_cast<int32_t>(pieces_of(spec).size()) + 1; }

// Makes a bias that lets one token win by margin, and for a TDT head one duration as well.
// duration is an index into spec.durations, not a number of frames. With 13 classes, token 4 and
// duration 2 set entries 4 and 15. The indices are not checked, so token must be below the class
// count and duration below the list's size. Other heads get no duration entries and ignore that
// argument.
std::vector<float> forced_bias(const Spec & spec, int32_t token, int32_t duration, float margin) {
    const int32_t v = classes(spec);
    // An empty head counts as TDT, as it does in add_metadata and add_tensors.
    const bool tdt = spec.head == "tdt" || spec.head.empty();
    std::vector<float> bias(static_cast<size_t>(v) + (tdt ? spec.durations.size() : 0), 0.0f);
    bias[static_cast<size_t>(token)] = margin;
    if (tdt) bias[static_cast<size_t>(v + duration)] = margin;
    return bias;
}

// Frequency rows left after three halvings by a convolution of kernel 3 and stride 2.
int64_t subsampled_width(const Spec & spec) {
    int64_t f = spec.num_mels;
    // The chunked_limited style pads one row more, which adds a row at even sizes. From 80 bands
    // the normal path gives 40, 20, 10 and the chunked one 41, 21, 11. The result sizes
    // enc.pre_encode.out, so a wrong branch here would give that matrix the wrong input width.
    for (int i = 0; i < 3; ++i) f = spec.style == "chunked_limited" ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

void add_metadata(GgufWriter & w, const Spec & spec) {
    w.str("general.architecture", "parakeet");
    if (!spec.languages.empty()) w.strs("general.languages", spec.languages);
    // With an empty head the key is left out, yet the predictor and TDT keys below are still
    // written.
    if (!spec.head.empty()) w.str("stt.parakeet.head_kind", spec.head);
    w.u32("stt.parakeet.encoder.n_layers", static_cast<uint32_t>(spec.n_layers))
        .u32("stt.parakeet.encoder.d_model", static_cast<uint32_t>(spec.d_model))
        .u32("stt.parakeet.encoder.n_heads", static_cast<uint32_t>(spec.n_heads))
        .u32("stt.parakeet.encoder.d_ff", static_cast<uint32_t>(spec.d_ff))
        .u32("stt.parakeet.encoder.conv_kernel", static_cast<uint32_t>(spec.conv_kernel))
        .u32("stt.parakeet.encoder.subsampling_factor", static_cast<uint32_t>(spec.subsampling_factor))
        .u32("stt.parakeet.encoder.subsampling_channels", static_cast<uint32_t>(spec.subsampling_channels))
        .u32("stt.parakeet.encoder.pos_emb_max_len", static_cast<uint32_t>(spec.pos_emb_max_len))
        .boolean("stt.parakeet.encoder.use_bias", spec.use_bias)
        .boolean("stt.parakeet.encoder.xscaling", spec.xscaling)
        .str("stt.parakeet.encoder.att_context_style", spec.style)
        .str("stt.parakeet.encoder.conv_norm_type", spec.conv_norm)
        .str("stt.parakeet.encoder.length_masking", spec.length_masking);
    // These tests ask whether a value is set, not whether it is nonzero, so a context of 0 is
    // written while an unset one leaves no key.
    if (spec.att_left) w.i32("stt.parakeet.encoder.att_context_left", *spec.att_left);
    if (spec.att_right) w.i32("stt.parakeet.encoder.att_context_right", *spec.att_right);
    if (spec.conv_left) w.i32("stt.parakeet.encoder.conv_context_left", *spec.conv_left);
    if (spec.conv_right) w.i32("stt.parakeet.encoder.conv_context_right", *spec.conv_right);
    if (!spec.context_menu.empty()) {
        std::vector<int32_t> flat;
        // Pairs are flattened in order: (70, 0) and (70, 6) become 70, 0, 70, 6.
        for (const auto & [left, right] : spec.context_menu) flat.insert(flat.end(), {left, right});
        w.i32s("stt.parakeet.encoder.att_context_size_choices", flat);
    }
    if (spec.pre_encode_cache) w.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", *spec.pre_encode_cache);
    if (spec.drop_pre_encoded) w.i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", *spec.drop_pre_encoded);
    if (spec.first_chunk_frames) w.i32("stt.parakeet.encoder.streaming.sampling_frames_first", *spec.first_chunk_frames);
    if (!spec.chunk_left.empty()) w.i32s("stt.parakeet.encoder.att_chunk_left_choices", spec.chunk_left);
    if (!spec.chunk_chunk.empty()) w.i32s("stt.parakeet.encoder.att_chunk_chunk_choices", spec.chunk_chunk);
    if (!spec.chunk_right.empty()) w.i32s("stt.parakeet.encoder.att_chunk_right_choices", spec.chunk_right);

    // A CTC head has no predictor or joint network. For the others, num_extra_outputs is the
    // number of durations and must agree with the width of joint.out in add_tensors; an RNN-T head
    // has 0.
    if (spec.head != "ctc") {
        const bool tdt = spec.head != "rnnt";
        w.u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(spec.pred_hidden))
            .u32("stt.parakeet.predictor.n_layers", static_cast<uint32_t>(spec.pred_layers))
            .u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(classes(spec)))
            .u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(spec.joint_hidden))
            .u32("stt.parakeet.joint.num_extra_outputs", tdt ? static_cast<uint32_t>(spec.durations.size()) : 0u)
            .str("stt.parakeet.joint.activation", spec.joint_activation)
            .str("stt.parakeet.tdt.symbol_budget", spec.symbol_budget);
        if (tdt) w.i32s("stt.parakeet.tdt.durations", spec.durations);
        if (spec.max_symbols) w.u32("stt.parakeet.tdt.max_symbols", *spec.max_symbols);
    }

    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(spec.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(spec.n_fft))
        .u32("stt.frontend.win_length", static_cast<uint32_t>(spec.win_length))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(spec.hop_length))
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", spec.normalize)
        .f32("stt.frontend.dither", 1e-5f)
        .f32("stt.frontend.pre_emphasis", spec.pre_emphasis)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);

    if (spec.vad) {
        w.u32("stt.parakeet.vad.hidden", static_cast<uint32_t>(spec.vad_hidden))
            .u32("stt.parakeet.vad.context_kernel", static_cast<uint32_t>(spec.vad_kernel))
            .str("stt.parakeet.vad.activation", "silu")
            .f32("stt.parakeet.vad.speech_threshold", spec.speech_threshold)
            .f32("stt.parakeet.vad.min_speech_seconds", spec.min_speech)
            .f32("stt.parakeet.vad.min_gap_seconds", spec.min_gap)
            .f32("stt.parakeet.segmenter.max_segment_seconds", spec.max_segment)
            .f32("stt.parakeet.segmenter.min_segment_seconds", spec.min_segment)
            .f32("stt.parakeet.segmenter.min_pause_seconds", spec.min_pause)
            .f32("stt.parakeet.segmenter.scan_block_seconds", spec.scan_block);
    }
    // No prompt keys at all without prompts. The hidden size and prompt count here fix the shape
    // of prompt.mlp.0 in add_tensors.
    if (spec.n_prompts > 0) {
        w.u32("stt.parakeet.prompt.num_prompts", static_cast<uint32_t>(spec.n_prompts))
            .u32("stt.parakeet.prompt.hidden", static_cast<uint32_t>(spec.prompt_hidden))
            .str("stt.parakeet.prompt.field", "target_lang")
            .str("stt.parakeet.prompt.activation", "relu");
        // ggml's file writer hands an empty array's null data to fwrite.
        if (!spec.locales.empty()) w.strs("stt.parakeet.prompt.dictionary.locales", spec.locales);
        if (!spec.indices.empty()) w.i32s("stt.parakeet.prompt.dictionary.indices", spec.indices);
        if (spec.auto_id) w.u32("stt.parakeet.prompt.auto_id", *spec.auto_id);
    }
    // The layer list holds only 0, matching the 0 in the kernel tensor names that add_tensors
    // writes.
    if (spec.spk_kernels) {
        w.i32s("stt.parakeet.encoder.spk_kernel_layers", {0})
            .str("stt.parakeet.encoder.spk_kernel_type", "ff")
            .boolean("stt.parakeet.encoder.add_bg_spk_kernel", spec.bg_kernel);
    }
    if (spec.diarizer) {
        w.boolean("stt.parakeet.diarizer.embedded", true).str("stt.parakeet.diarizer.tensor_prefix", spec.diarizer_prefix);
    }

    const std::vector<std::string> pieces = pieces_of(spec);
    std::vector<int32_t> types = spec.token_types;
    // In GGUF token types 2 is the unknown token and 1 a normal one. A list given in the spec is
    // written as it stands, so it needs one entry per piece.
    if (types.empty())
        for (const std::string & piece : pieces) types.push_back(piece == "<unk>" ? 2 : 1);
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces).i32s("tokenizer.ggml.token_type", types);
}

int64_t add_tensors(GgufWriter & w, const Spec & spec) {
    Tensors t(w, spec);
    add_encoder(t, spec);
    const int64_t d = spec.d_model, v = classes(spec);
    if (spec.head == "ctc") {
        // Without a given bias the head is random. With one, the zero weights make each frame's
        // scores equal to the bias, whatever the audio; the bias must have v entries.
        if (spec.ctc_bias.empty()) {
            t.conv("head.ctc.weight", {1, d, v});
            t.vector("head.ctc.bias", v);
        } else {
            t.zeros("head.ctc.weight", {1, d, v}, spec.conv_type);
            t.given("head.ctc.bias", {v}, spec.ctc_bias, GGML_TYPE_F32);
        }
    } else {
        const int64_t h = spec.pred_hidden, j = spec.joint_hidden;
        // The joint output holds the token classes first and the durations after them, the layout
        // forced_bias fills. Default pieces with five durations give 13 + 5 = 18.
        const int64_t n = v + (spec.head == "rnnt" ? 0 : static_cast<int64_t>(spec.durations.size()));
        t.matrix("pred.embed.weight", {h, v});
        for (int l = 0; l < spec.pred_layers; ++l) {
            // An LSTM has three gates and a cell candidate, stacked here into 4 * h outputs. The
            // embedding is h wide too, so the first layer has the same shape as the later ones.
            t.matrix(named("pred.lstm.%d.Wx", l), {h, 4 * h});
            t.matrix(named("pred.lstm.%d.Wh", l), {h, 4 * h});
            t.vector(named("pred.lstm.%d.bias", l), 4 * h);
        }
        t.matrix("joint.enc.weight", {d, j});
        t.vector("joint.enc.bias", j);
        t.matrix("joint.pred.weight", {h, j});
        t.vector("joint.pred.bias", j);
        if (spec.joint_bias.empty()) {
            t.matrix("joint.out.weight", {j, n});
            t.vector("joint.out.bias", n);
        } else {
            // As with the CTC head, the scores become the bias alone, which must have n entries,
            // durations included.
            t.zeros("joint.out.weight", {j, n}, spec.matrix_type);
            t.given("joint.out.bias", {n}, spec.joint_bias, GGML_TYPE_F32);
        }
    }
    if (spec.n_prompts > 0) {
        // The input is an encoder frame joined with one value per prompt, and the second layer
        // returns to width d so the result can stand in for the encoder output.
        t.matrix("prompt.mlp.0.weight", {d + spec.n_prompts, spec.prompt_hidden});
        t.vector("prompt.mlp.0.bias", spec.prompt_hidden);
        t.matrix("prompt.mlp.2.weight", {spec.prompt_hidden, d});
        t.vector("prompt.mlp.2.bias", d);
    }
    if (spec.spk_kernels) {
        for (const char * kind : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
            // The background kernel is optional on its own, but it is written only alongside the
            // speaker kernel.
            if (std::string(kind) == "enc.bg_spk_kernel.0." && !spec.bg_kernel) continue;
            for (const char * layer : {"0", "3"}) {
                t.matrix(std::string(kind) + layer + ".weight", {d, d});
                t.vector(std::string(kind) + layer + ".bias", d);
            }
        }
    }
    if (spec.vad) {
        const int64_t hv = spec.vad_hidden;
        t.conv("vad.proj.weight", {1, d, hv});
        t.vector("vad.proj.bias", hv);
        t.conv("vad.ctx.weight", {spec.vad_kernel, hv, hv});
        t.vector("vad.ctx.bias", hv);
        // A set bias fixes the speech score at that value for every frame; 0 counts as set.
        if (spec.vad_bias) {
            t.zeros("vad.out.weight", {1, hv, 1}, spec.conv_type);
            t.given("vad.out.bias", {1}, {*spec.vad_bias}, GGML_TYPE_F32);
        } else {
            t.conv("vad.out.weight", {1, hv, 1});
            t.vector("vad.out.bias", 1);
        }
    }
    if (spec.diarizer) {
        // The front-end settings are copied from the recogniser because both models share one set
        // of stt.frontend keys in the file.
        SortformerSpec diarizer;
        diarizer.prefix = spec.diarizer_prefix;
        diarizer.num_mels = static_cast<uint32_t>(spec.num_mels);
        diarizer.hop_length = static_cast<uint32_t>(spec.hop_length);
        diarizer.n_fft = static_cast<uint32_t>(spec.n_fft);
        diarizer.win_length = static_cast<uint32_t>(spec.win_length);
        diarizer.normalize = spec.normalize;
        diarizer.head_bias = spec.diarizer_bias;
        // The omit list uses full names, while the diariser's spec expects them without the prefix
        // it adds itself. Only names starting with the prefix are passed on, with it cut off.
        for (const std::string & name : spec.omit)
            if (name.rfind(spec.diarizer_prefix, 0) == 0) diarizer.omit.insert(name.substr(spec.diarizer_prefix.size()));
        // Must precede the two keys below: it writes front-end values of its own, and the later
        // writes have to win.
        write_sortformer(w, diarizer);
        // The front-end keys are shared: the recogniser's own stay.
        w.f32("stt.frontend.pre_emphasis", spec.pre_emphasis).f32("stt.frontend.dither", 1e-5f);
    }
    // Covers what went through t; the diariser's tensors are not included.
    return t.count();
}

// Writes the encoder alone, without keys, head or other parts, using the same names and per-tensor
// changes as add_tensors.
int64_t add_encoder_tensors(GgufWriter & w, const Spec & spec) {
    Tensors t(w, spec);
    add_encoder(t, spec);
    return t.count();
}

int64_t write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    // Nothing in this build reads a tensor's values back from the writer, so it need not hold on
    // to them, which counts at production size.
    w.keep_values(false);
    add_metadata(w, spec);
    // The count is taken before the file is written and returned to the caller afterwards.
    const int64_t parameters = add_tensors(w, spec);
    w.write(path);
    return parameters;
}

}  // namespace orvel::test::parakeet
