/*
 * Builds a synthetic Voxtral model in a GGUF writer from one spec: first the metadata keys and the
 * vocabulary, then the encoder, projector and decoder tensors. Both halves derive their sizes from
 * the same spec fields, so keys and tensor shapes agree unless the spec's per-tensor changes make
 * them differ. The tensor step returns the parameter count, which the in-memory writer passes on
 * and the file writer drops in favour of the path.
 */
#include "support/voxtral_model.h"

#include "support/encoder_tensors.h"

namespace orvel::test {

LmVocab voxtral_vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {" hello", " world", "lang", "en", "fr", "Translate", " this", " to", " Portuguese", " English",
                  "What", " is", " said"};
    spec.controls = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};
    spec.eos = "</s>";
    spec.size = size;
    return lm_vocab(spec);
}

// The sizes depend on one another: 480000 samples at a hop of 160 make 3000 mel frames, the 1500
// positions are half of that, and four positions per audio token leave 375 tokens per chunk.
// Fields not set here keep the spec's defaults, among them the untied decoder without query and
// key norms.
VoxtralSpec voxtral_production() {
    VoxtralSpec s;
    s.enc_layers = 32;
    s.d_model = 1280;
    s.enc_heads = 20;
    s.ffn_dim = 5120;
    s.num_mels = 128;
    s.source_positions = 1500;
    s.downsample = 4;
    s.chunk_samples = 480000;
    s.chunk_frames = 3000;
    s.max_positions = 131072;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    s.scale = 0.03f;
    // The vocabulary is replaced before its end token is copied into the decoder below; the other
    // order would suppress the id from the small default vocabulary.
    s.vocab = voxtral_vocab(131072);
    DecoderSection & d = s.decoder;
    d.layers = 30;
    d.hidden = 3072;
    d.intermediate = 8192;
    d.heads = 32;
    d.kv_heads = 8;
    // Set on its own because it is not hidden / heads, which would give 96.
    d.head_dim = 128;
    d.matrix_type = GGML_TYPE_Q8_0;
    d.never = s.vocab.eos;
    return s;
}

void add_voxtral_metadata(GgufWriter & w, const VoxtralSpec & s) {
    const DecoderSection & d = s.decoder;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // Two values are derived rather than stored in the spec: the encoder's head_dim, 16 / 2 = 8 by
    // default, so d_model should divide evenly by the heads, and the projector's input_dim, 16 * 2
    // = 32, which must equal the first dimension of proj.linear_1.
    w.str("general.architecture", "voxtral")
        .u32("stt.voxtral.encoder.n_layers", u(s.enc_layers))
        .u32("stt.voxtral.encoder.d_model", u(s.d_model))
        .u32("stt.voxtral.encoder.n_heads", u(s.enc_heads))
        .u32("stt.voxtral.encoder.head_dim", u(s.d_model / s.enc_heads))
        .u32("stt.voxtral.encoder.ffn_dim", u(s.ffn_dim))
        .u32("stt.voxtral.encoder.num_mel_bins", u(s.num_mels))
        .u32("stt.voxtral.encoder.max_source_positions", u(s.source_positions))
        .str("stt.voxtral.encoder.activation", "gelu")
        .u32("stt.voxtral.projector.downsample_factor", u(s.downsample))
        .u32("stt.voxtral.projector.input_dim", u(s.d_model * s.downsample))
        .str("stt.voxtral.projector.hidden_act", "gelu")
        .u32("stt.voxtral.decoder.n_layers", u(d.layers))
        .u32("stt.voxtral.decoder.hidden_size", u(d.hidden))
        .u32("stt.voxtral.decoder.intermediate_size", u(d.intermediate))
        .u32("stt.voxtral.decoder.n_heads", u(d.heads))
        .u32("stt.voxtral.decoder.n_kv_heads", u(d.kv_heads))
        .u32("stt.voxtral.decoder.head_dim", u(d.head_dim))
        .str("stt.voxtral.decoder.hidden_act", "silu")
        .f32("stt.voxtral.decoder.rms_norm_eps", 1e-5f)
        .f32("stt.voxtral.decoder.rope_theta", 100000000.0f)
        .u32("stt.voxtral.decoder.max_position_embeddings", u(s.max_positions))
        .boolean("stt.voxtral.decoder.tie_word_embeddings", false)
        .u32("stt.voxtral.decoder.vocab_size", u(s.vocab.size()))
        .u32("stt.voxtral.audio_token_id", u(s.vocab.id("[AUDIO]")));
    // The chunk length is in whole seconds, by integer division: 480000 samples give 30, while
    // 24000 would give 1. The hop is fixed at 160 here, so chunk_frames has to be kept at
    // chunk_samples / 160 by whoever sets the spec.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", 160)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "global")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "reflect")
        .str("stt.frontend.mel_norm", "slaney")
        .boolean("stt.frontend.center", true)
        .u32("stt.frontend.chunk_length", s.chunk_samples / 16000)
        .u32("stt.frontend.n_samples", s.chunk_samples)
        .u32("stt.frontend.nb_max_frames", s.chunk_frames);
    s.vocab.write(w);
    w.u32("tokenizer.ggml.bos_token_id", u(s.vocab.id("<s>")));
}

int64_t add_voxtral_tensors(GgufWriter & w, const VoxtralSpec & s) {
    const int64_t d = s.d_model, h = s.decoder.hidden;
    // The spec's omit, types and shapes go to this helper alone; the decoder's tensors follow the
    // settings of its own section.
    EncoderTensors t(w, s.omit, s.types, s.shapes, s.matrix_type, s.scale);
    t.add("enc.conv.0.weight", {3, s.num_mels, d}, s.conv_type, 0.5f);
    t.bias("enc.conv.0.bias", d);
    t.add("enc.conv.1.weight", {3, d, d}, s.conv_type, 0.3f);
    t.bias("enc.conv.1.bias", d);
    t.add("enc.pos_emb.weight", {d, s.source_positions}, GGML_TYPE_F32, 0.5f);
    t.norm("enc.ln_post", d);
    t.prenorm_blocks(s.enc_layers, d, s.ffn_dim, false);
    // The projector takes `downsample` encoder frames side by side as one input and ends at the
    // decoder's hidden size, so its output can stand where a token embedding would.
    t.matrix("proj.linear_1.weight", d * s.downsample, h);
    t.matrix("proj.linear_2.weight", h, h);
    return t.count() + write_decoder(w, s.decoder, s.vocab.size());
}

int64_t write_voxtral(GgufWriter & w, const VoxtralSpec & spec) {
    add_voxtral_metadata(w, spec);
    return add_voxtral_tensors(w, spec);
}

std::filesystem::path write_voxtral(const VoxtralSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    // Set before the tensors are added, since that is when copies would pile up.
    w.keep_values(false);  // the production size would keep 18 GB of floats
    write_voxtral(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
