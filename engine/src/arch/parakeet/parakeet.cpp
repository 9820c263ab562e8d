/*
 * Loads a Parakeet model in two stages and makes its sessions. The header stage reads metadata
 * only and derives the capabilities and features from it; the weight stage reopens the file,
 * places the tensors on the chosen backends and derives further tensors from them. The second
 * stage relies on the hyperparameters and diarizer settings the first one left in the model. The
 * operation table at the end exposes these functions together with the run and stream entry
 * points, and its address also identifies a model as belonging to this family.
 */
#include "arch/parakeet/parakeet.h"

#include "arch/parakeet/prompt.h"
#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "base/log.h"
#include "base/metadata.h"
#include "blocks/folded_batch_norm.h"
#include "blocks/sortformer/hparams.h"

#include <gguf.h>

#include <memory>

namespace transcribe::parakeet {
namespace {

constexpr const char * kName = "parakeet";

// The prefix matters only when the flag is set: load_weights then uses it to find the diarizer's
// tensors among the model's own.
transcribe_status read_diarizer_keys(const gguf_context * gguf, ParakeetModel & m) {
    return KvReader(gguf, kName)
        .flag("stt.parakeet.diarizer.embedded", false, m.diarizer_embedded)
        .str("stt.parakeet.diarizer.tensor_prefix", "sortformer.", m.diarizer_prefix)
        .status();
}

// Used both for the shortest accepted input in load_header and for the front end built in
// load_weights, so the two can't disagree. Padding and window are fixed here and not taken from
// the front-end settings.
MelConfig mel_config(const FrontendParams & fe) {
    MelConfig c;
    c.sample_rate = fe.sample_rate;
    c.num_mels = fe.num_mels;
    c.n_fft = fe.n_fft;
    c.win_length = fe.win_length;
    c.hop_length = fe.hop_length;
    c.pre_emphasis = fe.pre_emphasis;
    c.f_min = fe.f_min;
    c.f_max = fe.f_max;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";  // the stored "hann" is the symmetric window
    c.normalize = fe.normalize;
    return c;
}

}  // namespace

// Applied before the metadata is read, so a capability the readers set replaces the value given
// here.
void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The table's address serves as the type check: a model of another architecture has a
    // different ops pointer and is refused.
    if (model == nullptr || model->ops != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<ParakeetSession>();
    session->model = model;
    // Without params the session keeps its default thread count and precision.
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return TRANSCRIBE_OK;
}

bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    // The cast yields null for a null model as well as for one of another family, and both are
    // answered with false.
    const auto * m = dynamic_cast<const ParakeetModel *>(model);
    if (m == nullptr || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
    const int32_t style = m->hparams.att_context_style;
    // The attention style decides which single stream extension fits: one kind for cache-aware
    // models, the other for buffered ones. Other styles accept none.
    return (style == ATT_CHUNKED_LIMITED && kind == TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T')) ||
           (style == ATT_CHUNKED_LIMITED_RC && kind == TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S'));
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // Held by a unique_ptr until the end, so an early return frees the half-read model and leaves
    // *out null.
    auto model = std::make_unique<ParakeetModel>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? kDefaultVariant : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->set_languages({});

    const gguf_context * gguf = loader.gguf();
    // The steps run in this order and the first failure stops the load. The unary plus turns each
    // lambda into a plain function pointer; without it they would have different types and
    // couldn't share one list.
    for (const auto & step : {
             +[](const gguf_context * g, ParakeetModel & m) { return read_capability_kv(g, m.caps); },
             +[](const gguf_context * g, ParakeetModel & m) { return read_languages_kv(g, m); },
             +[](const gguf_context * g, ParakeetModel & m) { return m.tokenizer_.load(g); },
             +[](const gguf_context * g, ParakeetModel & m) { return read_parakeet_hparams(g, m.hparams); },
             +[](const gguf_context * g, ParakeetModel & m) { return read_diarizer_keys(g, m); },
         }) {
        if (const transcribe_status status = step(gguf, *model); status != TRANSCRIBE_OK) return status;
    }
    ParakeetHParams & hp = model->hparams;
    // Needs both the hyperparameters and the capabilities, so it has to follow the readers.
    model->set_language_aliases(prompt_language_aliases(hp, model->caps));
    if (hp.has_vad) model->features |= TRANSCRIBE_FEATURE_LONG_FORM;
    // Buffered streaming needs its three chunk lists, which the reader checked;
    // cache-aware streaming a bounded window.
    const bool cache_aware =
        hp.att_context_style == ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 && hp.att_context_right >= 0;
    if (cache_aware || hp.att_context_style == ATT_CHUNKED_LIMITED_RC) model->caps.streaming = true;
    if (hp.att_context_style == ATT_CHUNKED_LIMITED_RC) {
        // A copy with regular attention and the fallback context on both sides. The model's own
        // hparams keep the chunked style, which accepts_ext_kind reads.
        ParakeetHParams offline = hp;
        offline.att_context_style = ATT_REGULAR;
        offline.att_context_left = offline.att_context_right = kFallbackContext;
        offline.att_context_size_choices = {{kFallbackContext, kFallbackContext}};
        model->offline_hparams = std::move(offline);
    }
    if (hp.head_kind == HEAD_CTC) {
        // Widened to 64 bits before the complement, so that feature bits above the lower 32 aren't
        // cleared along with this one.
        model->features &= ~uint64_t{TRANSCRIBE_FEATURE_VOCABULARY};
    } else {
        model->features |= TRANSCRIBE_FEATURE_VOCABULARY;
    }
    if (model->diarizer_embedded) model->features |= TRANSCRIBE_FEATURE_DIARIZATION;
    // The front end needs two frames: one hop of samples.
    model->caps.min_samples = mel_shortest_input(mel_config(hp.frontend), 1, !hp.length_masking);
    *out = model.release();
    return TRANSCRIBE_OK;
}

// Folds each block's batch-norm weight, bias, mean and variance into one scale and one shift
// vector of d_model values. It reads tensor contents, so it must run after the weights are loaded.
// The new tensors live in bn_ctx and bn_buffer, which have to last as long as the blocks that
// point to them.
transcribe_status fuse_batch_norm(ParakeetModel & m) {
    std::vector<fast_conformer::Block> & blocks = m.weights.blocks;
    if (blocks.empty()) return TRANSCRIBE_OK;
    const int64_t d = m.hparams.d_model;
    // Room for the descriptors of two tensors per block plus a little slack, 48 for 24 blocks;
    // no_alloc is set, so the data goes into the backend buffer allocated below.
    m.bn_ctx.reset(ggml_init(ggml_init_params{blocks.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true}));
    if (!m.bn_ctx) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet: batch-norm fold context failed");
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].bn_scale = ggml_new_tensor_1d(m.bn_ctx.get(), GGML_TYPE_F32, d);
        blocks[i].bn_shift = ggml_new_tensor_1d(m.bn_ctx.get(), GGML_TYPE_F32, d);
        ggml_format_name(blocks[i].bn_scale, "enc.blocks.%zu.conv.bn.scale", i);
        ggml_format_name(blocks[i].bn_shift, "enc.blocks.%zu.conv.bn.shift", i);
    }
    // Allocates every tensor of the context at once, so all of them must be created before this
    // call and none can be written before it.
    m.bn_buffer.reset(ggml_backend_alloc_ctx_tensors(m.bn_ctx.get(), m.plan.backends.back()));
    if (!m.bn_buffer) return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet: batch-norm fold buffer failed");
    std::vector<float> scale, shift;
    for (fast_conformer::Block & b : blocks) {
        fold_batch_norm(b.conv_bn_w, b.conv_bn_b, b.conv_bn_mean, b.conv_bn_var, scale, shift);
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & m) {
    std::vector<load_common::ConvPwF32Slot> slots;
    // Collects the half-precision pointwise convolution weights; those of other types stay as they
    // are. Each slot carries the address of the block's pointer, so the blocks must not be moved
    // while the list is in use.
    for (fast_conformer::Block & b : m.weights.blocks)
        for (ggml_tensor ** slot : {&b.conv_pw1_w, &b.conv_pw2_w})
            if ((*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, slots, kName, m.promoted_ctx, m.promoted_buffer);
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * model = dynamic_cast<ParakeetModel *>(base);
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ParakeetHParams & hp = model->hparams;
    model->mel.reset();
    model->mel.emplace(mel_config(hp.frontend));

    // With no_alloc set this reads only the tensors' names, types and shapes into a new ggml
    // context; the data follows through load_common::load_weights.
    ggml_context * described = nullptr;
    gguf_context_ptr gguf(gguf_init_from_file(loader.path.c_str(), gguf_init_params{true, &described}));
    // The model takes the context over before the error check, so it is freed with the model on
    // every path.
    model->tensors.reset(described);
    if (!gguf) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet: cannot reopen %s for its tensors", loader.path.c_str());
    // Binds the block and head pointers to the described tensors. Their data isn't there yet, so
    // nothing may read values until the load further down has succeeded.
    if (const transcribe_status s = build_parakeet_weights(model->tensors.get(), hp, model->weights); s != TRANSCRIBE_OK)
        return s;
    // Null params mean backend request 0 and no particular device.
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, model->plan); s != TRANSCRIBE_OK)
        return s;
    model->backend_name = ggml_backend_name(model->plan.primary);
    model->primary_backend = model->plan.primary;
    if (const transcribe_status s = load_common::load_weights(loader.path.c_str(), gguf.get(), model->tensors.get(),
                                                              model->plan, params, kName, model->storage);
        s != TRANSCRIBE_OK)
        return s;
    model->diarizer.reset();
    // The diarizer's tensors come from the same file and context as the model's, so they are
    // already loaded here. The step reads the file's metadata and has to come before gguf is
    // released.
    if (model->diarizer_embedded) {
        model->diarizer = std::make_unique<sortformer::SortformerEmbedded>();
        if (const transcribe_status s = sortformer::init_embedded_diarizer(gguf.get(), model->tensors.get(),
                                                                           model->diarizer_prefix.c_str(), *model->diarizer);
            s != TRANSCRIBE_OK)
            return s;
    }
    gguf.reset();
    // Other normalisation types have no running statistics to fold, so their blocks get no scale
    // and shift.
    if (hp.conv_norm_type == CONV_BATCH_NORM) {
        if (const transcribe_status s = fuse_batch_norm(*model); s != TRANSCRIBE_OK) return s;
    }
    if (const transcribe_status s = promote_conv_pw_to_f32_on_cpu(*model); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = build_host_decoder_weights(hp, model->weights, model->host); s != TRANSCRIBE_OK)
        return s;
    // Folds the diarizer's batch norms too and gives it a front end of its own, since its mel
    // settings may differ from the model's. run_multitalker refuses a model that lacks either.
    if (model->diarizer) {
        if (const transcribe_status s = sortformer::fuse_embedded_diar_bn(*model->diarizer, model->plan.backends.back(),
                                                                          model->diarizer_bn);
            s != TRANSCRIBE_OK)
            return s;
        model->diarizer_mel.reset();
        model->diarizer_mel.emplace(sortformer::mel_config(model->diarizer->hparams));
    }
    return TRANSCRIBE_OK;
}

// load_header comes first, then load_weights on the model it returned; init_context accepts only
// models whose ops point at this object.
const ArchOps arch = {
    .name = "parakeet",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
};

}  // namespace transcribe::parakeet
