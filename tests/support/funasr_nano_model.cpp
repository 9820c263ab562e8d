/*
 * Turns one FunAsrNanoSpec into a complete GGUF model: metadata first, then encoder, adaptor and
 * decoder tensors. The same spec fields feed both the keys and the tensor shapes, which keeps the
 * two in step unless a test changes one on purpose. Random values come from the writer's single
 * generator, so adding, dropping or reordering a random tensor changes the values of those drawn
 * after it.
 */
#include "support/funasr_nano_model.h"

#include "support/encoder_tensors.h"

namespace orvel::test {

LmVocab funasr_nano_vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {"system", "user", "assistant", "You",   " are",  " a",   " helpful", " assistant",
                  "alpha",  "beta", "Hello",     " world", "Guten", " Tag", "en",       "Kubernetes"};
    spec.controls = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
    spec.size = size;
    return lm_vocab(spec);
}

DecoderSection funasr_nano_decoder() {
    DecoderSection d;
    d.blocks = "dec.layers.%d.";
    return d;
}

// The decoder takes both the vocabulary size and the end token from the spec as it stands here.
// Replacing spec.vocab afterwards leaves the decoder set up for the old vocabulary, so script it
// again in that case.
FunAsrNanoSpec funasr_nano_scripted() {
    FunAsrNanoSpec spec;
    spec.decoder.script(spec.vocab.size());
    spec.decoder.otherwise = spec.vocab.eos;
    return spec;
}

FunAsrNanoSpec funasr_nano_production() {
    FunAsrNanoSpec s;
    s.enc_blocks = 50;
    s.tp_blocks = 20;
    s.d_model = 512;
    s.enc_heads = 4;
    s.d_ff = 2048;
    s.kernel_size = 11;
    s.num_mels = 80;
    s.lfr_m = 7;
    s.adaptor_blocks = 2;
    s.pre_ffn_dim = 2048;
    s.block_ffn_dim = 2048;
    s.adaptor_heads = 8;
    s.max_positions = 40960;
    s.matrix_type = GGML_TYPE_Q8_0;
    // A Q8_0 block holds 32 values and 560 / 32 = 17.5, so the writer would throw on this row
    // length. The entry is keyed by the exact tensor name and leaves the other matrices at
    // matrix_type.
    s.types["enc.encoders0.0.attn.qkv.weight"] = GGML_TYPE_F16;  // 560 inputs: no whole Q8_0 blocks
    s.scale = 0.03f;
    // The vocabulary has to be replaced before the decoder reads its end token for d.never below.
    s.vocab = funasr_nano_vocab(151936);
    DecoderSection & d = s.decoder;
    d.layers = 28;
    d.hidden = 1024;
    d.intermediate = 3072;
    d.heads = 16;
    d.kv_heads = 8;
    // Set apart from the width: 16 heads of 128 make 2048, twice the hidden size of 1024.
    d.head_dim = 128;
    d.matrix_type = GGML_TYPE_Q8_0;
    d.never = s.vocab.eos;
    return s;
}

// Sizes that follow from others are computed here and not stored in the spec. With the default
// spec d_input is 8 * 3 = 24; in the production one the adaptor's d_head is 1024 / 8 = 128. That
// division drops a remainder, so adaptor_heads should divide decoder.hidden, and it must not be
// zero.
void add_funasr_nano_metadata(GgufWriter & w, const FunAsrNanoSpec & s) {
    const DecoderSection & d = s.decoder;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    w.str("general.architecture", "funasr_nano");
    if (!s.variant.empty()) w.str("stt.variant", s.variant);
    w.u32("stt.funasr_nano.encoder.n_blocks", u(s.enc_blocks))
        .u32("stt.funasr_nano.encoder.tp_blocks", u(s.tp_blocks))
        .u32("stt.funasr_nano.encoder.d_model", u(s.d_model))
        .u32("stt.funasr_nano.encoder.d_input", u(s.num_mels * s.lfr_m))
        .u32("stt.funasr_nano.encoder.n_heads", u(s.enc_heads))
        .u32("stt.funasr_nano.encoder.d_ff", u(s.d_ff))
        .u32("stt.funasr_nano.encoder.kernel_size", u(s.kernel_size))
        .u32("stt.funasr_nano.encoder.sanm_shift", 0)
        .str("stt.funasr_nano.encoder.attention_type", "sanm")
        .boolean("stt.funasr_nano.encoder.normalize_before", true)
        .u32("stt.funasr_nano.adaptor.n_blocks", u(s.adaptor_blocks))
        .u32("stt.funasr_nano.adaptor.encoder_dim", u(s.d_model))
        .u32("stt.funasr_nano.adaptor.llm_dim", u(d.hidden))
        .u32("stt.funasr_nano.adaptor.pre_ffn_dim", u(s.pre_ffn_dim))
        .u32("stt.funasr_nano.adaptor.block_ffn_dim", u(s.block_ffn_dim))
        .u32("stt.funasr_nano.adaptor.n_heads", u(s.adaptor_heads))
        .u32("stt.funasr_nano.adaptor.d_head", u(d.hidden / s.adaptor_heads))
        .f32("stt.funasr_nano.adaptor.layer_norm_eps", 1e-5f)
        .str("stt.funasr_nano.adaptor.activation", "relu")
        .u32("stt.funasr_nano.adaptor.downsample_rate", 1)
        .boolean("stt.funasr_nano.adaptor.use_low_frame_rate", s.low_frame_rate)
        .u32("stt.funasr_nano.decoder.n_layers", u(d.layers))
        .u32("stt.funasr_nano.decoder.hidden_size", u(d.hidden))
        .u32("stt.funasr_nano.decoder.intermediate_size", u(d.intermediate))
        .u32("stt.funasr_nano.decoder.n_heads", u(d.heads))
        .u32("stt.funasr_nano.decoder.n_kv_heads", u(d.kv_heads))
        .u32("stt.funasr_nano.decoder.head_dim", u(d.head_dim))
        .u32("stt.funasr_nano.decoder.vocab_size", u(s.vocab.size()))
        .u32("stt.funasr_nano.decoder.max_position_embeddings", u(s.max_positions))
        .f32("stt.funasr_nano.decoder.rms_norm_eps", 1e-6f)
        .f32("stt.funasr_nano.decoder.rope_theta", 1000000.0f)
        .boolean("stt.funasr_nano.decoder.tie_word_embeddings", true)
        .str("stt.funasr_nano.decoder.activation", "silu");
    w.str("stt.frontend.type", "kaldi_fbank_lfr")
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", u(s.win_length))
        .u32("stt.frontend.hop_length", u(s.hop_length))
        .str("stt.frontend.window", "hamming")
        .str("stt.frontend.normalize", "none")
        .str("stt.frontend.fbank_style", "kaldi_htk")
        .f32("stt.frontend.dither", 0.0f)
        .boolean("stt.frontend.upscale_samples", true)
        .boolean("stt.frontend.snip_edges", true)
        .u32("stt.frontend.lfr_m", u(s.lfr_m))
        .u32("stt.frontend.lfr_n", u(s.lfr_n))
        .boolean("stt.frontend.apply_cmvn", false);
    s.vocab.write(w);
    w.str("tokenizer.chat_template", "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}");
}

int64_t add_funasr_nano_tensors(GgufWriter & w, const FunAsrNanoSpec & s) {
    // The product is widened to 64 bits before multiplying. It must equal the d_input key, since
    // it is the input width of the first block.
    const int64_t din = int64_t{s.num_mels} * s.lfr_m, d = s.d_model, f = s.d_ff, k = s.kernel_size;
    const int64_t l = s.decoder.hidden;
    EncoderTensors t(w, s.omit, s.types, s.shapes, s.matrix_type, s.scale);
    t.sanm_block("enc.encoders0.0", din, d, f, k);
    // The block above already counts as one of enc_blocks, being the one that maps din to d. The
    // default of 3 therefore adds only encoders.0 and encoders.1 here, and a value of 1 adds none.
    for (int32_t i = 0; i + 1 < s.enc_blocks; ++i) t.sanm_block("enc.encoders." + std::to_string(i), d, d, f, k);
    t.norm("enc.after_norm", d);
    for (int32_t i = 0; i < s.tp_blocks; ++i) t.sanm_block("enc.tp_encoders." + std::to_string(i), d, d, f, k);
    t.norm("enc.tp_norm", d);
    t.matrix("adaptor.linear1.weight", d, s.pre_ffn_dim);
    t.bias("adaptor.linear1.bias", s.pre_ffn_dim);
    t.matrix("adaptor.linear2.weight", s.pre_ffn_dim, l);
    t.bias("adaptor.linear2.bias", l);
    // The adaptor blocks run at the decoder's width l, which linear2 has just produced, and carry
    // the key bias.
    t.prenorm_blocks(s.adaptor_blocks, l, s.block_ffn_dim, true, "adaptor.blocks.");
    // Decoder tensors go to the writer directly, so omit, types and shapes of the spec do not
    // touch them; their parameters are added to the total.
    return t.count() + write_decoder(w, s.decoder, s.vocab.size());
}

int64_t write_funasr_nano(GgufWriter & w, const FunAsrNanoSpec & spec) {
    add_funasr_nano_metadata(w, spec);
    return add_funasr_nano_tensors(w, spec);
}

// The parameter count is dropped here; callers who need it use the overload that takes a writer.
std::filesystem::path write_funasr_nano(const FunAsrNanoSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_funasr_nano(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
