/*
 * Builds synthetic Whisper and Smart Turn models as GGUF files, and turns a written Whisper file
 * into a legacy model description. A description picks the sizes, vocabulary() derives the token
 * layout from n_vocab, and write_file() adds the metadata and then the tensors to one GgufWriter.
 * Tensors go through an Adder, which carries the description's per-tensor changes, and
 * add_encoder() serves the two model families. A script replaces the decoder's token and position
 * tables and silences its blocks, so the decoding path is fixed by the tables alone. legacy() runs
 * last, on a GGUF file already written from the same description.
 */
#include "support/whisper_model.h"

#include "support/gigaam_model.h"
#include "support/tensor_changes.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <memory>
#include <stdexcept>

namespace orvel::test::whisper {
namespace {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kFft = 400;
constexpr int32_t kHop = 160;
// The smallest size with the real layout: vocabulary() gives anything below it the toy layout,
// this size the English-only one and anything above it the multilingual one.
constexpr int32_t kEnglishVocab = 51864;
// 0.00 to 30.00 s in steps of 0.02 s, both ends included: 30 / 0.02 + 1 = 1501.
constexpr int32_t kTimestamps = 1501;

// The language codes in token order.
const std::vector<std::string> & all_codes() {
    // The place in this list is the offset from first_language, so the order fixes the token ids:
    // en is 50259 and zh 50260 in a multilingual vocabulary. The 51865 layout takes the first 99
    // codes and leaves out yue; 51866 takes all 100.
    static const std::vector<std::string> codes = [] {
        std::istringstream in(
            "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt la "
            "mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be "
            "tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su yue");
        std::vector<std::string> list;
        for (std::string code; in >> code;) list.push_back(code);
        return list;
    }();
    return codes;
}

// GPT-2's printable spelling of a byte.
std::string byte_piece(uint8_t b) {
    // Bytes in these ranges stand for themselves as code points. The remaining 68 (controls,
    // space, 0x7F to 0xA0 and 0xAD) are moved to 256 and up, so that no piece holds a blank or a
    // control character.
    const auto printable = [](int c) { return (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE); };
    int cp = b;
    if (!printable(b)) {
        // Counts the unprintable bytes below b, which numbers them in byte order. Space (0x20) has
        // 32 before it, so it becomes code point 288, Ġ.
        int n = 0;
        for (int c = 0; c < b; ++c) n += printable(c) ? 0 : 1;
        cp = 256 + n;
    }
    // UTF-8 by hand. The highest code point is 256 + 67 = 323, so two bytes are enough: 288 gives
    // 0xC4 0xA0.
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Works byte by byte, so a multi-byte UTF-8 character in the text becomes one spelled character
// for each of its bytes.
std::string spelled(const std::string & text) {
    std::string out;
    for (char c : text) out += byte_piece(static_cast<uint8_t>(c));
    return out;
}

// The format must take exactly one int. Only the prefix passes through the 64-byte buffer; the
// part is appended as a string and may have any length.
std::string layer_name(const char * format, int layer, const std::string & part) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, format, layer);
    return prefix + part;
}

// A row of the Sylvester Hadamard matrix of order n (a power of two).
std::vector<float> hadamard_row(int64_t n, int64_t row) {
    std::vector<float> v(static_cast<size_t>(n));
    // The sign is the parity of the bits that row and c share. For n = 4, row 3 is +1 -1 -1 +1.
    // Two different rows have dot product 0, and a row with itself gives n, which is what lets a
    // row pick out its own token.
    for (int64_t c = 0; c < n; ++c) v[static_cast<size_t>(c)] = __builtin_popcountll(row & c) % 2 == 0 ? 1.0f : -1.0f;
    return v;
}

// The family's kinds of tensor, through the description's per-tensor changes.
template <class S>
class Adder {
public:
    // The spec is held by reference and must outlive the Adder. shapes is null for a description
    // without size changes, such as TurnSpec.
    Adder(GgufWriter & w, const S & spec, const ChangedTensors::Shapes * shapes)
        : spec_(spec), add_(w, spec.omit, spec.types, shapes) {}

    void random(const std::string & name, std::vector<int64_t> ne, ggml_type type) {
        add_.add(name, std::move(ne), type, nullptr);
    }
    void values(const std::string & name, std::vector<int64_t> ne, const std::vector<float> & v,
                ggml_type type = GGML_TYPE_F32) {
        add_.add(name, std::move(ne), type, &v);
    }
    // Weight and bias stay out of matrix_type, so a quantized model still has full-precision
    // norms.
    void norm(const std::string & name, int64_t d) {
        add_.scale(name + ".weight", d);
        random(name + ".bias", {d}, GGML_TYPE_F32);
    }
    // Sizes are innermost first, so the weight is {in, out}: a row holds the in values. Only the
    // weight takes matrix_type; the bias is F32.
    void linear(const std::string & name, int64_t in, int64_t out, bool bias = true) {
        random(name + ".weight", {in, out}, spec_.matrix_type);
        if (bias) random(name + ".bias", {out}, GGML_TYPE_F32);
    }
    void zeros(const std::string & name, std::vector<int64_t> ne, ggml_type type) {
        int64_t n = 1;
        // The element count is taken before ne is moved from in the call below.
        for (int64_t d : ne) n *= d;
        values(name, std::move(ne), std::vector<float>(static_cast<size_t>(n), 0.0f), type);
    }

    int64_t count() const { return add_.count(); }

private:
    const S & spec_;
    ChangedTensors add_;
};

// A description's metadata and tensors, then the file, keeping no float copies.
template <class S>
int64_t write_file(const S & spec, const std::filesystem::path & path, uint32_t seed,
                   void (*metadata)(GgufWriter &, const S &), int64_t (*tensors)(GgufWriter &, const S &)) {
    GgufWriter w(seed);
    // Set before the first tensor is added. The token table of large() alone has 1280 x 51866 =
    // 66,388,480 values, about 265 MB as floats.
    w.keep_values(false);
    metadata(w, spec);
    const int64_t parameters = tensors(w, spec);
    w.write(path);
    return parameters;
}

// The convolution type is a parameter because TurnSpec has no such field. positions is the length
// after the convolutions, not the number of mel frames.
template <class S>
void add_encoder(Adder<S> & t, int64_t d, int64_t mels, int64_t ffn, int64_t positions, int layers, ggml_type conv) {
    // Kernel width 3, then input channels, then output channels. The first convolution takes the
    // mel bands to the model width and the second keeps it.
    t.random("enc.conv.0.weight", {3, mels, d}, conv);
    t.random("enc.conv.0.bias", {d}, GGML_TYPE_F32);
    t.random("enc.conv.1.weight", {3, d, d}, conv);
    t.random("enc.conv.1.bias", {d}, GGML_TYPE_F32);
    t.random("enc.pos_emb.weight", {d, positions}, GGML_TYPE_F32);
    t.norm("enc.final_norm", d);
    for (int i = 0; i < layers; ++i) {
        const auto name = [&](const char * part) { return layer_name("enc.blocks.%d.", i, part); };
        t.norm(name("norm_attn"), d);
        t.linear(name("attn.q"), d, d);
        // Whisper's key projections have no bias, here and in the decoder's self and cross
        // attention.
        t.linear(name("attn.k"), d, d, false);
        t.linear(name("attn.v"), d, d);
        t.linear(name("attn.out"), d, d);
        t.norm(name("norm_ffn"), d);
        t.linear(name("ffn.fc1"), d, ffn);
        t.linear(name("ffn.fc2"), ffn, d);
    }
}

// Seeded values in [-scale, scale].
std::vector<float> uniform(size_t n, float scale) {
    std::vector<float> v(n);
    // A fixed start, so these values don't change with the seed given to write(); only the
    // writer's own random tensors do.
    uint32_t state = 12345;
    for (float & x : v) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^23 they lie in [0, 2), so the result
        // runs from -scale to just below +scale.
        x = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

// The scripted token and position tables: each script token gets its own
// Hadamard row of the largest power of two dividing the width, repeated to
// fill it (row 0, the all-ones row, is skipped).
void scripted_tables(const Spec & spec, std::vector<float> & tokens, std::vector<float> & positions) {
    // d & -d keeps the lowest set bit: 64 gives 64, 384 gives 128 and 1280 gives 256.
    const int64_t d = spec.d_model, order = d & -d;
    std::map<int32_t, std::vector<float>> rows;
    for (const auto & [pos, token] : spec.script) {
        // A token gets its row at its first position in the script, and later uses share it. kFlat
        // needs no row.
        if (token != kFlat && rows.count(token) == 0) {
            // Numbering starts at 1. Row 0 has a mean of 1 and would vanish when the final layer
            // norm subtracts the mean; the other rows have as many +1 as -1 and pass through with
            // their direction kept.
            const int64_t r = static_cast<int64_t>(rows.size()) + 1;
            // Rows 1 to order - 1 are available, so width 64 holds 63 different tokens.
            if (r >= order) throw std::invalid_argument("more script tokens than the width holds");
            const std::vector<float> block = hadamard_row(order, r);
            std::vector<float> & row = rows[token];
            // Repeating the block keeps the rows orthogonal at full width: width 384 takes three
            // copies of a 128-long row.
            for (int64_t k = 0; k < d / order; ++k) row.insert(row.end(), block.begin(), block.end());
        }
    }
    tokens.assign(static_cast<size_t>(d * spec.n_vocab), 0.0f);
    // Token t's row starts at t x d, so script tokens must be ids below n_vocab.
    for (const auto & [token, row] : rows) std::copy(row.begin(), row.end(), tokens.begin() + token * d);
    positions.assign(static_cast<size_t>(d * spec.n_text_ctx), 0.0f);
    for (const auto & [pos, token] : spec.script) {
        // A kFlat position keeps its zero row, and positions outside the table are dropped.
        if (token == kFlat || pos < 0 || pos >= spec.n_text_ctx) continue;
        // Position p holds the row of the token that follows, not of the token at p. With d = 64,
        // before the norm's scaling, the next token scores 4 x 64 = 256, a different input token
        // 64 from its own row, and the rest 0. The factor kLead is what keeps the input token from
        // winning.
        for (int64_t c = 0; c < d; ++c) positions[pos * d + c] = kLead * rows[token][static_cast<size_t>(c)];
    }
}

void add_decoder(Adder<Spec> & t, const Spec & spec) {
    const int64_t d = spec.d_model, f = spec.dec_ffn;
    const bool scripted = !spec.script.empty();
    std::vector<float> tokens, positions;
    if (scripted) scripted_tables(spec, tokens, positions);
    if (scripted) {
        t.values("dec.token_embd.weight", {d, spec.n_vocab}, tokens, spec.matrix_type);
        t.values("dec.pos_emb.weight", {d, spec.n_text_ctx}, positions);
        // Unit weight and zero bias, so the norm only centres and rescales the state and the order
        // of the logits survives. A random weight or bias would disturb the Hadamard pattern.
        t.values("dec.final_norm.weight", {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
        t.zeros("dec.final_norm.bias", {d}, GGML_TYPE_F32);
    } else {
        // A scale of 0 leaves the token table to the writer's default random values.
        if (spec.token_scale > 0.0f) {
            t.values("dec.token_embd.weight", {d, spec.n_vocab}, uniform(static_cast<size_t>(d * spec.n_vocab), spec.token_scale),
                     spec.matrix_type);
        } else {
            t.random("dec.token_embd.weight", {d, spec.n_vocab}, spec.matrix_type);
        }
        t.random("dec.pos_emb.weight", {d, spec.n_text_ctx}, GGML_TYPE_F32);
        t.norm("dec.final_norm", d);
    }
    // Scripted blocks leave the state as it came: every output projection is zero.
    const auto output = [&](const std::string & name, int64_t in) {
        // The queries, keys and values stay random even with a script. Each sublayer adds its
        // output to the state, so a zero projection makes the whole sublayer add nothing, and the
        // audio has no influence on the chosen tokens.
        if (!scripted) return t.linear(name, in, d);
        t.zeros(name + ".weight", {in, d}, spec.matrix_type);
        t.zeros(name + ".bias", {d}, GGML_TYPE_F32);
    };
    for (int i = 0; i < spec.dec_layers; ++i) {
        const auto name = [&](const char * part) { return layer_name("dec.blocks.%d.", i, part); };
        t.norm(name("norm_self"), d);
        t.linear(name("self_attn.q"), d, d);
        t.linear(name("self_attn.k"), d, d, false);
        t.linear(name("self_attn.v"), d, d);
        output(name("self_attn.out"), d);
        t.norm(name("norm_cross"), d);
        t.linear(name("cross_attn.q"), d, d);
        t.linear(name("cross_attn.k"), d, d, false);
        // Cross attention reads the encoder's states, whose width is the same d_model, so its
        // projections are d x d as well.
        t.linear(name("cross_attn.v"), d, d);
        output(name("cross_attn.out"), d);
        t.norm(name("norm_ffn"), d);
        t.linear(name("ffn.fc1"), d, f);
        output(name("ffn.fc2"), f);
    }
}

// Shared by the two model families. The window is as long as the FFT, so win_length repeats n_fft,
// and the sample rate is always 16000.
void add_frontend_keys(GgufWriter & w, int32_t mels, int32_t n_fft, int32_t hop) {
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(mels))
        .u32("stt.frontend.sample_rate", kSampleRate)
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft))
        .u32("stt.frontend.win_length", static_cast<uint32_t>(n_fft))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(hop))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "whisper_logmel");
}

}  // namespace

const std::vector<std::string> & Vocabulary::words() {
    // Word k has token id 256 + k, because vocabulary() puts these right after the 256 byte
    // pieces. Reordering or inserting words changes the ids that word() gives to tests.
    static const std::vector<std::string> list = {"hello", "world", "the", "cat", "sat", "on",
                                                  "mat",   "a",     "dog", "ran", "far", "away"};
    return list;
}

int32_t Vocabulary::language(const std::string & code) const {
    for (size_t i = 0; i < codes.size(); ++i) {
        // An English-only or toy vocabulary lists en in codes but has no language tokens, so even
        // en gives -1 there.
        if (codes[i] == code) return multilingual ? first_language + static_cast<int32_t>(i) : -1;
    }
    return -1;
}

// Byte pieces and the specials of a file that must stay small.
Vocabulary toy_vocabulary(int32_t n_vocab) {
    Vocabulary v;
    v.n_vocab = n_vocab;
    // Six ids are kept for the specials. With n_vocab = 24 the text ids are 0 to 17, eot is 18,
    // sot 19 and ts_begin 23. Byte pieces stay distinct up to 256 of them, a size of 262.
    const int32_t text = n_vocab - 6;
    v.eot = text;
    v.sot = text + 1;
    v.prev = text + 2;
    v.nospeech = text + 3;
    v.notimestamps = text + 4;
    v.ts_begin = text + 5;
    // The toy layout has neither token; -1 marks them absent.
    v.first_language = v.start_of_lm = -1;
    v.codes = {"en"};
    for (int32_t b = 0; b < text; ++b) v.pieces.push_back(byte_piece(static_cast<uint8_t>(b)));
    for (const char * piece : {"<|endoftext|>", "<|startoftranscript|>", "<|startofprev|>", "<|nospeech|>",
                               "<|notimestamps|>", "<|0.00|>"})
        v.pieces.push_back(piece);
    // Everything is marked control first, then the text range before eot is set back to normal.
    v.types.assign(v.pieces.size(), 3);
    std::fill(v.types.begin(), v.types.begin() + text, 1);
    return v;
}

Vocabulary vocabulary(int32_t n_vocab) {
    if (n_vocab < kEnglishVocab) return toy_vocabulary(n_vocab);
    Vocabulary v;
    v.n_vocab = n_vocab;
    v.multilingual = n_vocab > kEnglishVocab;
    // The specials sit around two anchors: s is start-of-transcript and u the translate position.
    // Multilingual layouts have s = 50258, one more than English-only.
    const int32_t s = v.multilingual ? 50258 : 50257;
    // 1507 is the six specials from u on plus the 1501 timestamps, which must end the vocabulary.
    // So 51865 gives u = 50358 and ts_begin = 50364, and 50364 + 1501 = 51865.
    const int32_t u = v.multilingual ? n_vocab - 1507 : 50357;
    v.eot = s - 1;
    v.sot = s;
    v.first_language = s + 1;
    // English-only files still have pieces at u and u + 1, but the ids are reported as absent.
    v.translate = v.multilingual ? u : -1;
    v.transcribe = v.multilingual ? u + 1 : -1;
    v.start_of_lm = u + 2;
    v.prev = u + 3;
    v.nospeech = u + 4;
    v.notimestamps = u + 5;
    v.ts_begin = u + 6;
    // The language tokens fill the ids between s and u: 50358 - 50258 - 1 = 99 for 51865, and 100
    // for 51866.
    const int32_t n_languages = v.multilingual ? u - s - 1 : 0;
    v.codes.assign(all_codes().begin(), all_codes().begin() + std::min<int32_t>(n_languages, 100));
    if (!v.multilingual) v.codes = {"en"};

    // From here on the push order is the id, so each group must end exactly where the next one
    // starts. Bytes take 0 to 255, the words 256 to 267, and numbered fillers run up to eot; a
    // filler contains its own id, which keeps it unique.
    v.pieces.reserve(static_cast<size_t>(n_vocab));
    for (int b = 0; b < 256; ++b) v.pieces.push_back(byte_piece(static_cast<uint8_t>(b)));
    for (const std::string & word : Vocabulary::words()) {
        const std::string piece = spelled(" " + word);
        v.pieces.push_back(piece);
        // Merges that join the word from its spelled characters, left to right.
        std::vector<std::string> chars;
        for (size_t at = 0; at < piece.size();) {
            // A lead byte of the form 110xxxxx starts a two-byte character; byte_piece() makes
            // nothing longer.
            const size_t len = (static_cast<uint8_t>(piece[at]) & 0xE0) == 0xC0 ? 2 : 1;
            chars.push_back(piece.substr(at, len));
            at += len;
        }
        std::string left = chars[0];
        // For hello the merges are "Ġ h", "Ġh e", "Ġhe l", "Ġhel l" and "Ġhell o", so each step
        // builds on the one before. Words with the same start repeat an entry, as a and away do
        // with "Ġ a".
        for (size_t k = 1; k < chars.size(); ++k) {
            v.merges.push_back(left + " " + chars[k]);
            left += chars[k];
        }
    }
    while (static_cast<int32_t>(v.pieces.size()) < v.eot) v.pieces.push_back(spelled(" x" + std::to_string(v.pieces.size())));
    v.pieces.push_back("<|endoftext|>");
    v.pieces.push_back("<|startoftranscript|>");
    for (int32_t id = s + 1; id < u; ++id) {
        const size_t k = static_cast<size_t>(id - s - 1);
        // An English-only vocabulary has the same gap between s and u, 99 ids, filled with
        // placeholder pieces so that the later specials keep their ids.
        v.pieces.push_back(v.multilingual ? "<|" + v.codes[k] + "|>" : "<|unused" + std::to_string(k) + "|>");
    }
    for (const char * piece : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                               "<|notimestamps|>"})
        v.pieces.push_back(piece);
    for (int32_t i = 0; i < kTimestamps; ++i) {
        char piece[16];
        // The longest piece, <|30.00|>, has 9 characters and fits the buffer.
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        v.pieces.push_back(piece);
    }
    v.types.assign(v.pieces.size(), 3);
    std::fill(v.types.begin(), v.types.begin() + v.eot, 1);
    return v;
}

Script follow(int32_t prompt_len, const std::vector<int32_t> & tokens) {
    Script script;
    // The logits at the last prompt position choose the first token, hence the - 1: a prompt of 3
    // and four tokens fill positions 2 to 5. Past the list only the input token's own row is left,
    // which favours that token again, so a list normally ends with eot.
    for (size_t i = 0; i < tokens.size(); ++i) script[prompt_len - 1 + static_cast<int32_t>(i)] = tokens[i];
    return script;
}

Spec tiny() { return Spec{}; }

Spec tiny_english() {
    Spec spec;
    spec.n_vocab = 51864;
    return spec;
}

Spec base() {
    Spec spec;
    spec.d_model = 512;
    spec.enc_layers = spec.dec_layers = 6;
    spec.enc_heads = spec.dec_heads = 8;
    spec.enc_ffn = spec.dec_ffn = 2048;
    // Q8_0 packs rows in blocks of 32 values, so the widths used with it must be multiples of 32,
    // as 512 and 2048 are.
    spec.matrix_type = GGML_TYPE_Q8_0;
    spec.conv_type = GGML_TYPE_F16;
    return spec;
}

Spec large() {
    Spec spec;
    spec.n_vocab = 51866;
    spec.d_model = 1280;
    spec.enc_layers = 32;
    spec.dec_layers = 4;
    spec.enc_heads = spec.dec_heads = 20;
    spec.enc_ffn = spec.dec_ffn = 5120;
    spec.n_mels = 128;
    spec.matrix_type = GGML_TYPE_Q8_0;
    spec.conv_type = GGML_TYPE_F16;
    return spec;
}

Spec compact() {
    Spec spec;
    spec.n_vocab = 24;
    // Too narrow for a Q8_0 block, so the matrices keep the default F32. A script for this width
    // can hold at most 7 different tokens.
    spec.d_model = 8;
    spec.enc_layers = spec.dec_layers = 1;
    spec.enc_heads = spec.dec_heads = 2;
    spec.enc_ffn = spec.dec_ffn = 16;
    spec.n_mels = 8;
    spec.n_fft = 16;
    spec.hop = 8;
    spec.n_audio_ctx = spec.n_text_ctx = 8;
    return spec;
}

Spec compact_legacy() {
    Spec spec;
    // Width 1 leaves no usable Hadamard row, so any script with a real token makes
    // scripted_tables() throw.
    spec.d_model = spec.enc_heads = spec.dec_heads = 1;
    // Four times the width, and n_fft, hop and the vocabulary stay at their defaults, because
    // legacy() refuses other feed-forward widths and front ends.
    spec.enc_ffn = spec.dec_ffn = 4;
    spec.enc_layers = spec.dec_layers = 1;
    spec.n_audio_ctx = spec.n_text_ctx = 1;
    spec.matrix_type = GGML_TYPE_F16;
    return spec;
}

std::vector<float> filterbank(int32_t n_fft, int32_t n_mels) {
    return gigaam::mel_filterbank(n_fft, n_mels, kSampleRate);
}

std::vector<float> window(int32_t n_fft) { return gigaam::hann_window(n_fft); }

void add_metadata(GgufWriter & w, const Spec & spec) {
    const Vocabulary v = vocabulary(spec.n_vocab);
    const auto u32 = [](int32_t x) { return static_cast<uint32_t>(x); };
    w.str("general.architecture", "whisper");
    if (!spec.variant.empty()) w.str("stt.variant", spec.variant);
    w.u32("stt.whisper.encoder.n_layers", u32(spec.enc_layers))
        .u32("stt.whisper.encoder.d_model", u32(spec.d_model))
        .u32("stt.whisper.encoder.n_heads", u32(spec.enc_heads))
        .u32("stt.whisper.encoder.ffn_dim", u32(spec.enc_ffn))
        .u32("stt.whisper.encoder.num_mel_bins", u32(spec.n_mels))
        .u32("stt.whisper.encoder.max_source_positions", u32(spec.n_audio_ctx))
        .str("stt.whisper.encoder.activation", "gelu")
        .u32("stt.whisper.decoder.n_layers", u32(spec.dec_layers))
        .u32("stt.whisper.decoder.d_model", u32(spec.d_model))
        .u32("stt.whisper.decoder.n_heads", u32(spec.dec_heads))
        .u32("stt.whisper.decoder.ffn_dim", u32(spec.dec_ffn))
        .u32("stt.whisper.decoder.max_target_positions", u32(spec.n_text_ctx))
        .u32("stt.whisper.decoder.vocab_size", u32(spec.n_vocab))
        .str("stt.whisper.decoder.activation", "gelu")
        .u32("stt.whisper.decoder_start_token_id", u32(v.sot))
        .u32("stt.whisper.no_timestamps_token_id", u32(v.notimestamps))
        .u32("stt.whisper.sot_token_id", u32(v.sot))
        .u32("stt.whisper.prev_sot_token_id", u32(v.prev));
    // Without these tokens the ids are -1, which would be written as 4294967295, so the keys are
    // left out.
    if (v.multilingual) {
        w.u32("stt.whisper.transcribe_token_id", u32(v.transcribe)).u32("stt.whisper.translate_token_id", u32(v.translate));
    }
    // Goes back from start_of_lm to u because translate is -1 in an English-only vocabulary. In a
    // toy one this gives -3, which is not used, since real is false.
    const int32_t u = v.start_of_lm - 2;
    const bool real = spec.n_vocab >= kEnglishVocab;
    // u to u + 4 are translate, transcribe, start-of-lm, start-of-previous and no-speech. A toy
    // vocabulary has too few ids for the full list and suppresses only sot.
    w.i32s("stt.whisper.suppress_tokens",
           real ? std::vector<int32_t>{1, 2, 7, 8, 9, 10, v.sot, u, u + 1, u + 2, u + 3, u + 4} : std::vector{v.sot})
        .i32s("stt.whisper.begin_suppress_tokens", {real ? 220 : 0, v.eot});
    add_frontend_keys(w, spec.n_mels, spec.n_fft, spec.hop);
    // 30 s are 480000 samples and, at a hop of 160, 3000 frames: twice the default n_audio_ctx of
    // 1500, as Whisper's second convolution halves the frame count.
    w.u32("stt.frontend.chunk_length", 30)
        .u32("stt.frontend.n_samples", static_cast<uint32_t>(30 * kSampleRate))
        .u32("stt.frontend.nb_max_frames", static_cast<uint32_t>(30 * kSampleRate / spec.hop));
    w.boolean("stt.capability.lang_detect", v.multilingual)
        .boolean("stt.capability.translate", v.multilingual)
        .boolean("stt.capability.timestamps", true)
        .strs("general.languages", v.codes);
    w.str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "gpt2")
        .strs("tokenizer.ggml.tokens", v.pieces)
        .i32s("tokenizer.ggml.token_type", v.types)
        .u32("tokenizer.ggml.eos_token_id", u32(v.eot))
        .u32("tokenizer.ggml.bos_token_id", u32(v.sot));
    // A toy vocabulary has no merges, and its file then has no such key instead of an empty list.
    if (!v.merges.empty()) w.strs("tokenizer.ggml.merges", v.merges);
}

int64_t add_tensors(GgufWriter & w, const Spec & spec) {
    Adder<Spec> t(w, spec, &spec.shapes);
    // One row for each mel band over n_fft / 2 + 1 frequency bins, so 201 x 80 by default.
    t.values("frontend.mel_filterbank", {spec.n_fft / 2 + 1, spec.n_mels}, filterbank(spec.n_fft, spec.n_mels));
    t.values("frontend.window", {spec.n_fft}, window(spec.n_fft));
    add_encoder(t, spec.d_model, spec.n_mels, spec.enc_ffn, spec.n_audio_ctx, spec.enc_layers, spec.conv_type);
    add_decoder(t, spec);
    // Extra tensors take the same path as the model's own, in name order because the map is
    // sorted.
    for (const auto & [name, ne] : spec.extra) t.random(name, ne, GGML_TYPE_F32);
    return t.count();
}

namespace {

// The raw bytes a byte-level piece spells.
std::string unspelled(const std::string & piece) {
    // The inverse of byte_piece(), built once. It is one to one, since all 256 bytes have
    // different spellings.
    static const std::map<std::string, char> bytes = [] {
        std::map<std::string, char> m;
        for (int b = 0; b < 256; ++b) m[byte_piece(static_cast<uint8_t>(b))] = static_cast<char>(b);
        return m;
    }();
    std::string out;
    for (size_t at = 0; at < piece.size();) {
        const size_t len = (static_cast<uint8_t>(piece[at]) & 0xE0) == 0xC0 ? 2 : 1;
        const auto it = bytes.find(piece.substr(at, len));
        // A character that is no byte's spelling is dropped without an error.
        if (it != bytes.end()) out += it->second;
        at += len;
    }
    return out;
}

// The legacy name of a stored tensor name.
std::string legacy_name(const std::string & stored) {
    static const std::vector<std::pair<std::string, std::string>> fixed = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    // The names outside the blocks come first, as they have no layer number for the code below to
    // cut out.
    for (const auto & [from, to] : fixed)
        if (stored == from) return to;
    static const std::vector<std::pair<std::string, std::string>> parts = {
        {"norm_attn", "attn_ln"},    {"norm_self", "attn_ln"},       {"norm_cross", "cross_attn_ln"},
        {"norm_ffn", "mlp_ln"},      {"self_attn.q", "attn.query"},  {"self_attn.k", "attn.key"},
        {"self_attn.v", "attn.value"}, {"self_attn.out", "attn.out"}, {"cross_attn.q", "cross_attn.query"},
        {"cross_attn.k", "cross_attn.key"}, {"cross_attn.v", "cross_attn.value"}, {"cross_attn.out", "cross_attn.out"},
        {"attn.q", "attn.query"},    {"attn.k", "attn.key"},         {"attn.v", "attn.value"},
        {"attn.out", "attn.out"},    {"ffn.fc1", "mlp.0"},           {"ffn.fc2", "mlp.2"},
    };
    const bool encoder = stored.rfind("enc.blocks.", 0) == 0;
    // "enc.blocks." and "dec.blocks." are both 11 characters long. In enc.blocks.12.attn.q.weight
    // the next dot is at 13, so layer is "12." and rest is "attn.q.weight", which gives
    // encoder.blocks.12.attn.query.weight.
    const size_t layer_end = stored.find('.', 11) + 1;
    const std::string layer = stored.substr(11, layer_end - 11);
    const std::string rest = stored.substr(layer_end);
    for (const auto & [from, to] : parts) {
        // The match is anchored at the start and includes the dot, so attn.q can't match inside
        // self_attn.q. The encoder's attention and the decoder's self attention end up with the
        // same legacy part names.
        if (rest.rfind(from + ".", 0) == 0)
            return (encoder ? "encoder.blocks." : "decoder.blocks.") + layer + to + rest.substr(from.size());
    }
    throw std::invalid_argument("no legacy name for " + stored);
}

}  // namespace

whisper_bin::Spec legacy(const Spec & spec, const std::filesystem::path & gguf_file) {
    // The legacy header has no field for these values, so a reader can only assume them. tiny() is
    // refused as it stands, with a feed-forward width of 128 for a d_model of 64; base(), large()
    // and compact_legacy() pass.
    if (spec.enc_ffn != 4 * spec.d_model || spec.dec_ffn != 4 * spec.d_model || spec.n_fft != kFft || spec.hop != kHop)
        throw std::invalid_argument("a legacy file has feed-forward widths of 4 x d_model and the 400/160 front end");
    const Vocabulary v = vocabulary(spec.n_vocab);
    whisper_bin::Spec out;
    // d_model appears twice because the header has separate audio and text widths. The order is
    // that of the hparams comment in whisper_bin::Spec.
    out.hparams = {spec.n_vocab,  spec.n_audio_ctx, spec.d_model,   spec.enc_heads, spec.enc_layers, spec.n_text_ctx,
                   spec.d_model, spec.dec_heads,   spec.dec_layers, spec.n_mels,    0};
    out.n_mel = spec.n_mels;
    out.n_fft = kFft / 2 + 1;
    out.filters = filterbank(kFft, spec.n_mels);
    // Only the text tokens are listed, as raw bytes. The list is therefore shorter than n_vocab in
    // the header: 50257 entries against 51865.
    for (int32_t id = 0; id < v.eot; ++id) out.tokens.push_back(unspelled(v.pieces[static_cast<size_t>(id)]));

    ggml_context * data = nullptr;
    // With no_alloc false, the call also creates a ggml context holding the tensor data and stores
    // it in data. That context is separate from the gguf one and needs its own ggml_free.
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> g(
        gguf_init_from_file(gguf_file.c_str(), gguf_init_params{false, &data}), gguf_free);
    // Takes ownership before the check, so that the throw below releases whatever was opened.
    std::unique_ptr<ggml_context, void (*)(ggml_context *)> owner(data, ggml_free);
    if (!g || data == nullptr) throw std::runtime_error("cannot read " + gguf_file.string());
    for (int64_t i = 0; i < gguf_get_n_tensors(g.get()); ++i) {
        const std::string name = gguf_get_tensor_name(g.get(), i);
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        // The filterbank is already in out.filters, and the legacy description has no place for
        // the window.
        if (name.rfind("frontend.", 0) == 0) continue;
        whisper_bin::Tensor tensor;
        tensor.name = legacy_name(name);
        tensor.type = t->type;
        const bool conv_bias = name == "enc.conv.0.bias" || name == "enc.conv.1.bias";
        // ggml_n_dims leaves off trailing sizes of 1, so a [3, 80, 1] kernel is listed with two
        // sizes.
        for (int d = 0; d < ggml_n_dims(t); ++d) tensor.ne.push_back(static_cast<int32_t>(t->ne[d]));
        // Only the listed shape changes; the number of elements and the bytes are the same.
        if (conv_bias) tensor.ne = {1, static_cast<int32_t>(t->ne[0])};
        const auto * bytes = static_cast<const uint8_t *>(t->data);
        // The bytes are copied in their stored type, quantized or not, as the context is freed on
        // return.
        tensor.data.assign(bytes, bytes + ggml_nbytes(t));
        out.tensors.push_back(std::move(tensor));
    }
    return out;
}

int64_t write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    return write_file(spec, path, seed, add_metadata, add_tensors);
}

TurnSpec tiny_turn() { return TurnSpec{}; }

TurnSpec turn_v3() {
    TurnSpec spec;
    spec.d_model = 384;
    spec.layers = 4;
    spec.heads = 6;
    spec.ffn = 1536;
    spec.n_mels = 80;
    spec.n_fft = kFft;
    spec.hop = kHop;
    // 2 x 400 x 160 = 128000 samples, which is 8 s at 16000 Hz.
    spec.max_source_positions = 400;
    spec.pool_dim = 256;
    spec.cls_dim = 256;
    spec.cls2_dim = 64;
    spec.matrix_type = GGML_TYPE_Q8_0;
    return spec;
}

TurnSpec compact_turn() {
    TurnSpec spec;
    // heads keeps its default of 2, so the width must stay even; here each head gets 4 values.
    spec.d_model = spec.ffn = 8;
    spec.layers = 1;
    spec.n_mels = 8;
    spec.n_fft = 16;
    spec.hop = 8;
    spec.max_source_positions = 8;
    spec.pool_dim = spec.cls_dim = spec.cls2_dim = 4;
    return spec;
}

// max_audio_samples is derived, not set: each encoder position covers two mel frames of hop
// samples. The default description gives 2 x 50 x 16 = 1600.
void add_turn_metadata(GgufWriter & w, const TurnSpec & spec) {
    const auto u32 = [](int32_t x) { return static_cast<uint32_t>(x); };
    w.str("general.architecture", "smart_turn")
        .u32("stt.smart_turn.encoder.n_layers", u32(spec.layers))
        .u32("stt.smart_turn.encoder.d_model", u32(spec.d_model))
        .u32("stt.smart_turn.encoder.n_heads", u32(spec.heads))
        .u32("stt.smart_turn.encoder.ffn_dim", u32(spec.ffn))
        .u32("stt.smart_turn.encoder.num_mel_bins", u32(spec.n_mels))
        .u32("stt.smart_turn.encoder.max_source_positions", u32(spec.max_source_positions))
        .u32("stt.smart_turn.max_audio_samples", u32(2 * spec.max_source_positions * spec.hop))
        .str("stt.smart_turn.encoder.activation", "gelu")
        .f32("stt.smart_turn.threshold", spec.threshold)
        .boolean("stt.smart_turn.waveform_normalize", spec.waveform_normalize)
        .f32("stt.smart_turn.waveform_normalize_eps", spec.eps);
    add_frontend_keys(w, spec.n_mels, spec.n_fft, spec.hop);
}

int64_t add_turn_tensors(GgufWriter & w, const TurnSpec & spec) {
    Adder<TurnSpec> t(w, spec, nullptr);
    t.values("frontend.mel_filterbank", {spec.n_fft / 2 + 1, spec.n_mels}, filterbank(spec.n_fft, spec.n_mels));
    t.values("frontend.window", {spec.n_fft}, window(spec.n_fft));
    // The kernels are F32 whatever matrix_type is; a single one can still be given another type
    // through spec.types.
    add_encoder(t, spec.d_model, spec.n_mels, spec.ffn, spec.max_source_positions, spec.layers, GGML_TYPE_F32);
    const int64_t d = spec.d_model;
    // The pooling layers end in one value per encoder position, and the classifier narrows from
    // d_model through cls_dim and cls2_dim to a single output. The numbers skipped in the names
    // have no tensors.
    t.linear("head.pool.0", d, spec.pool_dim);
    t.linear("head.pool.2", spec.pool_dim, 1);
    t.linear("head.cls.0", d, spec.cls_dim);
    t.norm("head.cls.1", spec.cls_dim);
    t.linear("head.cls.4", spec.cls_dim, spec.cls2_dim);
    t.linear("head.cls.6", spec.cls2_dim, 1);
    return t.count();
}

int64_t write_turn(const TurnSpec & spec, const std::filesystem::path & path, uint32_t seed) {
    return write_file(spec, path, seed, add_turn_metadata, add_turn_tensors);
}

}  // namespace orvel::test::whisper
