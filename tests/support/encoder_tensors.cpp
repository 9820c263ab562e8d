/*
 * Shapes and fills the tensors of transformer blocks and hands them to the GgufWriter it borrows.
 * The block methods build on norm, matrix and bias, which lead to add, except that norm writes its
 * gain straight to the writer. A running parameter count grows beside the writes.
 */
#include "support/encoder_tensors.h"

namespace orvel::test {

// An omitted tensor is neither written nor counted. A replaced shape is swapped in before the
// product is taken, so the count follows what the file holds.
void EncoderTensors::add(const std::string & name, std::vector<int64_t> ne, ggml_type type, float scale) {
    if (omit_.contains(name)) return;
    if (const auto s = shapes_.find(name); s != shapes_.end()) ne = s->second;
    if (const auto t = types_.find(name); t != types_.end()) type = t->second;
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    count_ += n;
    w_.tensor(name, ne, type, scale);
}

// The gain bypasses add, so omission reaches it but type and shape changes do not. Values cycle
// between 0.8 and 1.2: index 1 gives 0.8 + 0.4 * 7 / 10 = 1.08.
void EncoderTensors::norm(const std::string & name, int64_t n) {
    if (!omit_.contains(name + ".weight")) {
        std::vector<float> gain(static_cast<size_t>(n));
        for (size_t i = 0; i < gain.size(); ++i) gain[i] = 0.8f + 0.4f * static_cast<float>((i * 7) % 11) / 10.0f;
        w_.tensor(name + ".weight", {n}, gain);
        count_ += n;
    }
    bias(name + ".bias", n);
}

void EncoderTensors::prenorm_blocks(int32_t layers, int64_t d, int64_t f, bool key_bias, const std::string & prefix) {
    for (int32_t i = 0; i < layers; ++i) {
        const std::string p = prefix + std::to_string(i) + ".";
        norm(p + "norm_attn", d);
        for (const std::string proj : {"q", "k", "v", "out"}) {
            matrix(p + "attn." + proj + ".weight", d, d);
            if (proj != "k" || key_bias) bias(p + "attn." + proj + ".bias", d);
        }
        norm(p + "norm_ffn", d);
        matrix(p + "ffn.fc1.weight", d, f);
        bias(p + "ffn.fc1.bias", f);
        matrix(p + "ffn.fc2.weight", f, d);
        bias(p + "ffn.fc2.bias", d);
    }
}

void EncoderTensors::sanm_block(const std::string & p, int64_t in, int64_t d, int64_t f, int64_t k) {
    norm(p + ".norm_attn", in);
    matrix(p + ".attn.qkv.weight", in, 3 * d);
    bias(p + ".attn.qkv.bias", 3 * d);
    matrix(p + ".attn.out.weight", d, d);
    bias(p + ".attn.out.bias", d);
    add(p + ".attn.fsmn.weight", {k, 1, d}, GGML_TYPE_F32, scale_);
    norm(p + ".norm_ffn", d);
    matrix(p + ".ffn.fc1.weight", d, f);
    bias(p + ".ffn.fc1.bias", f);
    matrix(p + ".ffn.fc2.weight", f, d);
    bias(p + ".ffn.fc2.bias", d);
}

}  // namespace orvel::test
