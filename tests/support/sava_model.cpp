/*
 * Fills a writer with a small streaming speech model: configuration keys first, then weights whose
 * shapes are computed from the same spec. The tensors follow the signal path, from the mel
 * filterbank through a mixer and a trunk of mamba or attention blocks to a voice-activity head and
 * a turn head. Small lambdas build the repeated norm, attention and feed-forward groups for trunk
 * and heads alike. The writer is left open, so the caller can still alter it before saving.
 */
#include "support/sava_model.h"

#include <algorithm>
#include <cmath>

namespace orvel::test {
namespace {

// Called for the trunk and for both heads, which differ in head counts and window but share one
// head_dim. The rope_theta here is the base used for rope.freqs in write_sava.
void attn_keys(GgufWriter & w, const std::string & p, const SavaAttnSpec & a, uint32_t head_dim) {
    w.u32(p + ".num_heads", a.num_heads)
        .u32(p + ".num_kv_heads", a.num_kv_heads)
        .u32(p + ".head_dim", head_dim)
        .u32(p + ".sliding_window", a.sliding_window)
        .f32(p + ".rope_theta", 10000.0f)
        .boolean(p + ".xsa", a.xsa)
        .f32(p + ".xsa_alpha", a.xsa_alpha);
}

}  // namespace

// The context is the part of a window that overlaps earlier audio, so n_fft must not be below
// hop_length: 400 and 160 give 240 samples. The two mixer context frames match the 2 * Df inputs
// of mixer.proj.
void write_sava_keys(GgufWriter & w, const SavaSpec & s) {
    w.str("general.architecture", "sava")
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", s.n_fft)
        .u32("stt.frontend.hop_length", s.hop_length)
        .u32("stt.frontend.num_mels", s.num_mels)
        .u32("stt.sava.frame_samples", s.frame_samples)
        .u32("stt.sava.context_samples", s.n_fft - s.hop_length)
        .f32("stt.sava.mel_floor", 1e-10f)
        .f32("stt.sava.log_energy_floor", 1e-5f)
        .u32("stt.sava.hidden_size", s.hidden)
        .u32("stt.sava.ffn_size", s.ffn)
        .f32("stt.sava.rms_eps", 1e-5f)
        .u32("stt.sava.mixer_context_frames", 2)
        .strs("stt.sava.layers", s.layers)
        .u32("stt.sava.mamba.expand", s.expand)
        .u32("stt.sava.mamba.head_dim", s.mamba_head_dim)
        .u32("stt.sava.mamba.state_size", s.state_size)
        .u32("stt.sava.mamba.num_groups", s.groups)
        .u32("stt.sava.mamba.conv_kernel", s.conv_kernel);
    attn_keys(w, "stt.sava.attention", s.attn, s.head_dim);
    w.u32("stt.sava.vad_branch.hidden_size", s.vad_hidden).u32("stt.sava.vad_branch.ffn_size", s.vad_ffn);
    attn_keys(w, "stt.sava.vad_branch.attention", s.vad_attn, s.head_dim);
    w.u32("stt.sava.turn_branch.hidden_size", s.turn_hidden).u32("stt.sava.turn_branch.ffn_size", s.turn_ffn);
    attn_keys(w, "stt.sava.turn_branch.attention", s.turn_attn, s.head_dim);
    w.i32s("stt.sava.turn_horizons", s.horizons)
        .u32("stt.sava.vad_embed_size", s.vad_embed)
        .u32("stt.sava.lookahead_frames", s.lookahead)
        .f32("stt.sava.no_speech_logit", s.no_speech_logit)
        .f64("stt.sava.threshold", 0.5);
}

void write_sava(GgufWriter & w, const SavaSpec & s) {
    write_sava_keys(w, s);
    // Names in omit must match in full; leaving out a whole block means listing each of its
    // tensors.
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        if (!s.omit.contains(name)) w.tensor(name, ne, GGML_TYPE_F32, s.weight_scale);
    };
    // Norm weights near one, as trained ones are.
    auto norm = [&](const std::string & name, int64_t n) {
        if (s.omit.contains(name)) return;
        std::vector<float> v(static_cast<size_t>(n));
        // Cycles through 0.8, 0.9, 1.0, 1.1, 1.2, so a norm weight that is skipped or misplaced
        // changes the output, which plain ones would hide.
        for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + 0.1f * static_cast<float>(i % 5) - 0.2f;
        w.tensor(name, {n}, v);
    };
    auto attn = [&](const std::string & p, int64_t width, const SavaAttnSpec & a) {
        const int64_t d = s.head_dim;
        norm(p + ".norm_attn.weight", width);
        // One matrix yields queries, keys and values, with fewer key and value heads allowed: 4
        // heads, 2 key/value heads and d = 8 give (4 + 2 * 2) * 8 = 64 outputs.
        add(p + ".attn.qkv.weight", {width, (a.num_heads + 2 * int64_t{a.num_kv_heads}) * d});
        norm(p + ".attn.q_norm.weight", d);
        norm(p + ".attn.k_norm.weight", d);
        // Heads times d need not equal the block width; this projection brings the result back to
        // it.
        add(p + ".attn.out.weight", {int64_t{a.num_heads} * d, width});
    };
    auto mlp = [&](const std::string & p, int64_t width, int64_t inner) {
        norm(p + ".norm_mlp.weight", width);
        add(p + ".mlp.gate.weight", {width, inner});
        add(p + ".mlp.up.weight", {width, inner});
        add(p + ".mlp.down.weight", {inner, width});
    };
    // A frame holds u hops, and its features are the mel bands of each hop plus one extra value:
    // 1280 samples at hop 160 with 80 bands give 80 * 8 + 1 = 641. The division drops a remainder,
    // so frame_samples should be a multiple of the hop.
    const int64_t W = s.hidden, u = s.frame_samples / s.hop_length, Df = int64_t{s.num_mels} * u + 1;
    const int64_t I = int64_t{s.expand} * W, heads = I / s.mamba_head_dim, GN = int64_t{s.groups} * s.state_size;
    const int64_t C = I + 2 * GN, bins = s.n_fft / 2 + 1;

    std::vector<float> freqs(s.head_dim / 2);
    // Falls from 1 by a constant ratio: a head_dim of 8 gives 1, 0.1, 0.01, 0.001.
    for (size_t k = 0; k < freqs.size(); ++k)
        freqs[k] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(k) / s.head_dim));
    if (!s.omit.contains("rope.freqs")) w.tensor("rope.freqs", {static_cast<int64_t>(freqs.size())}, freqs);
    std::vector<float> bank(static_cast<size_t>(bins) * s.num_mels, 0.0f);
    for (uint32_t m = 0; m < s.num_mels; ++m) {
        // Triangles evenly spaced in bins, not on a mel scale. For 201 bins and 16 bands the half
        // width is 12 and the centres run from 12 to 188. The minimum of 2 keeps a slope when
        // bands are many.
        const int64_t centre = 1 + (bins - 2) * (m + 1) / (s.num_mels + 1), half = std::max<int64_t>(2, bins / s.num_mels);
        // Clamping to the spectrum stops a triangle from spilling into the next band's row.
        for (int64_t k = std::max<int64_t>(0, centre - half); k < std::min(bins, centre + half); ++k)
            bank[m * bins + k] = 1.0f - static_cast<float>(std::abs(k - centre)) / static_cast<float>(half);
    }
    if (!s.omit.contains("frontend.mel_filterbank")) w.tensor("frontend.mel_filterbank", {bins, s.num_mels}, bank);

    add("mixer.proj.weight", {2 * Df, W});
    norm("mixer.norm_out.weight", W);
    for (size_t i = 0; i < s.layers.size(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        // Any other layer name gets attention. Both kinds are followed by the same feed-forward
        // group.
        if (s.layers[i] == "mamba") {
            norm(p + ".norm_mix.weight", W);
            // The output width equals C + I + heads: 160 + 128 + 8 = 296 in the example above.
            add(p + ".ssm.in.weight", {W, 2 * I + 2 * GN + heads});
            add(p + ".ssm.conv1d.weight", {s.conv_kernel, C});
            add(p + ".ssm.conv1d.bias", {C});
            add(p + ".ssm.dt.bias", {heads});
            // Decays below zero, as the file stores them.
            std::vector<float> a(static_cast<size_t>(heads));
            // Gives -0.5, -0.8, -1.1 and so on, a different decay for each head.
            for (size_t h = 0; h < a.size(); ++h) a[h] = -0.5f - 0.3f * static_cast<float>(h);
            if (!s.omit.contains(p + ".ssm.a")) w.tensor(p + ".ssm.a", {1, heads}, a);
            add(p + ".ssm.d", {heads});
            norm(p + ".ssm.norm_gated.weight", I);
            add(p + ".ssm.out.weight", {I, W});
        } else {
            attn(p, W, s.attn);
        }
        mlp(p, W, s.ffn);
    }
    const int64_t V = s.vad_hidden, T = s.turn_hidden, E = s.vad_embed, Hz = static_cast<int64_t>(s.horizons.size());
    norm("trunk.norm_out.weight", W);
    norm("head.vad.norm_in.weight", W);
    add("head.vad.down.weight", {W, V});
    attn("head.vad.blk", V, s.vad_attn);
    mlp("head.vad.blk", V, s.vad_ffn);
    norm("head.vad.norm_out.weight", V);
    add("head.vad.readout.weight", {V, 1});
    add("head.vad.readout.bias", {1});
    add("head.vad.readout_la.weight", {V, 1});
    add("head.vad.readout_la.bias", {1});
    norm("head.turn.norm_in.weight", W);
    // Weight and bias of E values each turn one number into an embedding of width E.
    add("head.turn.speech_embed.weight", {E});
    add("head.turn.speech_embed.bias", {E});
    // The turn head reads the trunk output joined with that embedding, hence W + E inputs.
    add("head.turn.down.weight", {W + E, T});
    attn("head.turn.blk", T, s.turn_attn);
    mlp("head.turn.blk", T, s.turn_ffn);
    norm("head.turn.norm_out.weight", T);
    // One output per entry of turn_horizons, so the key and this width change together.
    add("head.turn.readout.weight", {T, Hz});
    add("head.turn.readout.bias", {Hz});
}

}  // namespace orvel::test
