/*
 * Builds one packed tensor per decoder block in two passes. The first checks each entry and
 * creates its packed tensor without storage; the second gives it storage, either the gate's own
 * memory or a new buffer filled by copying. An aliased tensor owns nothing, so the buffer that
 * holds its gate and up must outlive it. The reasons for not aliasing are counted per kind and end
 * up in the closing log line.
 */
#include "blocks/gate_up.h"

#include "base/backend.h"
#include "base/env.h"
#include "base/log.h"

#include <array>
#include <string>

namespace transcribe::causal_lm {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// A buffer type whose maximum is within this of the mapping splits it.
constexpr size_t kSplitMargin = 16384;

// Values index both kRefusals and the counters, so a new kind needs its text at the same position.
// NO_REFUSAL equals the number of kinds and must not be used as an index.
enum Refusal : size_t {
    REFUSED_DISABLED,
    REFUSED_BUFFERS,
    REFUSED_VIEW,
    REFUSED_CONTIGUITY,
    REFUSED_ORDER,
    REFUSED_SPLIT,
    REFUSED_PADDING,
    REFUSAL_KINDS,
    NO_REFUSAL = REFUSAL_KINDS,
};

constexpr std::array<const char *, REFUSAL_KINDS> kRefusals = {
    "disabled by TRANSCRIBE_NO_GATE_UP_ALIAS", "gate/up in different buffers", "gate/up is a view",
    "gate/up not contiguous", "up does not follow gate", "mapping split into several views",
    "padded tensor storage",
};

// Returns the first condition that rules out laying the packed tensor over gate and up. The order
// matters: the buffer and data checks come before the lines that dereference them.
Refusal alias_refusal(const GateUpEntry & e, ggml_tensor * packed, bool disabled) {
    if (disabled) return REFUSED_DISABLED;
    ggml_backend_buffer_t buffer = e.gate->buffer;
    if (buffer == nullptr || e.up->buffer != buffer || e.gate->data == nullptr || e.up->data == nullptr)
        return REFUSED_BUFFERS;
    if (e.gate->view_src != nullptr || e.up->view_src != nullptr) return REFUSED_VIEW;
    if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) return REFUSED_CONTIGUITY;
    // Up must begin at the very byte where gate ends. With gate at offset 4096 and 1000 bytes
    // long, up has to sit at 5096; even a small alignment gap forces a copy.
    if (static_cast<const char *>(e.gate->data) + ggml_nbytes(e.gate) != e.up->data) return REFUSED_ORDER;
    // A buffer type with a small maximum may cover the mapping with several views, and a packed
    // tensor could then straddle two of them. The sum is compared so that sizes just under the
    // limit are refused too.
    const size_t max_size = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buffer));
    if (max_size < ggml_backend_buffer_get_size(buffer) + kSplitMargin) return REFUSED_SPLIT;
    // Some back ends reserve more than the plain data size for a tensor. Over an alias the extra
    // bytes would fall on whatever follows up.
    if (ggml_backend_buffer_get_alloc_size(buffer, packed) != ggml_nbytes(packed))
        return REFUSED_PADDING;
    return NO_REFUSAL;
}

// Counts of 2 for the second kind and 1 for the fourth give "gate/up in different buffers x2,
// gate/up not contiguous x1".
std::string reasons_text(const std::array<size_t, REFUSAL_KINDS> & counts) {
    std::string text;
    for (size_t r = 0; r < REFUSAL_KINDS; ++r) {
        if (counts[r] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(kRefusals[r]) + " x" + std::to_string(counts[r]);
    }
    return text;
}

}  // namespace

void PackedGateUpHandles::free() {
    // The tensors' metadata lives in the context and points into the buffer, so the buffer goes
    // first.
    buffer.reset();
    ctx.reset();
}

transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<GateUpEntry> & entries, PackedGateUpHandles & handles,
                               const char * tag) {
    const size_t n = entries.size();
    if (backend == nullptr || hidden <= 0 || intermediate <= 0 || n == 0 || handles.ctx || handles.buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, hidden,
                intermediate, n);
        return TRANSCRIBE_ERR_GGUF;
    }
    // The last argument turns off data allocation: the context holds only tensor headers, one per
    // entry, with 1024 bytes to spare.
    handles.ctx.reset(ggml_init({1024 + n * ggml_tensor_overhead(), nullptr, true}));
    if (!handles.ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", tag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    std::vector<ggml_tensor *> packed(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const GateUpEntry & e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.packed == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", tag, i);
            return TRANSCRIBE_ERR_GGUF;
        }
        if (e.gate->type != e.up->type) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return TRANSCRIBE_ERR_GGUF;
        }
        packed[i] = ggml_new_tensor_2d(handles.ctx.get(), e.gate->type, hidden, int64_t(2) * intermediate);
        if (packed[i] == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // Gate and up are not compared with hidden and intermediate directly; this byte count
        // catches shapes or row sizes that do not add up to the packed matrix. Both the alias and
        // the copy rely on it.
        if (ggml_nbytes(packed[i]) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", tag, i,
                    ggml_nbytes(packed[i]), ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return TRANSCRIBE_ERR_GGUF;
        }
        *e.packed = packed[i];
    }

    const bool disabled = env::flag("TRANSCRIBE_NO_GATE_UP_ALIAS");
    std::array<size_t, REFUSAL_KINDS> refusals{};
    std::vector<size_t> copied;
    size_t aliased = 0, aliased_bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        // Indices that cannot be aliased are only collected here, because their storage comes from
        // one allocation after the loop.
        const Refusal r = alias_refusal(entries[i], packed[i], disabled);
        if (r != NO_REFUSAL) {
            ++refusals[r];
            copied.push_back(i);
            continue;
        }
        // Placing the packed tensor at gate's address makes its second half coincide with up.
        if (ggml_backend_tensor_alloc(entries[i].gate->buffer, packed[i], entries[i].gate->data) !=
            GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up could not alias gate/up at block %zu", tag, i);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(packed[i]);
    }

    if (!copied.empty()) {
        // This allocates only the context's tensors that have no data yet, so the aliases must
        // already be in place or they would be given storage as well.
        handles.buffer.reset(ggml_backend_alloc_ctx_tensors(handles.ctx.get(), backend));
        if (!handles.buffer) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", tag);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(handles.buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> host;
        for (size_t i : copied) {
            // Gate fills the first half and up the second, the same layout an alias has. The bytes
            // pass through host memory because source and destination may belong to different back
            // ends.
            size_t offset = 0;
            for (ggml_tensor * part : {entries[i].gate, entries[i].up}) {
                host.resize(ggml_nbytes(part));
                ggml_backend_tensor_get(part, host.data(), 0, host.size());
                ggml_backend_tensor_set(packed[i], host.data(), offset, host.size());
                offset += host.size();
            }
        }
    }

    const std::string reasons = reasons_text(refusals);
    if (aliased == 0)
        log_msg(TRANSCRIBE_LOG_INFO, "%s: gate+up packed by copying (%zu blocks; %s)", tag, n, reasons.c_str());
    else
        log_msg(TRANSCRIBE_LOG_INFO, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", tag,
                aliased, n, static_cast<double>(aliased_bytes) / kMiB, copied.empty() ? "" : "; copied ",
                reasons.c_str());
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
