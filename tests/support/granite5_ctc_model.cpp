/*
 * Builds a small Granite Speech 5 CTC model file in a GgufWriter from one Spec: metadata keys,
 * then tensors, then the file on disk. Keys and shapes are computed from the same Spec fields, so
 * a test that changes a size changes both sides together. The encoder and its CTC head get random
 * or near-one values, while the mel filterbank and window are real values computed by the gigaam
 * helpers. A test that needs an inconsistent file can call the two add functions itself and alter
 * the writer's keys in between.
 */
#include "support/granite5_ctc_model.h"

#include "support/gigaam_model.h"

namespace orvel::test::granite5_ctc {
namespace {

// Goes into both the sample-rate key and the mel filterbank, which have to agree for the filters
// to sit at the right frequencies.
constexpr int32_t kSampleRate = 16000;

}  // namespace

// The sizes are the member defaults of Spec. self_cond_layer is a separate field that equals
// n_layers by default, so a test that changes the layer count has to reconsider it too.
Spec tiny() { return Spec{}; }

// The position in the list is the class id. With 10 classes and blank 0 the list starts "<blk>",
// "▁b", "c", "d", "▁e"; the mark U+2581 starts a word, as in SentencePiece. Letters wrap after 26,
// so larger vocabularies repeat pieces: ids 3 and 29 are both "d".
std::vector<std::string> pieces(int32_t classes, int32_t blank) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < classes; ++i)
        out.push_back(i == blank ? "<blk>" : (i % 3 == 1 ? "\u2581" : "") + std::string(1, static_cast<char>('a' + i % 26)));
    return out;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    // A negative field wraps: -1 is written as 4294967295.
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // input_dim is derived, not stored: 8 mels, doubled by the deltas and again by stacking two
    // frames, give 32, or 16 without deltas. The 2 written as stack_factor is the last factor in
    // Spec::input_dim(), so the two change together.
    w.str("general.architecture", "granite_speech5_ctc")
        .u32("stt.granite5_ctc.encoder.n_layers", u(s.n_layers))
        .u32("stt.granite5_ctc.encoder.hidden", u(s.hidden))
        .u32("stt.granite5_ctc.encoder.n_heads", u(s.n_heads))
        .u32("stt.granite5_ctc.encoder.head_dim", u(s.head_dim))
        .u32("stt.granite5_ctc.encoder.intermediate", u(s.intermediate))
        .u32("stt.granite5_ctc.encoder.input_dim", u(s.input_dim()))
        .u32("stt.granite5_ctc.encoder.output_dim", u(s.output_dim))
        .u32("stt.granite5_ctc.encoder.conv_kernel_size", u(s.conv_kernel_size))
        .u32("stt.granite5_ctc.encoder.conv_expansion", u(s.conv_expansion))
        .u32("stt.granite5_ctc.encoder.context_size", u(s.context_size))
        .u32("stt.granite5_ctc.encoder.max_pos_emb", u(s.max_pos_emb))
        .u32("stt.granite5_ctc.encoder.self_cond_layer", u(s.self_cond_layer))
        .u32("stt.granite5_ctc.blank_id", u(s.blank_id))
        .str("stt.frontend.type", "logmel_delta_stack")
        .u32("stt.frontend.sample_rate", kSampleRate)
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.n_fft", u(s.n_fft))
        .u32("stt.frontend.win_length", u(s.win_length))
        .u32("stt.frontend.hop_length", u(s.hop_length))
        .u32("stt.frontend.delta_win_length", 3)
        .u32("stt.frontend.stack_factor", 2)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance")
        .str("stt.frontend.pad_mode", "reflect")
        .str("stt.frontend.mel_norm", "htk")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.logmel_floor_db", -80.0f)
        .boolean("stt.frontend.deltas", s.deltas);
    // The key is optional; ggml would write an empty array from no data at all.
    if (!s.subsample_layers.empty()) w.i32s("stt.granite5_ctc.encoder.subsample_layers", s.subsample_layers);
    // One piece per output class, so the token count matches the width of enc.ctc_proj.
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces(s.output_dim, s.blank_id));
}

void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    // The attention width comes from the heads, not from hidden: 2 heads of 6 give 12 beside a
    // hidden width of 16. attn.out maps it back.
    const int64_t d = s.hidden, f = s.intermediate, v = s.output_dim, hd = int64_t{s.n_heads} * s.head_dim;
    const int64_t c = int64_t{s.conv_expansion} * s.hidden;
    const ggml_type m = s.matrix_type;
    // ggml names the row length first, so a matrix is {in, out}. A quantised matrix_type needs
    // rows that fill its blocks, which the small defaults, such as a head_dim of 6, do not.
    t.random("enc.input_linear.weight", {s.input_dim(), d}, m);
    t.random("enc.input_linear.bias", {d});
    t.random("enc.ctc_proj.weight", {d, v}, m);
    t.random("enc.ctc_proj.bias", {v});
    // The reverse shape of ctc_proj: it brings class scores back to the hidden width for
    // self-conditioning.
    t.random("enc.ctc_bypass.weight", {v, d}, m);
    t.random("enc.ctc_bypass.bias", {d});
    for (int i = 0; i < s.n_layers; ++i) {
        const auto norm = [&](const char * part) {
            t.near_one(layer_name(i, part) + ".weight", d);
            t.random(layer_name(i, part) + ".bias", {d});
        };
        const auto linear = [&](const char * part, int64_t in, int64_t out) {
            t.random(layer_name(i, part) + ".weight", {in, out}, m);
            t.random(layer_name(i, part) + ".bias", {out});
        };
        norm("norm_ff1");
        linear("ff1.linear1", d, f);
        linear("ff1.linear2", f, d);
        norm("norm_attn");
        t.random(layer_name(i, "attn.q.weight"), {d, hd}, m);
        t.random(layer_name(i, "attn.kv.weight"), {d, 2 * hd}, m);
        linear("attn.out", hd, d);
        // One row for each relative distance from -max_pos_emb to +max_pos_emb: 5 gives 11 rows.
        t.random(layer_name(i, "attn.rel_pos_emb.weight"), {s.head_dim, 2 * int64_t{s.max_pos_emb} + 1}, m);
        norm("norm_conv");
        // Twice the channels the depthwise kernel takes, since a Conformer's gated linear unit
        // halves them in between.
        linear("conv.pointwise1", d, 2 * c);
        t.random(layer_name(i, "conv.depthwise.weight"), {s.conv_kernel_size, 1, c});
        t.near_one(layer_name(i, "conv.bn.weight"), c);
        t.random(layer_name(i, "conv.bn.bias"), {c});
        t.random(layer_name(i, "conv.bn.running_mean"), {c});
        // Batch norm takes the square root of the variance, so it must not be negative; values
        // near 1 guarantee that and keep the scale.
        t.near_one(layer_name(i, "conv.bn.running_var"), c);
        linear("conv.pointwise2", c, d);
        norm("norm_ff2");
        linear("ff2.linear1", d, f);
        linear("ff2.linear2", f, d);
        norm("norm_out");
    }
    // One row per mel band over the n_fft / 2 + 1 bins of a real FFT: 257 for 512.
    t.values("frontend.mel_filterbank", {s.n_fft / 2 + 1, s.num_mels},
             gigaam::mel_filterbank(s.n_fft, s.num_mels, kSampleRate));
    t.values("frontend.window", {s.win_length}, gigaam::hann_window(s.win_length));
}

void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    add_metadata(w, spec);
    add_tensors(w, spec);
    w.write(path);
}

}  // namespace orvel::test::granite5_ctc
