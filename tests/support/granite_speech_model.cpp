/*
 * Turns one Spec into a synthetic model file: first the keys, then the tensors, both sized from
 * the same fields so that they agree. Encoder and projector tensors go through ModelTensors
 * together with the Spec's edits, while the decoder section goes straight to the writer through
 * write_decoder and follows its own omit, types and shapes. The vocabulary links the halves: its
 * size is a key and also the row count of the embedding.
 */
#include "support/granite_speech_model.h"

#include "support/granite_block_tensors.h"

namespace orvel::test::granite_speech {
namespace {

// A negative value wraps: the -1 that LmVocab::id gives for an absent piece would be stored as
// 4294967295.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

// Ids follow the order in lm_vocab: bytes, words, controls, plain pieces, fillers. The role pieces
// come last among the controls, so the three before them have the same ids with and without them,
// while the plain pieces move by two.
LmVocab vocab(bool role_pieces, int32_t size) {
    LmVocabSpec spec;
    spec.words = {"system", "user", "assistant", "hello", " world", "Hello", " Hi", " Hello"};
    spec.controls = {"<|end_of_text|>", "<|audio|>", "<|pad|>"};
    if (role_pieces) spec.controls.insert(spec.controls.end(), {"<|start_of_role|>", "<|end_of_role|>"});
    spec.plain = {" [T:45]", " [T:82]", "[Speaker 1]:", " [Speaker 2]:"};
    spec.eos = "<|end_of_text|>";
    spec.size = size;
    return lm_vocab(spec);
}

DecoderSection Spec::default_decoder() {
    DecoderSection d;
    d.qk_norm = false;
    d.tied = false;
    return d;
}

Spec production() {
    Spec s;
    s.variant = "granite-speech-4.1-2b";
    s.enc_layers = 16;
    s.enc_hidden = 1024;
    s.enc_heads = 8;
    s.enc_head_dim = 128;
    s.num_mels = 80;
    s.enc_classes = 348;
    s.ff_mult = 4;
    s.conv_kernel = 15;
    s.conv_expansion = 2;
    s.max_pos_emb = 512;
    s.context_size = 200;
    // One captured layer makes encoder_width() 1024 * (1 + 1) = 2048, the input width of the
    // cross-attention keys and values.
    s.cat_hidden_layers = {3};
    s.prj_layers = 2;
    s.prj_hidden = 1024;
    s.prj_intermediate = 4096;
    s.prj_heads = 16;
    s.window_size = 15;
    s.downsample_rate = 5;
    s.max_positions = 131072;
    s.embedding_multiplier = 12.0f;
    s.logits_scaling = 8.0f;
    s.attention_multiplier = 0.015625f;
    s.residual_multiplier = 0.22f;
    s.word_timestamps = s.speaker_diarization = s.vocabulary = s.transcript_prefix = true;
    s.matrix_type = GGML_TYPE_Q8_0;
    // Fillers bring the vocabulary to 100352 pieces. The id for d.never below is read from this
    // vocabulary, so keep the order.
    s.tokens = vocab(true, 100352);
    DecoderSection & d = s.decoder;
    d.layers = 40;
    d.hidden = 2048;
    d.intermediate = 8192;
    d.heads = 32;
    d.kv_heads = 8;
    d.head_dim = 64;
    d.tied = true;
    d.matrix_type = GGML_TYPE_Q8_0;
    d.never = s.tokens.eos;
    return s;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    const DecoderSection & d = s.decoder;
    w.str("general.architecture", "granite_speech");
    if (!s.variant.empty()) w.str("stt.variant", s.variant);
    // The input width is twice the mel count, 160 for 80 mels, and must equal the input of
    // enc.input_linear in add_tensors.
    w.u32("stt.granite.encoder.n_layers", u(s.enc_layers))
        .u32("stt.granite.encoder.hidden", u(s.enc_hidden))
        .u32("stt.granite.encoder.n_heads", u(s.enc_heads))
        .u32("stt.granite.encoder.head_dim", u(s.enc_head_dim))
        .u32("stt.granite.encoder.input_dim", u(2 * s.num_mels))
        .u32("stt.granite.encoder.output_dim", u(s.enc_classes))
        .u32("stt.granite.encoder.feedforward_mult", u(s.ff_mult))
        .u32("stt.granite.encoder.conv_kernel_size", u(s.conv_kernel))
        .u32("stt.granite.encoder.conv_expansion", u(s.conv_expansion))
        .u32("stt.granite.encoder.max_pos_emb", u(s.max_pos_emb))
        .u32("stt.granite.encoder.context_size", u(s.context_size));
    // The key is optional; ggml would write an empty array from no data at all.
    if (!s.cat_hidden_layers.empty()) w.i32s("stt.granite.encoder.cat_hidden_layers", s.cat_hidden_layers);
    // These values have to agree with what add_tensors writes: encoder_hidden_size with the
    // cross-attention inputs, vocab_size with the embedding rows, and tie_word_embeddings with
    // whether write_decoder adds dec.output.weight. The keys with literal values have no Spec
    // field, so a test varies them in the writer after this call.
    w.u32("stt.granite.projector.n_layers", u(s.prj_layers))
        .u32("stt.granite.projector.hidden", u(s.prj_hidden))
        .u32("stt.granite.projector.intermediate", u(s.prj_intermediate))
        .u32("stt.granite.projector.n_heads", u(s.prj_heads))
        .u32("stt.granite.projector.encoder_hidden_size", u(s.encoder_width()))
        .u32("stt.granite.projector.cross_attn_frequency", 1)
        .str("stt.granite.projector.hidden_act", "gelu")
        .f32("stt.granite.projector.layer_norm_eps", 1e-12f)
        .u32("stt.granite.projector.max_pos_emb", 2048)
        .str("stt.granite.projector.position_embedding_type", "absolute")
        .u32("stt.granite.decoder.n_layers", u(d.layers))
        .u32("stt.granite.decoder.hidden_size", u(d.hidden))
        .u32("stt.granite.decoder.intermediate_size", u(d.intermediate))
        .u32("stt.granite.decoder.n_heads", u(d.heads))
        .u32("stt.granite.decoder.n_kv_heads", u(d.kv_heads))
        .u32("stt.granite.decoder.head_dim", u(d.head_dim))
        .str("stt.granite.decoder.hidden_act", "silu")
        .f32("stt.granite.decoder.rms_norm_eps", 1e-5f)
        .f32("stt.granite.decoder.rope_theta", 10000.0f)
        .u32("stt.granite.decoder.max_position_embeddings", u(s.max_positions))
        .boolean("stt.granite.decoder.tie_word_embeddings", d.tied)
        .u32("stt.granite.decoder.vocab_size", u(s.tokens.size()))
        .f32("stt.granite.decoder.embedding_multiplier", s.embedding_multiplier)
        .f32("stt.granite.decoder.logits_scaling", s.logits_scaling)
        .f32("stt.granite.decoder.attention_multiplier", s.attention_multiplier)
        .f32("stt.granite.decoder.residual_multiplier", s.residual_multiplier)
        .u32("stt.granite.audio_token_id", u(s.tokens.id("<|audio|>")))
        .u32("stt.granite.downsample_rate", u(s.downsample_rate))
        .u32("stt.granite.window_size", u(s.window_size));
    // Only the mel count and the hop length follow the Spec. At 16000 samples a second the window
    // of 400 is 25 ms, the default hop of 160 is 10 ms, and f_max is half the sample rate.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", u(s.hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "reflect")
        .str("stt.frontend.mel_norm", "htk")
        .boolean("stt.frontend.center", true);
    // Written even when false, unlike the variant, which is left out when empty.
    w.boolean("stt.capability.word_timestamps", s.word_timestamps)
        .boolean("stt.capability.speaker_diarization", s.speaker_diarization)
        .boolean("stt.capability.vocabulary", s.vocabulary)
        .boolean("stt.capability.transcript_prefix", s.transcript_prefix);
    s.tokens.write(w);
    // Spec::role_pieces picks the template alone; the pieces themselves come from tokens, so a
    // model without them also needs tokens = vocab(false). In that form a user message "hi"
    // renders as "USER: hi" and a line break.
    w.str("tokenizer.chat_template", s.role_pieces
                                         ? "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>"
                                           "{{ m.content }}<|end_of_text|>\n{% endfor %}"
                                         : "{% for m in messages %}{{ m.role|upper }}: {{ m.content }}\n{% endfor %}");
}

void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    const ggml_type m = s.matrix_type;
    const int64_t e = s.enc_hidden, f = e * s.ff_mult;
    const int64_t c = e * s.conv_expansion, dc = s.enc_classes, q = s.prj_hidden, ce = s.encoder_width();
    const int64_t h = s.decoder.hidden;
    // Rows that make no whole quantised blocks (the class count) are stored in F16.
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        // ggml quantises along the first dimension, so `in` decides. A Q8_0 block holds 32 values:
        // 1024 inputs fit, but the 348 inputs of enc.ctc_bypass leave 28 over and that matrix
        // becomes F16. F32 has blocks of one value, so it stays F32 at any width.
        t.random(name + ".weight", {in, out}, in % ggml_blck_size(m) == 0 ? m : GGML_TYPE_F16);
        t.random(name + ".bias", {out});
    };
    const auto norm = [&](const std::string & name, int64_t n) {
        t.near_one(name + ".weight", n);
        t.random(name + ".bias", {n});
    };
    linear("enc.input_linear", 2 * int64_t{s.num_mels}, e);
    linear("enc.ctc_proj", e, dc);
    linear("enc.ctc_bypass", dc, e);
    GraniteBlockSizes block;
    block.hidden = e;
    block.ff_width = f;
    block.heads = s.enc_heads;
    block.head_dim = s.enc_head_dim;
    block.max_pos_emb = s.max_pos_emb;
    block.channels = c;
    block.kernel = s.conv_kernel;
    block.sub = ".";
    block.matrix = m;
    for (int i = 0; i < s.enc_layers; ++i) add_granite_block(t, i, block);
    // The 3 is fixed: it equals window_size / downsample_rate for the default 6 / 2 and for
    // production's 15 / 5, and does not follow a Spec with another ratio.
    t.random("proj.query", {q, 3, 1}, m);
    // Ends in the decoder's own width, so a scripted decoder, whose hidden width is the vocabulary
    // size, changes this matrix as well.
    linear("proj.linear", q, h);
    norm("proj.qformer.final_norm", q);
    for (int i = 0; i < s.prj_layers; ++i) {
        const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
        linear(p + "self_attn.q", q, q);
        linear(p + "self_attn.k", q, q);
        linear(p + "self_attn.v", q, q);
        linear(p + "self_attn.out", q, q);
        norm(p + "norm_self_attn", q);
        linear(p + "cross_attn.q", q, q);
        linear(p + "cross_attn.k", ce, q);
        linear(p + "cross_attn.v", ce, q);
        linear(p + "cross_attn.out", q, q);
        norm(p + "norm_cross_attn", q);
        linear(p + "ffn.up", q, s.prj_intermediate);
        linear(p + "ffn.down", s.prj_intermediate, q);
        norm(p + "norm_ffn", q);
    }
    write_decoder(w, s.decoder, s.tokens.size());
}

void write(GgufWriter & w, const Spec & spec) {
    add_metadata(w, spec);
    add_tensors(w, spec);
}

std::filesystem::path write(const Spec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write(w, spec);
    return w.write(path);
}

}  // namespace orvel::test::granite_speech
