/*
 * Serializes a described whisper.cpp-style model file to bytes: magic, hyperparameters, mel
 * filters, vocabulary, then tensor records up to the end of the data. Counts and payload sizes
 * follow from the contents unless the spec overrides them, so a test can declare a number that the
 * file does not live up to. Generated filters and payloads are pure functions of their index,
 * which lets a test recompute what it should read back.
 */
#include "support/whisper_bin_file.h"

#include <cstring>
#include <fstream>

namespace orvel::test::whisper_bin {
namespace {

// Lowest byte first whatever the host's byte order: 384 becomes 80 01 00 00 in hex.
void put32(std::string & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int64_t natural_bytes(const Tensor & t) {
    int64_t elements = 1;
    for (int32_t n : t.ne) elements *= n;
    const auto type = static_cast<ggml_type>(t.type);
    // Quantized types are sized by whole blocks: Q4_0 packs 32 elements into 18 bytes, so {64, 2}
    // is 128 / 32 * 18 = 72 bytes.
    return elements / ggml_blck_size(type) * static_cast<int64_t>(ggml_type_size(type));
}

}  // namespace

Spec small() {
    Spec spec;
    spec.tokens = {"!", "", "hello"};
    spec.tensors = {{"encoder.conv1.bias", GGML_TYPE_F32, {384, 1}},
                    {"decoder.token_embedding.weight", GGML_TYPE_F16, {8, 3}},
                    {"encoder.blocks.0.attn.query.weight", GGML_TYPE_Q4_0, {64, 2}}};
    return spec;
}

// The tensor index k shifts the pattern, so neighbouring tensors differ: byte 2 of tensor 1 is 62
// + 7 + 3 = 72.
uint8_t payload_byte(size_t k, uint64_t i) { return static_cast<uint8_t>((i * 31 + k * 7 + 3) & 0xFF); }

float filter_value(size_t i) { return static_cast<float>(i % 97) / 97.0f; }

std::string bytes(const Spec & spec) {
    std::string out;
    put32(out, spec.magic);
    for (int32_t h : spec.hparams) put32(out, static_cast<uint32_t>(h));
    put32(out, static_cast<uint32_t>(spec.n_mel));
    put32(out, static_cast<uint32_t>(spec.n_fft));
    const int64_t given = static_cast<int64_t>(spec.filters.size());
    // An explicit count wins, even zero, then the number of given filters, then a full n_mel by
    // n_fft table. If the count exceeds the given values, the loop fills the rest from
    // filter_value; if it is lower, the surplus is left out.
    const int64_t n_filters = spec.n_filters >= 0 ? spec.n_filters : given > 0 ? given : int64_t(spec.n_mel) * spec.n_fft;
    for (int64_t i = 0; i < n_filters; ++i) {
        const float f = i < given ? spec.filters[static_cast<size_t>(i)] : filter_value(static_cast<size_t>(i));
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        put32(out, bits);
    }
    // The override changes only the declared count; all tokens are still written after it.
    put32(out, static_cast<uint32_t>(spec.vocab_count >= 0 ? spec.vocab_count : int32_t(spec.tokens.size())));
    for (const std::string & token : spec.tokens) {
        put32(out, static_cast<uint32_t>(token.size()));
        out += token;
    }
    for (size_t k = 0; k < spec.tensors.size(); ++k) {
        const Tensor & t = spec.tensors[k];
        put32(out, static_cast<uint32_t>(t.ne.size()));
        put32(out, static_cast<uint32_t>(t.name.size()));
        put32(out, static_cast<uint32_t>(t.type));
        for (int32_t n : t.ne) put32(out, static_cast<uint32_t>(n));
        out += t.name;
        // Explicit data takes precedence over payload_bytes, which in turn replaces the natural
        // size; zero there leaves a header with no payload.
        if (!t.data.empty()) {
            out.append(reinterpret_cast<const char *>(t.data.data()), t.data.size());
            continue;
        }
        const int64_t n = t.payload_bytes >= 0 ? t.payload_bytes : natural_bytes(t);
        for (int64_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload_byte(k, static_cast<uint64_t>(i))));
    }
    return out;
}

std::filesystem::path write(const Spec & spec, const std::filesystem::path & path) {
    // Binary mode keeps newline bytes untranslated, and the unnamed stream is closed before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes(spec);
    return path;
}

}  // namespace orvel::test::whisper_bin
