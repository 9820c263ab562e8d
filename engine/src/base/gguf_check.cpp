/*
 * Walks a GGUF file once from front to back through a bounded cursor, without loading tensor data.
 * The header's counts are checked first, then the keys, which may replace the default alignment,
 * then the tensor directory. The directory's end and that alignment give the start of the data
 * section, against which the collected offsets and sizes are finally compared. The order is fixed
 * by the format, since each part begins where the one before it ended. The first failure writes a
 * message and ends the walk.
 */
#include "base/gguf_check.h"

#include "base/file_cursor.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace transcribe {
namespace {

// Beyond any model this engine reads; ggml's reader looks for duplicates
// pairwise, so unbounded counts would stall it.
constexpr uint64_t kMaxKeys = 1 << 16;
constexpr uint64_t kMaxTensors = 1 << 16;
// Smallest encodings: key length, one key byte, type, one value byte; and
// name length, dimension count, type, offset.
constexpr uint64_t kMinKeyBytes = 8 + 1 + 4 + 1;
// An empty name and no dimensions give 24 bytes, so 2400 bytes left can hold at most 100 entries.
constexpr uint64_t kMinTensorBytes = 8 + 4 + 4 + 8;

bool fail(std::string & error, const char * format, ...) __attribute__((format(printf, 2, 3)));
// Returns false so that a caller can report and leave in one statement. Messages longer than 255
// characters are cut, not overrun.
bool fail(std::string & error, const char * format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    error = text;
    return false;
}

// Bytes of one element of a fixed-size type; 0 for strings, arrays and unknown ids.
uint64_t fixed_size(int32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        // Arrays land here too, so an array whose elements are arrays is refused as an invalid
        // element type.
        default: return 0;
    }
}

// The length may be any 64-bit value: skip compares it with the bytes left before it seeks.
bool skip_string(Cursor & in) {
    uint64_t length = 0;
    return in.value(length) && in.skip(length);
}

// The offset counts from the start of the data section, not of the file, and nbytes excludes
// alignment padding.
struct TensorEntry {
    std::string name;
    uint64_t offset;
    uint64_t nbytes;
};

// Leaves the cursor at the first tensor entry. `alignment` keeps the caller's default unless the
// alignment key occurs.
bool check_keys(Cursor & in, uint64_t n_kv, uint64_t & alignment, std::string & error) {
    static constexpr char kAlignmentKey[] = GGUF_KEY_GENERAL_ALIGNMENT;
    for (uint64_t i = 0; i < n_kv; ++i) {
        uint64_t key_length = 0;
        if (!in.value(key_length)) return fail(error, "key %llu: truncated", (unsigned long long)i);
        if (key_length == 0) return fail(error, "key %llu is empty", (unsigned long long)i);
        if (key_length > in.remaining()) return fail(error, "key %llu runs past the end of the file", (unsigned long long)i);
        bool is_alignment = false;
        // Only a key of exactly this length is read into the buffer, so the buffer cannot be
        // overrun; every other key is skipped unread. The -1 drops the literal's terminator.
        if (key_length == sizeof kAlignmentKey - 1) {
            char key[sizeof kAlignmentKey];
            if (!in.read(key, key_length)) return fail(error, "key %llu: truncated", (unsigned long long)i);
            is_alignment = std::memcmp(key, kAlignmentKey, key_length) == 0;
        } else if (!in.skip(key_length)) {
            return fail(error, "key %llu: truncated", (unsigned long long)i);
        }

        int32_t type = -1;
        if (!in.value(type)) return fail(error, "key %llu: truncated type", (unsigned long long)i);
        if (is_alignment && type != GGUF_TYPE_UINT32) return fail(error, "general.alignment is not a uint32");
        if (type == GGUF_TYPE_ARRAY) {
            int32_t element = -1;
            uint64_t n = 0;
            if (!in.value(element) || !in.value(n)) return fail(error, "key %llu: truncated array", (unsigned long long)i);
            if (element == GGUF_TYPE_STRING) {
                // Each string needs at least its 8-byte length, so 80 bytes left allow at most 10
                // strings. This bounds the loop before it starts.
                if (n > in.remaining() / 8) return fail(error, "key %llu: array runs past the end of the file", (unsigned long long)i);
                for (uint64_t j = 0; j < n; ++j) {
                    if (!skip_string(in)) return fail(error, "key %llu: string %llu runs past the end of the file", (unsigned long long)i, (unsigned long long)j);
                }
                continue;
            }
            const uint64_t size = fixed_size(element);
            if (size == 0) return fail(error, "key %llu: invalid array element type %d", (unsigned long long)i, element);
            // Dividing first keeps n * size from overflowing: with 10 bytes left and 4-byte
            // elements, 10 / 4 = 2, so n = 3 is refused.
            if (n > in.remaining() / size || !in.skip(n * size))
                return fail(error, "key %llu: array runs past the end of the file", (unsigned long long)i);
            continue;
        }
        if (type == GGUF_TYPE_STRING) {
            if (!skip_string(in)) return fail(error, "key %llu: string runs past the end of the file", (unsigned long long)i);
            continue;
        }
        const uint64_t size = fixed_size(type);
        if (size == 0) return fail(error, "key %llu: invalid value type %d", (unsigned long long)i, type);
        if (is_alignment) {
            uint32_t value = 0;
            if (!in.value(value)) return fail(error, "general.alignment: truncated");
            // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32
            // and is refused. GGML_PAD rounds with a bit mask and needs this.
            if (value == 0 || (value & (value - 1)) != 0) return fail(error, "general.alignment %u is not a power of 2", value);
            alignment = value;
        } else if (!in.skip(size)) {
            return fail(error, "key %llu: value runs past the end of the file", (unsigned long long)i);
        }
    }
    return true;
}

bool check_tensor(Cursor & in, uint64_t index, TensorEntry & entry, std::string & error) {
    uint64_t name_length = 0;
    if (!in.value(name_length)) return fail(error, "tensor %llu: truncated", (unsigned long long)index);
    // A name of GGML_MAX_NAME bytes is already too long, because one byte of the zeroed buffer
    // must remain as the terminator for the %s messages below.
    if (name_length >= GGML_MAX_NAME) return fail(error, "tensor %llu: name of %llu bytes is too long", (unsigned long long)index, (unsigned long long)name_length);
    char name[GGML_MAX_NAME] = {};
    if (!in.read(name, name_length)) return fail(error, "tensor %llu: truncated name", (unsigned long long)index);
    entry.name.assign(name, name_length);

    uint32_t n_dims = 0;
    if (!in.value(n_dims)) return fail(error, "tensor '%s': truncated", name);
    if (n_dims > GGML_MAX_DIMS) return fail(error, "tensor '%s' has %u dimensions", name, n_dims);
    // Dimensions the file does not list stay 1, so an entry with none counts as one element and
    // ne[0] is still valid below.
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    int64_t elements = 1;
    for (uint32_t d = 0; d < n_dims; ++d) {
        if (!in.value(ne[d])) return fail(error, "tensor '%s': truncated shape", name);
        // Sizes below 1 are refused before the product, so the element count stays positive.
        if (ne[d] < 1) return fail(error, "tensor '%s': dimension %u has size %lld", name, d, (long long)ne[d]);
        if (__builtin_mul_overflow(elements, ne[d], &elements))
            return fail(error, "tensor '%s': element count overflows", name);
    }

    int32_t type = -1;
    if (!in.value(type)) return fail(error, "tensor '%s': truncated type", name);
    if (type < 0 || type >= GGML_TYPE_COUNT) return fail(error, "tensor '%s' has invalid type %d", name, type);
    const auto ggml_t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(ggml_t);
    const size_t type_size = ggml_type_size(ggml_t);
    // Removed formats keep ids below GGML_TYPE_COUNT, so the range test alone lets them through;
    // this also protects the modulo and the division below from a zero block.
    if (block <= 0 || type_size == 0) return fail(error, "tensor '%s' has removed type %d", name, type);
    if (ne[0] % block != 0)
        return fail(error, "tensor '%s': row of %lld is not a multiple of the %s block", name, (long long)ne[0], ggml_type_name(ggml_t));
    uint64_t nbytes = 0;
    // The division is exact because ne[0] is a multiple of the block. A 64 x 10 Q8_0 tensor has
    // 640 / 32 = 20 blocks of 34 bytes, 680 in all.
    if (__builtin_mul_overflow(static_cast<uint64_t>(elements / block), static_cast<uint64_t>(type_size), &nbytes))
        return fail(error, "tensor '%s': byte size overflows", name);
    entry.nbytes = nbytes;
    if (!in.value(entry.offset)) return fail(error, "tensor '%s': truncated offset", name);
    return true;
}

}  // namespace

bool check_gguf_structure(const char * path, std::string & error) {
    uint64_t file_size = 0;
    const File file = open_regular_file(path, file_size);
    if (!file) return fail(error, "cannot open it as a regular file");
    Cursor in(file.get(), file_size);

    char magic[4];
    if (!in.read(magic, 4) || std::memcmp(magic, GGUF_MAGIC, 4) != 0) return fail(error, "not a GGUF file");
    uint32_t version = 0;
    int64_t n_tensors = 0;
    int64_t n_kv = 0;
    if (!in.value(version) || !in.value(n_tensors) || !in.value(n_kv)) return fail(error, "truncated header");
    if (version != 2 && version != 3) return fail(error, "unsupported GGUF version %u", version);
    if (n_kv < 0 || static_cast<uint64_t>(n_kv) > kMaxKeys || static_cast<uint64_t>(n_kv) > in.remaining() / kMinKeyBytes)
        return fail(error, "implausible key/value count %lld", (long long)n_kv);
    // A loose bound, as the keys still lie ahead in the bytes left, but it caps the vector
    // allocated below.
    if (n_tensors < 0 || static_cast<uint64_t>(n_tensors) > kMaxTensors ||
        static_cast<uint64_t>(n_tensors) > in.remaining() / kMinTensorBytes)
        return fail(error, "implausible tensor count %lld", (long long)n_tensors);

    uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
    if (!check_keys(in, static_cast<uint64_t>(n_kv), alignment, error)) return false;

    std::vector<TensorEntry> tensors(static_cast<size_t>(n_tensors));
    for (int64_t i = 0; i < n_tensors; ++i) {
        if (!check_tensor(in, static_cast<uint64_t>(i), tensors[i], error)) return false;
    }
    // Without tensors no data section is needed, so the file may end unpadded right after the
    // directory.
    if (n_tensors == 0) return true;

    // A directory ending at byte 1000 with alignment 32 puts the data at 1024.
    const uint64_t data_offset = GGML_PAD(in.position(), alignment);
    if (data_offset > file_size) return fail(error, "the tensor data section starts past the end of the file");
    const uint64_t data_size = file_size - data_offset;
    uint64_t expected = 0;
    for (const auto & t : tensors) {
        // Tensors must follow one another in directory order without gaps or overlaps: after 680
        // bytes at offset 0 with alignment 32, the next must start at 704.
        if (t.offset != expected)
            return fail(error, "tensor '%s' at offset %llu, expected %llu", t.name.c_str(), (unsigned long long)t.offset,
                        (unsigned long long)expected);
        // The first test keeps the subtraction from wrapping. Padding is not counted, so the file
        // may end right after the last tensor's bytes.
        if (t.offset > data_size || t.nbytes > data_size - t.offset)
            return fail(error, "tensor '%s' (%llu bytes at offset %llu) runs past the end of the file", t.name.c_str(),
                        (unsigned long long)t.nbytes, (unsigned long long)t.offset);
        // Bounded by the file size above, so the padding cannot overflow.
        expected += GGML_PAD(t.nbytes, alignment);
    }
    return true;
}

}  // namespace transcribe
