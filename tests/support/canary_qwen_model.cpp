/*
 * Turns a CanaryQwenSpec into the GGUF keys and tensors of an audio encoder, a projection and a
 * language-model decoder. The preset functions fill a spec; write_canary_qwen then puts its
 * metadata and after that its tensors into a given writer or a file. Keys and shapes are read from
 * the same spec, so a changed width reaches both. The vocabulary is part of the spec and has to be
 * set before the decoder fields that are taken from its size or its end token.
 */
#include "support/canary_qwen_model.h"

#include <cmath>

namespace orvel::test {

LmVocab canary_qwen_vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {"user", "assistant", "Transcribe", " the", " following", "Hello", " world", " again"};
    spec.controls = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_locator|>"};
    spec.size = size;
    return lm_vocab(spec);
}

// Starts from the Parakeet kit's tiny encoder and overrides five fields, so the other values
// follow that kit when it changes.
parakeet::Spec CanaryQwenSpec::canary_qwen_encoder() {
    parakeet::Spec e = parakeet::tiny();
    e.num_mels = 128;
    e.pointwise_2d = false;
    e.xscaling = false;
    e.n_fft = 512;
    return e;
}

CanaryQwenSpec canary_qwen_scripted() {
    CanaryQwenSpec spec;
    // The scripted width is the vocabulary's, and the heads must fill it.
    spec.vocab = canary_qwen_vocab(384);
    // Four heads of 96 make 384, the size asked of the vocabulary above; another size needs other
    // numbers here.
    spec.decoder.heads = 4;
    spec.decoder.kv_heads = 2;
    spec.decoder.head_dim = 96;
    spec.decoder.script(spec.vocab.size());
    // A token outside the script leads to the end token, so a run that leaves its chain stops
    // instead of wandering.
    spec.decoder.otherwise = spec.vocab.eos;
    return spec;
}

CanaryQwenSpec canary_qwen_production() {
    CanaryQwenSpec s;
    parakeet::Spec & e = s.encoder;
    e.n_layers = 32;
    e.d_model = 1024;
    e.n_heads = 8;
    e.d_ff = 4096;
    e.conv_kernel = 9;
    e.subsampling_channels = 256;
    e.matrix_type = GGML_TYPE_Q8_0;
    e.conv_type = GGML_TYPE_F16;
    s.vocab = canary_qwen_vocab(151936);
    DecoderSection & d = s.decoder;
    d.layers = 28;
    d.hidden = 2048;
    d.intermediate = 6144;
    d.heads = 16;
    d.kv_heads = 8;
    // 16 query heads of 128 fill the hidden width of 2048; 8 key/value heads give 1024, so two
    // query heads share each of them.
    d.head_dim = 128;
    d.matrix_type = GGML_TYPE_Q8_0;
    d.never = s.vocab.eos;
    return s;
}

CanaryQwenSpec canary_qwen_bf16() {
    CanaryQwenSpec s;
    // The projection takes its type from the encoder's spec, so enc.proj.weight becomes BF16 as
    // well, while its bias stays F32.
    s.encoder.matrix_type = GGML_TYPE_BF16;
    s.decoder.matrix_type = GGML_TYPE_BF16;
    return s;
}

void add_canary_qwen_metadata(GgufWriter & w, const CanaryQwenSpec & s) {
    const parakeet::Spec & e = s.encoder;
    const DecoderSection & d = s.decoder;
    w.str("general.architecture", "canary_qwen")
        .u32("stt.canary_qwen.encoder.n_layers", static_cast<uint32_t>(e.n_layers))
        .u32("stt.canary_qwen.encoder.d_model", static_cast<uint32_t>(e.d_model))
        .u32("stt.canary_qwen.encoder.n_heads", static_cast<uint32_t>(e.n_heads))
        .u32("stt.canary_qwen.encoder.d_ff", static_cast<uint32_t>(e.d_ff))
        .u32("stt.canary_qwen.encoder.conv_kernel", static_cast<uint32_t>(e.conv_kernel))
        .u32("stt.canary_qwen.encoder.subsampling_factor", static_cast<uint32_t>(e.subsampling_factor))
        .u32("stt.canary_qwen.encoder.subsampling_channels", static_cast<uint32_t>(e.subsampling_channels))
        .u32("stt.canary_qwen.encoder.pos_emb_max_len", static_cast<uint32_t>(e.pos_emb_max_len));
    // Without output_dim the key is absent, and the projection tensor falls back to the decoder's
    // hidden size.
    if (s.output_dim) w.u32("stt.canary_qwen.perception.output_dim", *s.output_dim);
    // The id is looked up by the piece's text, so it stays right when the vocabulary's size or
    // order changes.
    w.u32("stt.canary_qwen.perception.audio_locator_id", static_cast<uint32_t>(s.vocab.id("<|audio_locator|>")))
        .u32("stt.canary_qwen.decoder.n_layers", static_cast<uint32_t>(d.layers))
        .u32("stt.canary_qwen.decoder.hidden_size", static_cast<uint32_t>(d.hidden))
        .u32("stt.canary_qwen.decoder.intermediate_size", static_cast<uint32_t>(d.intermediate))
        .u32("stt.canary_qwen.decoder.n_heads", static_cast<uint32_t>(d.heads))
        .u32("stt.canary_qwen.decoder.n_kv_heads", static_cast<uint32_t>(d.kv_heads))
        .u32("stt.canary_qwen.decoder.head_dim", static_cast<uint32_t>(d.head_dim))
        .u32("stt.canary_qwen.decoder.max_position_embeddings", static_cast<uint32_t>(s.max_positions))
        .u32("stt.canary_qwen.decoder.vocab_size", static_cast<uint32_t>(s.vocab.size()))
        .f32("stt.canary_qwen.decoder.rms_norm_eps", 1e-6f)
        .f32("stt.canary_qwen.decoder.rope_theta", 1000000.0f)
        .boolean("stt.canary_qwen.decoder.tie_word_embeddings", true);
    w.u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(e.num_mels))
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(e.n_fft))
        .u32("stt.frontend.win_length", static_cast<uint32_t>(e.win_length))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(e.hop_length))
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "constant")
        .str("stt.frontend.normalize", e.normalize);
    s.vocab.write(w);
}

int64_t add_canary_qwen_tensors(GgufWriter & w, const CanaryQwenSpec & s) {
    const parakeet::Spec & e = s.encoder;
    int64_t count = parakeet::add_encoder_tensors(w, e);
    const int64_t d = e.d_model, o = s.output_dim.value_or(static_cast<uint32_t>(s.decoder.hidden));
    const auto add = [&](const std::string & name, std::vector<int64_t> ne, ggml_type type, float scale) {
        // An omitted tensor is neither written nor counted; an overridden shape is the one that
        // gets counted.
        if (e.omit.count(name) != 0) return;
        if (auto it = e.types.find(name); it != e.types.end()) type = it->second;
        if (auto it = e.shapes.find(name); it != e.shapes.end()) ne = it->second;
        w.tensor(name, ne, type, scale);
        // The weight counts two dimensions and the bias one: d = 16 and o = 64 add 1024 and then
        // 64.
        count += ne[0] * (ne.size() > 1 ? ne[1] : 1);
    };
    // Dividing by the root of the input width keeps projected values of similar size at every
    // width: by 4 for 16 inputs, by 32 for 1024.
    add("enc.proj.weight", {d, o}, e.matrix_type, e.weight_scale / std::sqrt(static_cast<float>(d)));
    add("enc.proj.bias", {o}, GGML_TYPE_F32, 0.1f);
    return count + write_decoder(w, s.decoder, s.vocab.size());
}

int64_t write_canary_qwen(GgufWriter & w, const CanaryQwenSpec & spec) {
    add_canary_qwen_metadata(w, spec);
    return add_canary_qwen_tensors(w, spec);
}

std::filesystem::path write_canary_qwen(const CanaryQwenSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    w.keep_values(false);  // production sizes would hold every weight twice
    write_canary_qwen(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
