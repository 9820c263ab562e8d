// The family's tensors: binding with type and shape checks, streaming with
// Q8_0 widened to F16 on several threads, and the first layer's im2col copy.
#include "arch/ecapa_tdnn/ecapa_tdnn.h"

#include "base/file_cursor.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::ecapa_tdnn {
namespace {

constexpr const char * kName = "ecapa_tdnn";

// Binds in schema order and stops at the first refusal; later handles stay null.
class Binder {
public:
    explicit Binder(ggml_context * ctx) : ctx_(ctx) {}

    void bind(ggml_tensor *& ref, const std::string & name, const std::vector<ggml_type> & types,
              std::vector<int64_t> ne) {
        // Once ok_ is false no further lookup runs, so build_weights can list every tensor without
        // testing each call and ask ok() once at the end.
        if (ok_) ref = weights::find_tensor(ctx_, name.c_str(), types, ne, kName);
        ok_ = ok_ && ref != nullptr;
    }
    // A convolution's weight and bias under `conv`, its folded batch norm under `owner`.
    void conv(TdnnLayer & layer, const std::string & conv, const std::string & owner,
              const std::vector<ggml_type> & types, std::vector<int64_t> ne) {
        // Must be read before `ne` is moved from below. Index 1 is the output channel count both
        // for matrices {in, out} and for convolutions {in, out, k}, and it sizes the bias and both
        // batch-norm vectors.
        const int64_t out = ne[1];
        bind(layer.weight, conv + ".weight", types, std::move(ne));
        bind(layer.bias, conv + ".bias", weights::f32_only, {out});
        bind(layer.bn_scale, owner + ".bn.scale", weights::f32_only, {out});
        bind(layer.bn_shift, owner + ".bn.shift", weights::f32_only, {out});
    }
    bool ok() const { return ok_; }

private:
    ggml_context * ctx_;
    bool ok_ = true;
};

// Here the convolution and its batch norm share one prefix, giving "blk.1.tdnn1.weight" beside
// "blk.1.tdnn1.bn.scale"; the true convolutions keep their weight under an extra ".conv".
void load_tdnn(Binder & b, const std::string & prefix, int64_t in, int64_t out, TdnnLayer & layer) {
    b.conv(layer, prefix, prefix, weights::matrix_types, {in, out});
}

// What the stream loop needs to know of one tensor before reading it.
transcribe_status check_stored(const gguf_context * gguf, const ggml_tensor * t, int64_t & id, bool & widened) {
    id = gguf_find_tensor(gguf, t->name);
    if (id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "%s: tensor \"%s\" not in gguf data", kName, t->name);
    const ggml_type stored = gguf_get_tensor_type(gguf, id);
    // The one type difference allowed between file and memory. Any other mismatch is refused,
    // because the bytes are uploaded unconverted.
    widened = stored == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (stored != t->type && !widened)
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: tensor \"%s\" is %s in the file but bound as %s", kName, t->name,
                         ggml_type_name(stored), ggml_type_name(t->type));
    // A widened tensor is exempt because its sizes differ by design: 32 values take 34 bytes as
    // Q8_0 and 64 as F16. stream_weights checks its stored size instead.
    if (!widened && gguf_get_tensor_size(gguf, id) != ggml_nbytes(t))
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: tensor \"%s\" size mismatch", kName, t->name);
    return TRANSCRIBE_OK;
}

// Q8_0 blocks to F16 through float, split over workers by block ranges.
void widen_q8_0(const uint8_t * q8, int64_t n, std::vector<float> & values, std::vector<ggml_fp16_t> & halves) {
    const int64_t block = ggml_blck_size(GGML_TYPE_Q8_0);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    const int64_t blocks = n / block;
    // Both buffers belong to the caller and are resized per tensor, so their capacity carries over
    // from one tensor to the next.
    values.resize(static_cast<size_t>(n));
    halves.resize(static_cast<size_t>(n));
    // Below 128 blocks one worker does everything; above that each worker gets at least 64 blocks.
    // For example, 256 blocks use at most 4 workers.
    const int workers = static_cast<int>(std::min<int64_t>(default_n_threads(8), blocks < 128 ? 1 : blocks / 64));
    const ggml_to_float_t to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    run_on_threads(workers, [&](int i) {
        // Neighbouring workers compute the same boundary, so the ranges meet without gap or
        // overlap: 200 blocks over 3 workers split into 0-66, 66-133 and 133-200, ends excluded.
        // Cutting at whole blocks matters because a Q8_0 block carries its own scale. Each worker
        // writes just its own slice of both outputs, so no locking is needed.
        const int64_t first = blocks * i / workers, last = blocks * (i + 1) / workers;
        if (first >= last) return;
        const int64_t from = first * block, count = (last - first) * block;
        to_float(q8 + static_cast<size_t>(first) * block_bytes, values.data() + from, count);
        ggml_fp32_to_fp16_row(values.data() + from, halves.data() + from, count);
    });
}

}  // namespace

// Derives every expected shape from hp and binds the handles in w to tensors of ctx. hp must have
// passed read_hparams and have n_labels filled in, since L sizes the classifier output. On failure
// the handles bound so far stay set and the status is an error.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // W is the width of one Res2Net slice and F the number of non-negative FFT bins; n_fft = 400
    // gives F = 201.
    const int64_t C = hp.channels[0], W = C / k_res2net_scale, M = hp.num_mels, F = hp.n_fft / 2 + 1;
    const int64_t A = hp.attention_channels, E = hp.embedding_dim, Hc = hp.classifier_hidden, L = hp.n_labels;
    Binder b(ctx);
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", weights::f32_only, {F, M});
    b.conv(w.blk0, "blk.0.conv", "blk.0", weights::f32_or_f16, {M, C, hp.kernel_sizes[0]});
    for (int n = 1; n <= 3; ++n) {
        Block & blk = w.blocks[static_cast<size_t>(n - 1)];
        const std::string p = "blk." + std::to_string(n);
        load_tdnn(b, p + ".tdnn1", C, C, blk.tdnn1);
        // Eight slices but seven convolutions: one slice has no weights of its own.
        for (int j = 0; j < k_res2net_scale - 1; ++j) {
            const std::string sub = p + ".res2." + std::to_string(j);
            b.conv(blk.res2[static_cast<size_t>(j)], sub + ".conv", sub, weights::f32_or_f16,
                   {W, W, hp.kernel_sizes[n]});
        }
        load_tdnn(b, p + ".tdnn2", C, C, blk.tdnn2);
        b.bind(blk.se_c1_weight, p + ".se.c1.weight", weights::matrix_types, {C, hp.se_channels});
        b.bind(blk.se_c1_bias, p + ".se.c1.bias", weights::f32_only, {hp.se_channels});
        b.bind(blk.se_c2_weight, p + ".se.c2.weight", weights::matrix_types, {hp.se_channels, C});
        b.bind(blk.se_c2_bias, p + ".se.c2.bias", weights::f32_only, {C});
    }
    // Three weights of C inputs each, all producing 3C channels, share the single bias and batch
    // norm bound after them.
    for (int i = 0; i < 3; ++i)
        b.bind(w.mfa_w[i], "mfa.w" + std::to_string(i + 1) + ".weight", weights::matrix_types, {C, 3 * C});
    b.bind(w.mfa_bias, "mfa.bias", weights::f32_only, {3 * C});
    b.bind(w.mfa_bn_scale, "mfa.bn.scale", weights::f32_only, {3 * C});
    b.bind(w.mfa_bn_shift, "mfa.bn.shift", weights::f32_only, {3 * C});
    b.bind(w.asp_x_weight, "asp.tdnn.x.weight", weights::matrix_types, {3 * C, A});
    b.bind(w.asp_mean_weight, "asp.tdnn.mean.weight", weights::matrix_types, {3 * C, A});
    b.bind(w.asp_std_weight, "asp.tdnn.std.weight", weights::matrix_types, {3 * C, A});
    b.bind(w.asp_bias, "asp.tdnn.bias", weights::f32_only, {A});
    b.bind(w.asp_bn_scale, "asp.tdnn.bn.scale", weights::f32_only, {A});
    b.bind(w.asp_bn_shift, "asp.tdnn.bn.shift", weights::f32_only, {A});
    b.bind(w.asp_attn_weight, "asp.attn.weight", weights::matrix_types, {A, 3 * C});
    b.bind(w.asp_attn_bias, "asp.attn.bias", weights::f32_only, {3 * C});
    // The embedding layer takes 6C inputs, twice the 3C channels of the aggregation, as attentive
    // statistics pooling yields a mean and a standard deviation per channel.
    b.bind(w.fc_weight, "fc.weight", weights::matrix_types, {6 * C, E});
    b.bind(w.fc_bias, "fc.bias", weights::f32_only, {E});
    b.bind(w.cls_l1_weight, "cls.l1.weight", weights::matrix_types, {E, Hc});
    b.bind(w.cls_l1_bias, "cls.l1.bias", weights::f32_only, {Hc});
    b.bind(w.cls_out_weight, "cls.out.weight", weights::matrix_types, {Hc, L});
    b.bind(w.cls_out_bias, "cls.out.bias", weights::f32_only, {L});
    return b.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Fills the already allocated tensors of `weights` from the file, one at a time through reused
// buffers. The first failure returns at once and leaves the remaining tensors unfilled.
transcribe_status stream_weights(const char * path, const gguf_context * gguf, ggml_context * weights,
                                 const load_common::WeightStorage & storage) {
    File f(std::fopen(path, "rb"));
    if (!f) return log_error(TRANSCRIBE_ERR_GGUF, "%s: failed to reopen %s for tensor data", kName, path);
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    std::vector<ggml_fp16_t> halves;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        // Tensors whose storage is the file mapping need no upload.
        if (storage.is_mapped(t)) continue;
        int64_t id = -1;
        bool widened = false;
        if (const transcribe_status s = check_stored(gguf, t, id, widened); s != TRANSCRIBE_OK) return s;
        const size_t stored = gguf_get_tensor_size(gguf, id);
        bytes.resize(stored);
        // Tensor offsets in GGUF are relative to the data section, so the section's own start is
        // added.
        const off_t at = static_cast<off_t>(data_offset + gguf_get_tensor_offset(gguf, id));
        if (fseeko(f.get(), at, SEEK_SET) != 0 || std::fread(bytes.data(), 1, stored, f.get()) != stored)
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: short read for tensor \"%s\" (%zu bytes)", kName, t->name,
                             stored);
        if (!widened) {
            ggml_backend_tensor_set(t, bytes.data(), 0, stored);
            continue;
        }
        const int64_t n = ggml_nelements(t);
        // Makes sure the buffer holds exactly the blocks that widen_q8_0 will read for n values:
        // 64 values need 2 blocks, or 68 bytes.
        if (stored != ggml_row_size(GGML_TYPE_Q8_0, n))
            return log_error(TRANSCRIBE_ERR_GGUF, "%s: Q8_0 tensor \"%s\" size mismatch", kName, t->name);
        widen_q8_0(bytes.data(), n, values, halves);
        ggml_backend_tensor_set(t, halves.data(), 0, ggml_nbytes(t));
    }
    return TRANSCRIBE_OK;
}

// Builds a copy of the first convolution's weight in which each output channel is one row,
// matching the rows of build_blk0_im2col, so the convolution can run as a matrix product. It reads
// the loaded values back, so it must run after the weights are in place.
transcribe_status build_derived_weights(Model & m) {
    const HParams & hp = m.hparams;
    const ggml_tensor * conv = m.weights.blk0.weight;
    const int64_t M = hp.num_mels, C = hp.channels[0], k = hp.kernel_sizes[0], K0 = hp.im2col_width();
    m.derived_ctx.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
    if (!m.derived_ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_tensor * im2col = ggml_new_tensor_2d(m.derived_ctx.get(), conv->type, K0, C);
    ggml_set_name(im2col, "blk.0.conv.weight.im2col");
    m.derived_buffer.reset(ggml_backend_alloc_ctx_tensors(m.derived_ctx.get(), m.plan.primary));
    if (!m.derived_buffer) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Marking the buffer as weights lets the ggml scheduler prefer this backend for operations
    // that use it.
    ggml_backend_buffer_set_usage(m.derived_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const size_t element = ggml_type_size(conv->type);
    std::vector<uint8_t> stored(ggml_nbytes(conv));
    // Read through the backend interface because the tensor's memory may not be addressable by the
    // host.
    ggml_backend_tensor_get(conv, stored.data(), 0, stored.size());
    // Zero bytes are zero in both F32 and F16, so the padding columns need no typed fill.
    std::vector<uint8_t> rows(ggml_nbytes(im2col), 0);
    for (int64_t o = 0; o < C; ++o) {
        for (int64_t t = 0; t < k; ++t) {
            for (int64_t mel = 0; mel < M; ++mel) {
                // Moves the kernel tap from the slowest axis to the middle of a row. With M=60,
                // C=1024 and K0=320, mel 3 of tap 1 for output 2 goes from 3 + 60 * (2 + 1024) =
                // 61563 to 2 * 320 + 60 + 3 = 703. With k=5 the taps fill columns 0-299, and
                // 300-319 keep their zeros, matching the zero padding of the input rows.
                const int64_t from = mel + M * (o + C * t), to = o * K0 + t * M + mel;
                std::memcpy(&rows[static_cast<size_t>(to) * element], &stored[static_cast<size_t>(from) * element],
                            element);
            }
        }
    }
    ggml_backend_tensor_set(im2col, rows.data(), 0, rows.size());
    // Published last, so the handle is set only once the copy is filled.
    m.weights.blk0_im2col = im2col;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::ecapa_tdnn
