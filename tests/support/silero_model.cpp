/*
 * Produces Silero models in two formats that can hold the same weights. One path writes a GGUF
 * file from a spec of any geometry. The other makes seeded records of the standard geometry, which
 * can be serialised to legacy bytes or written as GGUF, so a test can compare the two. The
 * bound_names table ties that second path together: it gives the record order, the shapes and the
 * name each tensor has in either format.
 */
#include "support/silero_model.h"

#include <cstring>
#include <map>

namespace orvel::test {
namespace {

// One tensor under both names. dims is the legacy shape, fastest dimension first; an empty list
// means a scalar.
struct Bound {
    const char * legacy;
    const char * gguf;
    std::vector<uint32_t> dims;
};

// The static table lives until the program ends, so callers may keep pointers to its entries. Its
// sizes match the defaults of SileroSpec and must change together with them.
const std::vector<Bound> & bound_names() {
    static const std::vector<Bound> names = {
        {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", {3, 129, 128}},
        {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", {128}},
        {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", {3, 128, 64}},
        {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", {64}},
        {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", {3, 64, 64}},
        {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", {64}},
        {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", {3, 64, 128}},
        {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", {128}},
        {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", {128, 512}},
        {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", {128, 512}},
        {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", {512}},
        {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", {512}},
        {"_model.decoder.decoder.2.weight", "head.weight", {128}},
        {"_model.decoder.decoder.2.bias", "head.bias", {}},
        {"_model.stft.forward_basis_buffer", "frontend.stft_basis", {256, 1, 258}},
    };
    return names;
}

// Emits the low byte first whatever the host's byte order: 0x67676d6c becomes 6c 6d 67 67.
void le32(std::string & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

SileroSpec tiny_silero() {
    SileroSpec s;
    s.n_fft = 16;
    s.hop_length = 8;
    s.frame_samples = 32;
    s.context_samples = 8;
    s.reflect_pad = 8;
    // The first entry must equal the bin count, 16 / 2 + 1 = 9, and the last is the LSTM's input
    // width. Five channel counts describe four convolutions, hence four strides.
    s.channels = {9, 8, 6, 6, 8};
    s.strides = {1, 2, 2, 2};
    s.lstm_hidden = 8;
    s.weight_scale = 1.0f;
    return s;
}

void write_silero_keys(GgufWriter & w, const SileroSpec & s) {
    w.str("general.architecture", "silero_vad")
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", s.n_fft)
        .u32("stt.frontend.hop_length", s.hop_length)
        .u32("stt.vad.frame_samples", s.frame_samples)
        .u32("stt.silero_vad.context_samples", s.context_samples)
        .u32("stt.silero_vad.reflect_pad", s.reflect_pad)
        .u32("stt.silero_vad.lstm_hidden", s.lstm_hidden)
        .i32s("stt.silero_vad.encoder_channels", s.channels)
        .i32s("stt.silero_vad.encoder_strides", s.strides);
}

void write_silero(GgufWriter & w, const SileroSpec & s) {
    write_silero_keys(w, s);
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        if (!s.omit.contains(name)) w.tensor(name, ne, GGML_TYPE_F32, s.weight_scale);
    };
    const int64_t H = s.lstm_hidden;
    // Two basis rows per frequency bin: n_fft 16 gives 2 * 9 = 18 rows.
    add("frontend.stft_basis", {s.n_fft, 2 * (s.n_fft / 2 + 1)});
    for (size_t k = 0; k + 1 < s.channels.size(); ++k) {
        const std::string p = "enc." + std::to_string(k) + ".conv.";
        add(p + "weight", {3, s.channels[k], s.channels[k + 1]});
        add(p + "bias", {s.channels[k + 1]});
    }
    // The four LSTM gates share one matrix, hence 4 * H outputs.
    add("lstm.weight_ih", {s.channels.back(), 4 * H});
    add("lstm.weight_hh", {H, 4 * H});
    add("lstm.bias_ih", {4 * H});
    add("lstm.bias_hh", {4 * H});
    add("head.weight", {H});
    add("head.bias", {1});
}

std::vector<SileroRecord> silero_records(uint32_t seed, float scale) {
    // Xorshift never leaves a zero state, so seed 0 is replaced by 1 and gives the same values as
    // seed 1.
    uint32_t state = seed ? seed : 1;
    auto uniform = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The top 24 bits fit a float exactly, so the result lies in [-1, 1) times scale. One
        // state runs through all records, so their values depend on the table order.
        return (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * scale;
    };
    std::vector<SileroRecord> records;
    for (const Bound & b : bound_names()) {
        SileroRecord r{b.legacy, b.dims, 0, {}};
        // Starting at 1 gives the scalar head bias, which has no dims, its single value.
        size_t count = 1;
        for (uint32_t d : b.dims) count *= d;
        r.values.resize(count);
        for (float & v : r.values) v = uniform();
        records.push_back(std::move(r));
    }
    return records;
}

std::string silero_legacy_bytes(const std::vector<SileroRecord> & records, uint32_t major, uint32_t minor,
                                uint32_t patch) {
    std::string out;
    le32(out, 0x67676d6c);
    // This is the byte length of the tag on the next line; the two must change together.
    le32(out, 10);
    out += "silero-16k";
    for (uint32_t v : {major, minor, patch}) le32(out, v);
    // These sizes are fixed and do not follow the records. From 129 on come input, output and
    // kernel width for each of the four convolutions, as in bound_names.
    for (uint32_t v : {512u, 64u, 4u, 129u, 128u, 3u, 128u, 64u, 3u, 64u, 64u, 3u, 64u, 128u, 3u, 128u, 128u, 128u, 1u})
        le32(out, v);
    for (const SileroRecord & r : records) {
        le32(out, static_cast<uint32_t>(r.dims.size()));
        le32(out, static_cast<uint32_t>(r.name.size()));
        le32(out, r.type);
        for (uint32_t d : r.dims) le32(out, d);
        out += r.name;
        // The values are written as they are, without checking their count against dims, so a test
        // can make a record too short or too long.
        for (float v : r.values) {
            if (r.type == 1) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                out.append(reinterpret_cast<const char *>(&h), 2);
            } else {
                out.append(reinterpret_cast<const char *>(&v), 4);
            }
        }
    }
    return out;
}

void write_silero_from_records(GgufWriter & w, const std::vector<SileroRecord> & records) {
    write_silero_keys(w, SileroSpec{});
    std::map<std::string, const Bound *> by_legacy;
    for (const Bound & b : bound_names()) by_legacy[b.legacy] = &b;
    for (const SileroRecord & r : records) {
        // An unknown record name throws std::out_of_range here. The shape below comes from the
        // table, so edited r.dims have no effect on the GGUF file.
        const Bound & b = *by_legacy.at(r.name);
        std::vector<int64_t> ne;
        for (uint32_t d : b.dims) {
            // Drops inner dimensions of 1, so {256, 1, 258} becomes {256, 258}, the shape
            // write_silero uses. The scalar ends up empty and becomes {1} below.
            if (d != 1 || b.dims.size() == 1) ne.push_back(d);
        }
        if (ne.empty()) ne.push_back(1);
        std::vector<float> values = r.values;
        if (r.type == 1) {
            // The round trip through half precision gives the exact values a reader gets from the
            // legacy bytes: 0.1 turns into about 0.099976.
            for (float & v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        w.tensor(b.gguf, ne, values);
    }
}

}  // namespace orvel::test
