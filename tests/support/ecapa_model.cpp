/*
 * Fills a GgufWriter with metadata keys and then tensors, both from the same EcapaSpec, so the
 * sizes in the keys agree with the shapes. Tensors pass through a few local helpers, which apply
 * the omit and types settings by full tensor name. The order follows the network from filterbank
 * to classifier. The overload that takes a path runs the same code on a writer of its own.
 */
#include "support/ecapa_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvel::test {

void write_ecapa(GgufWriter & w, const EcapaSpec & s) {
    // W is the width of one of the eight Res2Net groups, so channels must be a multiple of 8: the
    // default 16 gives 2. F counts the spectrum bins, 33 for an n_fft of 64.
    const int64_t C = s.channels, W = C / 8, M = s.num_mels, F = s.n_fft / 2 + 1;
    const int64_t A = s.attention_channels, E = s.embedding_dim, H = s.classifier_hidden;
    const int64_t L = static_cast<int64_t>(s.codes.size()), SE = s.se_channels;
    w.str("general.architecture", "ecapa_tdnn")
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", s.n_fft)
        .u32("stt.frontend.hop_length", s.hop_length)
        .u32("stt.frontend.win_length", s.win_length)
        .u32("stt.frontend.num_mels", s.num_mels)
        .str("stt.frontend.window", "hamming_periodic")
        .str("stt.frontend.pad_mode", "constant")
        .f32("stt.frontend.log_clamp_min", 1e-10f)
        .f32("stt.frontend.top_db", 80.0f)
        .str("stt.frontend.normalize", "sentence_mean")
        .i32s("stt.ecapa_tdnn.channels", {int32_t(C), int32_t(C), int32_t(C), int32_t(C), int32_t(3 * C)})
        .i32s("stt.ecapa_tdnn.kernel_sizes", s.kernel_sizes)
        .i32s("stt.ecapa_tdnn.dilations", s.dilations)
        .u32("stt.ecapa_tdnn.res2net_scale", 8)
        .u32("stt.ecapa_tdnn.se_channels", s.se_channels)
        .u32("stt.ecapa_tdnn.attention_channels", s.attention_channels)
        .f32("stt.ecapa_tdnn.asp_eps", s.asp_eps)
        .u32("stt.ecapa_tdnn.embedding_dim", s.embedding_dim)
        .u32("stt.ecapa_tdnn.classifier_hidden", s.classifier_hidden)
        .f32("stt.ecapa_tdnn.classifier_leaky_slope", s.leaky_slope)
        .strs("stt.langid.labels.codes", s.codes)
        .strs("stt.langid.labels.names", s.names);
    // With no aliases the key is absent, not an empty list.
    if (!s.aliases.empty()) w.strs("stt.langid.labels.aliases", s.aliases);

    // Weights of fan-in n keep the size of their input (the uniform range of
    // He initialisation), so no path of the network drowns the others.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, int64_t fan_in = 0) {
        if (s.omit.contains(name)) return;
        const auto type = s.types.find(name);
        // A fan_in of 0 marks biases and shifts, which get 0.25 whatever weight_gain is. A weight
        // with fan-in 24 and gain 1 gets sqrt(6 / 24) = 0.5.
        const float scale = fan_in > 0 ? s.weight_gain * std::sqrt(6.0f / static_cast<float>(fan_in)) : 0.25f;
        w.tensor(name, ne, type != s.types.end() ? type->second : GGML_TYPE_F32, scale);
    };
    // Batch-norm scales near 1, so that activations keep their size through the blocks.
    auto norm = [&](const std::string & owner, int64_t n) {
        // The scales are passed as explicit floats and do not go through add, so omit applies to
        // them but types does not.
        if (!s.omit.contains(owner + ".bn.scale")) {
            std::vector<float> scale(static_cast<size_t>(n));
            for (size_t i = 0; i < scale.size(); ++i)
                scale[i] = 0.75f + 0.5f * static_cast<float>((i * 7) % 11) / 10.0f;
            w.tensor(owner + ".bn.scale", {n}, scale);
        }
        add(owner + ".bn.shift", {n});
    };
    // ne is {inputs, outputs} with an optional kernel size last; the first stage has fan-in 8 * 5
    // = 40. The norm hangs on owner, which can be shorter than prefix: blk.0.conv.weight goes with
    // blk.0.bn.scale.
    auto conv = [&](const std::string & prefix, const std::string & owner, std::vector<int64_t> ne) {
        const int64_t out = ne[1], fan_in = ne[0] * (ne.size() > 2 ? ne[2] : 1);
        add(prefix + ".weight", std::move(ne), fan_in);
        add(prefix + ".bias", {out});
        norm(owner, out);
    };

    // Triangles over a few bins each, so every band sees some energy.
    if (!s.omit.contains("frontend.mel_filterbank")) {
        std::vector<float> bank(static_cast<size_t>(F * M), 0.0f);
        // At least 2, so that a triangle covers more than its centre bin. The defaults give 33 / 8
        // = 4, with centres running from bin 4 to bin 28.
        const int64_t half = std::max<int64_t>(2, F / M);
        for (int64_t m = 0; m < M; ++m) {
            const int64_t centre = 1 + (F - 2) * (m + 1) / (M + 1);
            for (int64_t k = std::max<int64_t>(0, centre - half); k < std::min(F, centre + half); ++k)
                bank[static_cast<size_t>(m * F + k)] = 1.0f - static_cast<float>(std::abs(k - centre)) / float(half);
        }
        w.tensor("frontend.mel_filterbank", {F, M}, bank);
    }
    conv("blk.0.conv", "blk.0", {M, C, s.kernel_sizes[0]});
    for (int b = 1; b <= 3; ++b) {
        const std::string p = "blk." + std::to_string(b);
        conv(p + ".tdnn1", p + ".tdnn1", {C, C});
        // Seven convolutions for a scale of 8, as a Res2Net block passes one group on without its
        // own.
        for (int j = 0; j < 7; ++j) {
            const std::string sub = p + ".res2." + std::to_string(j);
            conv(sub + ".conv", sub, {W, W, s.kernel_sizes[static_cast<size_t>(b)]});
        }
        conv(p + ".tdnn2", p + ".tdnn2", {C, C});
        // Squeezes to SE channels and widens back to C, one gate per channel. There is no batch
        // norm here, hence add and not conv.
        add(p + ".se.c1.weight", {C, SE}, C);
        add(p + ".se.c1.bias", {SE});
        add(p + ".se.c2.weight", {SE, C}, SE);
        add(p + ".se.c2.bias", {C});
    }
    // One weight per block output. Their results are summed, so the fan-in is that of all three
    // together, and they share one bias and norm.
    for (const char * name : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) add(name, {C, 3 * C}, 3 * C);
    add("mfa.bias", {3 * C});
    norm("mfa", 3 * C);
    for (const char * name : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"})
        add(name, {3 * C, A}, 9 * C);
    add("asp.tdnn.bias", {A});
    norm("asp.tdnn", A);
    add("asp.attn.weight", {A, 3 * C}, A);
    add("asp.attn.bias", {3 * C});
    // Pooling joins the mean and the standard deviation of 3 * C channels, hence 6 * C inputs: 96
    // by default.
    add("fc.weight", {6 * C, E}, 6 * C);
    add("fc.bias", {E});
    add("cls.l1.weight", {E, H}, E);
    add("cls.l1.bias", {H});
    add("cls.out.weight", {H, L}, H);
    add("cls.out.bias", {L});
}

std::filesystem::path write_ecapa(const EcapaSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_ecapa(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
