/*
 * Writes a Sortformer diariser into a GgufWriter: the keys, then the tensors in the order of the
 * network, from subsampling convolutions through Conformer blocks and a projection to Transformer
 * blocks and the speaker heads. Small lambdas decide how a tensor is stored. mat marks weight
 * matrices, which take the spec's matrix type, add covers the remaining random tensors, and
 * add_values draws from a chosen range where values around zero would not do.
 */
#include "support/sortformer_model.h"

#include <random>

namespace orvel::test {

SortformerSpec SortformerSpec::production() {
    // Fields not set here, such as max_speakers, the FFT sizes and normalize, keep the small
    // spec's defaults.
    SortformerSpec s;
    s.enc_layers = 17;
    s.d_model = 512;
    s.n_heads = 8;
    s.d_ff = 2048;
    s.conv_kernel = 9;
    s.sub_channels = 256;
    s.tf_layers = 18;
    s.tf_d_model = 192;
    s.tf_n_heads = 8;
    s.tf_d_ff = 768;
    s.num_mels = 128;
    s.chunk_len = 188;
    s.spkcache_len = 188;
    s.fifo_len = 0;
    s.spkcache_update_period = 188;
    s.weight_scale = 0.02f;
    // Q8_0 packs rows in blocks of 32 values, so the first dimension of each matrix must be a
    // multiple of 32. These sizes comply: 512, 2048, 192, 768, 2 * 192 = 384 and 256 * 16 = 4096.
    s.matrix_type = GGML_TYPE_Q8_0;
    return s;
}

void write_sortformer(GgufWriter & w, const SortformerSpec & s) {
    // With a prefix the host model names the architecture. The prefix goes on tensor names only;
    // the keys below are written unprefixed either way.
    if (s.prefix.empty()) w.str("general.architecture", "sortformer");
    w.u32("stt.sortformer.max_speakers", s.max_speakers)
        .u32("stt.sortformer.frame_hop", 8 * s.hop_length)
        .u32("stt.sortformer.encoder.n_layers", s.enc_layers)
        .u32("stt.sortformer.encoder.d_model", s.d_model)
        .u32("stt.sortformer.encoder.n_heads", s.n_heads)
        .u32("stt.sortformer.encoder.d_ff", s.d_ff)
        .u32("stt.sortformer.encoder.conv_kernel", s.conv_kernel)
        .u32("stt.sortformer.encoder.subsampling_factor", 8)
        .u32("stt.sortformer.encoder.subsampling_channels", s.sub_channels)
        .u32("stt.sortformer.encoder.feat_in", s.num_mels)
        .u32("stt.sortformer.encoder.pos_emb_max_len", 5000)
        .str("stt.sortformer.encoder.conv_norm_type", "batch_norm")
        .u32("stt.sortformer.transformer.n_layers", s.tf_layers)
        .u32("stt.sortformer.transformer.d_model", s.tf_d_model)
        .u32("stt.sortformer.transformer.n_heads", s.tf_n_heads)
        .u32("stt.sortformer.transformer.d_ff", s.tf_d_ff)
        .str("stt.sortformer.transformer.activation", "relu")
        .u32("stt.frontend.num_mels", s.num_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", s.n_fft)
        .u32("stt.frontend.win_length", s.win_length)
        .u32("stt.frontend.hop_length", s.hop_length)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", s.normalize)
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .u32("stt.sortformer.stream.chunk_len", s.chunk_len)
        .u32("stt.sortformer.stream.spkcache_len", s.spkcache_len)
        .u32("stt.sortformer.stream.fifo_len", s.fifo_len)
        .u32("stt.sortformer.stream.spkcache_update_period", s.spkcache_update_period);

    // An entry in types wins over matrix_type. Names are looked up without the prefix, as in omit.
    const auto type_of = [&](const std::string & name, bool matrix) {
        const auto it = s.types.find(name);
        if (it != s.types.end()) return it->second;
        return matrix ? s.matrix_type : GGML_TYPE_F32;
    };
    const auto put = [&](const std::string & name, std::vector<int64_t> ne, bool matrix) {
        if (s.omit.contains(name)) return;
        w.tensor(s.prefix + name, ne, type_of(name, matrix), s.weight_scale);
    };
    const auto add = [&](const std::string & name, std::vector<int64_t> ne) { put(name, std::move(ne), false); };
    const auto mat = [&](const std::string & name, int64_t in, int64_t out) { put(name, {in, out}, true); };
    // The fixed seed repeats the same draws on each call. An omitted tensor draws nothing, so
    // leaving one out changes the values of later add_values tensors.
    std::mt19937 rng(7);
    const auto add_values = [&](const std::string & name, int64_t n, float lo, float hi) {
        if (s.omit.contains(name)) return;
        std::uniform_real_distribution<float> u(lo, hi);
        std::vector<float> v(static_cast<size_t>(n));
        for (float & x : v) x = u(rng);
        w.tensor(s.prefix + name, {n}, v, type_of(name, false));
    };
    const int64_t E = s.d_model, C = s.sub_channels, F = s.d_ff, D = s.tf_d_model, S = s.max_speakers;
    int64_t mels = s.num_mels;
    // Each of the three stride-2 convolutions halves the mel axis, rounding up: 16 goes to 8, 4,
    // 2, while 20 would go to 10, 5, 3. The output projection takes C times this, 4 * 2 = 8 by
    // default and 256 * 16 = 4096 in production.
    for (int i = 0; i < 3; ++i) mels = (mels + 1) / 2;
    add("enc.pre_encode.conv.0.weight", {3, 3, 1, C});
    add("enc.pre_encode.conv.0.bias", {C});
    // conv.2 and conv.5 are depthwise, with one input channel per filter; the 1x1 convolutions
    // after them mix the channels. They go through add and so stay F32 under a quantised
    // matrix_type, as rows of 3 or 1 values cannot fill a block of 32.
    add("enc.pre_encode.conv.2.weight", {3, 3, 1, C});
    add("enc.pre_encode.conv.2.bias", {C});
    add("enc.pre_encode.conv.3.weight", {1, 1, C, C});
    add("enc.pre_encode.conv.3.bias", {C});
    add("enc.pre_encode.conv.5.weight", {3, 3, 1, C});
    add("enc.pre_encode.conv.5.bias", {C});
    add("enc.pre_encode.conv.6.weight", {1, 1, C, C});
    add("enc.pre_encode.conv.6.bias", {C});
    mat("enc.pre_encode.out.weight", C * mels, E);
    add("enc.pre_encode.out.bias", {E});
    for (uint32_t i = 0; i < s.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            add_values(p + norm + ".weight", E, 0.8f, 1.2f);
            add(p + norm + ".bias", {E});
        }
        for (const char * ff : {"ff1", "ff2"}) {
            mat(p + ff + ".linear1.weight", E, F);
            add(p + ff + ".linear1.bias", {F});
            mat(p + ff + ".linear2.weight", F, E);
            add(p + ff + ".linear2.bias", {E});
        }
        for (const char * proj : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            mat(p + "attn." + proj + ".weight", E, E);
            add(p + "attn." + proj + ".bias", {E});
        }
        mat(p + "attn.linear_pos.weight", E, E);
        // One bias vector per head: 16 / 2 gives {8, 2}, and production gives {64, 8}. The
        // division drops any remainder, so d_model must be a multiple of n_heads.
        add(p + "attn.pos_bias_u", {E / s.n_heads, s.n_heads});
        add(p + "attn.pos_bias_v", {E / s.n_heads, s.n_heads});
        // The output is doubled because the gated linear unit of a Conformer uses one half to gate
        // the other, leaving E channels for the depthwise convolution.
        add(p + "conv.pointwise1.weight", {1, E, 2 * E});
        add(p + "conv.pointwise1.bias", {2 * E});
        add(p + "conv.depthwise.weight", {s.conv_kernel, 1, E});
        add(p + "conv.depthwise.bias", {E});
        add(p + "conv.pointwise2.weight", {1, E, E});
        add(p + "conv.pointwise2.bias", {E});
        add_values(p + "conv.bn.weight", E, 0.8f, 1.2f);
        add(p + "conv.bn.bias", {E});
        add(p + "conv.bn.running_mean", {E});
        // Batch norm divides by the square root of the variance, so these values must stay above
        // zero; a negative one would give NaN.
        add_values(p + "conv.bn.running_var", E, 0.5f, 1.5f);
    }
    // Bridges the two widths, from the encoder's E to the Transformer's D, 512 to 192 in
    // production.
    mat("diar.encoder_proj.weight", E, D);
    add("diar.encoder_proj.bias", {D});
    for (uint32_t i = 0; i < s.tf_layers; ++i) {
        const std::string p = "tf.blocks." + std::to_string(i) + ".";
        add_values(p + "norm_1.weight", D, 0.8f, 1.2f);
        add(p + "norm_1.bias", {D});
        for (const char * proj : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            mat(p + proj + ".weight", D, D);
            add(p + proj + ".bias", {D});
        }
        add_values(p + "norm_2.weight", D, 0.8f, 1.2f);
        add(p + "norm_2.bias", {D});
        mat(p + "ff.in.weight", D, s.tf_d_ff);
        add(p + "ff.in.bias", {s.tf_d_ff});
        mat(p + "ff.out.weight", s.tf_d_ff, D);
        add(p + "ff.out.bias", {D});
    }
    mat("diar.fc1.weight", D, D);
    add("diar.fc1.bias", {D});
    // With zero weights the input drops out and only the bias remains: 0 gives each frame 0.5, and
    // 2 gives about 0.88. head_bias needs one value per speaker to fill {S}. This pair is written
    // directly, so omit, types and matrix_type do not apply to it.
    if (s.head_bias.empty()) {
        mat("diar.single_spk_head.weight", D, S);
        add("diar.single_spk_head.bias", {S});
    } else {
        w.tensor(s.prefix + "diar.single_spk_head.weight", {D, S}, std::vector<float>(static_cast<size_t>(D * S), 0.0f));
        w.tensor(s.prefix + "diar.single_spk_head.bias", {S}, s.head_bias);
    }
    // This head takes an input twice as wide as the single-speaker one, and is written with random
    // weights even when head_bias is set.
    mat("diar.spk_head.weight", 2 * D, S);
    add("diar.spk_head.bias", {S});
}

std::filesystem::path write_sortformer(const SortformerSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_sortformer(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
