/*
 * Writes a complete synthetic diariser model into a GgufWriter: first the keys, then a computed
 * window and filterbank, then the encoder and the speaker head. Keys and tensor shapes derive from
 * the same NemotronSpec fields, which keeps them in step. Most tensors pass through one local
 * helper that applies the spec's omissions and type changes and asks the writer for scaled
 * weights; the front-end tables and a given head bias carry real values and go to the writer
 * directly.
 */
#include "support/nemotron_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace orvel::test {

void write_nemotron(GgufWriter & w, const NemotronSpec & s) {
    // One encoder frame spans 8 * 160 = 1280 samples by default, 80 ms at 16 kHz. Dividing by
    // upsample_factor 8 gives an output hop of 160 samples, or 10 ms; the division is integral, so
    // the factor must be nonzero and should divide the frame hop.
    const uint32_t frame_hop = s.subsampling_factor * s.hop_length;
    w.str("general.architecture", "nemotron3_diar")
        .u32("stt.nemotron3_diar.max_speakers", s.max_speakers)
        .u32("stt.nemotron3_diar.frame_hop", frame_hop)
        .u32("stt.nemotron3_diar.output_hop", frame_hop / s.upsample_factor)
        .u32("stt.nemotron3_diar.upsample_factor", s.upsample_factor)
        .u32("stt.nemotron3_diar.encoder.n_layers", s.n_layers)
        .u32("stt.nemotron3_diar.encoder.d_model", s.d_model)
        .u32("stt.nemotron3_diar.encoder.n_heads", s.n_heads)
        .u32("stt.nemotron3_diar.encoder.d_ff", s.d_ff)
        .u32("stt.nemotron3_diar.encoder.feat_in", s.num_mels)
        .u32("stt.nemotron3_diar.encoder.subsampling_factor", s.subsampling_factor)
        .str("stt.nemotron3_diar.encoder.subsampling", "feature_stacking")
        .f32("stt.nemotron3_diar.encoder.rope_base", 10000.0f)
        .f32("stt.nemotron3_diar.encoder.rotary_fraction", 1.0f)
        .f32("stt.nemotron3_diar.encoder.layer_norm_eps", 1e-5f)
        .str("stt.nemotron3_diar.encoder.activation", "gelu")
        .u32("stt.nemotron3_diar.head.d_model", s.head_d_model)
        .u32("stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk", 1)
        .f32("stt.nemotron3_diar.aosc.pred_score_threshold", 0.25f)
        .f32("stt.nemotron3_diar.aosc.scores_boost_latest", 0.05f)
        .f32("stt.nemotron3_diar.aosc.sil_threshold", 0.2f)
        .f32("stt.nemotron3_diar.aosc.strong_boost_rate", 0.75f)
        .f32("stt.nemotron3_diar.aosc.weak_boost_rate", 1.5f)
        .f32("stt.nemotron3_diar.aosc.min_pos_scores_rate", 0.5f)
        .u32("stt.nemotron3_diar.aosc.max_index", 99999)
        .u32("stt.nemotron3_diar.stream.spkcache_len", s.spkcache_len)
        .u32("stt.nemotron3_diar.stream.fifo_len", s.fifo_len)
        .u32("stt.nemotron3_diar.stream.chunk_len", s.chunk_len)
        .u32("stt.nemotron3_diar.stream.chunk_right_context", s.chunk_right_context)
        .u32("stt.nemotron3_diar.stream.spkcache_update_period", s.spkcache_update_period)
        .u32("stt.frontend.num_mels", s.num_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", s.n_fft)
        .u32("stt.frontend.win_length", s.win_length)
        .u32("stt.frontend.hop_length", s.hop_length)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", s.normalize)
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.97f);

    // Looks the tensor up by its full name: one in omit is skipped, one in types takes that type,
    // the rest are F32.
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        if (s.omit.contains(name)) return;
        const auto type = s.types.find(name);
        w.tensor(name, ne, type != s.types.end() ? type->second : GGML_TYPE_F32, s.weight_scale);
    };
    const int64_t D = s.d_model, H = s.head_d_model, S = s.max_speakers, U = s.upsample_factor;
    // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, 257 for 512.
    const int64_t bins = s.n_fft / 2 + 1;

    // A symmetric Hann window: dividing by win_length - 1 brings both the first and the last
    // sample to 0. This needs win_length to be at least 2.
    std::vector<float> window(s.win_length);
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                             static_cast<double>(s.win_length - 1)));
    // Triangles over a few bins each, so every band sees some energy.
    std::vector<float> bank(static_cast<size_t>(bins) * s.num_mels, 0.0f);
    // Centres are spread evenly over the bins, not on a mel scale. With 257 bins and 16 bands,
    // band 0 has centre 1 + 255 / 17 = 16 and half width 16, so it covers bins 0 to 31 with weight
    // 1 at bin 16. Band 1 is centred on 31, so neighbours overlap.
    for (uint32_t m = 0; m < s.num_mels; ++m) {
        const int64_t centre = 1 + (bins - 2) * (m + 1) / (s.num_mels + 1), half = std::max<int64_t>(2, bins / s.num_mels);
        // Both ends are clamped to the bin range: the last band, centred on 241, stops at bin 256.
        // Bands are stored one after another, matching the {bins, num_mels} shape below.
        for (int64_t k = std::max<int64_t>(0, centre - half); k < std::min(bins, centre + half); ++k)
            bank[m * bins + k] = 1.0f - static_cast<float>(std::abs(k - centre)) / static_cast<float>(half);
    }
    if (!s.omit.contains("frontend.window")) w.tensor("frontend.window", {s.win_length}, window);
    if (!s.omit.contains("frontend.mel_filterbank")) w.tensor("frontend.mel_filterbank", {bins, s.num_mels}, bank);
    // Feature stacking joins subsampling_factor mel frames into one input, 16 * 8 = 128 values by
    // default. Widening first keeps the product in 64 bits.
    add("enc.pre_encode.proj.weight", {int64_t{s.num_mels} * s.subsampling_factor, D});
    add("enc.embed.norm.weight", {D});
    add("enc.embed.norm.bias", {D});
    for (uint32_t n = 0; n < s.n_layers; ++n) {
        const std::string p = "enc.blocks." + std::to_string(n) + ".";
        add(p + "norm_1.weight", {D});
        add(p + "norm_1.bias", {D});
        // Query, key and value share one matrix, hence 3 * D outputs, and it has no bias, unlike
        // attn.out.
        add(p + "attn.qkv.weight", {D, 3 * D});
        add(p + "attn.out.weight", {D, D});
        add(p + "attn.out.bias", {D});
        add(p + "norm_2.weight", {D});
        add(p + "norm_2.bias", {D});
        add(p + "ff.in.weight", {D, s.d_ff});
        add(p + "ff.in.bias", {s.d_ff});
        add(p + "ff.out.weight", {s.d_ff, D});
        add(p + "ff.out.bias", {D});
    }
    add("enc.final_norm.weight", {D});
    add("enc.final_norm.bias", {D});
    add("diar.encoder_proj.weight", {D, H});
    add("diar.encoder_proj.bias", {H});
    // The output has H channels for each of the U finer steps, 8 * 16 = 128 by default.
    add("diar.upsample.conv.weight", {3, H, U * H});
    add("diar.upsample.conv.bias", {U * H});
    add("diar.fc1.weight", {H, H});
    add("diar.fc1.bias", {H});
    add("diar.single_spk_head.weight", {H, S});
    // A given bias must hold S values, one per speaker. It bypasses the helper, so omit and types
    // do not apply to this tensor in that case.
    if (!s.head_bias.empty()) {
        w.tensor("diar.single_spk_head.bias", {S}, s.head_bias);
    } else {
        add("diar.single_spk_head.bias", {S});
    }
    // Uses the encoder's width D, not the head's H.
    add("diar.sil_emb", {D});
}

std::filesystem::path write_nemotron(const NemotronSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_nemotron(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
