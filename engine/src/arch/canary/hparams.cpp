/*
 * Reads the Canary metadata from a GGUF file into CanaryHParams and refuses a file the network or
 * the prompt code could not use. One KvReader chain does the reading, with nested steps for the
 * sub-vocabularies, special tokens and languages, and the cross-field rules come last. The order
 * matters: the sub-vocabulary step depends on single_sp, and the rules need every value in place.
 * One table of special-token keys drives both the reading and the range check of those ids.
 */
#include "arch/canary/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <algorithm>

namespace transcribe::canary {
namespace {

constexpr const char * kName = "canary";
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

// Ties a metadata key to the SpecialIds member it fills, through a pointer to member, so one loop
// can handle all the ids. required decides whether an absent key is an error; a key of the wrong
// type is an error either way.
struct SpecialKey {
    const char * key;
    int32_t SpecialIds::*field;
    bool required;
};

// A new special token needs a member in SpecialIds and a row here; it is then both read by
// read_special_ids and range-checked by check_token_ids.
constexpr SpecialKey kSpecialKeys[] = {
    {"stt.canary.special.startoftranscript_id", &SpecialIds::startoftranscript, true},
    {"stt.canary.special.endoftext_id", &SpecialIds::endoftext, true},
    {"stt.canary.special.pad_id", &SpecialIds::pad, true},
    {"stt.canary.special.startofcontext_id", &SpecialIds::startofcontext, false},
    {"stt.canary.special.nospeech_id", &SpecialIds::nospeech, false},
    {"stt.canary.special.pnc_id", &SpecialIds::pnc, false},
    {"stt.canary.special.nopnc_id", &SpecialIds::nopnc, false},
    {"stt.canary.special.itn_id", &SpecialIds::itn, false},
    {"stt.canary.special.noitn_id", &SpecialIds::noitn, false},
    {"stt.canary.special.timestamp_id", &SpecialIds::timestamp, false},
    {"stt.canary.special.notimestamp_id", &SpecialIds::notimestamp, false},
    {"stt.canary.special.diarize_id", &SpecialIds::diarize, false},
    {"stt.canary.special.nodiarize_id", &SpecialIds::nodiarize, false},
    {"stt.canary.special.spkchange_id", &SpecialIds::spkchange, false},
    {"stt.canary.special.audioseparator_id", &SpecialIds::audioseparator, false},
    {"stt.canary.special.transcribe_id", &SpecialIds::transcribe, false},
    {"stt.canary.special.translate_id", &SpecialIds::translate, false},
};

// Fills ids row by row and stops at the first error, so on failure the later ids have not been
// read. An absent optional key is not an error, and the prompt builders decide later whether the
// format can do without that token.
transcribe_status read_special_ids(const gguf_context * ctx, SpecialIds & ids) {
    for (const SpecialKey & k : kSpecialKeys) {
        const KvResult r = read_token_id_kv(ctx, k.key, ids.*k.field);
        if (r == KV_WRONG_TYPE)
            return log_error(kBad, k.required ? "%s: special-token KV %s has wrong type"
                                              : "%s: optional special-token KV %s has wrong type",
                             kName, k.key);
        if (r == KV_ABSENT && k.required) return log_error(kBad, "%s: required special-token KV missing: %s", kName, k.key);
    }
    return TRANSCRIBE_OK;
}

// The sub-vocabularies go together: any of them missing, mistyped or of
// another length empties all three.
void read_sub_vocabularies(const gguf_context * ctx, CanaryHParams & hp) {
    // Clearing first keeps a reused object from mixing old entries with new ones, and it is also
    // the final result for a single shared vocabulary, which has no per-language ranges.
    hp.lang_codes.clear(), hp.lang_offsets.clear(), hp.lang_sizes.clear();
    if (hp.single_sp) return;
    // The three arrays are read left to right and the && stops at the first that fails, so the
    // later ones may still be empty while the earlier are filled.
    const bool whole = read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == KV_READ &&
                       read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == KV_READ &&
                       read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == KV_READ;
    // Entry i of each array describes one language, so unequal lengths would make an index into
    // one invalid in another: 4 codes, 4 offsets and 3 sizes leave nothing. This is not an error;
    // a canary2 model merely loses the transcript prefix, and its prompts still work.
    if (!whole || hp.lang_offsets.size() != hp.lang_codes.size() || hp.lang_sizes.size() != hp.lang_codes.size())
        hp.lang_codes.clear(), hp.lang_offsets.clear(), hp.lang_sizes.clear();
}

// Languages that have a token: the sub-vocabularies' codes, then the file's
// language list, each once.
transcribe_status read_language_table(const gguf_context * ctx, CanaryHParams & hp) {
    // The codes are read from the file again instead of taken from hp.lang_codes, because that
    // list is empty for a single vocabulary or after a mismatch. Either list may be absent. Codes
    // en, de followed by languages de, fr give en, de, fr, provided each has a token id.
    std::vector<std::string> candidates, listed;
    read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", candidates);
    if (read_string_array_kv(ctx, "general.languages", listed) == KV_READ)
        candidates.insert(candidates.end(), listed.begin(), listed.end());
    hp.language_codes.clear(), hp.language_token_ids.clear();
    for (const std::string & code : candidates) {
        if (std::find(hp.language_codes.begin(), hp.language_codes.end(), code) != hp.language_codes.end()) continue;
        // For de the key is stt.canary.special.lang.de_id. A language without such a key is
        // dropped silently, and make_prompt later rejects it as unsupported.
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const KvResult r = read_token_id_kv(ctx, key.c_str(), id);
        if (r == KV_WRONG_TYPE) return log_error(kBad, "%s: %s wrong type", kName, key.c_str());
        // Both arrays grow together, which keeps them parallel; find_language_id uses the position
        // in one to index the other.
        if (r == KV_READ) hp.language_codes.push_back(code), hp.language_token_ids.push_back(id);
    }
    hp.translation_pairs.clear();
    // An absent list is accepted and leaves the pairs empty, which translation_pair_allowed takes
    // as permission for every pair. Only a wrong type fails.
    if (read_string_array_kv(ctx, "stt.translation.pairs", hp.translation_pairs) == KV_WRONG_TYPE)
        return log_error(kBad, "%s: stt.translation.pairs wrong type", kName);
    return TRANSCRIBE_OK;
}

// A prompt is made of these ids and looked up in the token table: one past
// its rows would read outside it.
transcribe_status check_token_ids(const CanaryHParams & hp) {
    for (const SpecialKey & k : kSpecialKeys) {
        const int32_t id = hp.special.*k.field;
        // Valid ids run from 0 to vocab_size - 1: with 5000 tokens, 4999 passes and 5000 is
        // refused. An absent id of -1 passes too, since a missing token is dealt with when the
        // prompt is built.
        if (id >= hp.vocab_size)
            return log_error(kBad, "canary: %s (%d) is not below stt.canary.decoder.vocab_size (%d)", k.key, id,
                             hp.vocab_size);
    }
    for (size_t i = 0; i < hp.language_codes.size(); ++i)
        if (hp.language_token_ids[i] >= hp.vocab_size)
            return log_error(kBad, "canary: stt.canary.special.lang.%s_id (%d) is not below stt.canary.decoder.vocab_size (%d)",
                             hp.language_codes[i].c_str(), hp.language_token_ids[i], hp.vocab_size);
    return TRANSCRIBE_OK;
}

// Checks relations between values that the reader cannot judge key by key. The first broken rule
// is logged and returned, so the order below also decides which message the user sees.
transcribe_status check_rules(const CanaryHParams & hp) {
    const cohere::CohereHParams & n = hp.net;
    if (n.enc_n_layers < 1 || n.enc_d_model < 1 || n.enc_n_heads < 1 || n.enc_d_ff < 1 || n.conv_kernel < 1 ||
        n.subsampling_factor < 1 || n.subsampling_channels < 1)
        return log_error(kBad, "canary: encoder hparams must be positive");
    // The heads split the model width evenly: 1024 over 8 heads gives 128 each, while 1024 over 6
    // leaves a remainder and is refused. The positivity test above must come first, or zero heads
    // would divide by zero.
    if (n.enc_d_model % n.enc_n_heads != 0)
        return log_error(kBad, "canary: encoder d_model (%d) not divisible by n_heads (%d)", n.enc_d_model,
                         n.enc_n_heads);
    if (n.dec_n_layers < 1 || n.dec_hidden < 1 || n.dec_n_heads < 1 || n.dec_inner < 1 || n.dec_max_seq_len < 1 ||
        hp.vocab_size < 1)
        return log_error(kBad, "canary: decoder hparams must be positive");
    // The same split holds for the decoder, and here too the test above has already ruled out zero
    // heads.
    if (n.dec_hidden % n.dec_n_heads != 0)
        return log_error(kBad, "canary: decoder d_model (%d) not divisible by n_heads (%d)", n.dec_hidden,
                         n.dec_n_heads);
    // silu and swish are two names for the same function, so both spellings are accepted.
    if (n.activation != "relu" && n.activation != "silu" && n.activation != "swish")
        return log_error(kBad, "canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                         n.activation.c_str());
    if (n.frontend_type != "mel")
        return log_error(kBad, "canary: unsupported frontend type \"%s\" (only \"mel\")", n.frontend_type.c_str());
    if (n.window != "hann")
        return log_error(kBad, "canary: unsupported frontend window \"%s\" (only \"hann\")", n.window.c_str());
    if (n.normalize != "per_feature")
        return log_error(kBad, "canary: unsupported frontend normalize \"%s\"", n.normalize.c_str());
    // A power of two has a single bit set, and subtracting 1 flips that bit and all below it: 512
    // & 511 is 0 and passes, 400 & 399 is 384 and is refused.
    if ((n.n_fft & (n.n_fft - 1)) != 0) return log_error(kBad, "canary: frontend n_fft (%d) must be a power of 2", n.n_fft);
    if (n.pad_mode != "reflect" && n.pad_mode != "constant")
        return log_error(kBad, "canary: unsupported frontend pad_mode \"%s\"", n.pad_mode.c_str());
    // make_prompt treats every format other than canary2 as canary, so an unknown name has to be
    // stopped here or it would get the wrong prompt layout.
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return log_error(kBad, "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                         hp.prompt_format.c_str());
    // Comes last because the comparison needs a vocab_size already known to be positive.
    return check_token_ids(hp);
}

}  // namespace

transcribe_status read_canary_hparams(const gguf_context * ctx, CanaryHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    cohere::CohereHParams & n = hp.net;
    // Set by the code, not read from a key, because the file has no say in it.
    n.log_softmax = true;
    // Calls with a middle argument supply a default for an absent key. Keep single_sp and
    // vocab_size ahead of the steps that use them, and check_rules at the end.
    return KvReader(ctx, kName)
        .u32("stt.canary.encoder.n_layers", n.enc_n_layers)
        .u32("stt.canary.encoder.d_model", n.enc_d_model)
        .u32("stt.canary.encoder.n_heads", n.enc_n_heads)
        .u32("stt.canary.encoder.d_ff", n.enc_d_ff)
        .u32("stt.canary.encoder.conv_kernel", n.conv_kernel)
        .u32("stt.canary.encoder.subsampling_factor", n.subsampling_factor)
        .u32("stt.canary.encoder.subsampling_channels", n.subsampling_channels)
        .u32("stt.canary.encoder.pos_emb_max_len", n.pos_emb_max_len)
        .flag("stt.canary.encoder.use_bias", false, n.use_bias)
        .u32("stt.canary.decoder.n_layers", n.dec_n_layers)
        .u32("stt.canary.decoder.d_model", n.dec_hidden)
        .u32("stt.canary.decoder.n_heads", n.dec_n_heads)
        .u32("stt.canary.decoder.d_ff", n.dec_inner)
        .u32("stt.canary.decoder.max_position", n.dec_max_seq_len)
        .u32("stt.canary.decoder.vocab_size", hp.vocab_size)
        .str("stt.canary.decoder.activation", n.activation)
        .flag("stt.canary.decoder.pre_ln", true, hp.pre_ln)
        .flag("stt.canary.decoder.learn_positional_encodings", false, hp.learn_positional_encodings)
        .flag("stt.canary.decoder.encoder_decoder_proj", false, hp.encoder_decoder_proj)
        .str("stt.canary.tokenizer.prompt_format", hp.prompt_format)
        .flag("stt.canary.tokenizer.single_sp", false, hp.single_sp)
        .then([&] {
            read_sub_vocabularies(ctx, hp);
            return read_special_ids(ctx, hp.special);
        })
        .then([&] { return read_language_table(ctx, hp); })
        .str("stt.frontend.type", n.frontend_type)
        .u32("stt.frontend.num_mels", n.num_mels)
        .u32("stt.frontend.sample_rate", n.sample_rate)
        .u32("stt.frontend.n_fft", n.n_fft)
        .u32("stt.frontend.win_length", n.win_length)
        .u32("stt.frontend.hop_length", n.hop_length)
        .str("stt.frontend.window", n.window)
        .str("stt.frontend.normalize", n.normalize)
        .f32("stt.frontend.dither", n.dither)
        .f32("stt.frontend.pre_emphasis", n.pre_emphasis)
        .f32("stt.frontend.f_min", n.f_min)
        .f32("stt.frontend.f_max", n.f_max)
        .str("stt.frontend.pad_mode", "reflect", n.pad_mode)
        .then([&] { return check_rules(hp); })
        .status();
}

int64_t canary_max_audio_ms(const CanaryHParams & hp) { return cohere::cohere_max_audio_ms(hp.net, false); }

int canary_predict_t_enc(int n, int s) { return cohere::cohere_predict_t_enc(n, s); }

}  // namespace transcribe::canary
