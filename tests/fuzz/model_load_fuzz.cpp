// libFuzzer target: a model file's bytes through the whole loading path, once
// metadata-only and once in full, and through a probe family that reads every
// key with every typed reader and places every tensor of the file (some
// declared as F32, so they are converted at load); then through the legacy
// Whisper reader, whose tensors are declared from its directory and filled.
#include "base/loader.h"
#include "base/metadata.h"
#include "base/weights.h"
#include "base/whisper_bin.h"
#include "transcribe.h"

#include <ggml-cpp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A global because remove_input, an atexit handler, takes no arguments. It is constructed before
// main, and the handler is registered later, so at exit the handler runs before this string is
// destroyed.
std::string g_path;

// This and probe_run only fill the last two slots of kProbe: the probe is loaded and then freed,
// and no session is opened on it here.
transcribe_status probe_init_context(transcribe_model *, const transcribe_session_params *, transcribe_session **) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}
transcribe_status probe_run(transcribe_session *, const float *, int, const transcribe_run_params *) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

// Declared ahead because probe_header takes its address while the table itself needs probe_header.
// Without extern this would be a definition of a const object with no initializer.
extern const transcribe::ArchOps kProbe;

// The model that probe_header creates and probe_weights fills. The destructor releases the storage
// while the tensors in weights still exist, then frees their context; plan is the first member, so
// it is destroyed last.
struct ProbeModel : transcribe_model {
    ~ProbeModel() override {
        storage.reset();
        if (weights != nullptr) ggml_free(weights);
    }
    transcribe::BackendPlan plan;  // outlives the storage's buffers
    ggml_context * weights = nullptr;
    transcribe::load_common::WeightStorage storage;
};

// Stores the model in *out before anything can fail, so an early return still leaves it reachable
// for the caller to release. Only the capability and language reads can end the load here; the
// results of the later reads are dropped.
transcribe_status probe_header(transcribe::Loader & loader, const transcribe_model_load_params *,
                               transcribe_model ** out) {
    using namespace transcribe;
    auto * model = new ProbeModel;
    *out = model;
    model->ops = &kProbe;
    if (const transcribe_status s = read_capability_kv(loader.gguf(), model->caps); s != TRANSCRIBE_OK) return s;
    if (const transcribe_status s = read_languages_kv(loader.gguf(), *model); s != TRANSCRIBE_OK) return s;
    const int64_t n_kv = gguf_get_n_kv(loader.gguf());
    // Each key meets readers of types it does not hold as well as its own, so the mismatch paths
    // run too. The outputs are declared inside the loop, so nothing read for one key carries over
    // to the next.
    for (int64_t i = 0; i < n_kv; ++i) {
        const char * key = gguf_get_key(loader.gguf(), i);
        std::string s;
        bool b;
        uint32_t u;
        float f;
        int32_t id;
        std::vector<std::string> strs;
        std::vector<int32_t> ints;
        std::vector<float> floats;
        read_string_kv(loader.gguf(), key, s);
        read_bool_kv(loader.gguf(), key, b);
        read_uint32_kv(loader.gguf(), key, u);
        read_float32_kv(loader.gguf(), key, f);
        read_token_id_kv(loader.gguf(), key, id);
        read_string_array_kv(loader.gguf(), key, strs);
        read_int32_array_kv(loader.gguf(), key, ints);
        read_float32_array_kv(loader.gguf(), key, floats);
        read_optional_int32_kv(loader.gguf(), key, "probe", 0, id);
    }
    FrontendParams frontend;
    KvReader(loader.gguf(), "probe", KvReader::Texts::plain).frontend(frontend);
    // Asked only after the reads above have filled the model from the file; the answers themselves
    // do not matter.
    model->accepts_language("en");
    model->allows_translation_pair("en", "de");
    return TRANSCRIBE_OK;
}

// Declares a tensor for each one in the file, then has the shared loader fill them. The cast holds
// because kProbe pairs this function with probe_header, which creates a ProbeModel. On a failure
// after model.weights is set, the model's destructor frees that context.
transcribe_status probe_weights(transcribe::Loader & loader, const transcribe_model_load_params * params,
                                transcribe_model * base) {
    using namespace transcribe;
    auto & model = static_cast<ProbeModel &>(*base);
    ggml_context * meta = nullptr;
    // Opens the file a second time to get ggml descriptions of its tensors; no_alloc is true, so
    // their data is not read. The meta context is separate from the gguf one: it survives
    // gguf_free and needs its own ggml_free.
    gguf_context * again = gguf_init_from_file(loader.path.c_str(), gguf_init_params{true, &meta});
    if (again == nullptr) return TRANSCRIBE_ERR_GGUF;
    gguf_free(again);
    const int64_t n = gguf_get_n_tensors(loader.gguf());
    // Holds descriptors only, with no tensor data. The size leaves one spare slot: 3 tensors get
    // room for 4, and a file without tensors still asks for a nonzero size.
    model.weights = ggml_init(ggml_init_params{static_cast<size_t>(n + 1) * ggml_tensor_overhead(), nullptr, true});
    int64_t i = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t), ++i) {
        // Odd positions are widened unless they are F32 already. Of three Q8_0 tensors, number 1
        // is declared F32 while 0 and 2 keep Q8_0, so one file can exercise both plain copying and
        // conversion.
        const bool widen = i % 2 == 1 && t->type != GGML_TYPE_F32;
        ggml_tensor * declared = ggml_new_tensor(model.weights, widen ? GGML_TYPE_F32 : t->type, GGML_MAX_DIMS, t->ne);
        ggml_set_name(declared, t->name);
        std::vector<float> table;
        load_common::read_f32_tensor_checked(loader.gguf(), loader.path.c_str(), t->name, 0, "probe", table);
        // The lookup accepts just F32 or F16 and gives only the first dimension as the shape. Its
        // result is dropped, so a tensor that does not match does not stop the loop.
        weights::find_tensor(model.weights, t->name, {GGML_TYPE_F32, GGML_TYPE_F16}, {t->ne[0]}, "probe");
    }
    // Freed only after the loop, which reads names and dimensions out of it; the declared tensors
    // hold their own copies.
    ggml_free(meta);
    // The plan has to be filled first: both primary_backend and load_weights take it from the
    // model.
    const transcribe_status status = load_common::init_backends(params->backend, params->device, "probe", model.plan);
    if (status != TRANSCRIBE_OK) return status;
    model.primary_backend = model.plan.primary;
    return load_common::load_weights(loader.path.c_str(), loader.gguf(), model.weights, model.plan, params, "probe",
                                     model.storage);
}

const transcribe::ArchOps kProbe = {"probe", probe_header, probe_weights, probe_init_context, probe_run};

// What a family does with a parsed legacy file: a tensor per directory entry,
// one buffer for them all, then the payloads.
void stream_legacy_whisper(const transcribe::bin_loader::WhisperBinModel & bin) {
    using namespace transcribe;
    ggml_context_ptr ctx(
        ggml_init(ggml_init_params{(bin.tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true}));
    std::vector<bin_loader::BinStreamSlot> slots;
    for (const bin_loader::BinTensorEntry & e : bin.tensors) {
        ggml_tensor * t = ggml_new_tensor(ctx.get(), static_cast<ggml_type>(e.type), e.n_dims, e.ne);
        slots.push_back({t, e.offset, e.nbytes});
    }
    // Declared after ctx so that on every return the storage goes first, then the plan, and the
    // tensors' context last.
    BackendPlan plan;
    load_common::WeightStorage storage;
    // The order matters: allocation needs the filled plan, and the tensors have no memory to
    // stream into until it succeeds.
    if (load_common::init_backends(1, nullptr, "fuzz", plan) != TRANSCRIBE_OK ||
        load_common::allocate_copied_weights(ctx.get(), plan, "fuzz", storage) != TRANSCRIBE_OK)
        return;
    bin_loader::stream_tensor_data_from_bin(bin.path.c_str(), slots, "fuzz");
}

void remove_input() { std::remove(g_path.c_str()); }

}  // namespace

// Picks one file name per process, such as /tmp/orvel-fuzz-4711.bin for pid 4711, so that parallel
// runs do not overwrite each other's input. An empty TMPDIR counts as unset.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char * tmp = std::getenv("TMPDIR");
    g_path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvel-fuzz-" +
             std::to_string(getpid()) + ".bin";
    std::atexit(remove_input);
    transcribe_log_set(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // Mode "wb" truncates, so a short input keeps no tail of a longer one before it. A failed
    // write aborts, since the loaders would otherwise see bytes other than the input.
    FILE * f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    // Pass 0 reads metadata only, pass 1 loads in full with no_mmap off, and pass 2 loads in full
    // with it on.
    for (int pass = 0; pass < 3; ++pass) {
        params.metadata_only = pass == 0;
        params.no_mmap = pass == 2;
        transcribe_model * model = nullptr;
        transcribe_model_load_file(g_path.c_str(), &params, &model);
        transcribe_model_free(model);

        transcribe::Loader loader;
        // Leaves the passes, not the function: a file that this loader refuses still goes to the
        // legacy parser below.
        if (loader.open(g_path.c_str()) != TRANSCRIBE_OK) break;
        // Declared after loader, so the model is destroyed before the loader it was read through.
        transcribe::ModelPtr probed;
        if (transcribe::load_with_arch(kProbe, loader, params, probed) == TRANSCRIBE_OK)
            transcribe::resolve_roles(probed.get());
    }

    transcribe::bin_loader::WhisperBinModel bin;
    if (transcribe::bin_loader::parse_whisper_bin(g_path.c_str(), bin) == TRANSCRIBE_OK) stream_legacy_whisper(bin);
    return 0;
}
