/*
 * Chooses and opens the ggml back ends a model runs on, and frees them without letting exceptions
 * out. Devices come from registered_devices(), which applies the TRANSCRIBE_BACKENDS mask, and are
 * classified by device type and registry name. init_backends() opens a given or a probed device
 * and fills a BackendPlan whose last entry is the CPU back end; BackendPlan::reset() frees that
 * list backwards. alloc_sched_graph() and safe_sched_free() share a mutex-guarded map of buffer
 * sizes per scheduler, so schedulers seen by the first belong to the second for freeing. The C
 * functions at the end expose a model's device and its properties.
 */
#include "base/backend.h"

#include "base/env.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/model.h"
#include "base/params.h"
#include "common/cpu_level.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace transcribe {
namespace {

// Process-wide override read by uses_step_graph(); atomic because force_step_path() may run on
// another thread.
std::atomic<StepPath> g_step_path{StepPath::automatic};

// Class bits of the mask: 1 cpu, 2 metal, 4 vulkan, 8 cuda, 16 rocm, and the top bit for a
// registry with none of the known names. parse_backend_mask(), backend_class() and
// allowed_backend_list() each spell these numbers out, so a new class has to be added to all
// three.
constexpr uint32_t kAllClasses = 0xFFFFFFFFu;
constexpr uint32_t kOtherClass = 1u << 31;

bool equals_ignoring_case(const std::string & a, const char * b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower() is undefined for a negative char, which a byte above 127 can
        // be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool starts_with(const char * text, const char * prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Parsed once per process, on the filter's first call.
uint32_t env_backend_mask() {
    static const uint32_t mask = parse_backend_mask(std::getenv("TRANSCRIBE_BACKENDS"));
    return mask;
}

// Gives a printable name in every case, so the result can go straight into a "%s" or strstr().
const char * device_name(ggml_backend_dev_t device) {
    const char * name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

// "*" or a part of the device's name.
bool switch_names(const char * value, const char * name) {
    // The empty value is ruled out first because strstr() finds an empty string in any name, which
    // would turn the switch on for every device.
    return value != nullptr && value[0] != '\0' && (std::strcmp(value, "*") == 0 || std::strstr(name, value) != nullptr);
}

bool device_lacks_simdgroup(ggml_backend_dev_t device) {
    // No Metal back end is built here to ask; only the test switch decides.
    return classify_device(device) == BACKEND_METAL &&
           metal_lacks_simdgroup(device_name(device), std::getenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM"), true);
}

// Opens a device and turns an exception into a null result, so that a probe can move on to the
// next device. A null returned by ggml itself comes back without a log line here.
ggml_backend_t dev_init_checked(ggml_backend_dev_t device, const char * log_name) {
    try {
        // Thrown inside the try block, so the injected fault takes the same path as a real one.
        if (switch_names(std::getenv("TRANSCRIBE_TEST_DEV_INIT_THROW"), device_name(device)))
            throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
        return ggml_backend_dev_init(device, nullptr);
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", log_name, device_name(device),
                e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", log_name,
                device_name(device));
    }
    return nullptr;
}

// Opens the first device that fits and works, discrete GPUs before integrated ones. BACKEND_GPU
// accepts a GPU of any class; another kind must match the device's class exactly. got is written
// only on success, and the caller owns the returned back end.
ggml_backend_t try_init_kind(BackendKind kind, const char * log_name, BackendKind & got) {
    const std::vector<ggml_backend_dev_t> devices = registered_devices();
    std::vector<enum ggml_backend_dev_type> types;
    for (auto * d : devices) types.push_back(ggml_backend_dev_type(d));
    for (size_t index : gpu_probe_order(types)) {
        ggml_backend_dev_t device = devices[index];
        const BackendKind k = classify_device(device);
        if (kind != BACKEND_GPU && k != kind) continue;
        ggml_backend_t backend = dev_init_checked(device, log_name);
        if (backend == nullptr) continue;
        // A Metal device without the matrix multiply is treated by how it was asked for: the
        // automatic search frees it and looks further, while an explicit Metal request keeps it
        // and only warns.
        if (device_lacks_simdgroup(device)) {
            if (kind == BACKEND_GPU) {
                log_msg(TRANSCRIBE_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                        log_name, device_name(device));
                safe_backend_free(backend);
                continue;
            }
            log_msg(TRANSCRIBE_LOG_WARN,
                    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                    "incorrect and very slow",
                    log_name, device_name(device));
        }
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", log_name, kind_name(k), device_name(device));
        got = k;
        return backend;
    }
    return nullptr;
}

// Appends each accelerator that opens; one that fails is passed over, so this step cannot fail the
// load. It never sets the primary, and it has to run before finish_with_cpu() to keep the CPU back
// end last.
void append_accel_backends(const char * log_name, BackendPlan & plan) {
    for (ggml_backend_dev_t device : registered_devices()) {
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        if (ggml_backend_t backend = dev_init_checked(device, log_name)) {
            plan.backends.push_back(backend);
            log_msg(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", log_name, device_name(device));
        }
    }
}

ggml_backend_t open_cpu(const char * log_name) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", log_name);
    return cpu;
}

// Ends the list with the CPU back end; it becomes the primary when there is none.
transcribe_status finish_with_cpu(const char * log_name, BackendPlan & plan) {
    ggml_backend_t cpu = open_cpu(log_name);
    if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
    plan.backends.push_back(cpu);
    // With a GPU opened before, the primary stays as it is. With accelerators alone, as in request
    // 4, the list is accelerators then CPU, and the CPU is the primary.
    if (plan.primary == nullptr) {
        plan.primary = cpu;
        plan.primary_kind = BACKEND_CPU;
    }
    return TRANSCRIBE_OK;
}

// Requests 1 and 4 both mean the CPU; they differ only in whether accelerators are added, which
// the callers decide. Request 0 and values out of range give BACKEND_UNKNOWN.
BackendKind requested_kind(int32_t request) {
    switch (request) {
        case 1: case 4: return BACKEND_CPU;
        case 2: return BACKEND_METAL;
        case 3: return BACKEND_VULKAN;
        case 5: return BACKEND_CUDA;
        case 6: return BACKEND_ROCM;
        default: return BACKEND_UNKNOWN;
    }
}

// Looks the handle up by pointer among the allowed devices without reading through it, so a stale
// or made-up handle is merely not found. A device excluded by TRANSCRIBE_BACKENDS counts as
// unregistered too. The device walk can throw.
bool is_registered(ggml_backend_dev_t device) {
    const auto devices = registered_devices();
    return device != nullptr && std::find(devices.begin(), devices.end(), device) != devices.end();
}

// Builds the plan around a device the caller picked. The handle is checked for registration before
// any ggml call reads its type, and there is no fallback to another device when it fails to open.
transcribe_status init_with_device(int32_t request, ggml_backend_dev_t device, const char * log_name,
                                   BackendPlan & plan) {
    if (!is_registered(device)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", log_name);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", log_name, device_name(device));
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const BackendKind kind = classify_device(device);
    const BackendKind wanted = requested_kind(request);
    // Request 0 takes a device of any class. Otherwise the classes must agree: request 5 with a
    // Vulkan device is refused, and so is request 1 with any GPU.
    if (request != 0 && kind != wanted) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", log_name,
                kind_name(kind), kind_name(wanted));
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = dev_init_checked(device, log_name);
    if (backend == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", log_name, device_name(device));
        return TRANSCRIBE_ERR_BACKEND;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", log_name, kind_name(kind), device_name(device));
    // The opened back end is already the CPU one, so it ends the list itself; finish_with_cpu()
    // would add a second. Accelerators join only for request 4 and go in before it.
    if (kind == BACKEND_CPU) {
        if (request == 4) append_accel_backends(log_name, plan);
        plan.backends.push_back(backend);
        plan.primary = backend;
        plan.primary_kind = BACKEND_CPU;
        return TRANSCRIBE_OK;
    }
    if (device_lacks_simdgroup(device))
        log_msg(TRANSCRIBE_LOG_WARN,
                "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                "incorrect and very slow",
                log_name, device_name(device));
    plan.backends.push_back(backend);
    plan.primary = backend;
    plan.primary_kind = kind;
    append_accel_backends(log_name, plan);
    return finish_with_cpu(log_name, plan);
}

// Runs a ggml free function and contains whatever it throws, so teardown can go on with the
// remaining resources and can be called from a destructor.
template <class Free>
void safe_free(const char * function, Free free_it) {
    try {
        free_it();
        // Checked after the real free, so the test switch exercises the handlers without leaking
        // the resource.
        if (env::str("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr)
            throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception & e) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", function, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                function);
    }
}

// Guards the map below, which is shared by all threads.
std::mutex t_scratch_mutex;
// Last reported buffer size of each back end, in the scheduler's own order, keyed by the
// scheduler's address.
std::map<ggml_backend_sched_t, std::vector<uint64_t>> t_scratch_high_water;

}  // namespace

// Whether decoding steps use the reusable graph. A forced path wins for any kind; under the
// automatic one it is used on GPU classes, including SYCL and unnamed GPUs, and not on CPU,
// accelerator or unknown.
bool uses_step_graph(BackendKind kind) {
    switch (g_step_path.load()) {
        case StepPath::rebuilt: return false;
        case StepPath::reusable: return true;
        case StepPath::automatic: break;
    }
    return kind != BACKEND_UNKNOWN && kind != BACKEND_CPU && kind != BACKEND_ACCEL;
}

void force_step_path(StepPath path) { g_step_path.store(path); }

// The array is indexed by the BackendKind value, so its order must follow that enum: 3 gives
// "vulkan". Anything outside 1 to 8 gives "unknown".
const char * kind_name(int32_t kind) {
    static constexpr const char * kNames[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
    return kind >= 1 && kind <= 8 ? kNames[kind] : kNames[0];
}

// The device type decides first; the registry name only tells GPUs apart, by a case-sensitive
// prefix. A GPU whose registry is null or has another name is BACKEND_GPU, which an automatic
// request can still use.
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char * registry_name) {
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU) return BACKEND_CPU;
    if (type == GGML_BACKEND_DEVICE_TYPE_ACCEL) return BACKEND_ACCEL;
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) return BACKEND_UNKNOWN;
    if (registry_name == nullptr) return BACKEND_GPU;
    if (starts_with(registry_name, "MTL") || starts_with(registry_name, "Metal")) return BACKEND_METAL;
    if (starts_with(registry_name, "Vulkan")) return BACKEND_VULKAN;
    if (starts_with(registry_name, "CUDA")) return BACKEND_CUDA;
    if (starts_with(registry_name, "ROCm")) return BACKEND_ROCM;
    if (starts_with(registry_name, "SYCL")) return BACKEND_SYCL;
    return BACKEND_GPU;
}

BackendKind classify_device(ggml_backend_dev_t device) {
    if (device == nullptr) return BACKEND_UNKNOWN;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    return classify_backend_type(ggml_backend_dev_type(device), reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

// Returns indices into types, discrete GPUs first and integrated ones after, each group in
// registry order; other types are dropped. For CPU, IGPU, GPU, GPU the result is 2, 3, 1.
std::vector<size_t> gpu_probe_order(const std::vector<enum ggml_backend_dev_type> & types) {
    std::vector<size_t> order;
    for (auto wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
        for (size_t i = 0; i < types.size(); ++i) {
            if (types[i] == wanted) order.push_back(i);
        }
    }
    return order;
}

// primary points at an entry of the list, so it is cleared rather than freed on its own. request
// keeps its value. A second call finds an empty list and does nothing.
void BackendPlan::reset() {
    // Last first: the CPU back end, which the others may lean on, goes last.
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) safe_backend_free(*it);
    backends.clear();
    primary = nullptr;
    primary_kind = BACKEND_UNKNOWN;
}

namespace load_common {

// Any earlier plan in out is freed first, even when the request turns out to be invalid. After an
// error out may hold some opened back ends, which the next reset() frees.
transcribe_status init_backends(int32_t request, transcribe_device * device, const char * log_name, BackendPlan & out) {
    out.reset();
    // The unsigned cast catches negative values with the same test: -1 becomes 4294967295, above
    // 6. An invalid request is recorded as 0.
    out.request = static_cast<uint32_t>(request) > 6 ? 0 : request;
    if (static_cast<uint32_t>(request) > 6) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", log_name, request);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (device != nullptr)
        return init_with_device(request, reinterpret_cast<ggml_backend_dev_t>(device), log_name, out);

    switch (request) {
        case 0: {
            BackendKind kind = BACKEND_UNKNOWN;
            // Finding no GPU is not an error here: primary stays null and finish_with_cpu() makes
            // the CPU the primary.
            if (ggml_backend_t gpu = try_init_kind(BACKEND_GPU, log_name, kind)) {
                out.backends.push_back(gpu);
                out.primary = gpu;
                out.primary_kind = kind;
            }
            append_accel_backends(log_name, out);
            return finish_with_cpu(log_name, out);
        }
        case 1:
        case 4: {
            if (request == 4) append_accel_backends(log_name, out);
            const transcribe_status status = finish_with_cpu(log_name, out);
            if (status == TRANSCRIBE_OK)
                log_msg(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", log_name, request == 1 ? "strict" : "with accel");
            return status;
        }
        // Requests 2, 3, 5 and 6 name a GPU class. When no such device opens the call fails
        // instead of falling back to the CPU, which is added only as the last entry.
        default: {
            const BackendKind wanted = requested_kind(request);
            BackendKind kind = BACKEND_UNKNOWN;
            ggml_backend_t backend = try_init_kind(wanted, log_name, kind);
            if (backend == nullptr) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", log_name, kind_name(wanted));
                return TRANSCRIBE_ERR_BACKEND;
            }
            out.backends.push_back(backend);
            out.primary = backend;
            out.primary_kind = kind;
            append_accel_backends(log_name, out);
            return finish_with_cpu(log_name, out);
        }
    }
}

}  // namespace load_common

// Reads a list separated by commas, spaces or tabs, ignoring case. A null or empty value allows
// everything, but one holding only separators or unknown names gives 0, which the filter then
// narrows to the CPU. "metal, cuda" gives 2 | 8 = 10.
uint32_t parse_backend_mask(const char * value) {
    if (value == nullptr || value[0] == '\0') return kAllClasses;
    static constexpr std::pair<const char *, uint32_t> kTokens[] = {
        {"cpu", 1}, {"metal", 2}, {"vulkan", 4}, {"cuda", 8}, {"rocm", 16}, {"other", kOtherClass}, {"all", kAllClasses}};
    uint32_t mask = 0;
    bool unknown = false;
    std::string token;
    // The loop has no end condition because the terminating zero must also pass through the body:
    // it closes the last name, and only then does the break run.
    for (const char * c = value;; ++c) {
        if (*c != '\0' && *c != ',' && *c != ' ' && *c != '\t') {
            token += *c;
            continue;
        }
        if (!token.empty()) {
            const auto * match = std::find_if(std::begin(kTokens), std::end(kTokens),
                                              [&](const auto & t) { return equals_ignoring_case(token, t.first); });
            if (match != std::end(kTokens)) {
                mask |= match->second;
            } else {
                unknown = true;
            }
            token.clear();
        }
        if (*c == '\0') break;
    }
    if (unknown)
        log_msg(TRANSCRIBE_LOG_ERROR,
                "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
                "vulkan, cuda, rocm, other, all)",
                value, allowed_backend_list(mask).c_str());
    return mask;
}

// Spells a mask out for the log. "cpu" is listed whether or not its bit is set, matching the
// filter, so 10 reads "cpu,metal,cuda" and 0 reads "cpu".
std::string allowed_backend_list(uint32_t mask) {
    if ((mask | 1u) == kAllClasses) return "all";
    std::string list = "cpu";
    static constexpr std::pair<uint32_t, const char *> kNames[] = {
        {2, "metal"}, {4, "vulkan"}, {8, "cuda"}, {16, "rocm"}, {kOtherClass, "other"}};
    for (const auto & [bit, name] : kNames) {
        if (mask & bit) list += std::string(",") + name;
    }
    return list.substr(0, 63);
}

// Maps a ggml registry name to one class bit by whole-name comparison, ignoring case. BLAS and
// ZenDNN share the CPU bit, so the mask cannot exclude them; a null or unlisted name falls into
// the "other" class.
uint32_t backend_class(const char * registry_name) {
    if (registry_name == nullptr) return kOtherClass;
    const std::string name = registry_name;
    for (const char * cpu : {"cpu", "blas", "zendnn"}) {
        if (equals_ignoring_case(name, cpu)) return 1;
    }
    static constexpr std::pair<const char *, uint32_t> kClasses[] = {
        {"metal", 2}, {"vulkan", 4}, {"cuda", 8}, {"hip", 16}};
    for (const auto & [n, bit] : kClasses) {
        if (equals_ignoring_case(name, n)) return bit;
    }
    return kOtherClass;
}

bool backend_reg_filter(const char * registry_name) {
    // The CPU bit is forced on because a plan cannot be finished without a CPU back end.
    const uint32_t allowed = env_backend_mask() | 1u;
    if (backend_class(registry_name) & allowed) return true;
    // The text is built only when a callback is there to receive it; snprintf() cuts a long name
    // to the buffer.
    if (log_callback_installed()) {
        char line[160];
        std::snprintf(line, sizeof line, "backend '%s' not registered: excluded by allowed-backend mask",
                      registry_name != nullptr ? registry_name : "(null)");
        log_msg(TRANSCRIBE_LOG_DEBUG, "%s", line);
    }
    return false;
}

// Walks ggml's registry afresh on each call and keeps the devices whose registry passes the mask,
// in ggml's order. The handles belong to ggml. The test switch throws before anything is touched,
// so callers behind a C interface need a guard.
std::vector<ggml_backend_dev_t> registered_devices() {
    if (env::str("TRANSCRIBE_TEST_DEVICE_WALK_THROW") != nullptr) throw std::bad_alloc();
    std::vector<ggml_backend_dev_t> devices;
    // ggml's registry starts its CPU code, which a CPU below the build's level cannot run.
    if (!orvel::missing_cpu_features().empty()) return devices;
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
        if (backend_reg_filter(reg != nullptr ? ggml_backend_reg_name(reg) : nullptr)) devices.push_back(device);
    }
    return devices;
}

// The test switch can only add the defect: a match reports it whatever the GPU supports, and
// otherwise supports_family7 decides.
bool metal_lacks_simdgroup(const char * device_name, const char * switch_value, bool supports_family7) {
    if (switch_names(switch_value, device_name != nullptr ? device_name : "")) return true;
    return !supports_family7;
}

// Null is accepted, so a caller can free a back end that never opened.
void safe_backend_free(ggml_backend_t backend) {
    if (backend != nullptr) safe_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer != nullptr) safe_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    safe_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    std::lock_guard<std::mutex> lock(t_scratch_mutex);
    // The entry must go with the scheduler: a later one may get the same address and would inherit
    // its sizes, hiding its first report.
    t_scratch_high_water.erase(sched);
}

// Both arguments are left null, so a repeated call does nothing. The scheduler goes before the
// context that holds the graph's tensors.
void release_compute_scratch(ggml_backend_sched_t & sched, ggml_context_ptr & graph_ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    graph_ctx.reset();
}

// Allocates the graph and logs each back end whose buffer size differs from the last report,
// whether larger or smaller. False means the allocation failed, and then the recorded sizes are
// unchanged. A negative extent is left out of the log line.
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * name, int index, int64_t extent) {
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;
    std::vector<std::pair<std::string, uint64_t>> changes;
    {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        auto & sizes = t_scratch_high_water[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        // The all-ones value matches no real size, so the first allocation reports every back end,
        // even one with a buffer of 0 bytes.
        if (sizes.size() != static_cast<size_t>(n)) sizes.assign(n, ~uint64_t{0});
        for (int i = 0; i < n; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
            const uint64_t size = ggml_backend_sched_get_buffer_size(sched, backend);
            if (size == sizes[i]) continue;
            sizes[i] = size;
            changes.emplace_back(ggml_backend_name(backend), size);
        }
    }
    // Logged after the lock is released: the mutex is not recursive, and a log callback that freed
    // a scheduler would otherwise deadlock. The unit is 10^6 bytes, so 52428800 bytes print as
    // 52.4 MB.
    for (const auto & [backend, size] : changes) {
        const double mb = static_cast<double>(size) / 1e6;
        if (extent >= 0) {
            log_msg(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", name, index, backend.c_str(),
                    mb, static_cast<long long>(extent));
        } else {
            log_msg(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", name, index, backend.c_str(), mb);
        }
    }
    return true;
}

}  // namespace transcribe

extern "C" {

// The handle is ggml's and is not to be freed by the caller. Null stands for no model, no primary
// back end, or a device that the mask now leaves out.
transcribe_device * transcribe_model_device(const transcribe_model * model) {
    if (model == nullptr || model->primary_backend == nullptr) return nullptr;
    transcribe_device * out = nullptr;
    // A failed device walk reads as no device.
    transcribe::guarded("transcribe_model_device", [&]() -> transcribe_status {
        ggml_backend_dev_t device = ggml_backend_get_device(model->primary_backend);
        if (transcribe::is_registered(device)) out = reinterpret_cast<transcribe_device *>(device);
        return TRANSCRIBE_OK;
    });
    return out;
}

transcribe_status transcribe_device_get_info(transcribe_device * device, transcribe_device_info * out) {
    using namespace transcribe;
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The size the caller declared is checked before the struct is used any further, since a
    // shorter one could not hold the required fields.
    if (!covers(*out, StructRule<transcribe_device_info>::min_size)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    return guarded("transcribe_device_get_info", [&]() -> transcribe_status {
        auto * dev = reinterpret_cast<ggml_backend_dev_t>(device);
        // Covers null as well, and has to precede the property calls, which read through the
        // handle.
        if (!is_registered(dev)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(dev, &props);
        // Treats an empty string like a missing one, so the fallbacks below apply to both. The
        // name falls back to the property record and then to the kind; the description ends at "".
        auto text = [](const char * s) { return s != nullptr && s[0] != '\0' ? s : nullptr; };
        transcribe_device_info info;
        transcribe_device_info_init(&info);
        const char * kind = kind_name(classify_device(dev));
        const char * name = text(ggml_backend_dev_name(dev));
        // The strings are borrowed pointers, not copies made here.
        info.name = name ? name : text(props.name) ? props.name : kind;
        const char * description = text(ggml_backend_dev_description(dev));
        info.description = description ? description : text(props.description) ? props.description : "";
        info.backend = kind;
        info.device_id = props.device_id;
        info.memory_total = props.memory_total;
        info.memory_free = props.memory_free;
        // Types 0 to 3 pass through unchanged; any other value is reported as a GPU.
        info.type = props.type >= 0 && props.type <= 3 ? static_cast<int32_t>(props.type) : TRANSCRIBE_DEVICE_GPU;
        // This ggml's property record ends at the capabilities: no further id.
        info.extra_id = nullptr;
        // The record is filled locally first, so an earlier failure leaves the caller's struct as
        // it was.
        return copy_out(info, out);
    });
}

}  // extern "C"
