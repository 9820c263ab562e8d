// Whisper models in the legacy single-file format: the record, the special
// tokens, the languages, the front end and the tensor names derived from the
// file's header, so that a run treats the model like one read from GGUF.
#include "arch/whisper/whisper.h"
#include "base/family.h"
#include "base/log.h"
#include "base/whisper_bin.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <string>

namespace transcribe::whisper {
namespace {

// Loading runs in two stages joined by state kept in the model. load_from_bin_header parses the
// file, derives hyperparameters, tokenizer pieces and languages from the header counts, and
// describes each tensor without giving it memory; load_from_bin_weights then picks a backend,
// allocates those tensors and fills them. bin_slots, bin_path and bin_mel_filters carry what the
// second stage needs from the first, so the header stage must have succeeded on the same model.
// The special token ids all follow from the pair that specials_of returns, and the tensor names
// from name_map.
constexpr const char * kBin = "whisper-bin";
// One piece for each 0.02 s step from 0.00 to 30.00 with both ends included, hence 1501 and not
// 1500.
constexpr int32_t kTimestamps = 1501;
// Sets the front end's n_fft as well as the sizes of the window tensor and the filterbank tensor
// (400 / 2 + 1 = 201 bins), so the three must change together.
constexpr int32_t kFft = 400;

// The language codes in token order.
constexpr const char * kLanguageCodes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca",  "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta",  "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az",  "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa",  "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",  "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Suppressed in every step, before the special tokens of the vocabulary.
const std::vector<int32_t> kSuppressMultilingual = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,
    9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956,
    20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254,
};
const std::vector<int32_t> kSuppressEnglish = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,
    5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306,
    16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549,
    47282, 49146,
};

// The first special ids: s (start of transcript) and u (translate).
struct Specials {
    int32_t s, u;
};

// The multilingual formula counts back from the end of the vocabulary: 1501 timestamps plus the
// six ids u to u + 5 make 1507. With n_vocab 51865, u is 50358 and the timestamps run from 50364
// to 51864, the last id. With 51866, u moves to 50359, which leaves room for one more language
// after s. Smaller vocabularies get the fixed pair, where 51864 entries also end exactly on the
// last timestamp, 50357 + 6 + 1500 = 51863.
Specials specials_of(int32_t n_vocab) {
    if (n_vocab < 51865) return {50257, 50357};
    return {50258, n_vocab - 1507};
}

// The encoder depth alone picks the name, except at 32 layers. An unlisted depth isn't an error;
// it gives the plain name "whisper", or "whisper.en" for a file that isn't multilingual.
std::string variant_of(const bin_loader::WhisperBinHParams & h, bool multilingual) {
    std::string name;
    switch (h.n_audio_layer) {
        case 4: name = "whisper-tiny"; break;
        case 6: name = "whisper-base"; break;
        case 12: name = "whisper-small"; break;
        case 24: name = "whisper-medium"; break;
        case 32:
            // The decoder depth is tested before the mel count, because a turbo model also has 128
            // mel bins and would otherwise be named large-v3.
            name = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
            break;
        default: name = "whisper";
    }
    return multilingual ? name : name + ".en";
}

// Only the layer, width, head, context, mel and vocabulary sizes come from the file. The
// feed-forward width is taken as four times the model width, and the front end is fixed.
WhisperHParams hparams_of(const bin_loader::WhisperBinModel & f) {
    const bin_loader::WhisperBinHParams & h = f.hparams;
    const Specials sp = specials_of(h.n_vocab);
    WhisperHParams hp;
    hp.enc_n_layers = h.n_audio_layer;
    hp.enc_d_model = h.n_audio_state;
    hp.enc_n_heads = h.n_audio_head;
    hp.enc_ffn_dim = 4 * h.n_audio_state;
    hp.num_mel_bins = h.n_mels;
    hp.max_source_positions = h.n_audio_ctx;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = h.n_text_layer;
    hp.dec_d_model = h.n_text_state;
    hp.dec_n_heads = h.n_text_head;
    hp.dec_ffn_dim = 4 * h.n_text_state;
    hp.max_target_positions = h.n_text_ctx;
    hp.vocab_size = h.n_vocab;
    hp.dec_activation = "gelu";
    hp.decoder_start_token_id = hp.sot_token_id = sp.s;
    // -1 marks a task token that the model doesn't have. The ids after it are still counted from
    // sp.u, because the layout keeps those positions in an English vocabulary too.
    hp.translate_token_id = f.multilingual ? sp.u : -1;
    hp.transcribe_token_id = f.multilingual ? sp.u + 1 : -1;
    hp.prev_sot_token_id = sp.u + 3;
    hp.no_timestamps_token_id = sp.u + 5;
    // The assignment copies the constant list, so the ids appended next change this model's copy
    // only.
    hp.suppress_tokens = f.multilingual ? kSuppressMultilingual : kSuppressEnglish;
    // Covers s and u to u + 4. The no-timestamps id, u + 5, is left out of this list.
    for (int32_t id : {sp.s, sp.u, sp.u + 1, sp.u + 2, sp.u + 3, sp.u + 4}) hp.suppress_tokens.push_back(id);
    // sp.s - 1 is the end-of-text id: 50256 when s is 50257, and 50257 when s is 50258.
    hp.begin_suppress_tokens = {220, sp.s - 1};
    FrontendParams & fe = hp.frontend;
    fe.type = "mel";
    fe.num_mels = h.n_mels;
    fe.sample_rate = 16000;
    fe.n_fft = fe.win_length = kFft;
    fe.hop_length = 160;
    fe.window = "hann_periodic";
    fe.normalize = "whisper_logmel";
    fe.f_max = 8000.0f;
    fe.center = true;
    fe.mel_norm = "slaney";
    hp.chunk_length = 30;
    // 30 s at 16000 samples per second; with a hop of 160 samples this gives the 3000 frames set
    // next. The chunk length, sample rate, hop and these two values have to stay consistent.
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.cap_lang_detect = hp.cap_translate = f.multilingual;
    hp.cap_timestamps = true;
    return hp;
}

// One tensor's name in the file and its name in the model's context. flatten asks describe_tensors
// to fold all dimensions into one, which is set for the two convolution biases.
struct NameMap {
    std::string legacy, stored;
    bool flatten = false;
};

// Legacy names and the stored names they bind to, in binding order.
std::vector<NameMap> name_map(const bin_loader::WhisperBinHParams & h) {
    std::vector<NameMap> map = {
        {"encoder.positional_embedding", "enc.pos_emb.weight"},
        {"encoder.conv1.weight", "enc.conv.0.weight"},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight"},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight"},
        {"encoder.ln_post.bias", "enc.final_norm.bias"},
        {"decoder.positional_embedding", "dec.pos_emb.weight"},
        {"decoder.token_embedding.weight", "dec.token_embd.weight"},
        {"decoder.ln.weight", "dec.final_norm.weight"},
        {"decoder.ln.bias", "dec.final_norm.bias"},
    };
    // Per layer: legacy part, stored part, whether the part has a bias.
    const std::tuple<const char *, const char *, bool> encoder[] = {
        {"attn_ln", "norm_attn", true}, {"attn.query", "attn.q", true}, {"attn.key", "attn.k", false},
        {"attn.value", "attn.v", true}, {"attn.out", "attn.out", true}, {"mlp_ln", "norm_ffn", true},
        {"mlp.0", "ffn.fc1", true},     {"mlp.2", "ffn.fc2", true},
    };
    // Thirteen parts, two of them keys without a bias, make 24 tensors per decoder layer; the
    // eight encoder parts with one such key make 15. describe_tensors sizes its context with these
    // numbers, so a new part here must be counted there too.
    const std::tuple<const char *, const char *, bool> decoder[] = {
        {"attn_ln", "norm_self", true},
        {"attn.query", "self_attn.q", true},
        {"attn.key", "self_attn.k", false},
        {"attn.value", "self_attn.v", true},
        {"attn.out", "self_attn.out", true},
        {"cross_attn_ln", "norm_cross", true},
        {"cross_attn.query", "cross_attn.q", true},
        {"cross_attn.key", "cross_attn.k", false},
        {"cross_attn.value", "cross_attn.v", true},
        {"cross_attn.out", "cross_attn.out", true},
        {"mlp_ln", "norm_ffn", true},
        {"mlp.0", "ffn.fc1", true},
        {"mlp.2", "ffn.fc2", true},
    };
    // Takes the parts as a generic reference because the two arrays differ in length. For layer 0
    // the first encoder part yields "encoder.blocks.0.attn_ln.weight" bound to
    // "enc.blocks.0.norm_attn.weight", followed by the matching bias pair.
    const auto layers = [&](const char * from, const char * to, int n, const auto & parts) {
        for (int i = 0; i < n; ++i) {
            const std::string lp = from + std::to_string(i) + ".", sp = to + std::to_string(i) + ".";
            for (const auto & [legacy, stored, bias] : parts) {
                map.push_back({lp + legacy + ".weight", sp + stored + ".weight"});
                if (bias) map.push_back({lp + legacy + ".bias", sp + stored + ".bias"});
            }
        }
    };
    layers("encoder.blocks.", "enc.blocks.", h.n_audio_layer, encoder);
    layers("decoder.blocks.", "dec.blocks.", h.n_text_layer, decoder);
    return map;
}

// The pieces the file's vocabulary lacks: the specials and the timestamps.
void add_special_pieces(Tokenizer & tok, const bin_loader::WhisperBinModel & f, const Specials & sp,
                        const std::vector<std::string> & codes) {
    // These ids must agree with the ones hparams_of stores, since both are computed from the same
    // s and u. The task and language pieces are added only for a multilingual file.
    tok.add_special_piece("<|endoftext|>", sp.s - 1);
    tok.add_special_piece("<|startoftranscript|>", sp.s);
    tok.add_special_piece("<|startofprev|>", sp.u + 3);
    tok.add_special_piece("<|nospeech|>", sp.u + 4);
    tok.add_special_piece("<|notimestamps|>", sp.u + 5);
    if (f.multilingual) {
        tok.add_special_piece("<|translate|>", sp.u);
        tok.add_special_piece("<|transcribe|>", sp.u + 1);
        for (size_t i = 0; i < codes.size(); ++i)
            tok.add_special_piece("<|" + codes[i] + "|>", sp.s + 1 + static_cast<int32_t>(i));
    }
    for (int32_t i = 0; i < kTimestamps; ++i) {
        char piece[16];
        // The longest text, "<|30.00|>", takes nine characters and a terminator, so it fits the 16
        // bytes. Index 50 becomes "<|1.00|>" at id u + 56.
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        tok.add_special_piece(piece, sp.u + 6 + i);
    }
}

// Every mapped tensor described in the model's context, with its stream slot.
transcribe_status describe_tensors(const bin_loader::WhisperBinModel & f, WhisperModel & m) {
    const bin_loader::WhisperBinHParams & h = f.hparams;
    // The 11 tensors outside the layers and the two front-end tables need 13 of the 111 extra
    // places; the rest is slack. A model with 4 + 4 layers needs 96 + 60 + 13 = 169 descriptors
    // and gets room for 267.
    const size_t count = static_cast<size_t>(24 * h.n_text_layer + 15 * h.n_audio_layer + 111);
    // The last argument turns data allocation off, so the context holds descriptors only. The data
    // gets its memory in load_from_bin_weights, once the backend is known.
    m.weights_ctx.reset(ggml_init(ggml_init_params{count * ggml_tensor_overhead(), nullptr, true}));
    if (!m.weights_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_context * ctx = m.weights_ctx.get();
    // The values point into f.tensors, so the map is good only while f stays alive and unchanged.
    // A repeated name is refused, because it would be unclear which data to bind.
    std::map<std::string, const bin_loader::BinTensorEntry *> directory;
    for (const bin_loader::BinTensorEntry & e : f.tensors) {
        if (!directory.emplace(e.name, &e).second)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: duplicate tensor \"%s\" in .bin", kBin, e.name.c_str());
    }
    const int64_t bins = kFft / 2 + 1;
    // Both tables are described here but get no entry in bin_slots: their contents don't come from
    // the file's tensor data, and write_table fills them later.
    ggml_tensor * filterbank = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, bins, h.n_mels);
    ggml_tensor * window = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kFft);
    if (filterbank == nullptr || window == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_set_name(filterbank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    std::set<std::string> used;
    for (const NameMap & entry : name_map(h)) {
        const auto it = directory.find(entry.legacy);
        if (it == directory.end())
            return log_error(TRANSCRIBE_ERR_GGUF,
                             "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                             kBin, entry.legacy.c_str(), entry.stored.c_str());
        const bin_loader::BinTensorEntry & e = *it->second;
        // A copy, because flattening changes it: a bias stored as {1, 512} becomes one dimension
        // of 512. The element count stays the same, so the stored bytes can be read as they are.
        int64_t ne[4] = {e.ne[0], e.ne[1], e.ne[2], e.ne[3]};
        int dims = e.n_dims;
        if (entry.flatten) {
            for (int d = 1; d < e.n_dims; ++d) ne[0] *= ne[d];
            dims = 1;
        }
        ggml_tensor * t = ggml_new_tensor(ctx, static_cast<ggml_type>(e.type), dims, ne);
        if (t == nullptr)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: ggml_new_tensor failed for \"%s\"", kBin, entry.stored.c_str());
        ggml_set_name(t, entry.stored.c_str());
        // Keeps the tensor together with its place in the file. The pointer belongs to
        // weights_ctx, so that context must live at least until the slots have been streamed.
        m.bin_slots.push_back({t, e.offset, e.nbytes});
        used.insert(entry.legacy);
    }
    // Leftover tensors fail the load, since the model would otherwise run without part of its
    // weights. The loop goes on after the first one so that the log names each of them.
    bool unconsumed = false;
    for (const bin_loader::BinTensorEntry & e : f.tensors) {
        if (used.count(e.name) != 0) continue;
        log_msg(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kBin,
                e.name.c_str());
        unconsumed = true;
    }
    return unconsumed ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK;
}

// The tensor must already have backend memory. The sizes must match exactly: for 80 mel bins the
// filterbank is 201 * 80 floats, or 64320 bytes, and a table for another mel count is rejected
// before anything is written.
transcribe_status write_table(ggml_tensor * t, const std::vector<float> & values, const char * what) {
    const size_t have = values.size() * sizeof(float), want = ggml_nbytes(t);
    if (have != want)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: %s size mismatch (have %zu bytes, expected %zu)", kBin, what, have, want);
    ggml_backend_tensor_set(t, values.data(), 0, have);
    return TRANSCRIBE_OK;
}

}  // namespace

// On success the caller owns *out, a model with tensor descriptors but no weight data yet. On a
// parse or build error *out stays null and the partly built model is freed by its unique_ptr.
transcribe_status load_from_bin_header(const char * path, transcribe_model ** out) {
    if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    bin_loader::WhisperBinModel file;
    if (const transcribe_status s = bin_loader::parse_whisper_bin(path, file); s != TRANSCRIBE_OK) return s;
    const bin_loader::WhisperBinHParams & h = file.hparams;
    const Specials sp = specials_of(h.n_vocab);
    auto model = std::make_unique<WhisperModel>();
    model->ops = &arch;
    model->variant = variant_of(h, file.multilingual);
    WhisperHParams hp = hparams_of(file);
    model->hparams = std::move(hp);

    std::vector<std::string> codes;
    // Capped by the table's 100 codes. A count of 99 drops only the last code, "yue", and the ids
    // stay aligned because the table is in token order.
    const int32_t n_codes = std::min<int32_t>(file.n_languages, static_cast<int32_t>(std::size(kLanguageCodes)));
    for (int32_t i = 0; file.multilingual && i < n_codes; ++i) codes.emplace_back(kLanguageCodes[i]);
    Tokenizer::DecodeOnlySpecials specials;
    // Beginning and end of text share one id, the one just below s.
    specials.bos = specials.eos = sp.s - 1;
    if (const transcribe_status s = model->tokenizer_.load_decode_only_raw_bytes(file.vocab, specials); s != TRANSCRIBE_OK)
        return s;
    add_special_pieces(model->tokenizer_, file, sp, codes);

    apply_family_invariants(*model);
    if (file.multilingual) {
        model->language_codes = codes;
        // Kept parallel to language_codes: entry i of both describes the same language, so "en"
        // has id s + 1. The English branch adds no ids, because such a model has no language
        // tokens to choose from.
        for (size_t i = 0; i < codes.size(); ++i) model->language_token_ids.push_back(sp.s + 1 + static_cast<int32_t>(i));
    } else {
        // Set after apply_family_invariants, so that nothing done there can switch these two back
        // on for an English model.
        model->caps.lang_detect = false;
        model->caps.translate = false;
        model->language_codes = {"en"};
    }
    model->set_languages(model->language_codes);

    if (const transcribe_status s = describe_tensors(file, *model); s != TRANSCRIBE_OK) return s;
    // Needs the finished descriptors, so it must follow describe_tensors. The second stage reaches
    // the filterbank and the window through model->weights.
    if (const transcribe_status s = build_whisper_weights(model->weights_ctx.get(), model->hparams, model->weights);
        s != TRANSCRIBE_OK)
        return s;
    // The second stage opens the file again by this path and reads at the recorded offsets, so the
    // file must stay in place and unchanged until then.
    model->bin_path = path;
    model->bin_mel_filters = std::move(file.filters);
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_from_bin_weights(const transcribe_model_load_params * params, transcribe_model * base) {
    // The cast gives null for a null base as well as for a model of another family, so the single
    // check below covers both.
    auto * m = dynamic_cast<WhisperModel *>(base);
    if (params == nullptr || m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (const transcribe_status s = load_common::init_backends(params->backend, params->device, "whisper", m->plan);
        s != TRANSCRIBE_OK)
        return s;
    m->primary_backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    // Has to come after the backend choice and before any data is written, because both the
    // streaming and write_table fill memory that is reserved here.
    if (const transcribe_status s = load_common::allocate_copied_weights(m->weights_ctx.get(), m->plan, kBin, m->storage);
        s != TRANSCRIBE_OK)
        return s;
    if (const transcribe_status s = bin_loader::stream_tensor_data_from_bin(m->bin_path.c_str(), m->bin_slots, "whisper");
        s != TRANSCRIBE_OK)
        return s;
    const int32_t n_fft = m->hparams.frontend.n_fft;
    std::vector<float> window(static_cast<size_t>(n_fft));
    // Dividing by n_fft and not n_fft - 1 makes the window periodic, as the front end's
    // "hann_periodic" states. With 400 points, index 0 gives 0, index 100 gives 0.5 and index 200
    // gives the peak of 1.
    for (int32_t i = 0; i < n_fft; ++i)
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n_fft)));
    if (const transcribe_status s = write_table(m->weights.mel_filterbank, m->bin_mel_filters, "mel filterbank");
        s != TRANSCRIBE_OK)
        return s;
    if (const transcribe_status s = write_table(m->weights.window, window, "hann window"); s != TRANSCRIBE_OK) return s;
    // Must follow both write_table calls, because the two vectors are handed over here and can't
    // be relied on afterwards.
    if (const transcribe_status s = install_mel_from_buffers(m->hparams, std::move(m->bin_mel_filters), std::move(window), m->mel);
        s != TRANSCRIBE_OK)
        return s;
    // The slots have served their purpose once the data is in place; filling the tensors again
    // would need a new list from describe_tensors.
    m->bin_slots.clear();
    use_cpu_kernels(m->weights, m->int8, m->plan.primary);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
