/*
 * Reads the GigaAM keys of a model file into GigaamHParams and refuses values the engine cannot
 * run. Each reader is one KvReader chain, in which then() links check the values that earlier
 * links have stored, so moving a link can make a check look at a default instead of the file's
 * value. read_gigaam_hparams is the entry point: it settles the head and encoder kinds, then calls
 * the readers for that encoder, the language conditioning, the head and the front end. They all
 * share one hp, which may be partly filled when an error is returned.
 */
#include "arch/gigaam/hparams.h"

#include "base/log.h"
#include "base/metadata.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace transcribe::gigaam {
namespace {

// The family name handed to the key readers, the same for every chain here.
constexpr const char * kName = "gigaam";

// Logs a fixed message and returns the error code, so a check can report and leave in one
// statement. The message goes through "%s", so a percent sign in it would be printed and not taken
// as a format.
transcribe_status fail(const char * message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_ERR_GGUF;
}

// Expects d_model to be in hp already, since the head check divides it.
transcribe_status read_conformer(const gguf_context * ctx, GigaamHParams & hp) {
    return KvReader(ctx, kName)
        .u32("stt.gigaam.encoder.n_heads", hp.n_heads)
        .u32("stt.gigaam.encoder.d_ff", hp.d_ff)
        .u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel)
        .u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size)
        .u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len)
        .str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model)
        .str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type)
        .then([&]() -> transcribe_status {
            // The n_heads < 1 test stands first and guards the remainder against a zero divisor.
            // With d_model 768, 16 heads pass at 48 values each, while 10 heads leave a remainder
            // of 8 and are refused.
            if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)",
                        hp.d_model, hp.n_heads);
                return TRANSCRIBE_ERR_GGUF;
            }
            if (hp.self_attention_model != "rotary") {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                        hp.self_attention_model.c_str());
                return TRANSCRIBE_ERR_GGUF;
            }
            if (hp.conv_norm_type != "layer_norm") {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
                        hp.conv_norm_type.c_str());
                return TRANSCRIBE_ERR_GGUF;
            }
            // The subsampling convolutions pad by half the kernel: an even
            // kernel would shift every frame.
            if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0) {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stt.gigaam.encoder.subs_kernel_size=%d must be a positive odd number",
                        hp.subs_kernel_size);
                return TRANSCRIBE_ERR_GGUF;
            }
            return TRANSCRIBE_OK;
        })
        .status();
}

// Parallel arrays as stored in the file: entry s of each describes stage s, and the length of
// layers sets the number of stages.
struct StageArrays {
    std::vector<int32_t> layers, dims, heads, qdim, vdim, ff_mult, conv_kernel, downsampling;
    std::vector<float> input_scales;
};

// Compares the other arrays with layers. read_stages indexes all of them up to layers.size()
// without further tests, so this must pass first.
transcribe_status check_stage_lengths(const StageArrays & a) {
    const size_t s = a.layers.size();
    const std::pair<const char *, size_t> lengths[] = {
        {"stage_dims", a.dims.size()},
        {"stage_heads", a.heads.size()},
        {"stage_qdim", a.qdim.size()},
        {"stage_vdim", a.vdim.size()},
        {"stage_ff_mult", a.ff_mult.size()},
        {"stage_conv_kernel", a.conv_kernel.size()},
        {"stage_downsampling", a.downsampling.size()},
        {"stage_input_scales", a.input_scales.size()},
    };
    for (const auto & [name, n] : lengths) {
        if (n != s) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "gigaam: stt.gigaam.encoder.%s has %zu entries, expected %zu (the length of "
                    "stt.gigaam.encoder.stage_layers)",
                    name, n, s);
            return TRANSCRIBE_ERR_GGUF;
        }
    }
    return TRANSCRIBE_OK;
}

// Limits that one stage must keep by itself. A conv_kernel of 0 means no convolution module;
// otherwise it must be positive and odd, so 31 passes while 30 and -1 do not. qdim must be even.
// Zero layers are allowed, and such a stage still carries one residual scale.
bool stage_geometry_ok(const ZapformerStageHParams & st) {
    return st.layers >= 0 && st.dim >= 1 && st.heads >= 1 && st.qdim >= 1 && st.qdim % 2 == 0 && st.vdim >= 1 &&
           st.ff_mult >= 1 && (st.conv_kernel == 0 || (st.conv_kernel > 0 && st.conv_kernel % 2 == 1)) &&
           st.downsampling >= 1;
}

// Works in two passes. The first builds and checks each stage alone; the second compares stages
// with each other, which needs the largest downsampling factor over all of them.
transcribe_status read_stages(const gguf_context * ctx, const StageArrays & a, GigaamHParams & hp) {
    hp.stages.clear();
    for (size_t s = 0; s < a.layers.size(); ++s) {
        ZapformerStageHParams st;
        st.layers = a.layers[s];
        st.dim = a.dims[s];
        st.heads = a.heads[s];
        st.qdim = a.qdim[s];
        st.vdim = a.vdim[s];
        st.ff_mult = a.ff_mult[s];
        st.conv_kernel = a.conv_kernel[s];
        st.downsampling = a.downsampling[s];
        st.input_scale = a.input_scales[s];
        // The fixed text takes 41 characters and a 64-bit index at most 20 digits, so with the
        // terminator 62 of the 96 bytes are the most that can be used.
        char key[96];
        std::snprintf(key, sizeof key, "stt.gigaam.encoder.stage_%zu.residual_scales", s);
        if (const transcribe_status status = KvReader(ctx, kName).f32s(key, st.residual_scales).status(); status != TRANSCRIBE_OK)
            return status;
        // A stage of 2 layers needs 3 scales. The sum is done in 64 bits because layers comes from
        // the file and may be the largest int32. A layer count of -1 with no scales would match
        // here as 0 == 0; the geometry check below refuses it.
        if (static_cast<int64_t>(st.residual_scales.size()) != static_cast<int64_t>(st.layers) + 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stage %zu residual scale count does not match layers", s);
            return TRANSCRIBE_ERR_GGUF;
        }
        if (!stage_geometry_ok(st)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "gigaam: stage %zu has unsupported geometry (layers=%d dim=%d heads=%d qdim=%d vdim=%d ff_mult=%d "
                    "conv_kernel=%d downsampling=%d)",
                    s, st.layers, st.dim, st.heads, st.qdim, st.vdim, st.ff_mult, st.conv_kernel, st.downsampling);
            return TRANSCRIBE_ERR_GGUF;
        }
        hp.stages.push_back(std::move(st));
    }

    // Starting at 1 keeps the factor valid even with an empty stage list.
    int32_t largest = 1;
    for (const auto & st : hp.stages) largest = std::max(largest, st.downsampling);
    // Summed in 64 bits, so large layer counts from the file cannot overflow before the comparison
    // with n_layers.
    int64_t layer_sum = 0;
    for (size_t s = 0; s < hp.stages.size(); ++s) {
        const auto & st = hp.stages[s];
        // Factors 1, 2, 2, 1 pass with largest 2. Factors 1, 2, 4 fail at stage 1, because 2 is
        // neither 1 nor the largest, 4.
        if (st.downsampling != 1 && st.downsampling != largest) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "gigaam: stage %zu downsampling %d is not supported (each stage must use 1 or the largest factor, %d)",
                    s, st.downsampling, largest);
            return TRANSCRIBE_ERR_GGUF;
        }
        // All stages must share one qdim; stage 0 is the reference and trivially equals itself.
        if (st.qdim != hp.stages[0].qdim) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stage %zu qdim %d differs from stage 0 qdim %d", s, st.qdim,
                    hp.stages[0].qdim);
            return TRANSCRIBE_ERR_GGUF;
        }
        layer_sum += st.layers;
    }
    hp.max_downsampling = largest;
    // This ties the stage list to the global layer count. The film_layers numbers are later
    // checked against n_layers alone, so they name existing layers only if the two agree.
    if (layer_sum != hp.n_layers) return fail("gigaam: Zapformer stage layer counts do not match n_layers");
    return TRANSCRIBE_OK;
}

// The lambdas capture the locals by reference and the whole chain is one expression, so a value
// read by one link is there for the next. The stage arrays must all be read before
// check_stage_lengths, and that must pass before read_stages uses them.
transcribe_status read_zapformer(const gguf_context * ctx, GigaamHParams & hp) {
    std::string activation;
    std::vector<int32_t> channels;
    StageArrays a;
    return KvReader(ctx, kName)
        .str("stt.gigaam.encoder.activation", "silu", activation)
        .then([&]() -> transcribe_status {
            // A file without the key gets "silu". Both names are accepted, but they select
            // different functions through hp.swish.
            if (activation != "silu" && activation != "swish") {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: unsupported Zapformer activation '%s'", activation.c_str());
                return TRANSCRIBE_ERR_GGUF;
            }
            hp.swish = activation == "swish";
            return TRANSCRIBE_OK;
        })
        .flag("stt.gigaam.encoder.causal_frontend", true, hp.causal_frontend)
        .then([&]() -> transcribe_status {
            // A missing key counts as true, so only a file that says false outright is refused.
            if (hp.causal_frontend) return TRANSCRIBE_OK;
            return fail("gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend "
                        "of GigaAM-v4 is validated)");
        })
        .f32("stt.gigaam.encoder.out_norm.scale", hp.out_norm_scale)
        .f32("stt.gigaam.encoder.out_norm.eps", hp.out_norm_eps)
        .f32("stt.gigaam.encoder.rope_base", hp.rope_base)
        .i32s("stt.gigaam.encoder.frontend_channels", channels)
        .then([&]() -> transcribe_status {
            // The size test comes first because min_element on an empty vector returns end(),
            // which must not be dereferenced. subsampling_factor, d_model and feat_in were stored
            // by read_gigaam_hparams before this reader was called.
            if (channels.size() != 3 || *std::min_element(channels.begin(), channels.end()) < 1 ||
                hp.subsampling_factor != 4 || hp.d_model < 1 || hp.feat_in < 7)
                return fail("gigaam: invalid Zapformer frontend dimensions");
            // Replaces the header's defaults of 16, 32 and 64 once all three channel counts are
            // known to be at least 1.
            hp.c0 = channels[0];
            hp.c1 = channels[1];
            hp.c2 = channels[2];
            return TRANSCRIBE_OK;
        })
        .i32s("stt.gigaam.encoder.stage_layers", a.layers)
        .i32s("stt.gigaam.encoder.stage_dims", a.dims)
        .i32s("stt.gigaam.encoder.stage_heads", a.heads)
        .i32s("stt.gigaam.encoder.stage_qdim", a.qdim)
        .i32s("stt.gigaam.encoder.stage_vdim", a.vdim)
        .i32s("stt.gigaam.encoder.stage_ff_mult", a.ff_mult)
        .i32s("stt.gigaam.encoder.stage_conv_kernel", a.conv_kernel)
        .i32s("stt.gigaam.encoder.stage_downsampling", a.downsampling)
        .f32s("stt.gigaam.encoder.stage_input_scales", a.input_scales)
        .then([&]() -> transcribe_status { return check_stage_lengths(a); })
        .then([&]() -> transcribe_status { return read_stages(ctx, a, hp); })
        .status();
}

// Reads the sizes of the predictor and joint network. max_symbols may be missing from the file and
// is then 10; the checks run after all the values are in.
transcribe_status read_rnnt(const gguf_context * ctx, GigaamHParams & hp) {
    return KvReader(ctx, kName)
        .u32("stt.gigaam.predictor.hidden", hp.pred_hidden)
        .u32("stt.gigaam.predictor.n_layers", hp.pred_layers)
        .u32("stt.gigaam.predictor.vocab", hp.pred_vocab)
        .u32("stt.gigaam.joint.hidden", hp.joint_hidden)
        .u32("stt.gigaam.joint.num_classes", hp.joint_classes)
        .str("stt.gigaam.joint.activation", hp.joint_activation)
        .i32("stt.gigaam.rnnt.max_symbols", 10, hp.max_symbols)
        .then([&]() -> transcribe_status {
            if (hp.max_symbols < 1) {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stt.gigaam.rnnt.max_symbols must be positive, got %d",
                        hp.max_symbols);
                return TRANSCRIBE_ERR_GGUF;
            }
            // In RNN-T decoding the class chosen by the joint network is fed back to the predictor
            // as its next input, so both must number the same set of classes.
            if (hp.pred_vocab != hp.joint_classes) {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
                        hp.joint_classes);
                return TRANSCRIBE_ERR_GGUF;
            }
            // The host decoder runs one LSTM layer; decoding with further
            // layers ignored would give plainly wrong text.
            if (hp.pred_layers != 1) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "gigaam: stt.gigaam.predictor.n_layers=%d is not supported (the decoder runs exactly one LSTM "
                        "layer)",
                        hp.pred_layers);
                return TRANSCRIBE_ERR_GGUF;
            }
            return TRANSCRIBE_OK;
        })
        .status();
}

// The CTC head works directly on encoder frames, so its input width must equal d_model, which has
// to be read before this is called.
transcribe_status read_ctc(const gguf_context * ctx, GigaamHParams & hp) {
    return KvReader(ctx, kName)
        .u32("stt.gigaam.head.feat_in", hp.ctc_feat_in)
        .then([&]() -> transcribe_status {
            if (hp.ctc_feat_in == hp.d_model) return TRANSCRIBE_OK;
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in,
                    hp.d_model);
            return TRANSCRIBE_ERR_GGUF;
        })
        .u32("stt.gigaam.head.num_classes", hp.ctc_classes)
        .status();
}

transcribe_status read_frontend(const gguf_context * ctx, GigaamHParams & hp) {
    // A reference into hp, so the links below write straight to the caller's structure.
    FrontendParams & fe = hp.frontend;
    return KvReader(ctx, kName)
        .str("stt.frontend.type", fe.type)
        .frontend(fe)
        .then([&]() -> transcribe_status {
            // Only the Zapformer path compares the encoder's input width with the number of mel
            // bands; for a Conformer this link passes without looking at them.
            if (hp.encoder_kind != ENCODER_ZAPFORMER || hp.feat_in == fe.num_mels) return TRANSCRIBE_OK;
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stt.gigaam.encoder.feat_in=%d differs from stt.frontend.num_mels=%d",
                    hp.feat_in, fe.num_mels);
            return TRANSCRIBE_ERR_GGUF;
        })
        .then([&]() -> transcribe_status {
            // The front end places the window inside one FFT frame and steps
            // by the hop: anything else reads past its buffers or never ends.
            if (fe.win_length < 1 || fe.win_length > fe.n_fft) {
                // A window as long as the FFT is accepted: 320 with n_fft 320 passes, 400 with
                // n_fft 320 does not. The lower bound also keeps caps.min_samples at 1 or more, as
                // load_header copies win_length there.
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "gigaam: stt.frontend.win_length=%d must be between 1 and stt.frontend.n_fft=%d", fe.win_length,
                        fe.n_fft);
                return TRANSCRIBE_ERR_GGUF;
            }
            if (fe.hop_length < 1) {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stt.frontend.hop_length=%d must be at least 1", fe.hop_length);
                return TRANSCRIBE_ERR_GGUF;
            }
            return TRANSCRIBE_OK;
        })
        .f32("stt.frontend.f_min", fe.f_min)
        .f32("stt.frontend.f_max", fe.f_max)
        .flag("stt.frontend.center", false, fe.center)
        .str("stt.frontend.mel_norm", fe.mel_norm)
        .f32("stt.frontend.log_clamp_min", fe.log_clamp_min)
        .f32("stt.frontend.log_clamp_max", fe.log_clamp_max)
        .status();
}

// gguf_find_key returns the key's index, or a negative number if it is absent. Index 0 is a real
// key, hence >= 0.
bool key_exists(const gguf_context * ctx, const char * key) { return gguf_find_key(ctx, key) >= 0; }

// The list must rise strictly, so checking the first entry against 0 and the last against n_layers
// bounds those in between. The empty test comes first because front() and back() need an element.
bool film_layers_ok(const std::vector<int32_t> & layers, int32_t n_layers) {
    if (layers.empty() || layers.front() < 0 || layers.back() >= n_layers) return false;
    // Looks for a neighbouring pair that does not rise; finding none means the list is sorted and
    // free of duplicates. With 18 layers, 2, 5, 9 passes, 2, 5, 5 fails on the pair 5, 5, and 2,
    // 18 already failed the range test above.
    return std::adjacent_find(layers.begin(), layers.end(), [](int32_t a, int32_t b) { return a >= b; }) ==
           layers.end();
}

}  // namespace

// The three keys stand or fall together: all absent means a model without conditioning, and
// anything else must be complete and valid. The fields of hp are cleared first and filled from
// locals at the very end, so a failure after the clearing leaves them empty. load_header tells a
// conditioned model by language_codes being non-empty.
transcribe_status read_language_conditioning(const gguf_context * ctx, GigaamHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    constexpr const char * kCodes = "stt.gigaam.language.codes";
    constexpr const char * kDim = "stt.gigaam.language.embedding_dim";
    constexpr const char * kFilm = "stt.gigaam.language.film_layers";
    constexpr const char * kInvalid = "gigaam: invalid language conditioning metadata";
    hp.language_codes.clear();
    hp.language_embedding_dim = 0;
    hp.film_layers.clear();

    std::vector<std::string> codes;
    const KvResult found = read_string_array_kv(ctx, kCodes, codes);
    // Absent codes alone are not enough to return here. If the dimension or the layer list is
    // present without them, control falls to the next test, which fails because found is not
    // KV_READ.
    if (found == KV_ABSENT && !key_exists(ctx, kDim) && !key_exists(ctx, kFilm)) return TRANSCRIBE_OK;
    // Uses both kinds, so read_gigaam_hparams must have set them; otherwise the defaults,
    // Conformer and RNN-T, would be tested.
    if (found != KV_READ || codes.empty() || hp.encoder_kind != ENCODER_ZAPFORMER || hp.head_kind != HEAD_RNNT)
        return fail(kInvalid);
    int32_t dim = 0;
    if (const transcribe_status s = read_required_u32_kv(ctx, kDim, kName, dim); s != TRANSCRIBE_OK) return s;
    std::vector<int32_t> film;
    // The tests run left to right, so film_layers_ok sees the list only after it has been read
    // successfully.
    if (dim < 1 || read_int32_array_kv(ctx, kFilm, film) != KV_READ || !film_layers_ok(film, hp.n_layers))
        return fail(kInvalid);
    std::set<std::string> seen;
    for (const auto & code : codes) {
        // insert() reports false in second when the code is already in the set, so for ru, en, ru
        // the third entry fails. "auto" is refused because load_header registers it as an alias.
        if (code.empty() || code == "auto" || !seen.insert(code).second) {
            log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: invalid or duplicate language code '%s'", code.c_str());
            return TRANSCRIBE_ERR_GGUF;
        }
    }
    // Reached only after every check has passed; the moves leave the locals unused from here on.
    hp.language_codes = std::move(codes);
    hp.language_embedding_dim = dim;
    hp.film_layers = std::move(film);
    return TRANSCRIBE_OK;
}

// The order of the links carries the dependencies: the kinds choose the later readers, and the
// shared sizes come before the encoder reader, which tests d_model. Language conditioning needs
// both kinds and n_layers, the CTC head needs d_model, and the front end compares its mel count
// with feat_in. After an error hp should not be used; load_header discards the whole model.
transcribe_status read_gigaam_hparams(const gguf_context * ctx, GigaamHParams & hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::string head, encoder;
    return KvReader(ctx, kName)
        .str("stt.gigaam.head_kind", head)
        .then([&]() -> transcribe_status {
            // Checked before the conversion below, which would turn any unknown name into
            // HEAD_CTC.
            if (head != "rnnt" && head != "ctc") {
                log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
                return TRANSCRIBE_ERR_GGUF;
            }
            hp.head_kind = head == "rnnt" ? HEAD_RNNT : HEAD_CTC;
            return TRANSCRIBE_OK;
        })
        .str("stt.gigaam.encoder.type", "conformer", encoder)
        .then([&]() -> transcribe_status {
            // A file without the type key is read as a Conformer. Other names must stop here,
            // since the conversion below maps everything but "zapformer" to that kind.
            if (encoder != "conformer" && encoder != "zapformer") {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "gigaam: unsupported stt.gigaam.encoder.type=%s (expected conformer or zapformer)",
                        encoder.c_str());
                return TRANSCRIBE_ERR_GGUF;
            }
            hp.encoder_kind = encoder == "zapformer" ? ENCODER_ZAPFORMER : ENCODER_CONFORMER;
            return TRANSCRIBE_OK;
        })
        .u32("stt.gigaam.encoder.n_layers", hp.n_layers)
        .u32("stt.gigaam.encoder.d_model", hp.d_model)
        .u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor)
        .u32("stt.gigaam.encoder.feat_in", hp.feat_in)
        .then([&]() -> transcribe_status { return hp.encoder_kind == ENCODER_ZAPFORMER ? read_zapformer(ctx, hp) : read_conformer(ctx, hp); })
        .then([&]() -> transcribe_status { return read_language_conditioning(ctx, hp); })
        .then([&]() -> transcribe_status { return hp.head_kind == HEAD_RNNT ? read_rnnt(ctx, hp) : read_ctc(ctx, hp); })
        .then([&]() -> transcribe_status { return read_frontend(ctx, hp); })
        .status();
}

}  // namespace transcribe::gigaam
