/*
 * Gets a GGUF model's weights into backend memory, either by pointing tensors straight into the
 * memory-mapped file or by allocating a buffer and reading their bytes into it. load_weights runs
 * the two halves in order: allocation first gives tensors their buffers, then streaming fills
 * those that are not mapped. WeightStorage carries the mapping and both buffers between the
 * halves, and a tensor's buffer pointer tells which kind it is. The other functions serve loaders
 * around that path: they reopen tensor descriptions, read one F32 tensor into host memory, widen
 * F16 weights to F32 on the CPU, and look up a tensor with its type and shape checked.
 */
#include "base/weights.h"

#include "base/env.h"
#include "base/file_cursor.h"
#include "base/log.h"

#include <ggml-cpp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace transcribe {
namespace load_common {
namespace {

// Most bytes staged at once for a device that host code cannot write to directly: a 40 MiB tensor
// goes over in chunks of 16, 16 and 8 MiB.
constexpr size_t kStagingBytes = 16u << 20;
constexpr double kMiB = 1048576.0;

// What became of the tensors map_weights looked at, kept for log_summary. Alignment is tested
// before the allocation size, so a candidate failing both counts as misaligned only.
struct MapCounts {
    uint64_t mapped = 0;
    uint64_t mapped_bytes = 0;
    uint64_t converted = 0;
    uint64_t misaligned = 0;
};

// fseeko takes an off_t; the long of plain fseek is 32 bits on some platforms and ends at 2 GiB,
// which model files can exceed.
bool seek(FILE * f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

// Zero bytes succeed without a read, so dst may then be the null data() of an empty vector. A
// short count is false, whether from end of file or an error.
bool read_exact(FILE * f, void * dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

// The walk has no early exit: a visitor that wants to stop must return at once on the remaining
// calls, as stream_tensor_data does once its status is an error.
template <class Visit>
void each_tensor(ggml_context * ctx, Visit visit) {
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) visit(t);
}

// Places what lies in the file as the device wants it; the rest stays for
// copying. 8 only when the back end rejects a placement.
transcribe_status map_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                              ggml_backend_dev_t device, const char * log_name, WeightStorage & storage,
                              MapCounts & counts, std::string & reason) {
    // Failing to map is not an error. The tensors keep a null data pointer,
    // allocate_copied_weights then finds them, and reason ends up in the log line.
    std::string error;
    if (!storage.file.open(path, &error)) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", log_name, path,
                error.c_str());
        reason = "memory mapping failed";
        return TRANSCRIBE_OK;
    }
    auto * base = static_cast<char *>(storage.file.data);
    const uint64_t length = static_cast<uint64_t>(storage.file.size);
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    reason = "no tensor is stored as-is in the file";
    // Also keeps the unsigned length - data_offset below from wrapping around.
    if (length < data_offset) {
        storage.file.reset();
        return TRANSCRIBE_OK;
    }

    // Candidates are gathered before any is placed because creating the buffer needs the size of
    // the largest one.
    std::vector<std::pair<ggml_tensor *, char *>> candidates;
    size_t largest = 0;
    each_tensor(weights, [&](ggml_tensor * t) {
        // Tensors that already have memory are left alone, and so are views, which have no data of
        // their own.
        if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) return;
        const int64_t id = gguf_find_tensor(gguf, t->name);
        // A name the file lacks is passed over here; stream_tensor_data reports it as an error.
        if (id < 0) return;
        const size_t nbytes = ggml_nbytes(t);
        // Mapped bytes are used exactly as they lie, so type, size and layout must all agree. A
        // tensor stored as F16 but declared F32 is counted as converted and goes the copying way.
        if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != nbytes ||
            !ggml_is_contiguous(t)) {
            ++counts.converted;
            return;
        }
        const uint64_t offset = gguf_get_tensor_offset(gguf, id);
        const uint64_t section = length - data_offset;
        // Compared by subtraction so that offset + nbytes cannot overflow. With a section of 100
        // bytes, offset 90 and 20 bytes, 20 > 10 and the tensor is not mapped; reading it later
        // comes up short and reports the error.
        if (offset > section || nbytes > section - offset) return;
        candidates.emplace_back(t, base + data_offset + offset);
        largest = std::max(largest, nbytes);
    });
    if (candidates.empty()) {
        storage.file.reset();
        return TRANSCRIBE_OK;
    }

    // Wraps the whole file from its start, not just the data section: a mapping begins on a page
    // boundary, which the data section need not do.
    SafeBufferPtr buffer(ggml_backend_dev_buffer_from_host_ptr(device, base, length, largest));
    if (!buffer) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead", log_name,
                ggml_backend_dev_name(device));
        // No tensor points into the mapping yet, so it can be dropped and the load goes on by
        // copying.
        storage.file.reset();
        reason = "device could not wrap the mapping";
        return TRANSCRIBE_OK;
    }
    const size_t alignment = ggml_backend_buffer_get_alignment(buffer.get());
    for (const auto & [t, address] : candidates) {
        // With an alignment of 32 and an aligned base, a tensor 1000 bytes into the file leaves a
        // remainder of 8 and is copied instead.
        if (alignment > 1 && reinterpret_cast<uintptr_t>(address) % alignment != 0) {
            ++counts.misaligned;
            continue;
        }
        // A back end that asks for a size other than the plain one wants padding or a layout of
        // its own, which the bytes in the file do not have.
        if (ggml_backend_buffer_get_alloc_size(buffer.get(), t) != ggml_nbytes(t)) {
            ++counts.converted;
            continue;
        }
        // Success sets the tensor's data and buffer. The allocation of the rest tests the first,
        // and is_mapped the second.
        if (ggml_backend_tensor_alloc(buffer.get(), t, address) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", log_name,
                    ggml_backend_dev_name(device), t->name);
            // Tensors placed earlier in this loop already point into the buffer, so storage takes
            // it over, with the mapping still open, instead of letting it be freed here.
            storage.mapped_buffer = std::move(buffer);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ++counts.mapped;
        counts.mapped_bytes += ggml_nbytes(t);
    }
    if (counts.mapped > 0) {
        ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The file stays mapped on this path, because the buffer only refers to its pages.
        storage.mapped_buffer = std::move(buffer);
        return TRANSCRIBE_OK;
    }
    // Nothing was placed. The buffer goes before the mapping it wraps.
    buffer.reset();
    storage.file.reset();
    if (counts.misaligned > 0) reason = "tensors misaligned in the file";
    return TRANSCRIBE_OK;
}

void log_summary(ggml_context * weights, const char * log_name, const WeightStorage & storage, const MapCounts & counts,
                 const std::string & reason) {
    // Copied tensors are counted by the buffer they ended up in, so this must run after both
    // allocation steps.
    uint64_t copied = 0;
    uint64_t copied_bytes = 0;
    each_tensor(weights, [&](ggml_tensor * t) {
        if (storage.copied_buffer != nullptr && t->buffer == storage.copied_buffer.get()) {
            ++copied;
            copied_bytes += ggml_nbytes(t);
        }
    });
    const double mapped_mib = static_cast<double>(counts.mapped_bytes) / kMiB;
    const double copied_mib = static_cast<double>(copied_bytes) / kMiB;
    if (counts.mapped == 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", log_name, copied_mib,
                storage.copied_buffer != nullptr ? ggml_backend_buffer_name(storage.copied_buffer.get()) : "-", reason.c_str());
        return;
    }
    const char * mapped_name = ggml_backend_buffer_name(storage.mapped_buffer.get());
    if (copied == 0) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", log_name, mapped_mib, mapped_name);
        return;
    }
    // Names the cause of the copies: 3 converted and 0 misaligned gives "converted at load", while
    // 3 and 2 gives both numbers.
    char detail[96];
    if (counts.converted > 0 && counts.misaligned > 0) {
        std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file",
                      static_cast<size_t>(counts.converted), static_cast<size_t>(counts.misaligned));
    } else {
        std::snprintf(detail, sizeof detail, "%s", counts.misaligned > 0 ? "misaligned in the file" : "converted at load");
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)",
            log_name, mapped_mib, mapped_name, static_cast<size_t>(copied), copied_mib, detail);
}

// Reads a tensor stored in another type and converts it to the declared one.
transcribe_status read_converted(FILE * f, const gguf_context * gguf, int64_t id, ggml_tensor * t, const char * log_name) {
    // The caller has already moved f to the tensor's first byte. Conversion goes through F32 in
    // host memory: stored bytes to floats, floats to the declared type, then one upload.
    const auto stored = gguf_get_tensor_type(gguf, id);
    const size_t stored_bytes = gguf_get_tensor_size(gguf, id);
    // Quantised types store blocks, so bytes are turned into blocks and then elements: Q8_0 packs
    // 32 elements in 34 bytes, so 340 bytes are 10 blocks, or 320 elements.
    const int64_t stored_elements =
        static_cast<int64_t>(stored_bytes / ggml_type_size(stored)) * ggml_blck_size(stored);
    // The only targets with a conversion below; nothing is quantised at load.
    const bool target_ok = t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16;
    const auto * traits = ggml_get_type_traits(stored);
    // Equal element counts are what keep the copies and row conversions below within their
    // vectors. F32 needs no to_float because it is copied as it is.
    if (stored_elements != ggml_nelements(t) || !target_ok || (stored != GGML_TYPE_F32 && traits->to_float == nullptr)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" is stored as %s (%lld elements) and cannot be read as %s (%lld)",
                log_name, t->name, ggml_type_name(stored), static_cast<long long>(stored_elements),
                ggml_type_name(t->type), static_cast<long long>(ggml_nelements(t)));
        return TRANSCRIBE_ERR_GGUF;
    }
    std::vector<uint8_t> raw(stored_bytes);
    if (!read_exact(f, raw.data(), raw.size())) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", log_name, t->name, stored_bytes);
        return TRANSCRIBE_ERR_GGUF;
    }
    std::vector<float> values(static_cast<size_t>(stored_elements));
    if (stored == GGML_TYPE_F32) {
        std::memcpy(values.data(), raw.data(), raw.size());
    } else {
        traits->to_float(raw.data(), values.data(), stored_elements);
    }
    std::vector<uint8_t> out(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), values.data(), out.size());
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(out.data()), stored_elements);
    } else {
        ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t *>(out.data()), stored_elements);
    }
    ggml_backend_tensor_set(t, out.data(), 0, out.size());
    return TRANSCRIBE_OK;
}

}  // namespace

// Buffers are released before the file, since mapped_buffer refers to its pages. Tensors placed in
// either buffer must not be read afterwards.
void WeightStorage::reset() {
    mapped_buffer.reset();
    copied_buffer.reset();
    file.reset();
}

// The test for a null mapped_buffer matters: without it, a tensor with no buffer would match a
// storage with no mapping.
bool WeightStorage::is_mapped(const ggml_tensor * tensor) const {
    return tensor != nullptr && mapped_buffer != nullptr && tensor->buffer == mapped_buffer.get();
}

// On failure, storage keeps whatever was already set up, and releasing it is left to its owner.
transcribe_status load_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                               const BackendPlan & plan, const transcribe_model_load_params * params,
                               const char * log_name, WeightStorage & storage) {
    const transcribe_status status = allocate_weights(path, gguf, weights, plan, params, log_name, storage);
    if (status != TRANSCRIBE_OK) return status;
    return stream_tensor_data(path, gguf, weights, log_name, &storage);
}

// The first init parameter is no_alloc: the context describes the tensors but holds none of their
// data. out takes ownership on success and is untouched on failure.
gguf_context_ptr reopen_tensor_descriptions(const char * path, const char * log_name, ggml_context_ptr & out) {
    ggml_context * described = nullptr;
    gguf_context_ptr gguf(gguf_init_from_file(path, gguf_init_params{true, &described}));
    if (!gguf || described == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", log_name, path);
        return nullptr;
    }
    out.reset(described);
    return gguf;
}

transcribe_status allocate_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                   const BackendPlan & plan, const transcribe_model_load_params * params,
                                   const char * log_name, WeightStorage & storage) {
    if (weights == nullptr || gguf == nullptr || plan.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_backend_dev_t device = ggml_backend_get_device(plan.primary);
    std::string reason;
    MapCounts counts;
    // Zeroed, so a missing device reads as one that cannot wrap host memory.
    ggml_backend_dev_props props{};
    if (device != nullptr) ggml_backend_dev_get_props(device, &props);
    // The first condition that holds decides, and its reason is logged. In those cases
    // storage.file is never opened and all tensors still without memory are copied.
    if ((params != nullptr && params->no_mmap) || env::flag("TRANSCRIBE_NO_MMAP")) {
        reason = "memory mapping disabled";
    } else if (!MappedFile::supported()) {
        reason = "memory mapping unsupported on this platform";
    } else if (device == nullptr || !props.caps.buffer_from_host_ptr ||
               (plan.primary_kind == BACKEND_METAL &&
                metal_lacks_simdgroup(ggml_backend_dev_name(device), std::getenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM"),
                                      true))) {
        reason = "device keeps weights in its own memory";
    } else {
        const transcribe_status status =
            map_weights(path, gguf, weights, device, log_name, storage, counts, reason);
        // Only a rejected placement ends the load here; the other ways mapping can fall through
        // return OK and continue with copying.
        if (status != TRANSCRIBE_OK) return status;
    }
    // Must follow the mapping step, as it gives memory to whatever is still without it.
    if (const transcribe_status s = allocate_copied_weights(weights, plan, log_name, storage); s != TRANSCRIBE_OK)
        return s;
    log_summary(weights, log_name, storage, counts, reason);
    return TRANSCRIBE_OK;
}

transcribe_status allocate_copied_weights(ggml_context * weights, const BackendPlan & plan, const char * log_name,
                                          WeightStorage & storage) {
    bool needed = false;
    // If everything is mapped there is nothing to allocate, and ggml_backend_alloc_ctx_tensors can
    // return null for that, which would be taken for lack of memory below.
    each_tensor(weights, [&](ggml_tensor * t) { needed = needed || (t->data == nullptr && t->view_src == nullptr); });
    if (!needed) return TRANSCRIBE_OK;
    // A second buffer would replace, and so free, the one that earlier tensors live in.
    if (storage.copied_buffer != nullptr || plan.primary == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: weight storage already allocated or no primary backend", log_name);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Passes over tensors that already have data, so mapped ones keep their addresses.
    SafeBufferPtr buffer(ggml_backend_alloc_ctx_tensors(weights, plan.primary));
    if (!buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", log_name);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage.copied_buffer = std::move(buffer);
    return TRANSCRIBE_OK;
}

// Reads from the file's current position, so the caller seeks first. Host buffers are filled in
// place; others go through staging.
bool read_tensor_payload(FILE * file, ggml_tensor * t, std::vector<uint8_t> & staging) {
    const size_t nbytes = ggml_nbytes(t);
    if (ggml_backend_buffer_is_host(t->buffer)) return read_exact(file, t->data, nbytes);
    // staging is shared between tensors and only grows: after a 5 MiB tensor, a 40 MiB one raises
    // it to the 16 MiB limit, and a later 2 MiB one leaves it there. It is never empty when nbytes
    // is above zero, so each pass of the loop advances.
    if (staging.size() < std::min(nbytes, kStagingBytes)) staging.resize(std::min(nbytes, kStagingBytes));
    for (size_t done = 0; done < nbytes;) {
        const size_t chunk = std::min(staging.size(), nbytes - done);
        if (!read_exact(file, staging.data(), chunk)) return false;
        ggml_backend_tensor_set(t, staging.data(), done, chunk);
        done += chunk;
    }
    return true;
}

// With a null storage no tensor counts as mapped, and all of them are read from the file.
transcribe_status stream_tensor_data(const char * path, const gguf_context * gguf, ggml_context * weights,
                                     const char * log_name, const WeightStorage * storage) {
    File f(std::fopen(path, "rb"));
    if (!f) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name, path);
        return TRANSCRIBE_ERR_GGUF;
    }
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> staging;
    transcribe_status status = TRANSCRIBE_OK;
    each_tensor(weights, [&](ggml_tensor * t) {
        // After the first error the remaining visits do nothing, so the status returned is that of
        // the first failure. Mapped tensors already have their bytes.
        if (status != TRANSCRIBE_OK || (storage != nullptr && storage->is_mapped(t))) return;
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", log_name, t->name);
            status = TRANSCRIBE_ERR_GGUF;
            return;
        }
        if (t->buffer == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has no buffer to read into", log_name, t->name);
            status = TRANSCRIBE_ERR_GGUF;
            return;
        }
        // Tensor offsets in a GGUF count from the start of the data section, not of the file.
        if (!seek(f.get(), data_offset + gguf_get_tensor_offset(gguf, id))) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, t->name);
            status = TRANSCRIBE_ERR_GGUF;
            return;
        }
        // A tensor stored in another type than declared is converted here.
        if (gguf_get_tensor_type(gguf, id) != t->type) {
            status = read_converted(f.get(), gguf, id, t, log_name);
            return;
        }
        // The types agree from here on, so a different size means a different shape, and reading
        // would run into the next tensor or leave part of this one unfilled.
        const size_t nbytes = ggml_nbytes(t);
        if (gguf_get_tensor_size(gguf, id) != nbytes) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds %zu bytes in the file, %zu declared", log_name,
                    t->name, gguf_get_tensor_size(gguf, id), nbytes);
            status = TRANSCRIBE_ERR_GGUF;
            return;
        }
        if (!read_tensor_payload(f.get(), t, staging)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", log_name, t->name, nbytes);
            status = TRANSCRIBE_ERR_GGUF;
        }
    });
    return status;
}

// Returns 0 on success, 1 if the name is absent (not logged, so a caller can treat the tensor as
// optional), 2 for a type other than F32, 3 for a wrong size and 4 for a failed open, seek or
// read. out is empty after any nonzero result.
int read_f32_tensor_checked(const gguf_context * gguf, const char * path, const char * name, uint64_t expected,
                            const char * log_name, std::vector<float> & out) {
    out.clear();
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) return 1;
    const auto type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", log_name, name,
                static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return 2;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    if (size == 0 || size % sizeof(float) != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", log_name, name, size,
                sizeof(float));
        return 3;
    }
    // An expected count of 0 accepts any length. Otherwise 12 bytes are 3 elements, and asking for
    // 4 returns 3, the size error.
    if (expected != 0 && expected != size / sizeof(float)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", log_name, name,
                size / sizeof(float), static_cast<size_t>(expected));
        return 3;
    }
    File f(std::fopen(path, "rb"));
    if (!f) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", log_name, path, name);
        return 4;
    }
    if (!seek(f.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, name);
        return 4;
    }
    out.resize(size / sizeof(float));
    const size_t got = std::fread(out.data(), 1, size, f.get());
    if (got != size) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", log_name, name, got, size);
        // Drops the partly filled values so that they cannot be taken for a result.
        out.clear();
        return 4;
    }
    return 0;
}

transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, const std::vector<ConvPwF32Slot> & slots,
                                                    const char * log_name, ggml_context_ptr & out_ctx,
                                                    SafeBufferPtr & out_buffer) {
    // Having nothing to do is success: the outputs and the slots stay as they were.
    if (plan.primary_kind != BACKEND_CPU || plan.primary == nullptr || slots.empty()) return TRANSCRIBE_OK;
    // Room for the tensor descriptions only, plus a little spare; no_alloc is true, and the data
    // gets its own buffer below.
    ggml_init_params params{slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> promoted;
    for (const auto & slot : slots) {
        ggml_tensor * t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, ggml_n_dims(slot.source), slot.source->ne);
        if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_set_name(t, slot.source->name);
        promoted.push_back(t);
    }
    SafeBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), plan.primary));
    if (!buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", log_name);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const auto * traits = ggml_get_type_traits(GGML_TYPE_F16);
    if (traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", log_name);
        // ctx and buffer are freed on this return. No slot has been redirected yet, so the model
        // goes on with its F16 weights.
        return TRANSCRIBE_OK;
    }
    // Nothing from here on returns early, so either all slots are redirected or none is. The
    // source bytes are decoded as F16, so each source must be of that type.
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor * source = slots[i].source;
        std::vector<uint8_t> raw(ggml_nbytes(source));
        ggml_backend_tensor_get(source, raw.data(), 0, raw.size());
        std::vector<float> values(static_cast<size_t>(ggml_nelements(source)));
        traits->to_float(raw.data(), values.data(), ggml_nelements(source));
        ggml_backend_tensor_set(promoted[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i].target = promoted[i];
    }
    // The slots now point at tensors inside ctx whose data is in buffer, so the caller must keep
    // both for as long as it uses those weights.
    out_ctx = std::move(ctx);
    out_buffer = std::move(buffer);
    log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", log_name,
            slots.size());
    return TRANSCRIBE_OK;
}

}  // namespace load_common

namespace weights {

const std::vector<ggml_type> f32_only = {GGML_TYPE_F32};
const std::vector<ggml_type> f32_or_f16 = {GGML_TYPE_F32, GGML_TYPE_F16};
// Unlike the two lists above, this one also admits BF16 and block-quantised types.
const std::vector<ggml_type> matrix_types = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Checks in the order presence, type, shape; the first mismatch is logged and gives null. ne is in
// ggml's order, fastest dimension first. The tensor stays owned by ctx.
ggml_tensor * find_tensor(ggml_context * ctx, const char * name, const std::vector<ggml_type> & types,
                          const std::vector<int64_t> & ne, const char * log_name) {
    ggml_tensor * t = ggml_get_tensor(ctx, name);
    if (t == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", log_name, name);
        return nullptr;
    }
    if (std::find(types.begin(), types.end(), t->type) == types.end()) {
        std::string allowed;
        for (ggml_type type : types) {
            // Together with the substr below, keeps the list of types in the message to 191
            // characters.
            if (allowed.size() >= 191) break;
            allowed += (allowed.empty() ? "" : ",") + std::string(ggml_type_name(type));
        }
        allowed = allowed.substr(0, 191);
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", log_name, name,
                allowed.c_str(), ggml_type_name(t->type));
        return nullptr;
    }
    // Keeps the index into t->ne below within its four dimensions.
    if (ne.size() < 1 || ne.size() > 4) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", log_name, ne.size(), name);
        return nullptr;
    }
    size_t i = 0;
    for (int64_t want : ne) {
        if (t->ne[i] != want) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", log_name,
                    name, i, static_cast<long long>(want), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
        ++i;
    }
    // Dimensions the caller did not list must be 1: {512, 80} accepts [512, 80, 1, 1] but refuses
    // [512, 80, 2, 1].
    for (; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] != 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", log_name,
                    name, i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    return t;
}

}  // namespace weights
}  // namespace transcribe
