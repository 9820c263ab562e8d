// Compute back ends: which ggml registries may be used, which back ends a
// model runs on, device descriptions, contained frees of ggml objects, and
// scheduler graph allocation with buffer-growth logging.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <ggml-cpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

enum BackendKind : int32_t {
    BACKEND_UNKNOWN = 0,
    BACKEND_CPU = 1,
    BACKEND_METAL = 2,
    BACKEND_VULKAN = 3,
    BACKEND_CUDA = 4,
    BACKEND_ROCM = 5,
    BACKEND_SYCL = 6,
    BACKEND_ACCEL = 7,
    BACKEND_GPU = 8,  // any GPU
};

// "cpu", "metal", ...; "unknown" outside 1..8.
const char * kind_name(int32_t kind);
BackendKind classify_backend_type(enum ggml_backend_dev_type type, const char * registry_name);
BackendKind classify_device(ggml_backend_dev_t device);
// Indexes of the GPU devices in order, then of the integrated GPUs.
std::vector<size_t> gpu_probe_order(const std::vector<enum ggml_backend_dev_type> & types);

// The back ends of one model: primary first, then accelerators, the CPU last
// and once. Owns them.
// A model declares its plan before every member that holds memory on the
// plan's back ends (weight storage, derived and folded weights in buffers of
// their own), and each such context before its buffer: members go last to
// first, so the default destructor frees every buffer before its context and
// before the back ends themselves.
struct BackendPlan {
    BackendPlan() = default;
    ~BackendPlan() { reset(); }
    BackendPlan(const BackendPlan &) = delete;
    BackendPlan & operator=(const BackendPlan &) = delete;

    void reset();  // frees every back end (contained)

    int32_t request = 0;  // as given; values above 6 stored as 0
    ggml_backend_t primary = nullptr;
    BackendKind primary_kind = BACKEND_UNKNOWN;
    std::vector<ggml_backend_t> backends;
};

// Whether a decoder reuses one step graph for its single-token passes and
// decodes a batch together (GPU kinds) instead of building a one-token graph
// for every step and running batch members one by one (unknown, CPU and
// accelerator kinds).
bool uses_step_graph(BackendKind kind);

// Tests only: take one path whatever the back end (automatic: the kind decides).
enum class StepPath { automatic, rebuilt, reusable };
void force_step_path(StepPath path);

namespace load_common {
// Chooses the back ends for a request (transcribe_backend_request) and an optional device:
// TRANSCRIBE_ERR_INVALID_ARGUMENT for an invalid request, foreign device, accelerator primary or kind mismatch;
// TRANSCRIBE_ERR_BACKEND for nothing of the requested kind, or a device that will not open.
transcribe_status init_backends(int32_t request, transcribe_device * device, const char * log_name, BackendPlan & out);
}  // namespace load_common

// The TRANSCRIBE_BACKENDS list as a mask of classes (cpu 1, metal 2, vulkan 4,
// cuda 8, rocm 16, other bit 31); unknown names are logged once per call.
uint32_t parse_backend_mask(const char * value);
// The classes a mask lets through, as the unknown-name message shows them.
std::string allowed_backend_list(uint32_t mask);
// The class bit of a ggml registry name.
uint32_t backend_class(const char * registry_name);
// Whether a registry may be used at all; CPU classes always may.
bool backend_reg_filter(const char * registry_name);
// ggml's devices whose registries pass the filter; none on a CPU below the build's level.
std::vector<ggml_backend_dev_t> registered_devices();

// Whether a Metal device is treated as lacking simdgroup matrix products: the
// test switch's value ("*" or part of the name) or the device's own answer.
bool metal_lacks_simdgroup(const char * device_name, const char * switch_value, bool supports_family7);

// Each frees (NULL does nothing) and contains a failure in a warning.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);
// Owners that release through the contained frees above: ggml-cpp.h's own
// owners would let a teardown failure escape a destructor.
struct SafeBufferFree {
    void operator()(ggml_backend_buffer_t buffer) const { safe_buffer_free(buffer); }
};
struct SafeSchedFree {
    void operator()(ggml_backend_sched_t sched) const { safe_sched_free(sched); }
};
using SafeBufferPtr = std::unique_ptr<ggml_backend_buffer, SafeBufferFree>;
using SafeSchedPtr = std::unique_ptr<ggml_backend_sched, SafeSchedFree>;
// Frees a run's scheduler and graph context and clears both.
void release_compute_scratch(ggml_backend_sched_t & sched, ggml_context_ptr & graph_ctx);
// Allocates the graph; logs each back end's buffer when it changed (debug).
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * name, int index, int64_t extent);

}  // namespace transcribe
