/*
 * Builds a synthetic Voxtral Realtime model in a GGUF writer from one spec: metadata and
 * vocabulary first, then the encoder, projector, time-conditioning and decoder tensors. Two
 * presets fill that spec, one with a scripted decoder for predictable output and one with
 * full-size dimensions. The keys and the tensor shapes are computed separately from the same
 * fields, so a change to a derived size has to be made in both. Tensors that need special values
 * go straight to the writer, the others through a shared helper that applies the spec's changes.
 */
#include "support/voxtral_realtime_model.h"

#include "support/encoder_tensors.h"

#include <cmath>
#include <cstdio>

namespace orvel::test {

LmVocab voxtral_realtime_vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {"Hello", " world", "a"};
    spec.controls = {"<s>", "</s>", "[STREAMING_PAD]"};
    spec.eos = "</s>";
    spec.size = size;
    return lm_vocab(spec);
}

// With the audio and time outputs zeroed, the tokens alone decide what the decoder says, so a test
// can predict the transcript. The script is built for the current vocabulary's size; a test that
// swaps the vocabulary afterwards has to script the decoder again.
VoxtralRealtimeSpec voxtral_realtime_scripted() {
    VoxtralRealtimeSpec s;
    s.zero_audio = true;
    s.decoder.layers = 2;
    s.decoder.script(s.vocab.size());
    s.decoder.otherwise = s.vocab.eos;
    return s;
}

// The encoder's 32 heads of 64 make an attention width of 2048, wider than d_model at 1280, which
// is why the head size is a field of its own. Fields not set here, such as the downsample factor
// of 4 and the hop of 160, keep the spec's defaults.
VoxtralRealtimeSpec voxtral_realtime_production() {
    VoxtralRealtimeSpec s;
    s.enc_layers = 32;
    s.d_model = 1280;
    s.enc_heads = 32;
    s.enc_head_dim = 64;
    s.ffn_dim = 5120;
    s.num_mels = 128;
    s.enc_window = 750;
    s.ada_hidden = 32;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    s.scale = 0.02f;
    // Must come before the decoder's `never` is set below, which copies the end token's id from
    // this vocabulary.
    s.vocab = voxtral_realtime_vocab(131072);
    DecoderSection & d = s.decoder;
    d.layers = 26;
    d.hidden = 3072;
    d.intermediate = 9216;
    d.heads = 32;
    d.kv_heads = 8;
    d.head_dim = 128;
    d.matrix_type = GGML_TYPE_Q8_0;
    d.never = s.vocab.eos;
    return s;
}

void add_voxtral_realtime_metadata(GgufWriter & w, const VoxtralRealtimeSpec & s) {
    const DecoderSection & d = s.decoder;
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // The encoder's n_kv_heads repeats n_heads, matching key and value matrices as wide as the
    // query's. The projector's input_dim is d_model * downsample, 16 * 4 = 64 by default, and
    // time.embed_dim is the decoder's hidden size, for which dec.time_embed.inv_freq holds half as
    // many entries.
    w.str("general.architecture", "voxtral_realtime")
        .u32("stt.voxtral_realtime.encoder.n_layers", u(s.enc_layers))
        .u32("stt.voxtral_realtime.encoder.d_model", u(s.d_model))
        .u32("stt.voxtral_realtime.encoder.n_heads", u(s.enc_heads))
        .u32("stt.voxtral_realtime.encoder.n_kv_heads", u(s.enc_heads))
        .u32("stt.voxtral_realtime.encoder.head_dim", u(s.enc_head_dim))
        .u32("stt.voxtral_realtime.encoder.ffn_dim", u(s.ffn_dim))
        .u32("stt.voxtral_realtime.encoder.num_mel_bins", u(s.num_mels))
        .u32("stt.voxtral_realtime.encoder.max_position_embeddings", 8192)
        .u32("stt.voxtral_realtime.encoder.sliding_window", u(s.enc_window))
        .f32("stt.voxtral_realtime.encoder.rope_theta", 1000000.0f)
        .f32("stt.voxtral_realtime.encoder.rms_norm_eps", 1e-5f)
        .str("stt.voxtral_realtime.encoder.hidden_act", "silu")
        .u32("stt.voxtral_realtime.projector.downsample_factor", u(s.downsample))
        .u32("stt.voxtral_realtime.projector.input_dim", u(s.d_model * s.downsample))
        .str("stt.voxtral_realtime.projector.hidden_act", "gelu")
        .u32("stt.voxtral_realtime.projector.audio_length_per_tok", u(s.audio_length_per_tok))
        .u32("stt.voxtral_realtime.decoder.n_layers", u(d.layers))
        .u32("stt.voxtral_realtime.decoder.hidden_size", u(d.hidden))
        .u32("stt.voxtral_realtime.decoder.intermediate_size", u(d.intermediate))
        .u32("stt.voxtral_realtime.decoder.n_heads", u(d.heads))
        .u32("stt.voxtral_realtime.decoder.n_kv_heads", u(d.kv_heads))
        .u32("stt.voxtral_realtime.decoder.head_dim", u(d.head_dim))
        .str("stt.voxtral_realtime.decoder.hidden_act", "silu")
        .f32("stt.voxtral_realtime.decoder.rms_norm_eps", 1e-5f)
        .f32("stt.voxtral_realtime.decoder.rope_theta", 1000000.0f)
        .u32("stt.voxtral_realtime.decoder.sliding_window", u(s.dec_window))
        .u32("stt.voxtral_realtime.decoder.max_position_embeddings", u(s.dec_max_positions))
        .boolean("stt.voxtral_realtime.decoder.tie_word_embeddings", true)
        .u32("stt.voxtral_realtime.decoder.vocab_size", u(s.vocab.size()))
        .u32("stt.voxtral_realtime.time.default_num_delay_tokens", u(s.default_delay))
        .f32("stt.voxtral_realtime.time.embed_theta", 10000.0f)
        .u32("stt.voxtral_realtime.time.embed_dim", u(d.hidden))
        .u32("stt.voxtral_realtime.time.ada_hidden", u(s.ada_hidden));
    // The hop comes from the spec because audio_length_per_tok counts in hops: 8 hops of 160
    // samples are 1280 samples per token, or 80 ms at 16 kHz.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", u(s.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", u(s.hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "global")
        .f32("stt.frontend.global_log_mel_max", 1.5f)
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);
    s.vocab.write(w);
    w.u32("tokenizer.ggml.bos_token_id", u(s.bos()));
}

int64_t add_voxtral_realtime_tensors(GgufWriter & w, const VoxtralRealtimeSpec & s) {
    // The spec has no size changes, so the helper gets an empty map. It is a named local declared
    // before the helper and therefore outlives it.
    const std::map<std::string, std::vector<int64_t>> no_shapes;
    // The attention width is multiplied in 64 bits and need not equal d_model: 2 * 8 = 16 in the
    // tiny shape, 32 * 64 = 2048 in the production one.
    const int64_t d = s.d_model, f = s.ffn_dim, m = s.num_mels, a = int64_t{s.enc_heads} * s.enc_head_dim;
    const int64_t h = s.decoder.hidden, e = s.ada_hidden;
    EncoderTensors t(w, s.omit, s.types, no_shapes, s.matrix_type, s.scale);
    // Norm weights spread between 0.8 and 1.2 in steps of 0.05, repeating every nine entries: 0.8,
    // 1.05, 0.85 and so on. Unequal gains let a test notice a norm that was skipped or applied to
    // the wrong axis. They bypass the helper, so the omit set is checked here.
    const auto gains = [&](const std::string & name, int64_t n) {
        if (s.omit.contains(name)) return;
        std::vector<float> g(static_cast<size_t>(n));
        for (size_t i = 0; i < g.size(); ++i) g[i] = 0.8f + 0.4f * static_cast<float>((i * 5) % 9) / 8.0f;
        w.tensor(name, {n}, g);
    };
    // Scripted files zero the matrices that feed the decoder anything but tokens.
    const auto output = [&](const std::string & name, int64_t in, int64_t out) {
        // Zeroing the last matrix of a pair is enough: whatever the random first one yields, the
        // product is zero.
        if (!s.zero_audio) return t.matrix(name, in, out);
        if (s.omit.contains(name)) return;
        w.tensor(name, {in, out}, std::vector<float>(static_cast<size_t>(in * out), 0.0f));
    };
    t.add("enc.conv.0.weight", {3, m, d}, s.conv_type, 0.3f);
    t.bias("enc.conv.0.bias", d);
    t.add("enc.conv.1.weight", {3, d, d}, s.conv_type, 0.2f);
    t.bias("enc.conv.1.bias", d);
    gains("enc.final_norm.weight", d);
    for (int32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        gains(p + "norm_attn.weight", d);
        t.matrix(p + "attn.q.weight", d, a);
        // Query, value and output projections carry a bias but the key does not; likewise in the
        // feed-forward part only the down matrix has one.
        t.bias(p + "attn.q.bias", a);
        t.matrix(p + "attn.k.weight", d, a);
        t.matrix(p + "attn.v.weight", d, a);
        t.bias(p + "attn.v.bias", a);
        t.matrix(p + "attn.out.weight", a, d);
        t.bias(p + "attn.out.bias", d);
        gains(p + "norm_ffn.weight", d);
        t.matrix(p + "ffn.gate.weight", d, f);
        t.matrix(p + "ffn.up.weight", d, f);
        t.matrix(p + "ffn.down.weight", f, d);
        t.bias(p + "ffn.down.bias", d);
    }
    t.matrix("proj.linear_1.weight", d * s.downsample, h);
    output("proj.linear_2.weight", h, h);
    // Each decoder block gets its own pair of matrices, narrowing from the hidden size to
    // ada_hidden and back, 3072 to 32 to 3072 in production.
    for (int32_t i = 0; i < s.decoder.layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".ada.";
        t.matrix(p + "linear_1.weight", h, e);
        output(p + "linear_2.weight", e, h);
    }
    if (!s.omit.contains("dec.time_embed.inv_freq")) {
        std::vector<float> inv(static_cast<size_t>(h / 2));
        // Entry i is 10000^(-2i/h), falling from 1 towards 1/10000: with h = 3072, entry 768 is
        // 10000^-0.5 = 0.01. The base has to match the time.embed_theta key. The power is taken in
        // double and rounded to float once.
        for (size_t i = 0; i < inv.size(); ++i)
            inv[i] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(h)));
        w.tensor("dec.time_embed.inv_freq", {h / 2}, inv);
    }
    // The spec is const, so the query and key norms are added to the omit set of a copy; the
    // caller's decoder section stays as it was.
    DecoderSection dec = s.decoder;
    for (int32_t i = 0; i < dec.layers; ++i)
        for (const char * part : {"attn.q_norm.weight", "attn.k_norm.weight"}) {
            // The longest name, with a ten-digit block number, takes 40 characters, so none is cut
            // short; a shortened name would match no tensor and omit nothing.
            char name[64];
            std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, part);
            dec.omit.insert(name);
        }
    return t.count() + write_decoder(w, dec, s.vocab.size());
}

int64_t write_voxtral_realtime(GgufWriter & w, const VoxtralRealtimeSpec & spec) {
    add_voxtral_realtime_metadata(w, spec);
    return add_voxtral_realtime_tensors(w, spec);
}

std::filesystem::path write_voxtral_realtime(const VoxtralRealtimeSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_voxtral_realtime(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
