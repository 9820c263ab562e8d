/*
 * Builds a small or full-size speech model file from one Qwen3AsrSpec: a vocabulary, the metadata
 * keys, then the encoder and decoder tensors. The same spec feeds both the keys and the tensor
 * shapes, so the widths a loader reads agree with the weights it finds unless a test overrides a
 * shape. The encoder's last projection ends at the decoder's hidden size, which ties the two
 * halves together. Callers can stop at a filled writer, to change keys before saving, or go
 * straight to a file.
 */
#include "support/qwen3_asr_model.h"

#include "support/encoder_tensors.h"

namespace orvel::test {

// A piece's leading space belongs to it, so "Hello" and " world" join into running text without a
// separator.
LmVocab qwen3_asr_vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {"system",     "user",      "assistant", "language", " English",  " Cantonese", " German",
                  " Esperanto", "Hello",     " world",    "Guten",    " Tag",      "Saluton",    " hi",
                  "Kubernetes", " gRPC",     " meeting",  " notes"};
    // add_qwen3_asr_metadata looks up the three audio markers by these exact spellings, so a
    // renamed one must change in both places.
    spec.controls = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>",
                     "<|audio_pad|>", "<|audio_end|>", "<asr_text>"};
    spec.size = size;
    return lm_vocab(spec);
}

// Sizes not set here, such as n_window and hop_length, keep the defaults of the spec.
Qwen3AsrSpec qwen3_asr_production() {
    Qwen3AsrSpec s;
    s.enc_layers = 18;
    s.d_model = 896;
    s.enc_heads = 14;
    s.ffn_dim = 3584;
    s.num_mels = 128;
    s.downsample_hidden = 480;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    s.scale = 0.03f;
    // This replaces the default small vocabulary and has to come before the end token is read
    // below, since that id must belong to the large one.
    s.vocab = qwen3_asr_vocab(151936);
    // A reference, so the settings land in the spec that is returned.
    DecoderSection & d = s.decoder;
    d.layers = 28;
    d.hidden = 1024;
    d.intermediate = 3072;
    d.heads = 16;
    d.kv_heads = 8;
    // Set on its own rather than derived: 16 heads of 128 make 2048, twice the hidden width of
    // 1024.
    d.head_dim = 128;
    d.matrix_type = GGML_TYPE_Q8_0;
    d.never = s.vocab.eos;
    return s;
}

void add_qwen3_asr_metadata(GgufWriter & w, const Qwen3AsrSpec & s) {
    const DecoderSection & d = s.decoder;
    // Sections that add up to half the head: 24 + 20 + 20 for a head of 128.
    const uint32_t half = static_cast<uint32_t>(d.head_dim / 2), side = half * 5 / 16;
    // The division rounds down and the t section takes the remainder, so the three always add up
    // to half. A head of 8 gives half 4, side 20 / 16 = 1 and t = 4 - 2 = 2. The encoder's
    // output_dim is the decoder's hidden size, as in enc.proj2 below.
    w.str("general.architecture", "qwen3_asr")
        .u32("stt.qwen3_asr.encoder.n_layers", static_cast<uint32_t>(s.enc_layers))
        .u32("stt.qwen3_asr.encoder.d_model", static_cast<uint32_t>(s.d_model))
        .u32("stt.qwen3_asr.encoder.n_heads", static_cast<uint32_t>(s.enc_heads))
        .u32("stt.qwen3_asr.encoder.ffn_dim", static_cast<uint32_t>(s.ffn_dim))
        .u32("stt.qwen3_asr.encoder.num_mel_bins", static_cast<uint32_t>(s.num_mels))
        .u32("stt.qwen3_asr.encoder.downsample_hidden", static_cast<uint32_t>(s.downsample_hidden))
        .u32("stt.qwen3_asr.encoder.output_dim", static_cast<uint32_t>(d.hidden))
        .u32("stt.qwen3_asr.encoder.max_source_positions", 1500)
        .u32("stt.qwen3_asr.encoder.n_window", static_cast<uint32_t>(s.n_window))
        .u32("stt.qwen3_asr.encoder.n_window_infer", 800)
        .u32("stt.qwen3_asr.encoder.conv_chunksize", 500)
        .str("stt.qwen3_asr.encoder.activation", "gelu")
        .u32("stt.qwen3_asr.decoder.n_layers", static_cast<uint32_t>(d.layers))
        .u32("stt.qwen3_asr.decoder.hidden_size", static_cast<uint32_t>(d.hidden))
        .u32("stt.qwen3_asr.decoder.intermediate_size", static_cast<uint32_t>(d.intermediate))
        .u32("stt.qwen3_asr.decoder.n_heads", static_cast<uint32_t>(d.heads))
        .u32("stt.qwen3_asr.decoder.n_kv_heads", static_cast<uint32_t>(d.kv_heads))
        .u32("stt.qwen3_asr.decoder.head_dim", static_cast<uint32_t>(d.head_dim))
        .str("stt.qwen3_asr.decoder.hidden_act", "silu")
        .f32("stt.qwen3_asr.decoder.rms_norm_eps", 1e-6f)
        .f32("stt.qwen3_asr.decoder.rope_theta", 1000000.0f)
        .u32("stt.qwen3_asr.decoder.rope_mrope_section_t", half - 2 * side)
        .u32("stt.qwen3_asr.decoder.rope_mrope_section_h", side)
        .u32("stt.qwen3_asr.decoder.rope_mrope_section_w", side)
        .boolean("stt.qwen3_asr.decoder.rope_mrope_interleaved", true)
        .u32("stt.qwen3_asr.decoder.max_position_embeddings", static_cast<uint32_t>(s.max_positions))
        .boolean("stt.qwen3_asr.decoder.tie_word_embeddings", true)
        .u32("stt.qwen3_asr.decoder.vocab_size", static_cast<uint32_t>(s.vocab.size()))
        .u32("stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(s.vocab.id("<|audio_pad|>")))
        .u32("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(s.vocab.id("<|audio_start|>")))
        .u32("stt.qwen3_asr.audio_end_token_id", static_cast<uint32_t>(s.vocab.id("<|audio_end|>")));
    // The last two literals go together: 480000 samples are 30 s at 16000 Hz, and 3000 frames are
    // those samples at the default hop of 160.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(s.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(s.hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "global")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "reflect")
        .str("stt.frontend.mel_norm", "slaney")
        .boolean("stt.frontend.center", true)
        .u32("stt.frontend.chunk_length", 30)
        .u32("stt.frontend.n_samples", 480000)
        .u32("stt.frontend.nb_max_frames", 3000);
    // The same vocabulary object supplied vocab_size and the audio ids above, so the tokenizer
    // keys agree with them.
    s.vocab.write(w);
    w.str("tokenizer.chat_template", "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}");
}

int64_t add_qwen3_asr_tensors(GgufWriter & w, const Qwen3AsrSpec & s) {
    const int64_t d = s.d_model, f = s.ffn_dim, c = s.downsample_hidden, o = s.decoder.hidden;
    int64_t rows = s.num_mels;
    // Three halvings that round up, one for each convolution: 128 mel bands become 64, 32, 16, and
    // 16 become 8, 4, 2.
    for (int i = 0; i < 3; ++i) rows = (rows + 1) / 2;
    // Takes the spec's omit, type and shape overrides, so the calls below can name the regular
    // schema throughout.
    EncoderTensors t(w, s.omit, s.types, s.shapes, s.matrix_type, s.scale);
    // Sizes run kernel, kernel, input channels, output channels. The first kernel reads a single
    // channel, the spectrogram; the next two map c to c. Their scale is a fixed 0.5, not s.scale.
    t.add("enc.conv.0.weight", {3, 3, 1, c}, s.conv_type, 0.5f);
    t.bias("enc.conv.0.bias", c);
    t.add("enc.conv.1.weight", {3, 3, c, c}, s.conv_type, 0.5f);
    t.bias("enc.conv.1.bias", c);
    t.add("enc.conv.2.weight", {3, 3, c, c}, s.conv_type, 0.5f);
    t.bias("enc.conv.2.bias", c);
    // Channels and remaining mel rows are flattened into one vector per time step: 480 * 16 = 7680
    // inputs at production size, 4 * 2 = 8 at the default.
    t.matrix("enc.conv_out.weight", c * rows, d);
    t.prenorm_blocks(s.enc_layers, d, f, true);
    t.norm("enc.ln_post", d);
    t.matrix("enc.proj1.weight", d, d);
    t.bias("enc.proj1.bias", d);
    // Projects to the decoder's hidden width, so audio embeddings can stand beside token
    // embeddings.
    t.matrix("enc.proj2.weight", d, o);
    t.bias("enc.proj2.bias", o);
    // The vocabulary size passed here must be the one written as vocab_size, or the token table
    // and the key disagree.
    return t.count() + write_decoder(w, s.decoder, s.vocab.size());
}

int64_t write_qwen3_asr(GgufWriter & w, const Qwen3AsrSpec & spec) {
    add_qwen3_asr_metadata(w, spec);
    return add_qwen3_asr_tensors(w, spec);
}

// The local writer picks the overload above; its parameter count is dropped, and the caller gets
// the result of the writer's own write instead.
std::filesystem::path write_qwen3_asr(const Qwen3AsrSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_qwen3_asr(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
