/*
 * Turns a Spec into a synthetic GGUF model file with random or scripted weights. write seeds a
 * GgufWriter, lets add_metadata describe the geometry as keys, then has add_tensors create weights
 * of the matching shapes, so a size changed in one must change in the other. The encoder and
 * adapter are laid out here, while the decoder goes to the Moonshine kit through the Spec that
 * decoder() derives. Within add_tensors the decoder comes before the output head, because a
 * scripted head copies the token embedding.
 */
#include "support/moonshine_streaming_model.h"

#include <algorithm>
#include <cstdio>

namespace orvel::test::moonshine_streaming {
namespace {

// Gives names such as enc.blocks.1.attn.q.weight for block(1, "attn.q.weight"). snprintf cuts a
// longer name at 127 characters.
std::string block(int i, const char * part) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, part);
    return name;
}

// Sums one side of the flat (left, right) list by stepping over pairs from side, 0 for left and 1
// for right. A window counts the current frame, so a width w reaches w - 1 frames further, and
// widths 0 and 1 add nothing. The reaches add up because the layers are stacked: {3, 2, 2, 1}
// gives 2 + 1 = 3 on the left and 1 + 0 = 1 on the right.
int32_t reach(const std::vector<int32_t> & windows, size_t side) {
    int32_t sum = 0;
    for (size_t i = side; i < windows.size(); i += 2) sum += std::max(windows[i], 1) - 1;
    return sum;
}

}  // namespace

moonshine::Spec Spec::decoder() const {
    moonshine::Spec d;
    d.d_model = dec_d;
    d.dec_layers = dec_layers;
    d.dec_heads = dec_heads;
    d.dec_ffn = dec_ffn;
    d.vocab_size = vocab_size;
    d.max_positions = max_positions;
    d.rotary_factor = rotary_factor;
    d.bos = bos;
    d.eos = eos;
    d.pad = pad;
    d.start = start;
    d.matrix_type = matrix_type;
    d.edits = edits;
    d.script = script;
    return d;
}

int32_t Spec::left_context() const { return reach(windows, 0); }
int32_t Spec::lookahead() const { return reach(windows, 1); }

Spec tiny() { return Spec{}; }

Spec base() {
    Spec s;
    s.frame_len = 80;
    s.enc_d = s.dec_d = 320;
    s.enc_layers = s.dec_layers = 6;
    s.enc_heads = s.dec_heads = 8;
    s.enc_head_dim = 40;
    s.enc_ffn = 4 * 320;
    s.dec_ffn = 4 * 320;
    // Six pairs for six layers. The left reach is 6 * 15 = 90 frames and the lookahead 3 + 3 + 0 +
    // 0 + 3 + 3 = 12, which at 320 samples a frame is 240 ms.
    s.windows = {16, 4, 16, 4, 16, 1, 16, 1, 16, 4, 16, 4};
    s.vocab_size = 32768;
    s.max_positions = 4096;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

Spec compact() {
    Spec s;
    s.frame_len = 4;
    s.enc_d = s.dec_d = 8;
    s.enc_layers = s.dec_layers = 1;
    s.enc_heads = s.dec_heads = 1;
    s.enc_head_dim = 8;
    s.enc_ffn = s.dec_ffn = 8;
    s.windows = {2, 2};
    // The default special ids 0 to 2 still fall inside these 8 tokens.
    s.vocab_size = 8;
    s.max_positions = 8;
    return s;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    std::vector<uint32_t> windows;
    for (int32_t v : s.windows) windows.push_back(u(v));
    // frame_ms follows from 16 samples per millisecond at 16 kHz, so frame_len 80 is written as 5
    // ms. The decoder's head_dim is an integer quotient, so dec_heads must divide dec_d.
    w.str("general.architecture", "moonshine_streaming")
        .u32("stt.moonshine_streaming.encoder.n_layers", u(s.enc_layers))
        .u32("stt.moonshine_streaming.encoder.d_model", u(s.enc_d))
        .u32("stt.moonshine_streaming.encoder.n_heads", u(s.enc_heads))
        .u32("stt.moonshine_streaming.encoder.head_dim", u(s.enc_head_dim))
        .u32("stt.moonshine_streaming.encoder.ffn_dim", u(s.enc_ffn))
        .str("stt.moonshine_streaming.encoder.activation", "gelu")
        .f32("stt.moonshine_streaming.encoder.frame_ms", static_cast<float>(s.frame_len) / 16.0f)
        .u32("stt.moonshine_streaming.encoder.frame_len", u(s.frame_len))
        .u32s("stt.moonshine_streaming.encoder.sliding_windows", windows)
        .u32("stt.moonshine_streaming.decoder.n_layers", u(s.dec_layers))
        .u32("stt.moonshine_streaming.decoder.d_model", u(s.dec_d))
        .u32("stt.moonshine_streaming.decoder.n_heads", u(s.dec_heads))
        .u32("stt.moonshine_streaming.decoder.head_dim", u(s.dec_d / s.dec_heads))
        .u32("stt.moonshine_streaming.decoder.ffn_dim", u(s.dec_ffn))
        .str("stt.moonshine_streaming.decoder.activation", "silu")
        .u32("stt.moonshine_streaming.decoder.vocab_size", u(s.vocab_size))
        .u32("stt.moonshine_streaming.decoder.max_position_embeddings", u(s.max_positions))
        .boolean("stt.moonshine_streaming.decoder.tie_word_embeddings", false)
        .u32("stt.moonshine_streaming.bos_token_id", u(s.bos))
        .u32("stt.moonshine_streaming.eos_token_id", u(s.eos))
        .u32("stt.moonshine_streaming.pad_token_id", u(s.pad))
        .u32("stt.moonshine_streaming.decoder_start_token_id", u(s.start))
        .f32("stt.moonshine_streaming.partial_rotary_factor", s.rotary_factor)
        .f32("stt.moonshine_streaming.rope_theta", 10000.0f)
        .boolean("stt.moonshine_streaming.attention_bias", false)
        .boolean("stt.moonshine_streaming.adapter_has_proj", s.adapter_proj)
        .str("stt.frontend.type", "raw")
        .u32("stt.frontend.sample_rate", 16000);
    if (s.pad_head_dim > 0) w.u32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", u(s.pad_head_dim));
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", moonshine::pieces(s.vocab_size));
}

void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    // The attention width is heads times head_dim and may differ from d; attn.out maps it back.
    const int64_t d = s.enc_d, width = int64_t{s.enc_heads} * s.enc_head_dim, f = s.enc_ffn;
    t.values("enc.embedder.comp.log_k", {1}, {0.3f});
    // Rows of frame_len samples: a quantised type whose block does not divide them stays F16.
    const bool blocks_fit = s.frame_len % ggml_blck_size(s.matrix_type) == 0;
    // Q8_0 has blocks of 32 values: 80 leaves a remainder of 16, so base() gets F16 here, while
    // F32 has blocks of one and fits.
    t.random("enc.embedder.linear.weight", {s.frame_len, d}, blocks_fit ? s.matrix_type : GGML_TYPE_F16);
    // The number after the shape is the product of the first two dimensions, the inputs feeding
    // one output: 5 * d here and 5 * 2d for conv2.
    t.kernel("enc.embedder.conv1.weight", {5, d, 2 * d}, 5 * d, s.conv_type);
    t.random("enc.embedder.conv1.bias", {2 * d});
    t.kernel("enc.embedder.conv2.weight", {5, 2 * d, d}, 10 * d, s.conv_type);
    t.random("enc.embedder.conv2.bias", {d});
    t.near_one("enc.final_norm.weight", d);
    for (int i = 0; i < s.enc_layers; ++i) {
        t.near_one(block(i, "norm_attn.weight"), d);
        // The projections carry no bias, in line with the attention_bias key, while both
        // feed-forward layers do.
        for (const char * part : {"attn.q.weight", "attn.k.weight", "attn.v.weight"})
            t.random(block(i, part), {d, width}, s.matrix_type);
        t.random(block(i, "attn.out.weight"), {width, d}, s.matrix_type);
        t.near_one(block(i, "norm_ffn.weight"), d);
        t.random(block(i, "ffn.fc1.weight"), {d, f}, s.matrix_type);
        t.random(block(i, "ffn.fc1.bias"), {f});
        t.random(block(i, "ffn.fc2.weight"), {f, d}, s.matrix_type);
        t.random(block(i, "ffn.fc2.bias"), {d});
    }
    // Rows here hold enc_d values with no fallback type, so a quantised matrix_type needs enc_d to
    // be a multiple of its block: 320 is ten blocks of 32.
    t.random("adapter.pos_emb.weight", {d, s.max_positions}, s.matrix_type);
    if (s.adapter_proj) t.random("adapter.proj.weight", {d, s.dec_d}, s.matrix_type);
    const moonshine::Spec dec = s.decoder();
    // Must run before the head is written, since a scripted head reads dec.token_embd.weight back
    // from the writer. That head also goes to the writer directly instead of through t, hence its
    // own check of the omit list.
    moonshine::add_decoder(w, t, dec);
    // A script reads its choices off the token rows, so the head repeats them.
    if (s.script.empty()) t.random("dec.lm_head.weight", {s.dec_d, s.vocab_size}, s.matrix_type);
    else if (s.edits.omit.count("dec.lm_head.weight") == 0)
        w.tensor("dec.lm_head.weight", {s.dec_d, s.vocab_size}, w.values("dec.token_embd.weight"), s.matrix_type);
}

void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    add_metadata(w, spec);
    add_tensors(w, spec);
    w.write(path);
}

}  // namespace orvel::test::moonshine_streaming
