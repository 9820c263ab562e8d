/*
 * Turns the key-values of a GGUF file into an HParams, or refuses them. read_hparams drives it: a
 * KvReader chain copies the keys, first_fault tests ranges and the relations between fields, and
 * derive works out the widths that follow. That order is needed because derive divides and
 * multiplies in 32 bits without checks of its own. attn_ok is the one test shared by the trunk's
 * attention settings and those of the two branches.
 */
#include "arch/sava/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <cmath>
#include <string>

namespace transcribe::sava {
namespace {

constexpr const char * kName = "sava";

bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The type is tested before the read because gguf_get_val_f64 asserts on a value of another type.
// A float32 value is refused, not converted, and out is untouched on failure.
transcribe_status read_required_f64(const gguf_context * ctx, const char * key, double & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT64) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not float64", kName, key);
        return TRANSCRIBE_ERR_GGUF;
    }
    out = gguf_get_val_f64(ctx, id);
    return TRANSCRIBE_OK;
}

transcribe_status read_required_bool(const gguf_context * ctx, const char * key, bool & out) {
    if (read_bool_kv(ctx, key, out) == KV_READ) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not a bool", kName, key);
    return TRANSCRIBE_ERR_GGUF;
}

// Serves the trunk and both branches, which differ only in prefix: p =
// "stt.sava.vad_branch.attention" reads "stt.sava.vad_branch.attention.num_heads" and so on.
transcribe_status read_attn(const gguf_context * ctx, const std::string & p, AttnHParams & a) {
    const std::string xsa = p + ".xsa";
    return KvReader(ctx, kName)
        .u32((p + ".num_heads").c_str(), a.num_heads)
        .u32((p + ".num_kv_heads").c_str(), a.num_kv_heads)
        .u32((p + ".head_dim").c_str(), a.head_dim)
        .u32((p + ".sliding_window").c_str(), a.sliding_window)
        .f32((p + ".rope_theta").c_str(), a.rope_theta)
        .then([&] { return read_required_bool(ctx, xsa.c_str(), a.xsa); })
        .f32((p + ".xsa_alpha").c_str(), a.xsa_alpha)
        .status();
}

// The array's length, 1 to 64, becomes the number of trunk layers and its order their order:
// {"mamba", "attention"} gives {true, false}. An unknown name fails the load instead of passing
// for attention.
transcribe_status read_layers(const gguf_context * ctx, std::vector<bool> & is_mamba) {
    std::vector<std::string> kinds;
    if (read_string_array_kv(ctx, "stt.sava.layers", kinds) != KV_READ || kinds.empty() || kinds.size() > 64) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"stt.sava.layers\" missing or invalid", kName);
        return TRANSCRIBE_ERR_GGUF;
    }
    is_mamba.clear();
    for (const std::string & kind : kinds) {
        if (kind != "mamba" && kind != "attention") {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: unknown trunk layer kind \"%s\"", kName, kind.c_str());
            return TRANSCRIBE_ERR_GGUF;
        }
        is_mamba.push_back(kind == "mamba");
    }
    return TRANSCRIBE_OK;
}

// Only the count is kept, as the output width of the turn readout: {0, 5, 10} gives n = 3.
transcribe_status read_horizons(const gguf_context * ctx, int32_t & n) {
    std::vector<int32_t> horizons;
    if (read_int32_array_kv(ctx, "stt.sava.turn_horizons", horizons) != KV_READ || horizons.empty() ||
        horizons.size() > 64 || horizons[0] != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"stt.sava.turn_horizons\" missing or invalid", kName);
        return TRANSCRIBE_ERR_GGUF;
    }
    n = static_cast<int32_t>(horizons.size());
    return TRANSCRIBE_OK;
}

// The reason of the first check that fails, or NULL.
const char * first_fault(const HParams & hp) {
    if (hp.sample_rate != 16000) return "stt.frontend.sample_rate must be 16000";
    if (!in(hp.n_fft, 1, 4096) || !in(hp.hop_length, 1, hp.n_fft) || !in(hp.num_mels, 1, 1024))
        return "front end sizes";
    // The carried context makes each step yield whole STFT frames. With n_fft 512, hop_length 160
    // and frame_samples 320, the context is 352, and 352 + 320 = 672 samples hold 1 + (672 - 512)
    // / 160 = 2 windows, the same as frame_samples / hop_length.
    if (!in(hp.frame_samples, 1, 16000) || hp.frame_samples % hp.hop_length != 0 ||
        hp.context_samples != hp.n_fft - hp.hop_length)
        return "frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length";
    // Written as !(x > 0) so that NaN is refused along with zero and negatives.
    if (!(hp.mel_floor > 0) || !(hp.log_energy_floor > 0) || !(hp.rms_eps > 0))
        return "floors and rms_eps must be positive";
    if (!in(hp.hidden_size, 1, 65536) || !in(hp.ffn_size, 1, 65536)) return "hidden_size / ffn_size";
    // bind_weights gives the mixer projection an input of exactly two feature vectors.
    if (hp.mixer_context_frames != 2) return "mixer_context_frames must be 2";
    if (!in(hp.mamba_expand, 1, 64) || !in(hp.mamba_head_dim, 1, 65536) || !in(hp.mamba_state_size, 1, 65536) ||
        !in(hp.mamba_groups, 1, 65536) || !in(hp.mamba_conv_kernel, 2, 64))
        return "mamba sizes";
    // Computed in 64 bits because groups and state size can each still be 65536 here, and twice
    // their product overflows int32_t. With expand 2, hidden 256, 4 groups and state size 16,
    // inner is 512 and conv is 512 + 128 = 640.
    const int64_t inner = int64_t{hp.mamba_expand} * hp.hidden_size;
    const int64_t conv = inner + 2 * int64_t{hp.mamba_groups} * hp.mamba_state_size;
    if (inner > 65536 || conv > 262144) return "mamba inner / conv widths";
    if (inner % hp.mamba_head_dim != 0) return "expand * hidden must divide by mamba head_dim";
    // Heads and channels both split evenly over the groups: inner 512 with head_dim 64 is 8 heads,
    // so each of 4 groups gets 2 heads and 128 channels.
    if ((inner / hp.mamba_head_dim) % hp.mamba_groups != 0 || inner % hp.mamba_groups != 0)
        return "mamba heads must divide by num_groups";
    if (!attn_ok(hp.attn) || !attn_ok(hp.vad_attn) || !attn_ok(hp.turn_attn)) return "attention sizes";
    // read_tables loads a single rope.freqs table sized from attn.head_dim, which therefore has to
    // suit the branches too.
    if (hp.vad_attn.head_dim != hp.attn.head_dim || hp.turn_attn.head_dim != hp.attn.head_dim ||
        hp.vad_attn.rope_theta != hp.attn.rope_theta || hp.turn_attn.rope_theta != hp.attn.rope_theta)
        return "every attention layer must share head_dim and rope_theta";
    for (int32_t size : {hp.vad_hidden, hp.turn_hidden, hp.vad_ffn, hp.turn_ffn, hp.vad_embed_size}) {
        if (!in(size, 1, 65536)) return "branch sizes";
    }
    if (!in(hp.lookahead_frames, 0, 64)) return "lookahead_frames";
    if (!(hp.threshold >= 0 && hp.threshold <= 1)) return "stt.sava.threshold must be 0 to 1";
    return nullptr;
}

// Relies on first_fault having passed: the divisors are nonzero and the products fit int32_t. With
// n_fft 512, hop 160, 320-sample frames and 80 mels it gives 2 STFT frames a step, 257 bins,
// mel_width 160 and feature_width 161.
void derive(HParams & hp) {
    hp.frames_per_step = hp.frame_samples / hp.hop_length;
    hp.n_bins = hp.n_fft / 2 + 1;
    hp.mel_width = hp.num_mels * hp.frames_per_step;
    hp.feature_width = hp.mel_width + 1;
    hp.mamba_inner = hp.mamba_expand * hp.hidden_size;
    hp.mamba_heads = hp.mamba_inner / hp.mamba_head_dim;
    hp.conv_width = hp.mamba_inner + 2 * hp.mamba_groups * hp.mamba_state_size;
}

}  // namespace

// num_kv_heads is tested against 1 before it is used as a divisor, and dividing num_heads keeps it
// from exceeding that. head_dim is even because the rotary table has head_dim / 2 entries. The
// last term bounds the joint query, key and value width: head_dim 64 with 8 heads and 2 key-value
// heads gives 64 * (8 + 4) = 768.
bool attn_ok(const AttnHParams & a) {
    return in(a.num_heads, 1, 65536) && a.num_kv_heads >= 1 && a.num_heads % a.num_kv_heads == 0 &&
           in(a.head_dim, 1, 65536) && a.head_dim % 2 == 0 && in(a.sliding_window, 1, 65536) &&
           std::isfinite(a.xsa_alpha) &&
           int64_t{a.head_dim} * (int64_t{a.num_heads} + 2 * int64_t{a.num_kv_heads}) <= 65536;
}

// hp is usable only with TRANSCRIBE_OK: after a failure it may be partly filled, and the derived
// fields have not been computed.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_status status =
        KvReader(ctx, kName)
            .u32("stt.frontend.sample_rate", hp.sample_rate)
            .u32("stt.frontend.n_fft", hp.n_fft)
            .u32("stt.frontend.hop_length", hp.hop_length)
            .u32("stt.frontend.num_mels", hp.num_mels)
            .u32("stt.sava.frame_samples", hp.frame_samples)
            .u32("stt.sava.context_samples", hp.context_samples)
            .f32("stt.sava.mel_floor", hp.mel_floor)
            .f32("stt.sava.log_energy_floor", hp.log_energy_floor)
            .u32("stt.sava.hidden_size", hp.hidden_size)
            .u32("stt.sava.ffn_size", hp.ffn_size)
            .f32("stt.sava.rms_eps", hp.rms_eps)
            .u32("stt.sava.mixer_context_frames", hp.mixer_context_frames)
            .then([&] { return read_layers(ctx, hp.layer_is_mamba); })
            .u32("stt.sava.mamba.expand", hp.mamba_expand)
            .u32("stt.sava.mamba.head_dim", hp.mamba_head_dim)
            .u32("stt.sava.mamba.state_size", hp.mamba_state_size)
            .u32("stt.sava.mamba.num_groups", hp.mamba_groups)
            .u32("stt.sava.mamba.conv_kernel", hp.mamba_conv_kernel)
            .then([&] { return read_attn(ctx, "stt.sava.attention", hp.attn); })
            .u32("stt.sava.vad_branch.hidden_size", hp.vad_hidden)
            .u32("stt.sava.vad_branch.ffn_size", hp.vad_ffn)
            .then([&] { return read_attn(ctx, "stt.sava.vad_branch.attention", hp.vad_attn); })
            .u32("stt.sava.turn_branch.hidden_size", hp.turn_hidden)
            .u32("stt.sava.turn_branch.ffn_size", hp.turn_ffn)
            .then([&] { return read_attn(ctx, "stt.sava.turn_branch.attention", hp.turn_attn); })
            .then([&] { return read_horizons(ctx, hp.n_horizons); })
            .u32("stt.sava.vad_embed_size", hp.vad_embed_size)
            .u32("stt.sava.lookahead_frames", hp.lookahead_frames)
            .f32("stt.sava.no_speech_logit", hp.no_speech_logit)
            .then([&] { return read_required_f64(ctx, "stt.sava.threshold", hp.threshold); })
            .status();
    if (status != TRANSCRIBE_OK) return status;
    if (const char * fault = first_fault(hp)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid hparams: %s", kName, fault);
        return TRANSCRIBE_ERR_GGUF;
    }
    derive(hp);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::sava
