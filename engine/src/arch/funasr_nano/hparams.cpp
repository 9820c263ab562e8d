/*
 * Reads the model's hyperparameters from GGUF metadata, rejects combinations the graphs cannot
 * run, and derives the audio limit and decoder block parameters from them. All keys are read
 * before the first check, because the checks compare values across sections, such as the encoder's
 * input width with the front end's stacking. Once they pass, graph building and tensor binding can
 * rely on matching widths and nonzero divisors. funasr_nano_max_audio_ms and decoder_params are
 * pure functions of the filled record.
 */
#include "arch/funasr_nano/hparams.h"

#include "base/log.h"
#include "base/metadata.h"


namespace transcribe::funasr_nano {
namespace {

constexpr const char * kName = "funasr_nano";

transcribe_status check_encoder(const FunAsrNanoHParams & hp) {
    // This positivity test must come before the modulo below, where a head count of zero would
    // divide by zero. An odd kernel has a centre frame with equal numbers on each side, 5 and 5
    // for a kernel of 11.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                         "n_heads=%d d_ff=%d kernel=%d \u2014 kernel must be positive and odd)",
                         hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads,
                         hp.enc_d_ff, hp.enc_kernel_size);
    // Attention splits d_model evenly across the heads: 512 over 4 heads gives 128 each, while 512
    // over 3 would leave a remainder.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)",
                         hp.enc_d_model, hp.enc_n_heads);
    // One stacked frame is lfr_m filter-bank frames laid end to end, so 80 mels with lfr_m 7 need
    // d_input 560. The 64-bit product cannot overflow, so large values from the file cannot wrap
    // round to a match.
    const int64_t stacked = int64_t{hp.fe_num_mels} * hp.fe_lfr_m;
    if (hp.enc_d_input != stacked)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "funasr_nano: encoder d_input (%d) must equal num_mels (%d) \u00d7 lfr_m (%d) = %lld",
                         hp.enc_d_input, hp.fe_num_mels, hp.fe_lfr_m, static_cast<long long>(stacked));
    if (hp.enc_attention_type != "sanm")
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: unsupported encoder attention type \"%s\"",
                         hp.enc_attention_type.c_str());
    return TRANSCRIBE_OK;
}

transcribe_status check_adaptor_and_decoder(const FunAsrNanoHParams & hp) {
    // build_adaptor_graph gives the blocks only the head count, so the head width stated in the
    // file is compared with llm_dim here: 8 heads of 128 need 1024. The product is 64-bit for the
    // same reason as in check_encoder.
    if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 || int64_t{hp.ad_n_heads} * hp.ad_d_head != hp.ad_llm_dim)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)",
                         hp.ad_llm_dim, hp.ad_n_heads, hp.ad_d_head);
    // build_adaptor_graph hard-codes relu between the linears and inside the blocks, so another
    // activation would load but compute wrong values.
    if (hp.ad_activation != "relu")
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                         hp.ad_activation.c_str());
    // Must precede the divisibility test, which divides by dec_n_kv_heads.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: decoder hparams must be positive");
    // Each key/value head is shared by a whole group of query heads: 16 query heads over 8
    // key/value heads makes groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    // Two names for the same function, x * sigmoid(x), so both are accepted.
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: unsupported decoder activation \"%s\"",
                         hp.dec_activation.c_str());
    if (!hp.dec_tie_word_embeddings)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph "
                                              "reuses dec.token_embd.weight as the lm_head)");
    // Adaptor rows take the place of token embeddings in the prompt, so the two widths must be
    // identical; nothing projects one to the other afterwards.
    if (hp.ad_llm_dim != hp.dec_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)",
                         hp.ad_llm_dim, hp.dec_hidden);
    return TRANSCRIBE_OK;
}

// These strings are compared exactly and select nothing: the front end is built without them, so
// any other value would be silently ignored if it were not refused here.
transcribe_status check_frontend(const FunAsrNanoHParams & hp) {
    if (hp.fe_type != "kaldi_fbank_lfr")
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.fe_window != "hamming")
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: unsupported frontend window \"%s\"",
                         hp.fe_window.c_str());
    if (hp.fe_normalize != "none")
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN "
                         "was dropped at convert)",
                         hp.fe_normalize.c_str());
    if (hp.fe_fbank_style != "kaldi_htk")
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: unsupported fbank_style \"%s\"",
                         hp.fe_fbank_style.c_str());
    return TRANSCRIBE_OK;
}

// The adaptor reads encoder frames of its own width, and the front end
// divides by the frame geometry: either mismatch breaks every run.
transcribe_status check_run_geometry(const FunAsrNanoHParams & hp) {
    // The adaptor's input tensor and first weight are sized by ad_encoder_dim, while the rows they
    // receive are enc_d_model wide.
    if (hp.ad_encoder_dim != hp.enc_d_model)
        return log_error(TRANSCRIBE_ERR_GGUF, "funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)",
                         hp.ad_encoder_dim, hp.enc_d_model);
    // lfr_n and the hop are the steps between frames, so zero would never advance through the
    // audio. win_length also becomes the model's minimum sample count.
    if (hp.fe_lfr_n < 1 || hp.fe_hop_length < 1 || hp.fe_win_length < 1)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "funasr_nano: frontend lfr_n (%d), hop_length (%d) and win_length (%d) must be positive",
                         hp.fe_lfr_n, hp.fe_hop_length, hp.fe_win_length);
    return TRANSCRIBE_OK;
}

}  // namespace

// Values are written straight into hp, so a record that fails a check still holds what was read;
// callers must go by the status and not by the contents.
transcribe_status read_funasr_nano_hparams(const gguf_context * ctx, FunAsrNanoHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Each check is a lambda that captures hp by reference, so it sees the values stored by the
    // reads before it. Moving check_encoder up beside the encoder keys would make it compare
    // d_input with a num_mels and lfr_m not read yet.
    return KvReader(ctx, kName)
        .u32("stt.funasr_nano.encoder.n_blocks", hp.enc_n_blocks)
        .u32("stt.funasr_nano.encoder.tp_blocks", hp.enc_tp_blocks)
        .u32("stt.funasr_nano.encoder.d_model", hp.enc_d_model)
        .u32("stt.funasr_nano.encoder.d_input", hp.enc_d_input)
        .u32("stt.funasr_nano.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.funasr_nano.encoder.d_ff", hp.enc_d_ff)
        .u32("stt.funasr_nano.encoder.kernel_size", hp.enc_kernel_size)
        .u32("stt.funasr_nano.encoder.sanm_shift", hp.enc_sanm_shift)
        .str("stt.funasr_nano.encoder.attention_type", hp.enc_attention_type)
        .flag("stt.funasr_nano.encoder.normalize_before", true, hp.enc_normalize_before)
        .u32("stt.funasr_nano.adaptor.n_blocks", hp.ad_n_blocks)
        .u32("stt.funasr_nano.adaptor.encoder_dim", hp.ad_encoder_dim)
        .u32("stt.funasr_nano.adaptor.llm_dim", hp.ad_llm_dim)
        .u32("stt.funasr_nano.adaptor.pre_ffn_dim", hp.ad_pre_ffn_dim)
        .u32("stt.funasr_nano.adaptor.block_ffn_dim", hp.ad_block_ffn_dim)
        .u32("stt.funasr_nano.adaptor.n_heads", hp.ad_n_heads)
        .u32("stt.funasr_nano.adaptor.d_head", hp.ad_d_head)
        .f32("stt.funasr_nano.adaptor.layer_norm_eps", hp.ad_layer_norm_eps)
        .str("stt.funasr_nano.adaptor.activation", hp.ad_activation)
        .u32("stt.funasr_nano.adaptor.downsample_rate", hp.ad_downsample_rate)
        .flag("stt.funasr_nano.adaptor.use_low_frame_rate", true, hp.ad_use_low_frame_rate)
        .u32("stt.funasr_nano.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.funasr_nano.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.funasr_nano.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.funasr_nano.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.funasr_nano.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.funasr_nano.decoder.head_dim", hp.dec_head_dim)
        .u32("stt.funasr_nano.decoder.vocab_size", hp.dec_vocab_size)
        .u32("stt.funasr_nano.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .f32("stt.funasr_nano.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.funasr_nano.decoder.rope_theta", hp.dec_rope_theta)
        .flag("stt.funasr_nano.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
        .str("stt.funasr_nano.decoder.activation", hp.dec_activation)
        .str("stt.frontend.type", hp.fe_type)
        .u32("stt.frontend.num_mels", hp.fe_num_mels)
        .u32("stt.frontend.sample_rate", hp.fe_sample_rate)
        .u32("stt.frontend.n_fft", hp.fe_n_fft)
        .u32("stt.frontend.win_length", hp.fe_win_length)
        .u32("stt.frontend.hop_length", hp.fe_hop_length)
        .str("stt.frontend.window", hp.fe_window)
        .str("stt.frontend.normalize", hp.fe_normalize)
        .str("stt.frontend.fbank_style", hp.fe_fbank_style)
        .f32("stt.frontend.dither", hp.fe_dither)
        .flag("stt.frontend.upscale_samples", true, hp.fe_upscale_samples)
        .flag("stt.frontend.snip_edges", true, hp.fe_snip_edges)
        .u32("stt.frontend.lfr_m", hp.fe_lfr_m)
        .u32("stt.frontend.lfr_n", hp.fe_lfr_n)
        .flag("stt.frontend.apply_cmvn", false, hp.fe_apply_cmvn)
        .then([&] { return check_encoder(hp); })
        .then([&] { return check_adaptor_and_decoder(hp); })
        .then([&] { return check_frontend(hp); })
        .then([&] { return check_run_geometry(hp); })
        .status();
}

// Longest audio whose tokens still fit the decoder's positions after k_reserved of them are set
// aside; 0 means that no limit could be derived.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp) {
    // The first test also protects the subtraction below, as a negative difference cast to
    // uint64_t would become enormous. The sample rate is tested here because it is the divisor and
    // none of the checks above covers it.
    if (hp.dec_max_position_embeddings <= k_reserved || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 ||
        hp.fe_lfr_n < 1)
        return 0;
    const uint64_t frames = hp.ad_use_low_frame_rate ? k_frames_per_token : 1;
    // Despite its name this counts stacked frames: 1000 free positions at 8 frames per token make
    // 8000.
    const uint64_t tokens = static_cast<uint64_t>(hp.dec_max_position_embeddings - k_reserved) * frames;
    // Multiplying everything before the one division leaves a single rounding down at the end.
    // Those 8000 frames with a hop of 160, lfr_n 6 and 16000 Hz give 7,680,000,000 / 16000 =
    // 480,000 ms; the dividend is already too large for 32 bits.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.fe_hop_length) * static_cast<uint64_t>(hp.fe_lfr_n) *
                                tokens * 1000u / static_cast<uint64_t>(hp.fe_sample_rate));
}

// The prefill and the step graph both take their parameters from here. They must agree on the
// rotary base and norm epsilon, because a step attends to keys and values that the prefill left in
// the cache.
causal_lm::BlockParams decoder_params(const FunAsrNanoHParams & hp) {
    return causal_lm::block_params(decoder_shape(hp), hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                   hp.dec_rope_theta);
}

}  // namespace transcribe::funasr_nano
