/*
 * Reads the model's hyperparameters from GGUF metadata and refuses combinations the graphs cannot
 * be built for. read_granite_hparams reads the keys first and then runs five checks, on encoder,
 * projector, decoder, frontend and the shapes that tie them together. The graph and weight
 * builders rely on the results: divisibility of heads, the width of the joined encoder outputs and
 * the tiling of the queries are settled here. granite_max_audio_ms works on the filled record and
 * turns the decoder's context length into a limit on audio length.
 */
#include "arch/granite_speech/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <algorithm>

namespace transcribe::granite {
namespace {

constexpr const char * kName = "granite";
// Equals k_prompt_allowance + k_generation_reserve in granite_speech.h, 64 + 256. The two places
// must change together, or the audio limit and the decoder budget disagree.
constexpr int64_t kReservedPositions = 320;  // prompt allowance and generation reserve
// Must match the row count that build_granite_weights demands of proj.query.
constexpr int32_t kStoredQueries = 3;        // rows of proj.query

transcribe_status read_cat_layers(const gguf_context * ctx, GraniteHParams & hp) {
    // Only a wrong type is an error. Without the key the list stays as it is, and an empty list
    // means that the encoder output is the last block alone.
    if (read_int32_array_kv(ctx, "stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers) == KV_WRONG_TYPE)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    return TRANSCRIBE_OK;
}

// The positive test comes first, so the later comparisons work on real sizes.
transcribe_status check_encoder(const GraniteHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_hidden < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
        hp.enc_input_dim < 1 || hp.enc_output_dim < 1 || hp.enc_ff_mult < 1 || hp.enc_conv_kernel < 1 ||
        hp.enc_conv_expansion < 1 || hp.enc_max_pos_emb < 1 || hp.enc_context_size < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: encoder hparams must be positive");
    // The heads must split the hidden width exactly, as 8 * 128 = 1024 does. The product is taken
    // in 64 bits so that large values cannot wrap round to a match.
    if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)",
                         hp.enc_n_heads, hp.enc_head_dim, hp.enc_hidden);
    // Frames of one block are at most context_size - 1 apart, so this keeps every distance below
    // max_pos_emb.
    if (hp.enc_context_size > hp.enc_max_pos_emb)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size,
                         hp.enc_max_pos_emb);
    const auto count = static_cast<int32_t>(hp.cat_hidden_layers.size());
    // The last block's output plus one output per entry: a hidden size of 1024 with one entry
    // gives 2048.
    const int64_t width = int64_t{hp.enc_hidden} * (1 + count);
    if (hp.prj_encoder_hidden != width)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * "
                         "(1 + %d) = %lld",
                         hp.prj_encoder_hidden, hp.enc_hidden, count, static_cast<long long>(width));
    for (const int32_t layer : hp.cat_hidden_layers) {
        // The unsigned cast catches negative entries too, since -1 becomes 4294967295. An entry
        // equal to n_layers is refused as well: the encoder appends the last block by itself and
        // would otherwise join it twice.
        if (static_cast<uint32_t>(layer) >= static_cast<uint32_t>(hp.enc_n_layers))
            return log_error(TRANSCRIBE_ERR_GGUF, "granite: cat_hidden_layers entry %d out of range [0, %d)", layer,
                             hp.enc_n_layers);
    }
    // Outputs are collected after block l + 1, once each: an entry 0 or a
    // repeated one leaves the concatenation narrower than the projector reads.
    for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
        const int32_t layer = hp.cat_hidden_layers[i];
        const auto first = hp.cat_hidden_layers.begin() + static_cast<ptrdiff_t>(i);
        // Searches only the entries before i, so the second of a pair is the one reported. The
        // list [3, 3] passes the width check at 3 * hidden, yet block 3 is collected once and the
        // encoder would deliver 2 * hidden.
        if (layer == 0 || std::find(hp.cat_hidden_layers.begin(), first, layer) != first)
            return log_error(TRANSCRIBE_ERR_GGUF,
                             "granite: stt.granite.encoder.cat_hidden_layers entry %d collects no further block "
                             "output (entries count blocks from 1, once each), so the encoder output would fall "
                             "short of stt.granite.projector.encoder_hidden_size (%d)",
                             layer, hp.prj_encoder_hidden);
    }
    return TRANSCRIBE_OK;
}

transcribe_status check_projector(const GraniteHParams & hp) {
    if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_n_heads < 1 ||
        hp.prj_encoder_hidden < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: projector hparams must be positive");
    // build_projector_graph takes hidden / n_heads as the width of a head, so a remainder would
    // lose columns; that builder repeats the test for itself.
    if (hp.prj_hidden % hp.prj_n_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: projector hidden (%d) not divisible by n_heads (%d)",
                         hp.prj_hidden, hp.prj_n_heads);
    // The projector graph applies the erf form of GELU whatever this string says, so any other
    // name would load and then compute something else.
    if (hp.prj_hidden_act != "gelu")
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: unsupported projector hidden_act \"%s\" (only gelu)",
                         hp.prj_hidden_act.c_str());
    // The projector graph has no input for positions, so a scheme that needs relative distances
    // inside the attention has nowhere to enter.
    if (hp.prj_position_embedding_type != "absolute")
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                         hp.prj_position_embedding_type.c_str());
    return TRANSCRIBE_OK;
}

transcribe_status check_decoder(const GraniteHParams & hp) {
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: decoder hparams must be positive");
    // Each key/value head serves a whole group of query heads: 16 heads with 4 key/value heads
    // make groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                         hp.dec_n_heads, hp.dec_n_kv_heads);
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden)
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: dec n_heads * head_dim (%d * %d) != hidden (%d)",
                         hp.dec_n_heads, hp.dec_head_dim, hp.dec_hidden);
    // Both names mean the same function, x * sigmoid(x).
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                         hp.dec_hidden_act.c_str());
    // Written as !(x > 0) rather than x <= 0 because a NaN fails every comparison and is refused
    // this way too.
    if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attention_multiplier > 0.0f) ||
        !(hp.residual_multiplier > 0.0f))
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                         static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                         static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
    return TRANSCRIBE_OK;
}

// The strings are compared exactly, so a different spelling or letter case is refused.
transcribe_status check_frontend(const GraniteHParams & hp) {
    const FrontendParams & f = hp.frontend.mel;
    if (f.type != "mel") return log_error(TRANSCRIBE_ERR_GGUF, "granite: unsupported frontend type \"%s\"", f.type.c_str());
    if (f.normalize != "per_utterance")
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                         f.normalize.c_str());
    // A file without this key passes, because the reader falls back to "htk".
    if (f.mel_norm != "htk")
        return log_error(TRANSCRIBE_ERR_GGUF, "granite: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                         f.mel_norm.c_str());
    return TRANSCRIBE_OK;
}

// What the graphs need beyond the checks above: the stacked mel rows must
// fit the input layer, and the three stored queries must tile every window.
transcribe_status check_shapes(const GraniteHParams & hp) {
    // Two mel frames are stacked into one encoder row, so 80 mel bands need an input width of 160.
    if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.frontend.mel.num_mels})
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "granite: stt.granite.encoder.input_dim (%d) != 2 * stt.frontend.num_mels (2 * %d)",
                         hp.enc_input_dim, hp.frontend.mel.num_mels);
    const int32_t q = hp.queries_per_window();
    // A window of 15 at a downsample rate of 5 gives 3 queries and passes; 20 / 5 = 4 leaves a
    // remainder of 1, and ggml_repeat_4d could not tile 3 stored rows into 4.
    if (hp.window_size < 1 || q < 1 || q % kStoredQueries != 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "granite: stt.granite.window_size / stt.granite.downsample_rate (%d / %d) must be a positive "
                         "multiple of %d, the queries stored in proj.query",
                         hp.window_size, hp.downsample_rate, kStoredQueries);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_granite_hparams(const gguf_context * ctx, GraniteHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    FrontendParams & f = hp.frontend.mel;
    // The checks come after the last read because they compare keys from different groups:
    // check_encoder needs the projector's encoder_hidden_size, and check_shapes needs the number
    // of mel bands. A new key must be read above the check that uses it.
    return KvReader(ctx, kName)
        .str("stt.variant", "", hp.variant)
        .u32("stt.granite.encoder.n_layers", hp.enc_n_layers)
        .u32("stt.granite.encoder.hidden", hp.enc_hidden)
        .u32("stt.granite.encoder.n_heads", hp.enc_n_heads)
        .u32("stt.granite.encoder.head_dim", hp.enc_head_dim)
        .u32("stt.granite.encoder.input_dim", hp.enc_input_dim)
        .u32("stt.granite.encoder.output_dim", hp.enc_output_dim)
        .u32("stt.granite.encoder.feedforward_mult", hp.enc_ff_mult)
        .u32("stt.granite.encoder.conv_kernel_size", hp.enc_conv_kernel)
        .u32("stt.granite.encoder.conv_expansion", hp.enc_conv_expansion)
        .u32("stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb)
        .u32("stt.granite.encoder.context_size", hp.enc_context_size)
        .then([&] { return read_cat_layers(ctx, hp); })
        .u32("stt.granite.projector.n_layers", hp.prj_n_layers)
        .u32("stt.granite.projector.hidden", hp.prj_hidden)
        .u32("stt.granite.projector.intermediate", hp.prj_intermediate)
        .u32("stt.granite.projector.n_heads", hp.prj_n_heads)
        .u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden)
        .u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency)
        .str("stt.granite.projector.hidden_act", hp.prj_hidden_act)
        .f32("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps)
        .u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb)
        .str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type)
        .u32("stt.granite.decoder.n_layers", hp.dec_n_layers)
        .u32("stt.granite.decoder.hidden_size", hp.dec_hidden)
        .u32("stt.granite.decoder.intermediate_size", hp.dec_intermediate)
        .u32("stt.granite.decoder.n_heads", hp.dec_n_heads)
        .u32("stt.granite.decoder.n_kv_heads", hp.dec_n_kv_heads)
        .u32("stt.granite.decoder.head_dim", hp.dec_head_dim)
        .str("stt.granite.decoder.hidden_act", hp.dec_hidden_act)
        .f32("stt.granite.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
        .f32("stt.granite.decoder.rope_theta", hp.dec_rope_theta)
        .u32("stt.granite.decoder.max_position_embeddings", hp.dec_max_position_embeddings)
        .flag("stt.granite.decoder.tie_word_embeddings", false, hp.dec_tie_word_embeddings)
        .u32("stt.granite.decoder.vocab_size", hp.dec_vocab_size)
        .f32("stt.granite.decoder.embedding_multiplier", hp.embedding_multiplier)
        .f32("stt.granite.decoder.logits_scaling", hp.logits_scaling)
        .f32("stt.granite.decoder.attention_multiplier", hp.attention_multiplier)
        .f32("stt.granite.decoder.residual_multiplier", hp.residual_multiplier)
        .u32("stt.granite.audio_token_id", hp.audio_token_id)
        .u32("stt.granite.downsample_rate", hp.downsample_rate)
        .u32("stt.granite.window_size", hp.window_size)
        .str("stt.frontend.type", f.type)
        .frontend(f)
        .f32("stt.frontend.f_min", f.f_min)
        .f32("stt.frontend.f_max", f.f_max)
        .str("stt.frontend.pad_mode", "reflect", hp.frontend.pad_mode)
        .str("stt.frontend.mel_norm", "htk", f.mel_norm)
        .flag("stt.frontend.center", true, f.center)
        .then([&] { return check_encoder(hp); })
        .then([&] { return check_projector(hp); })
        .then([&] { return check_decoder(hp); })
        .then([&] { return check_frontend(hp); })
        .then([&] { return check_shapes(hp); })
        .status();
}

// The limit counts whole windows only, because a partly filled window still costs the decoder all
// of its q tokens.
int64_t granite_max_audio_ms(const GraniteHParams & hp) {
    const int64_t q = hp.queries_per_window();
    const int64_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    // Returns 0 when no limit can be worked out, including a context of 320 positions or fewer,
    // where the reserve leaves no room for audio. It also protects the divisions by q and rate.
    if (q < 1 || hp.window_size < hp.downsample_rate || hop < 1 || rate < 1 ||
        hp.dec_max_position_embeddings <= kReservedPositions)
        return 0;
    // With 4096 positions and q = 3, 3776 remain after the reserve, which is 1258 windows; the 2
    // positions left over are dropped.
    const auto windows = static_cast<uint64_t>((hp.dec_max_position_embeddings - kReservedPositions) / q);
    // The 2000 is two hops per encoder frame times 1000 ms. With W = 15, hop = 160 and rate =
    // 16000, 1258 windows give 15 * 160 * 1258 * 2000 / 16000 = 377400 ms, or 300 ms per window.
    // The product before the division is about 6.0e9, too large for 32 bits, and dividing last
    // keeps the rounding loss below one millisecond.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hop) * windows * 2000u /
                                static_cast<uint64_t>(rate));
}

}  // namespace transcribe::granite
