/*
 * Builds a Moonshine GGUF file from a Spec, metadata first, then the encoder and the decoder
 * tensors. The encoder is always random, while add_decoder() picks random weights or, when the
 * Spec has a script, weights worked out by hand so that each scripted token leads to its
 * successor. The scripted form rests on the orthogonal rows from token_row(), which serve both as
 * embeddings and as the patterns that the first feed-forward layer matches and writes.
 */
#include "support/moonshine_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace orvel::test::moonshine {
namespace {

constexpr int32_t kSampleRate = 16000;

std::string block(const char * side, int i, const char * part) {
    char name[128];
    std::snprintf(name, sizeof name, "%s.blocks.%d.%s", side, i, part);
    return name;
}

// Row r (from 1) of the Sylvester Hadamard matrix of order n: mean 0, variance 1.
std::vector<float> hadamard_row(int64_t n, int64_t r) {
    // The sign is the parity of the bits that r and c share: for n = 4, row 1 is + - + - and row 3
    // is + - - +. With n a power of two, two different rows have a dot product of 0, which the
    // scripted lookup depends on. Row 0 is all ones, so its mean is not 0, and callers start from
    // 1.
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t c = 0; c < n; ++c) v[static_cast<size_t>(c)] = __builtin_popcountll(r & c) % 2 == 0 ? 1.0f : -1.0f;
    return v;
}

// Token t's row: Hadamard row t + 1 of the largest order within the width
// (zero beyond it) while there are rows, else zero.
std::vector<float> token_row(int64_t d, int32_t t) {
    // Largest power of two not above d: 32 for a width of 32, 256 for 288.
    int64_t order = 1;
    while (order * 2 <= d) order *= 2;
    std::vector<float> row(static_cast<size_t>(d), 0.0f);
    // Width 32 has rows for tokens 0 to 30; from token 31 on the row is zero. Tokens used in a
    // script must lie below that limit, because a zero row can neither open a gate nor be told
    // from another zero row.
    if (t + 1 >= order) return row;
    const std::vector<float> h = hadamard_row(order, t + 1);
    std::copy(h.begin(), h.end(), row.begin());
    return row;
}

// The embedding is tied to the output, so a token's score is the dot product of the final state
// with its row. The state still carries the current token's own row through the residual path, so
// the successor's row has to be added with a factor above 1 to win; kLead provides that margin.
void scripted_decoder(GgufWriter & w, ModelTensors & t, const Spec & s) {
    const int64_t d = s.d_model, f = s.dec_ffn, v = s.vocab_size;
    // Matrices in the file's matrix type.
    const auto mat = [&](const std::string & name, std::vector<int64_t> ne, const std::vector<float> & values) {
        // Goes straight to the writer because ModelTensors::values() stores F32 only. Of the
        // test's edits just omit applies to these matrices; type, shape and value edits do not
        // reach them.
        if (s.edits.omit.count(name) == 0) w.tensor(name, ne, values, s.matrix_type);
    };
    // Each script entry takes one gate unit, so dec_ffn is the limit, 40 by default.
    if (static_cast<int64_t>(s.script.size()) > f) throw std::invalid_argument("more script entries than gate units");
    std::vector<float> table;
    for (int32_t tok = 0; tok < v; ++tok) {
        const std::vector<float> row = token_row(d, tok);
        table.insert(table.end(), row.begin(), row.end());
    }
    mat("dec.token_embd.weight", {d, v}, table);
    // Unit scales, so that the norms leave the pattern of a row as it is.
    t.values("dec.final_norm.weight", {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
    const std::vector<float> zeros_dd(static_cast<size_t>(d * d), 0.0f);
    for (int i = 0; i < s.dec_layers; ++i) {
        for (const char * norm : {"norm_self.weight", "norm_cross.weight", "norm_ffn.weight"})
            t.values(block("dec", i, norm), {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
        // These can stay random: the zero output projections below cancel whatever the attention
        // computes, the audio's influence included.
        for (const char * part : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight",
                                  "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight"})
            t.random(block("dec", i, part), {d, d}, s.matrix_type);
        mat(block("dec", i, "self_attn.out.weight"), {d, d}, zeros_dd);
        mat(block("dec", i, "cross_attn.out.weight"), {d, d}, zeros_dd);
        // fc1: value rows 0..f-1 (weights 0, bias 1), gate rows f..2f-1.
        std::vector<float> fc1(static_cast<size_t>(d * 2 * f), 0.0f), fc1_b(static_cast<size_t>(2 * f), 0.0f);
        std::vector<float> fc2(static_cast<size_t>(f * d), 0.0f);
        // Only the first layer holds the lookup. In later layers fc1, its bias and fc2 stay zero,
        // so their feed-forward adds nothing.
        if (i == 0) {
            int64_t unit = 0;
            // The script is a map, so a token has a single successor, and units are handed out in
            // ascending token order.
            for (const auto & [from, to] : s.script) {
                const std::vector<float> in = token_row(d, from), out = token_row(d, to);
                for (int64_t c = 0; c < d; ++c) {
                    // Gate rows start after the f value rows: with f = 40 and d = 32, unit 0
                    // begins at index 40 * 32 = 1280. Its own token's row gives 32 * 8 / 32 = 8,
                    // while any other token's row gives 0, where SiLU is 0 as well.
                    fc1[static_cast<size_t>((f + unit) * d + c)] = in[static_cast<size_t>(c)] * 8.0f / static_cast<float>(d);
                    // fc2 has shape {f, d}, so unit is the position within output row c; the
                    // unit's weights are spread over all d rows.
                    fc2[static_cast<size_t>(c * f + unit)] = kLead * out[static_cast<size_t>(c)];
                }
                ++unit;
            }
            // Every value unit outputs a constant 1, leaving the gate alone to decide. Units
            // without a script entry have a zero gate row and stay shut.
            for (int64_t u = 0; u < f; ++u) fc1_b[static_cast<size_t>(u)] = 1.0f;
        }
        mat(block("dec", i, "ffn.fc1.weight"), {d, 2 * f}, fc1);
        t.values(block("dec", i, "ffn.fc1.bias"), {2 * f}, fc1_b);
        mat(block("dec", i, "ffn.fc2.weight"), {f, d}, fc2);
        t.values(block("dec", i, "ffn.fc2.bias"), {d}, std::vector<float>(static_cast<size_t>(d), 0.0f));
    }
}

// Must produce the same names and shapes as scripted_decoder(), since a loader sees no difference
// between the two.
void random_decoder(ModelTensors & t, const Spec & s) {
    const int64_t d = s.d_model, f = s.dec_ffn;
    t.random("dec.token_embd.weight", {d, s.vocab_size}, s.matrix_type);
    t.near_one("dec.final_norm.weight", d);
    for (int i = 0; i < s.dec_layers; ++i) {
        for (const char * norm : {"norm_self.weight", "norm_cross.weight", "norm_ffn.weight"})
            t.near_one(block("dec", i, norm), d);
        for (const char * part : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight",
                                  "self_attn.out.weight", "cross_attn.q.weight", "cross_attn.k.weight",
                                  "cross_attn.v.weight", "cross_attn.out.weight"})
            t.random(block("dec", i, part), {d, d}, s.matrix_type);
        t.random(block("dec", i, "ffn.fc1.weight"), {d, 2 * f}, s.matrix_type);
        t.random(block("dec", i, "ffn.fc1.bias"), {2 * f});
        t.random(block("dec", i, "ffn.fc2.weight"), {f, d}, s.matrix_type);
        t.random(block("dec", i, "ffn.fc2.bias"), {d});
    }
}

}  // namespace

Spec tiny() { return Spec{}; }

// Q8_0 packs rows in blocks of 32 values, so the row lengths have to be multiples of 32: 288 is 9
// blocks and 1152 is 36. The strides multiply to 64 * 3 * 2 = 384 samples, 24 ms of audio per
// encoder frame.
Spec base() {
    Spec s;
    s.d_model = 288;
    s.enc_layers = s.dec_layers = 6;
    s.enc_heads = s.dec_heads = 8;
    s.enc_ffn = 4 * 288;
    s.dec_ffn = 4 * 288;
    s.vocab_size = 32768;
    s.max_positions = 194;
    s.channels = {288, 576, 288};
    s.kernels = {127, 7, 3};
    s.strides = {64, 3, 2};
    s.rotary_factor = 0.9f;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

// Channels stay empty and follow the width as 8, 16, 8. A script here can use tokens 0 to 6, as
// token 7 has a zero row.
Spec compact() {
    Spec s;
    s.d_model = 8;
    s.enc_layers = s.dec_layers = 1;
    s.enc_heads = s.dec_heads = 1;
    s.enc_ffn = s.dec_ffn = 8;
    s.vocab_size = 8;
    s.max_positions = 8;
    s.kernels = {3, 3, 3};
    s.strides = {2, 2, 2};
    return s;
}

std::string word(int32_t id) {
    static const char * const words[] = {"hello", "world", "moon", "shine", "quiet", "river", "stone", "light"};
    // The eight words repeat with a growing suffix that keeps pieces distinct: id 3 is "hello", id
    // 11 "hello1" and id 20 "world2".
    return std::string(words[static_cast<size_t>(id - 3) % 8]) + (id - 3 >= 8 ? std::to_string((id - 3) / 8) : "");
}

std::vector<std::string> pieces(int32_t vocab_size) {
    std::vector<std::string> out = {"<unk>", "<s>", "</s>"};
    for (int32_t i = 3; i < vocab_size; ++i) out.push_back("\u2581" + word(i));
    // Matters only for sizes below 3, where it cuts the special pieces: a size of 2 keeps "<unk>"
    // and "<s>".
    out.resize(static_cast<size_t>(vocab_size));
    return out;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    const auto list = [&](const std::vector<int32_t> & v) {
        std::vector<uint32_t> out;
        for (int32_t x : v) out.push_back(u(x));
        return out;
    };
    w.str("general.architecture", "moonshine")
        .u32("stt.moonshine.encoder.n_layers", u(s.enc_layers))
        .u32("stt.moonshine.encoder.d_model", u(s.d_model))
        .u32("stt.moonshine.encoder.n_heads", u(s.enc_heads))
        .u32("stt.moonshine.encoder.ffn_dim", u(s.enc_ffn))
        .str("stt.moonshine.encoder.activation", "gelu")
        .u32("stt.moonshine.decoder.n_layers", u(s.dec_layers))
        .u32("stt.moonshine.decoder.d_model", u(s.d_model))
        .u32("stt.moonshine.decoder.n_heads", u(s.dec_heads))
        .u32("stt.moonshine.decoder.ffn_dim", u(s.dec_ffn))
        .str("stt.moonshine.decoder.activation", "silu")
        .u32("stt.moonshine.decoder.vocab_size", u(s.vocab_size))
        .u32("stt.moonshine.decoder.max_position_embeddings", u(s.max_positions))
        .boolean("stt.moonshine.decoder.tie_word_embeddings", true)
        .u32("stt.moonshine.bos_token_id", u(s.bos))
        .u32("stt.moonshine.eos_token_id", u(s.eos))
        .u32("stt.moonshine.pad_token_id", u(s.pad))
        .u32("stt.moonshine.decoder_start_token_id", u(s.start))
        .f32("stt.moonshine.partial_rotary_factor", s.rotary_factor)
        .f32("stt.moonshine.rope_theta", 10000.0f)
        .boolean("stt.moonshine.attention_bias", false)
        .u32s("stt.moonshine.conv_stem.channels", list(s.stem_channels()))
        .u32s("stt.moonshine.conv_stem.kernel_sizes", list(s.kernels))
        .u32s("stt.moonshine.conv_stem.strides", list(s.strides))
        .u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1)
        .f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f)
        .str("stt.frontend.type", "raw")
        .u32("stt.frontend.sample_rate", kSampleRate);
    // Left out at 0, so a test can cover files both with and without the key.
    if (s.pad_head_dim > 0) w.u32("stt.moonshine.pad_head_dim_to_multiple_of", u(s.pad_head_dim));
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", pieces(s.vocab_size));
}

// The stem's channels come from stem_channels(), as in the metadata, so an empty list resolves to
// the same sizes in both places.
void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    const std::vector<int32_t> ch = s.stem_channels();
    const int64_t d = s.d_model, f = s.enc_ffn;
    t.kernel("enc.conv.0.weight", {s.kernels[0], 1, ch[0]}, s.kernels[0], s.conv_type);
    // The fan-in is kernel width times input channels, 3 * 32 = 96 by default, for a bound of
    // about 0.1. Widening to 64 bits before the product keeps large test sizes from overflowing.
    t.kernel("enc.conv.1.weight", {s.kernels[1], ch[0], ch[1]}, int64_t{s.kernels[1]} * ch[0], s.conv_type);
    t.random("enc.conv.1.bias", {ch[1]});
    t.kernel("enc.conv.2.weight", {s.kernels[2], ch[1], ch[2]}, int64_t{s.kernels[2]} * ch[1], s.conv_type);
    t.random("enc.conv.2.bias", {ch[2]});
    t.near_one("enc.conv.norm.weight", d);
    t.random("enc.conv.norm.bias", {d});
    t.near_one("enc.final_norm.weight", d);
    for (int i = 0; i < s.enc_layers; ++i) {
        t.near_one(block("enc", i, "norm_attn.weight"), d);
        for (const char * part : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"})
            t.random(block("enc", i, part), {d, d}, s.matrix_type);
        t.near_one(block("enc", i, "norm_ffn.weight"), d);
        t.random(block("enc", i, "ffn.fc1.weight"), {d, f}, s.matrix_type);
        t.random(block("enc", i, "ffn.fc1.bias"), {f});
        t.random(block("enc", i, "ffn.fc2.weight"), {f, d}, s.matrix_type);
        t.random(block("enc", i, "ffn.fc2.bias"), {d});
    }
    add_decoder(w, t, s);
}

// Takes the writer as well as the ModelTensors because the scripted form uses both; t must wrap
// the same w, or the tensors end up in two files.
void add_decoder(GgufWriter & w, ModelTensors & t, const Spec & s) {
    if (s.script.empty()) random_decoder(t, s);
    else scripted_decoder(w, t, s);
}

void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    add_metadata(w, spec);
    add_tensors(w, spec);
    w.write(path);
}

}  // namespace orvel::test::moonshine
