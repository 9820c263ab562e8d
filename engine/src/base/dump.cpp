/*
 * Writes float tensors and host arrays to disk for debugging, each as a raw .f32 file and a .json
 * file with its shape and statistics. init has to run first: until it finds TRANSCRIBE_DUMP_DIR
 * set, the marking, prefix and dump calls do nothing. A graph tensor is marked while the graph is
 * built and dumped after it has been computed; a host array is dumped directly. Problems are
 * reported on stderr and not returned, so a failed dump does not change the caller's result. The
 * switch, directory and prefix stack are process-wide globals without a lock.
 */
#include "base/dump.h"

#include "base/env.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace transcribe::debug {
namespace {

bool g_initialised = false;
bool g_enabled = false;
std::string g_dir;
std::vector<std::string> g_prefixes;

void report(const char * format, ...) __attribute__((format(printf, 1, 2)));
void report(const char * format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "transcribe-debug: %s\n", text);
}

// A name becomes part of a path: no separators, no control characters.
bool safe_name(const char * name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const char * c = name; *c != '\0'; ++c) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
        // otherwise be negative and count as control characters.
        if (static_cast<unsigned char>(*c) < 32 || *c == '/' || *c == '\\') return false;
    }
    return true;
}

// Only the innermost prefix is used, not the whole stack: after pushing "enc." and then "enc.0.",
// the name "q" becomes "enc.0.q". A nested prefix must therefore repeat the outer one.
std::string prefixed(const char * name) { return (g_prefixes.empty() ? std::string() : g_prefixes.back()) + name; }

std::string number(double v) {
    // JSON has no spelling for NaN or infinity. For finite values, the nine digits below are
    // enough to restore any float exactly.
    if (!std::isfinite(v)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// Writes N.f32 and N.json; `who` names the caller in the messages.
void write_pair(const char * who, const char * name, const std::string & file_name, const std::string & json_name,
                const char * stage, const float * values, int64_t count, const std::vector<int64_t> & shape) {
    // A NaN fails both comparisons below but does enter the sum, so 1, NaN, 3 gives min 1, max 3
    // and a null mean. If every value is NaN, the starting infinities remain and all three come
    // out null.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
        sum += values[i];
    }

    const std::string base = g_dir + "/" + file_name;
    const std::string raw_path = base + ".f32";
    FILE * raw = std::fopen(raw_path.c_str(), "wb");
    if (raw == nullptr) return report("%s(\"%s\"): cannot open %s for write", who, name, raw_path.c_str());
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    const bool raw_ok = std::fwrite(values, 1, bytes, raw) == bytes;
    // fclose stands first so that the file is closed even after a short write, and because
    // buffered data may only fail to reach the disk there. Returning here also keeps a new .json
    // from being written beside incomplete data.
    if (std::fclose(raw) != 0 || !raw_ok) return report("%s(\"%s\"): write failed for %s", who, name, raw_path.c_str());

    std::string json = "{\n  \"name\": \"" + json_name + "\",\n";
    if (stage != nullptr && stage[0] != '\0') json += "  \"stage\": \"" + std::string(stage) + "\",\n";
    json += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) json += (i ? ", " : "") + std::to_string(shape[i]);
    json += "],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
    json += "  \"min\": " + number(lo) + ",\n  \"max\": " + number(hi) + ",\n";
    // count is at least 1 here, since both dump functions turn empty input away.
    json += "  \"mean\": " + number(sum / static_cast<double>(count)) + ",\n";
    json += "  \"source\": { \"kind\": \"cpp\" }\n}\n";

    const std::string json_path = base + ".json";
    FILE * meta = std::fopen(json_path.c_str(), "wb");
    if (meta == nullptr) return report("%s(\"%s\"): cannot open %s for write", who, name, json_path.c_str());
    const bool meta_ok = std::fwrite(json.data(), 1, json.size(), meta) == json.size();
    if (std::fclose(meta) != 0 || !meta_ok) report("%s(\"%s\"): write failed for %s", who, name, json_path.c_str());
}

}  // namespace

void init() {
    if (g_initialised) return;
    // Set even when no directory is given, so the environment is read once and later changes to it
    // have no effect.
    g_initialised = true;
    if (const char * dir = env::str("TRANSCRIBE_DUMP_DIR")) {
        g_enabled = true;
        g_dir = dir;
        std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
}

bool enabled() { return g_initialised && g_enabled; }

bool dump_all_blocks_requested() { return false; }
const char * dump_sub_blocks_spec() { return nullptr; }

void push_name_prefix(const char * prefix) {
    // A null prefix pushes nothing, so it must not be matched by a pop, which would remove an
    // outer prefix.
    if (enabled() && prefix != nullptr) g_prefixes.emplace_back(prefix);
}

void pop_name_prefix() {
    if (enabled() && !g_prefixes.empty()) g_prefixes.pop_back();
}

ggml_tensor * mark_tensor_for_dump(ggml_tensor * tensor) {
    // The output flag keeps ggml's graph allocator from reusing this tensor's memory for later
    // results, so it must be set before the graph is allocated.
    if (enabled() && tensor != nullptr) ggml_set_output(tensor);
    return tensor;
}

void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage) {
    if (!enabled()) return;
    if (tensor == nullptr) return report("dump_tensor(\"%s\"): null tensor", name ? name : "(null)");
    if (!safe_name(name)) return report("dump_tensor: rejecting unsafe name \"%s\"", name ? name : "(null)");
    if (tensor->type != GGML_TYPE_F32)
        return report("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    const size_t bytes = ggml_nbytes(tensor);
    if (bytes == 0) return report("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    if (bytes % sizeof(float) != 0)
        return report("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
    // A tensor of a plain context has data but no buffer to read it through.
    if (tensor->buffer == nullptr && tensor->data == nullptr)
        return report("dump_tensor(\"%s\"): tensor has no data", name);

    std::vector<float> host;
    try {
        host.resize(bytes / sizeof(float));
    } catch (const std::bad_alloc &) {
        // Running out of memory for the copy costs only this dump, not the run.
        return report("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
    }
    if (tensor->buffer != nullptr) {
        // The data may lie in device memory, so it is fetched through the back end and not read
        // from the data pointer.
        ggml_backend_tensor_get(tensor, host.data(), 0, bytes);
    } else {
        std::memcpy(host.data(), tensor->data, bytes);
    }

    // ggml puts the fastest-varying dimension first, so the shape is written in reverse to read as
    // row-major, without trailing dimensions of 1: ne of 80, 100, 1, 1 gives [100, 80]. Stopping
    // at 0 leaves a single value with shape [1].
    int top = GGML_MAX_DIMS - 1;
    while (top > 0 && tensor->ne[top] == 1) --top;
    std::vector<int64_t> shape;
    for (int d = top; d >= 0; --d) shape.push_back(tensor->ne[d]);
    // Only the file name takes the prefix here, while the JSON keeps the plain name; dump_host_f32
    // uses the prefixed name for both.
    write_pair("dump_tensor", name, prefixed(name), name, stage, host.data(), static_cast<int64_t>(host.size()), shape);
}

void dump_host_f32(const char * name, const float * values, int64_t count, const int64_t * shape, int rank,
                   const char * stage) {
    if (!enabled()) return;
    const char * shown = name ? name : "(null)";
    if (values == nullptr || count <= 0) return report("dump_host_f32(\"%s\"): null data or zero elements", shown);
    if (!safe_name(name)) return report("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    if (shape == nullptr || rank <= 0) return report("dump_host_f32(\"%s\"): missing shape", name);
    int64_t product = 1;
    for (int i = 0; i < rank; ++i) {
        if (shape[i] < 1)
            return report("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i,
                          static_cast<long long>(shape[i]));
        // On overflow the product turns negative and, as each factor is at least 1, can't become
        // positive again, so it never equals the positive count below.
        if (__builtin_mul_overflow(product, shape[i], &product)) product = -1;
    }
    if (product != count)
        return report("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                      static_cast<long long>(product), static_cast<long long>(count));
    const std::string full = prefixed(name);
    write_pair("dump_host_f32", name, full, full, stage, values, count, std::vector<int64_t>(shape, shape + rank));
}

}  // namespace transcribe::debug
