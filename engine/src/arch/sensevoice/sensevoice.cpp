/*
 * Loads a SenseVoice GGUF file in two passes and opens sessions on the result; callers reach it
 * through the operations table at the end. The header pass creates the model from metadata alone,
 * taking the vocabulary size from the tokenizer, and the weights pass uses that size to check
 * tensor shapes. The weights pass then picks backends, fills the tensors and builds the front end
 * last, since that step reads CMVN vectors out of loaded tensors. A session only borrows its
 * model, through a plain pointer.
 */
#include "arch/sensevoice/sensevoice.h"

#include "arch/sensevoice/run.h"
#include "base/log.h"
#include "base/metadata.h"

#include <ggml-backend.h>

#include <memory>

namespace transcribe::sensevoice {
namespace {

constexpr const char * kName = "sensevoice";

// Stores the lookup's result in ref even when it is null. The bool lets callers chain the calls
// with || or &&, which stops at the first tensor refused.
bool bind(ggml_context * ctx, ggml_tensor *& ref, const std::string & name, const std::vector<ggml_type> & types,
          std::vector<int64_t> ne) {
    ref = weights::find_tensor(ctx, name.c_str(), types, ne, kName);
    return ref != nullptr;
}

transcribe_status build_frontend(SenseVoiceModel & m) {
    const SenseVoiceHParams & hp = m.hparams;
    KaldiFbankParams p;
    p.num_mels = hp.num_mels;
    p.sample_rate = hp.sample_rate;
    p.frame_length = hp.win_length;
    p.frame_shift = hp.hop_length;
    p.lfr_m = hp.lfr_m;
    p.lfr_n = hp.lfr_n;
    p.out_dim = hp.d_input;
    p.upscale_samples = hp.upscale_samples;
    p.apply_cmvn = true;
    // The front end keeps its own host copies of the two CMVN vectors. The tensors may live in
    // device memory, so they are read through the backend call, which needs their data to be
    // loaded already.
    for (const auto & [tensor, host] :
         {std::pair{m.weights.cmvn_shift, &p.cmvn_shift}, std::pair{m.weights.cmvn_scale, &p.cmvn_scale}}) {
        host->resize(static_cast<size_t>(hp.d_input));
        ggml_backend_tensor_get(tensor, host->data(), 0, host->size() * sizeof(float));
    }
    return KaldiFbankFrontend::create(std::move(p), kName, m.frontend);
}

}  // namespace

void apply_family_invariants(transcribe_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
    model.features |= TRANSCRIBE_FEATURE_ITN | TRANSCRIBE_FEATURE_FAMILY_LOADED;
}

transcribe_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The vocabulary size comes from load_header, which counts the tokenizer's pieces. Without it
    // the CTC head shapes below could not be checked.
    if (hp.vocab_size <= 0)
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                         hp.vocab_size);
    const int64_t D = hp.d_model, In = hp.d_input;
    // Shapes are in ggml order, with the dimension that varies fastest first, so the query table
    // holds one row of d_input values per query.
    if (!bind(ctx, w.cmvn_shift, "frontend.cmvn.shift", weights::f32_only, {In}) ||
        !bind(ctx, w.cmvn_scale, "frontend.cmvn.scale", weights::f32_only, {In}) ||
        !bind(ctx, w.embed, "enc.embed.weight", weights::f32_only, {In, k_query_rows}))
        return TRANSCRIBE_ERR_GGUF;
    const sanm::EncoderGeometry geometry{In, D, hp.d_ff, hp.kernel_size, hp.n_blocks, hp.tp_blocks};
    if (const transcribe_status s = sanm::bind_encoder(ctx, kName, geometry, w); s != TRANSCRIBE_OK) return s;
    const bool ok = bind(ctx, w.ctc_w, "ctc.head.weight", weights::matrix_types, {D, hp.vocab_size}) &&
                    bind(ctx, w.ctc_b, "ctc.head.bias", weights::f32_only, {hp.vocab_size});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The address of the operations table identifies the family, so a model made by another loader
    // is refused before the session can point to it.
    if (model == nullptr || model->ops != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    auto session = std::make_unique<SenseVoiceSession>();
    session->model = model;
    // Null parameters are accepted and leave the session's own defaults in place.
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->precision = params->precision;
    }
    *out = session.release();
    return TRANSCRIBE_OK;
}

// Reads metadata only, so the model is not runnable until load_weights has succeeded. Until the
// final release the unique_ptr owns the model: an early error return frees it and leaves *out
// null.
transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto model = std::make_unique<SenseVoiceModel>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->set_languages({});
    const gguf_context * gguf = loader.gguf();
    if (const transcribe_status s = read_capability_kv(gguf, model->caps); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_languages_kv(gguf, *model); s != TRANSCRIBE_OK) return s;
    model->set_language_aliases({"auto"});
    if (const transcribe_status s = model->tokenizer_.load(gguf); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_sensevoice_hparams(gguf, model->hparams); s != TRANSCRIBE_OK) return s;
    // Needs the tokenizer loaded above. This count is the size that both CTC head tensors must
    // have.
    model->hparams.vocab_size = static_cast<int32_t>(model->tokenizer_.pieces.size());
    // Set after the capability keys are read, so these two limits hold whatever the file says.
    model->caps.max_audio_ms = k_max_audio_ms;
    model->caps.min_samples = std::max(model->hparams.win_length, 1);  // one filterbank frame
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * base) {
    auto * m = dynamic_cast<SenseVoiceModel *>(base);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_context * described = nullptr;
    // The first field asks for no allocation: this creates tensor descriptions with shapes and
    // types but reads no tensor data.
    gguf_context_ptr gguf(gguf_init_from_file(loader.path.c_str(), gguf_init_params{true, &described}));
    // Ownership is taken before the check below, so the descriptions are freed with the model even
    // when opening the file failed halfway.
    m->weight_ctx.reset(described);
    if (!gguf || described == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status s = build_sensevoice_weights(described, m->hparams, m->weights); s != TRANSCRIBE_OK)
        return s;
    // Null parameters mean backend request 0 and no particular device.
    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m->plan); s != TRANSCRIBE_OK)
        return s;
    m->primary_backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    const transcribe_status loaded =
        load_common::load_weights(loader.path.c_str(), gguf.get(), described, m->plan, params, kName, m->storage);
    // The file's metadata is needed only while the data is loaded. The tensor descriptions live on
    // in weight_ctx, and m->weights points into them.
    gguf.reset();
    if (loaded != TRANSCRIBE_OK) return loaded;
    return build_frontend(*m);
}

// There must be a single instance of this table, because init_context compares its address with
// model->ops.
const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

}  // namespace transcribe::sensevoice
