/*
 * Writes a synthetic Granite speech model whose encoder, projector and text decoder are all sized
 * by one Spec. The encoder blocks come from add_granite_block and the decoder from write_decoder;
 * the projector between them joins the outputs of several encoder layers and maps them to the
 * decoder's width. Keys and tensor shapes are derived from the same fields, so the parts fit each
 * other. Spec::force fixes what the random model will output, and has to run after the vocabulary
 * and class counts are set.
 */
#include "support/granite_nar_model.h"

#include "support/granite_block_tensors.h"

#include <algorithm>

namespace orvel::test::granite_nar {
namespace {

uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

// A few real words and the end token are given; size sets how large the vocabulary is to be, so a
// production-sized one needs no real word list.
LmVocab vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {"hello", " hello", " world", "Hello"};
    spec.controls = {"<|end_of_text|>"};
    spec.eos = "<|end_of_text|>";
    spec.size = size;
    return lm_vocab(spec);
}

// add_metadata writes tie_word_embeddings as true whatever the decoder section says, so tied has
// to stay true for the two to agree.
DecoderSection Spec::default_decoder() {
    DecoderSection d;
    d.qk_norm = false;
    d.tied = true;
    return d;
}

// A value of 0 or more in prj_encoder_layers wins, so a test can make the count disagree with
// layer_indices. Otherwise it is the number of indices, at least 1: {4, 8, 12, -1} gives 4 and an
// empty list gives 1.
int32_t Spec::encoder_layers() const {
    return prj_encoder_layers >= 0 ? prj_encoder_layers : std::max<int32_t>(1, static_cast<int32_t>(layer_indices.size()));
}

// Makes the random model produce one chosen token. It reads tokens and enc_classes now, so
// changing them later leaves bias vectors of the wrong length. token must lie in 0 to v - 1 and
// enc_classes must be at least 1, as neither is checked.
Spec & Spec::force(int32_t token) {
    const int32_t v = tokens.size();
    bpe_blank = 0;
    bpe_classes = v + 1;
    std::vector<float> bpe(static_cast<size_t>(bpe_classes), 0.0f);
    // Class 0 is the blank, so token t is class t + 1: token 5 sets entry 6. A bias of 100 is
    // meant to outweigh whatever the random weights add.
    bpe[static_cast<size_t>(token + 1)] = 100.0f;
    edits.values["enc.ctc_bpe.bias"] = bpe;
    std::vector<float> chars(static_cast<size_t>(enc_classes), 0.0f);
    // Pushes class 0 of the character head far below the others, so that it does not win a frame.
    chars[0] = -100.0f;
    edits.values["enc.ctc_proj.bias"] = chars;
    decoder.script(v);
    // Each token is its own successor, so the decoder repeats the token it is given and leaves the
    // encoder's choice unchanged.
    for (int32_t t = 0; t < v; ++t) decoder.successor[t] = t;
    return *this;
}

Spec production() {
    Spec s;
    s.variant = "granite-speech-nar";
    s.enc_layers = 16;
    s.enc_hidden = 1024;
    s.enc_heads = 8;
    s.enc_head_dim = 128;
    s.num_mels = 80;
    s.enc_classes = 348;
    // One more than the vocabulary of 100352 set below, for the blank.
    s.bpe_classes = 100353;
    s.bpe_window = 4;
    s.ff_mult = 4;
    s.conv_kernel = 15;
    s.conv_expansion = 2;
    s.max_pos_emb = 512;
    s.context_size = 200;
    s.layer_indices = {4, 8, 12, -1};
    s.prj_layers = 2;
    s.prj_hidden = 1024;
    s.prj_mlp_ratio = 4;
    s.prj_heads = 16;
    s.block_size = 15;
    s.downsample_rate = 5;
    s.max_positions = 4096;
    s.embedding_multiplier = 12.0f;
    s.logits_scaling = 8.0f;
    // This is 1/64, one over the decoder's head_dim.
    s.attention_multiplier = 0.015625f;
    s.residual_multiplier = 0.22f;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.tokens = vocab(100352);
    // A reference, so the assignments below change s.decoder itself.
    DecoderSection & d = s.decoder;
    d.layers = 40;
    d.hidden = 2048;
    d.intermediate = 8192;
    d.heads = 32;
    d.kv_heads = 8;
    d.head_dim = 64;
    d.matrix_type = GGML_TYPE_Q8_0;
    return s;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    const DecoderSection & d = s.decoder;
    w.str("general.architecture", "granite_speech_nar");
    // An empty variant leaves the key out, as do blank_key, layer_indices and translate further
    // down, so tests can cover files without these keys.
    if (!s.variant.empty()) w.str("stt.variant", s.variant);
    w.u32("stt.granite_nar.encoder.n_layers", u(s.enc_layers))
        .u32("stt.granite_nar.encoder.hidden", u(s.enc_hidden))
        .u32("stt.granite_nar.encoder.n_heads", u(s.enc_heads))
        .u32("stt.granite_nar.encoder.head_dim", u(s.enc_head_dim))
        .u32("stt.granite_nar.encoder.input_dim", u(2 * s.num_mels))
        .u32("stt.granite_nar.encoder.output_dim", u(s.enc_classes))
        .u32("stt.granite_nar.encoder.bpe_output_dim", u(s.bpe_classes))
        .u32("stt.granite_nar.encoder.bpe_pool_window", u(s.bpe_window));
    if (s.blank_key) w.u32("stt.granite_nar.encoder.bpe_blank_id", u(s.bpe_blank));
    // Self-conditioning sits at the middle layer, rounded down: 16 layers give 8.
    w.u32("stt.granite_nar.encoder.self_cond_layer", u(s.enc_layers / 2))
        .u32("stt.granite_nar.encoder.feedforward_mult", u(s.ff_mult))
        .u32("stt.granite_nar.encoder.conv_kernel_size", u(s.conv_kernel))
        .u32("stt.granite_nar.encoder.conv_expansion", u(s.conv_expansion))
        .u32("stt.granite_nar.encoder.max_pos_emb", u(s.max_pos_emb))
        .u32("stt.granite_nar.encoder.context_size", u(s.context_size));
    if (!s.layer_indices.empty()) w.i32s("stt.granite_nar.encoder.layer_indices", s.layer_indices);
    // The encoder and decoder widths are repeated here from their own fields, the same ones
    // add_tensors uses for the projector's shapes.
    w.u32("stt.granite_nar.projector.n_layers", u(s.prj_layers))
        .u32("stt.granite_nar.projector.hidden", u(s.prj_hidden))
        .u32("stt.granite_nar.projector.mlp_ratio", u(s.prj_mlp_ratio))
        .u32("stt.granite_nar.projector.n_heads", u(s.prj_heads))
        .u32("stt.granite_nar.projector.encoder_dim", u(s.enc_hidden))
        .u32("stt.granite_nar.projector.num_encoder_layers", u(s.encoder_layers()))
        .u32("stt.granite_nar.projector.block_size", u(s.block_size))
        .u32("stt.granite_nar.projector.downsample_rate", u(s.downsample_rate))
        .u32("stt.granite_nar.projector.llm_dim", u(d.hidden))
        .f32("stt.granite_nar.projector.layernorm_eps", 1e-6f)
        .boolean("stt.granite_nar.projector.attn_bias", true)
        .boolean("stt.granite_nar.projector.mlp_bias", true)
        .boolean("stt.granite_nar.scale_projected_embeddings", true)
        .u32("stt.granite_nar.text.n_layers", u(d.layers))
        .u32("stt.granite_nar.text.hidden", u(d.hidden))
        .u32("stt.granite_nar.text.intermediate", u(d.intermediate))
        .u32("stt.granite_nar.text.n_heads", u(d.heads))
        .u32("stt.granite_nar.text.n_kv_heads", u(d.kv_heads))
        .u32("stt.granite_nar.text.head_dim", u(d.head_dim))
        .str("stt.granite_nar.text.hidden_act", "silu")
        .f32("stt.granite_nar.text.rms_norm_eps", 1e-5f)
        .f32("stt.granite_nar.text.rope_theta", 10000.0f)
        .u32("stt.granite_nar.text.max_position_embeddings", u(s.max_positions))
        .boolean("stt.granite_nar.text.tie_word_embeddings", true)
        .u32("stt.granite_nar.text.vocab_size", u(s.tokens.size()))
        .f32("stt.granite_nar.text.embedding_multiplier", s.embedding_multiplier)
        .f32("stt.granite_nar.text.logits_scaling", s.logits_scaling)
        .f32("stt.granite_nar.text.attention_multiplier", s.attention_multiplier)
        .f32("stt.granite_nar.text.residual_multiplier", s.residual_multiplier)
        .u32("stt.granite_nar.text.bos_id", 0)
        .u32("stt.granite_nar.text.eos_id", u(s.tokens.eos))
        .u32("stt.granite_nar.text.pad_id", 0);
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", u(s.hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance")
        .str("stt.frontend.pad_mode", "reflect")
        .str("stt.frontend.mel_norm", "htk");
    if (s.translate) w.boolean("stt.capability.translate", true);
    s.tokens.write(w);
}

void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    const ggml_type m = s.matrix_type;
    // e is 64-bit, so the products below are computed in 64 bits as well.
    const int64_t e = s.enc_hidden, f = e * s.ff_mult;
    const int64_t c = e * s.conv_expansion, q = s.prj_hidden, h = s.decoder.hidden;
    // A row that does not fill whole quantisation blocks stays F16, as a real
    // file keeps the character bypass.
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        // Q8_0 has blocks of 32 values: the bypass row of 348 leaves 28 over and becomes F16,
        // while a row of 1024 stays Q8_0. F32 has a block size of 1, so there every row passes.
        t.random(name + ".weight", {in, out}, in % ggml_blck_size(m) == 0 ? m : GGML_TYPE_F16);
        t.random(name + ".bias", {out});
    };
    const auto norm = [&](const std::string & name, int64_t n) {
        t.near_one(name + ".weight", n);
        t.random(name + ".bias", {n});
    };
    linear("enc.input_linear", 2 * int64_t{s.num_mels}, e);
    linear("enc.ctc_proj", e, s.enc_classes);
    linear("enc.ctc_bypass", s.enc_classes, e);
    // With bpe_classes at 0 the head is left out, though its size key is still written, as 0.
    if (s.bpe_classes > 0) linear("enc.ctc_bpe", e, s.bpe_classes);
    GraniteBlockSizes block;
    block.hidden = e;
    block.ff_width = f;
    block.heads = s.enc_heads;
    block.head_dim = s.enc_head_dim;
    block.max_pos_emb = s.max_pos_emb;
    block.channels = c;
    block.kernel = s.conv_kernel;
    block.sub = "_";
    block.matrix = m;
    for (int i = 0; i < s.enc_layers; ++i) add_granite_block(t, i, block);
    const int64_t layers = s.encoder_layers();
    // The chosen layers are joined along the feature axis: 4 layers of 1024 make rows of 4096.
    linear("prj.layer_projector", e * layers, q);
    norm("prj.out_norm", q);
    linear("prj.out_linear", q, h);
    // One query per output position of a window: 15 frames at a rate of 5 give 3. The check avoids
    // a division by zero, so a spec with rate 0 still gets as far as this shape.
    t.random("prj.query", {q, s.downsample_rate > 0 ? s.block_size / s.downsample_rate : 0, 1});
    t.random("prj.window_positions", {q, s.block_size, 1});
    // Each joined layer has its own norm, at the encoder's width because it belongs before
    // layer_projector.
    for (int64_t i = 0; i < layers; ++i) norm("prj.layer_norms." + std::to_string(i), e);
    for (int i = 0; i < s.prj_layers; ++i) {
        const std::string p = "prj.blocks." + std::to_string(i) + ".";
        norm(p + "norm_attn", q);
        // Keys and values also start from width q, since layer_projector has already reduced the
        // encoder features to it.
        linear(p + "cross_attn_q", q, q);
        linear(p + "cross_attn_k", q, q);
        linear(p + "cross_attn_v", q, q);
        linear(p + "cross_attn_o", q, q);
        norm(p + "norm_ffn", q);
        linear(p + "ffn_fc1", q, q * s.prj_mlp_ratio);
        linear(p + "ffn_fc2", q * s.prj_mlp_ratio, q);
    }
    // Takes the writer directly rather than t, so the spec's edits are not handed on; decoder
    // changes go through s.decoder.
    write_decoder(w, s.decoder, s.tokens.size());
}

// Stops before the file is written, so a test can still change keys in the writer.
void write(GgufWriter & w, const Spec & spec) {
    add_metadata(w, spec);
    add_tensors(w, spec);
}

std::filesystem::path write(const Spec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write(w, spec);
    return w.write(path);
}

}  // namespace orvel::test::granite_nar
