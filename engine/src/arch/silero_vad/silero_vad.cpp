/*
 * Loads a Silero model from a GGUF in two phases and prepares its weights for scoring. load_header
 * creates the Model and reads its hyperparameters; load_weights then binds the tensors, picks back
 * ends, allocates storage, streams the data in and derives dense matrices from it. That order
 * matters, because shapes come from the hyperparameters and the derived weights are computed from
 * tensors read back after streaming. Results go partly to device tensors and partly to plain host
 * vectors for the LSTM and the head.
 */
#include "arch/silero_vad/silero_vad.h"

#include "base/log.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace transcribe::silero_vad {
namespace {

constexpr const char * kName = "silero_vad";
// A file may ask for frames whose unrolled layers dwarf its own weights; a
// cap keeps such a file from taking the machine's memory.
constexpr int64_t kMaxDerivedValues = int64_t{1} << 26;

// Accepts F32 tensors alone, which read_back relies on. Dimensions are in ggml order,
// fastest-varying first; callers take a null result as a failed load.
ggml_tensor * bind(ggml_context * ctx, const char * name, std::vector<int64_t> ne) {
    return weights::find_tensor(ctx, name, {GGML_TYPE_F32}, ne, kName);
}

// The byte count is four per element, so the tensor must be F32 and its data already loaded.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
    return values;
}

// n_in is the distance between two time steps in the input vector, c_in the number of channels
// that have weights. They can differ only in layer 0, whose input carries padding bins.
struct LayerShape {
    int64_t n_in, c_in, c_out, t_in, t_out, stride;
};

LayerShape layer_shape(const HParams & hp, int k) {
    return {k == 0 ? hp.n_freq_padded : hp.encoder_channels[k],
            hp.encoder_channels[k],
            hp.encoder_channels[k + 1],
            k == 0 ? hp.stft_frames : hp.encoder_steps[k - 1],
            hp.encoder_steps[k],
            hp.encoder_strides[k]};
}

// The width-3 convolution with one zero of padding at each end, as one
// matrix from the layer's whole input to its whole output.
void unroll_layer(const LayerShape & s, const std::vector<float> & w, const std::vector<float> & b,
                  std::vector<float> & m, std::vector<float> & bias) {
    const int64_t cols = s.n_in * s.t_in;
    // The caller reuses both vectors for all four layers, so the fill also clears the previous
    // matrix. Whatever the loops skip has to be zero.
    m.assign(static_cast<size_t>(cols * s.c_out * s.t_out), 0.0f);
    bias.resize(static_cast<size_t>(s.c_out * s.t_out));
    for (int64_t j = 0; j < s.t_out; ++j) {
        for (int64_t o = 0; o < s.c_out; ++o) {
            const int64_t row = j * s.c_out + o;
            bias[static_cast<size_t>(row)] = b[static_cast<size_t>(o)];
            for (int64_t tap = 0; tap < 3; ++tap) {
                // With stride 2 and t_in 4, output step 0 reads inputs -1, 0, 1 and step 1 reads
                // 1, 2, 3. Step -1 is the zero padding, so it adds no matrix entry.
                const int64_t t = s.stride * j + tap - 1;
                if (t < 0 || t >= s.t_in) continue;
                // Runs to c_in, not n_in, so the columns of padding bins stay zero. The weight
                // index follows the bound shape {3, c_in, c_out}: tap fastest, then input channel,
                // then output channel.
                for (int64_t c = 0; c < s.c_in; ++c)
                    m[static_cast<size_t>(row * cols + t * s.n_in + c)] =
                        w[static_cast<size_t>(tap + 3 * (c + s.c_in * o))];
            }
        }
    }
}

transcribe_status create_derived(Model & m) {
    const HParams & hp = m.hparams;
    DerivedWeights & d = m.derived;
    // Room for the ten descriptors created below and one more. The context is no_alloc, so the
    // values live in derived_buffer, and both must outlive the pointers in m.derived.
    m.derived_ctx.reset(ggml_init(ggml_init_params{11 * ggml_tensor_overhead(), nullptr, true}));
    if (!m.derived_ctx) return TRANSCRIBE_ERR_BACKEND;
    ggml_context * ctx = m.derived_ctx.get();
    int64_t total = int64_t{hp.n_fft} * 2 * hp.n_freq_padded + 4 * int64_t{hp.lstm_hidden};
    d.basis = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, 2 * int64_t{hp.n_freq_padded});
    for (int k = 0; k < 4; ++k) {
        const LayerShape s = layer_shape(hp, k);
        // Counts floats, with one bias per output value: 512 inputs and 128 outputs add 513 * 128
        // = 65664. The cap is tested before the layer's tensors are made and before any buffer is
        // allocated; 2^26 floats are 256 MiB.
        total += (s.n_in * s.t_in + 1) * s.c_out * s.t_out;
        if (total > kMaxDerivedValues) return TRANSCRIBE_ERR_BACKEND;
        d.layer_m[k] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.n_in * s.t_in, s.c_out * s.t_out);
        d.layer_b[k] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.c_out * s.t_out);
    }
    d.gate_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * int64_t{hp.lstm_hidden});
    m.derived_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary));
    if (!m.derived_buffer) return TRANSCRIBE_ERR_BACKEND;
    // Marking the buffer as weights lets ggml's scheduler prefer the back end that holds them.
    ggml_backend_buffer_set_usage(m.derived_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return TRANSCRIBE_OK;
}

void upload(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

transcribe_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    const int64_t H = hp.lstm_hidden;
    w.stft_basis = bind(ctx, "frontend.stft_basis", {hp.n_fft, 2 * int64_t{hp.n_freq}});
    if (w.stft_basis == nullptr) return TRANSCRIBE_ERR_GGUF;
    for (int k = 0; k < 4; ++k) {
        char name[32];
        // k has one digit, so the longest name takes 18 bytes with its terminator and fits.
        std::snprintf(name, sizeof name, "enc.%d.conv.weight", k);
        w.conv_w[k] = bind(ctx, name, {3, hp.encoder_channels[k], hp.encoder_channels[k + 1]});
        if (w.conv_w[k] == nullptr) return TRANSCRIBE_ERR_GGUF;
        std::snprintf(name, sizeof name, "enc.%d.conv.bias", k);
        w.conv_b[k] = bind(ctx, name, {hp.encoder_channels[k + 1]});
        if (w.conv_b[k] == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    // The chain stops at the first tensor that is missing or has the wrong shape. Each LSTM tensor
    // stacks its four gates, hence 4 * H.
    const bool ok = (w.lstm_w_ih = bind(ctx, "lstm.weight_ih", {hp.encoder_channels[4], 4 * H})) != nullptr &&
                    (w.lstm_w_hh = bind(ctx, "lstm.weight_hh", {H, 4 * H})) != nullptr &&
                    (w.lstm_b_ih = bind(ctx, "lstm.bias_ih", {4 * H})) != nullptr &&
                    (w.lstm_b_hh = bind(ctx, "lstm.bias_hh", {4 * H})) != nullptr &&
                    (w.head_w = bind(ctx, "head.weight", {H})) != nullptr &&
                    (w.head_b = bind(ctx, "head.bias", {1})) != nullptr;
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status init_storage(Model & m, const transcribe_model_load_params * params, const char * path,
                               const gguf_context * gguf) {
    transcribe_device * device = params != nullptr ? params->device : nullptr;
    // Null params mean no preference. A device given without a back end keeps request 0, so the
    // CPU default below does not override it.
    int32_t request = params != nullptr ? params->backend : 0;
    // The model is small enough that the CPU beats any transfer to a device.
    if (request == 0 && device == nullptr) request = 1;
    if (const transcribe_status s = load_common::init_backends(request, device, kName, m.plan); s != TRANSCRIBE_OK)
        return s;
    m.primary_backend = m.plan.primary;
    m.backend_name = ggml_backend_name(m.plan.primary);
    if (gguf != nullptr)
        return load_common::allocate_weights(path, gguf, m.weight_ctx.get(), m.plan, params, kName, m.storage);
    return load_common::allocate_copied_weights(m.weight_ctx.get(), m.plan, kName, m.storage);
}

transcribe_status build_derived_weights(Model & m) {
    const HParams & hp = m.hparams;
    const Weights & w = m.weights;
    // A reference, so it sees the tensors that create_derived fills in next.
    const DerivedWeights & d = m.derived;
    if (const transcribe_status s = create_derived(m); s != TRANSCRIBE_OK) return s;

    const std::vector<float> basis = read_back(w.stft_basis);
    const int64_t n_fft = hp.n_fft, n_freq = hp.n_freq, padded = hp.n_freq_padded;
    // Both halves of the basis are widened with zero rows. With n_freq 129 and n_freq_padded 132,
    // the second half moves from row 129 to row 132, and rows 129 to 131 and 261 to 263 stay zero.
    std::vector<float> padded_basis(static_cast<size_t>(n_fft * 2 * padded), 0.0f);
    for (int64_t half = 0; half < 2; ++half) {
        for (int64_t r = 0; r < n_freq; ++r)
            std::copy_n(basis.begin() + (half * n_freq + r) * n_fft, n_fft,
                        padded_basis.begin() + (half * padded + r) * n_fft);
    }
    upload(d.basis, padded_basis);

    std::vector<float> matrix, bias;
    for (int k = 0; k < 4; ++k) {
        unroll_layer(layer_shape(hp, k), read_back(w.conv_w[k]), read_back(w.conv_b[k]), matrix, bias);
        upload(d.layer_m[k], matrix);
        upload(d.layer_b[k], bias);
    }

    // Both biases are added to the same gate sums, so one addition here replaces one per frame.
    std::vector<float> gate_bias = read_back(w.lstm_b_ih);
    const std::vector<float> b_hh = read_back(w.lstm_b_hh);
    for (size_t i = 0; i < gate_bias.size(); ++i) gate_bias[i] += b_hh[i];
    upload(d.gate_bias, gate_bias);

    const int64_t H = hp.lstm_hidden;
    const std::vector<float> w_hh = read_back(w.lstm_w_hh);
    m.w_hh_t.resize(static_cast<size_t>(H * 4 * H));
    // Transposes from one row per gate to one row per hidden input. With H = 128, gate 5 and input
    // 2 move from index 5 * 128 + 2 = 642 to 2 * 512 + 5 = 1029.
    for (int64_t g = 0; g < 4 * H; ++g) {
        for (int64_t k = 0; k < H; ++k) m.w_hh_t[static_cast<size_t>(k * 4 * H + g)] = w_hh[static_cast<size_t>(g * H + k)];
    }
    m.head_w = read_back(w.head_w);
    m.head_b = read_back(w.head_b)[0];
    return TRANSCRIBE_OK;
}

transcribe_status load_header(Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // Owned here until release hands it to the caller, so a failed read_hparams frees the model
    // and leaves *out null.
    auto model = std::make_unique<Model>();
    model->ops = &arch;
    model->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    if (const transcribe_status s = read_hparams(loader.gguf(), model->hparams); s != TRANSCRIBE_OK) return s;
    model->roles = TRANSCRIBE_ROLE_VAD;
    model->features |= TRANSCRIBE_FEATURE_FAMILY_LOADED;
    *out = model.release();
    return TRANSCRIBE_OK;
}

transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model * model) {
    // The cast gives null for a null model as well as for one of another family.
    auto * m = dynamic_cast<Model *>(model);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const char * path = loader.path.c_str();
    const gguf_context_ptr gguf = load_common::reopen_tensor_descriptions(path, kName, m->weight_ctx);
    if (!gguf) return TRANSCRIBE_ERR_GGUF;
    ggml_context * described = m->weight_ctx.get();
    // Binding comes before storage, so a file with wrong shapes is refused before weight buffers
    // are allocated. Each later step runs only if the status is still OK.
    transcribe_status s = bind_weights(described, m->hparams, m->weights);
    if (s == TRANSCRIBE_OK) s = init_storage(*m, params, path, gguf.get());
    if (s == TRANSCRIBE_OK) s = load_common::stream_tensor_data(path, gguf.get(), described, kName, &m->storage);
    // create_derived is the only step of build_derived_weights that can return an error, which is
    // why the message speaks of allocation.
    if (s == TRANSCRIBE_OK && (s = build_derived_weights(*m)) != TRANSCRIBE_OK)
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: derived weight allocation failed", kName);
    return s;
}

const ArchOps arch = {
    .name = kName,
    .load_header = load_header,
    .load_weights = load_weights,
    .vad = &k_vad_ops,
};

}  // namespace transcribe::silero_vad
