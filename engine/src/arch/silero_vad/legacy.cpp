// The legacy single-file format: a fixed header naming the version and the
// architecture, then fifteen tensor records in any order. Everything read
// from the file is checked against the file's size before it is used.
#include "arch/silero_vad/silero_vad.h"

#include "base/log.h"

#include <ggml-backend.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace transcribe::silero_vad {
namespace {

constexpr const char * kName = "silero_vad";
constexpr uint32_t kMagic = 0x67676d6c;
constexpr char kTag[] = "silero-16k";
// The header must repeat these values word for word, so the code after read_header deals with one
// fixed layout.
constexpr uint32_t kArchitecture[19] = {512, 64,  4,  129, 128, 3,   128, 64,  3,  64,
                                        64,  3,   64, 128, 3,   128, 128, 128, 1};

// One expected tensor: legacy_name is matched against the file, name is given to the ggml tensor.
// The dims are in ggml order, fastest first, and only the first n_dims of them count.
struct BinTensor {
    const char * legacy_name;
    const char * name;
    int n_dims;
    int64_t dims[3];
};

// A tensor's position here is also its index in the record list, so load_from_bin_weights can pair
// the two by index. The head bias has no dimensions and counts as a single value.
constexpr std::array<BinTensor, 15> k_bin_tensors = {{
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
}};

struct FileClose {
    // A unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
    void operator()(std::FILE * f) const { std::fclose(f); }
};

// Reads little-endian values while it knows how many bytes are left.
class BinReader {
public:
    // When opening or measuring fails, both sizes stay at -1. Reads and seeks then fail their
    // range test before the file handle is touched, and the caller sees a negative remaining().
    explicit BinReader(const char * path) : file_(std::fopen(path, "rb")) {
        if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return;
        const long size = std::ftell(file_.get());
        if (size >= 0 && std::fseek(file_.get(), 0, SEEK_SET) == 0) size_ = remaining_ = size;
    }

    bool bytes(void * out, int64_t n) {
        // Checked before fread, so a length taken from the file cannot ask for more than the file
        // still holds.
        if (remaining_ < n || n < 0) return false;
        if (n > 0 && std::fread(out, 1, static_cast<size_t>(n), file_.get()) != static_cast<size_t>(n)) return false;
        remaining_ -= n;
        return true;
    }
    bool u32(uint32_t & out) {
        unsigned char b[4];
        if (!bytes(b, 4)) return false;
        // Built from single bytes, so the result does not depend on the host's byte order: 6c 6d
        // 67 67 reads as 0x67676d6c, which is kMagic.
        out = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        return true;
    }
    bool skip(int64_t n) {
        // fseek can move past the end of a file without an error, so the comparison with
        // remaining_ is what detects truncated data.
        if (remaining_ < n || std::fseek(file_.get(), static_cast<long>(n), SEEK_CUR) != 0) return false;
        remaining_ -= n;
        return true;
    }
    bool seek(int64_t offset) {
        // An offset equal to the size is allowed and leaves nothing to read.
        if (offset < 0 || offset > size_ || std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0)
            return false;
        remaining_ = size_ - offset;
        return true;
    }
    int64_t remaining() const { return remaining_; }
    int64_t position() const { return size_ - remaining_; }

private:
    std::unique_ptr<std::FILE, FileClose> file_;
    int64_t size_ = -1;
    int64_t remaining_ = -1;
};

transcribe_status refuse() {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid or unsupported Silero .bin", kName);
    return TRANSCRIBE_ERR_GGUF;
}

bool read_header(BinReader & in, uint32_t version[3]) {
    uint32_t magic = 0, tag_len = 0;
    // Leaves out the terminating zero, so the stored tag length must be 10.
    char tag[sizeof kTag - 1];
    if (!in.u32(magic) || magic != kMagic || !in.u32(tag_len) || tag_len != sizeof tag || !in.bytes(tag, sizeof tag) ||
        std::memcmp(tag, kTag, sizeof tag) != 0)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (!in.u32(version[i])) return false;
    }
    // Versions are accepted as whole triples, 5.1.2 or 6.2.0, and load_from_bin_header relies on
    // there being just these two.
    const bool v5 = version[0] == 5 && version[1] == 1 && version[2] == 2;
    const bool v6 = version[0] == 6 && version[1] == 2 && version[2] == 0;
    if (!v5 && !v6) return false;
    for (uint32_t want : kArchitecture) {
        uint32_t value = 0;
        if (!in.u32(value) || value != want) return false;
    }
    return true;
}

// One record: its header, dimensions and name must match a table entry not
// seen before, and its data must lie inside the file.
bool read_record(BinReader & in, std::vector<BinRecord> & records) {
    uint32_t n_dims = 0, name_len = 0, type = 0;
    if (!in.u32(n_dims) || !in.u32(name_len) || !in.u32(type)) return false;
    // These limits protect the fixed buffers below: at most 3 entries go into dims and at most 128
    // bytes into name.
    if (n_dims > 3 || name_len < 1 || name_len > 128 || type > 1) return false;
    uint32_t dims[3] = {};
    for (uint32_t i = 0; i < n_dims; ++i) {
        if (!in.u32(dims[i])) return false;
    }
    char name[128];
    if (!in.bytes(name, name_len)) return false;
    size_t index = 0;
    // The name in the file has no terminating zero. Comparing lengths first keeps memcmp inside
    // both strings and stops a prefix from matching.
    while (index < k_bin_tensors.size() && (std::strlen(k_bin_tensors[index].legacy_name) != name_len ||
                                            std::memcmp(k_bin_tensors[index].legacy_name, name, name_len) != 0))
        ++index;
    // A second record for the same tensor is refused, so it cannot silently replace the first.
    if (index == k_bin_tensors.size() || records[index].present) return false;
    const BinTensor & want = k_bin_tensors[index];
    if (static_cast<int>(n_dims) != want.n_dims) return false;
    int64_t count = 1;
    for (uint32_t i = 0; i < n_dims; ++i) {
        // Each dimension must equal the table's, which also keeps the product below small enough
        // not to overflow.
        if (dims[i] != want.dims[i]) return false;
        count *= dims[i];
    }
    // Type 0 holds 4-byte floats and type 1 holds 2-byte halves. The first encoder weight has 3 *
    // 129 * 128 = 49536 values, so 198144 or 99072 bytes. With no dimensions count stays 1.
    const int64_t size = count * (type == 0 ? 4 : 2);
    BinRecord & r = records[index];
    // Only the place of the data is noted; read_values comes back for it later. The skip below
    // confirms that the data ends inside the file.
    r.offset = in.position();
    r.count = count;
    r.type = static_cast<int32_t>(type);
    r.present = true;
    return in.skip(size);
}

// The record's values as float32, or false on a short read or a value that is not finite.
bool read_values(BinReader & in, const BinRecord & r, std::vector<float> & out) {
    // The caller passes the same vector for each tensor, so it is resized here to fit the current
    // one.
    out.resize(static_cast<size_t>(r.count));
    if (!in.seek(r.offset)) return false;
    if (r.type == 0) {
        if (!in.bytes(out.data(), r.count * 4)) return false;
    } else {
        std::vector<ggml_fp16_t> half(static_cast<size_t>(r.count));
        if (!in.bytes(half.data(), r.count * 2)) return false;
        // Halves are widened here because the ggml tensors are created as float32 whatever the
        // record's type.
        for (size_t i = 0; i < half.size(); ++i) out[i] = ggml_fp16_to_fp32(half[i]);
    }
    for (float v : out) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

// Walks the whole file and checks its structure without reading tensor values. The model keeps the
// path and the record offsets, from which load_from_bin_weights reopens the file. On failure *out
// stays null.
transcribe_status load_from_bin_header(const char * path, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return refuse();
    BinReader in(path);
    uint32_t version[3] = {};
    if (in.remaining() < 0 || !read_header(in, version)) return refuse();
    std::vector<BinRecord> records(k_bin_tensors.size());
    // Records must fill the file exactly to its end; stray trailing bytes are parsed as another
    // record and refused.
    while (in.remaining() > 0) {
        if (!read_record(in, records)) return refuse();
    }
    // Duplicates were refused above, so what is left to find is a table entry that no record
    // supplied.
    for (const BinRecord & r : records) {
        if (!r.present) return refuse();
    }

    auto model = std::make_unique<Model>();
    model->ops = &arch;
    // The major number is enough to tell the versions apart, since read_header let only two
    // through.
    const std::string version_text = version[0] == 5 ? "5.1.2" : "6.2.0";
    model->variant = "silero-vad-v" + version_text;
    model->metadata["general.architecture"] = kName;
    model->metadata["general.version"] = version_text;
    model->metadata["stt.variant"] = model->variant;
    // The format carries no hyper-parameter keys; the standard values, with their derived sizes,
    // stand in for them.
    model->hparams = standard_hparams();
    model->roles = TRANSCRIBE_ROLE_VAD;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    model->bin_path = path;
    model->bin_records = std::move(records);
    *out = model.release();
    return TRANSCRIBE_OK;
}

// Needs a model from load_from_bin_header. The records are cleared at the end, so a second call
// after a success is refused.
transcribe_status load_from_bin_weights(const transcribe_model_load_params * params, transcribe_model * model) {
    auto * m = dynamic_cast<Model *>(model);
    if (m == nullptr || m->bin_records.size() != k_bin_tensors.size()) return refuse();
    // Room for the tensor descriptions only; the last field turns off data allocation.
    m->weight_ctx.reset(ggml_init(ggml_init_params{k_bin_tensors.size() * ggml_tensor_overhead(), nullptr, true}));
    if (!m->weight_ctx) return TRANSCRIBE_ERR_BACKEND;
    ggml_context * ctx = m->weight_ctx.get();
    for (const BinTensor & t : k_bin_tensors) {
        // The basis is stored as 256 x 1 x 258; it is used as 256 x 258.
        const bool basis = t.n_dims == 3 && t.dims[1] == 1;
        // Missing dimensions become 1, so a vector is n x 1 x 1 and the scalar head bias is 1 x 1
        // x 1. For the basis, 258 moves from the third place to the second.
        const int64_t ne1 = basis ? t.dims[2] : (t.n_dims > 1 ? t.dims[1] : 1);
        const int64_t ne2 = basis ? 1 : (t.n_dims > 2 ? t.dims[2] : 1);
        ggml_tensor * tensor = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t.n_dims > 0 ? t.dims[0] : 1, ne1, ne2);
        ggml_set_name(tensor, t.name);
    }
    if (const transcribe_status s = bind_weights(ctx, m->hparams, m->weights); s != TRANSCRIBE_OK) return s;
    // The context above holds no data, so storage has to exist before any value is written to a
    // tensor.
    if (const transcribe_status s = init_storage(*m, params, nullptr, nullptr); s != TRANSCRIBE_OK) return s;

    BinReader in(m->bin_path.c_str());
    std::vector<float> values;
    for (size_t i = 0; i < k_bin_tensors.size(); ++i) {
        // Seeks to each record's own offset, so the order of records in the file does not matter.
        // The file was reopened, and the reads are checked against its present size.
        if (!read_values(in, m->bin_records[i], values)) return refuse();
        ggml_backend_tensor_set(ggml_get_tensor(ctx, k_bin_tensors[i].name), values.data(), 0,
                                values.size() * sizeof(float));
    }
    // Runs after the loop because it computes its matrices from the values just loaded.
    if (const transcribe_status s = build_derived_weights(*m); s != TRANSCRIBE_OK) return s;
    m->bin_records.clear();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::silero_vad
