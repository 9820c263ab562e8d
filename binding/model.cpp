/*
 * Loads a model and answers questions about it through engine calls on one shared handle. load
 * checks the library version before it passes any struct to the engine, then gives the raw handle
 * to a ModelInner, whose destructor frees it. capabilities and device initialise an engine record,
 * have it filled and copy from it, turning a non-zero status into an Error.
 */
#include "binding/model.h"

#include "binding/types.h"
#include "binding/version.h"

#include <algorithm>

namespace orvel::binding {

Result<Model> Model::load(const std::filesystem::path & path, const ModelOptions & options) {
    if (auto gate = ensure_compatible(); !gate) return std::unexpected(std::move(gate.error()));
    // c_path must stay alive until the load call returns, since the engine gets a pointer into it;
    // a path with a zero byte is refused here.
    auto c_path = CText::from(path.native());
    if (!c_path) return std::unexpected(std::move(c_path.error()));

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = options.backend;
    params.device = options.device;
    params.no_mmap = options.no_mmap;
    params.metadata_only = options.metadata_only;

    transcribe_model * raw = nullptr;
    const transcribe_status status = transcribe_model_load_file(c_path->get(), &params, &raw);
    if (status != 0) return std::unexpected(error_for_status(status, "load " + path.string()));
    // From here the shared_ptr owns the handle: copies of the Model and its sessions share it, and
    // the last one to go frees it.
    return Model(std::make_shared<ModelInner>(raw));
}

Result<Capabilities> Model::capabilities() const {
    transcribe_capabilities raw;
    transcribe_capabilities_init(&raw);
    const transcribe_status status = transcribe_model_get_capabilities(inner_->raw(), &raw);
    if (status != 0) return std::unexpected(error_for_status(status, "capabilities"));
    Capabilities out;
    out.sample_rate = raw.sample_rate;
    out.languages = engine_texts(raw.languages, raw.n_languages);
    out.timestamp_granularity = timestamp_kind_from(raw.timestamp_granularity);
    out.language_detection = raw.lang_detect;
    out.translation = raw.translate;
    out.streaming = raw.streaming;
    out.max_audio_ms = raw.max_audio_ms;
    out.translation_targets = engine_texts(raw.translate_targets, raw.n_translate_targets);
    out.min_samples = std::max(raw.min_samples, 1);  // an engine that does not say leaves 0
    return out;
}

std::uint32_t Model::roles() const { return transcribe_model_roles(inner_->raw()); }

Result<Device> Model::device() const {
    transcribe_device * handle = transcribe_model_device(inner_->raw());
    // A null handle brings no status to translate, so the Backend error is made by hand.
    if (handle == nullptr) return std::unexpected(Error(ErrorKind::Backend, "model has no resolved device"));
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    const transcribe_status status = transcribe_device_get_info(handle, &info);
    if (status != 0) return std::unexpected(error_for_status(status, "device_get_info"));
    return Device::from_raw(info, handle);
}

}  // namespace orvel::binding
