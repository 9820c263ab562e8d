/*
 * Writes an encoder-decoder speech model as GGUF, with weights that are either random or arranged
 * so that greedy decoding follows a script. A Spec drives both add_metadata and add_tensors, and
 * pieces() is the one source of the vocabulary's size and ids. Tensors pass through ModelTensors,
 * which carries the spec's edits. DecoderTensors hides the choice between random and scripted
 * weights: its methods look at whether the script is empty, so the calling code lists the same
 * tensors in both cases. The encoder, front-end and table functions take no Spec, which lets other
 * model kits call them.
 */
#include "support/cohere_model.h"

#include "support/gigaam_model.h"

#include <stdexcept>

namespace orvel::test::cohere {
namespace {

constexpr int32_t kSampleRate = 16000;
// The filterbank's shape and the encoder's input width are derived from these numbers as well as
// the front-end keys, so they change together. At 16 kHz the window is 25 ms and the hop 10 ms.
constexpr int32_t kMels = 128, kFft = 512, kWin = 400, kHop = 160;

// The sign at column c is the parity of the bits that row and c share: for n = 4, row 1 is + - + -
// and row 2 is + + - -. When n is a power of two, different rows are orthogonal, which is what
// lets the script's tokens be told apart by a dot product.
std::vector<float> hadamard_row(int64_t n, int64_t row) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t c = 0; c < n; ++c) v[static_cast<size_t>(c)] = __builtin_popcountll(row & c) % 2 == 0 ? 1.0f : -1.0f;
    return v;
}

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

}  // namespace

void scripted_tables(const Script & script, int64_t d, int64_t vocab, int64_t n_positions, std::vector<float> & tokens,
                     std::vector<float> & positions) {
    // The lowest set bit of d is the largest power of two that divides it: 16 for 16, but also 16
    // for 48, whose rows then repeat a block of 16 three times. Repeating keeps the rows
    // orthogonal at widths that are no power of two.
    const int64_t order = d & -d;
    std::map<int32_t, std::vector<float>> rows;
    for (const auto & [pos, token] : script) {
        // A token that the script chooses several times keeps one row, so only distinct tokens use
        // up the width.
        if (rows.count(token) != 0) continue;
        // Rows are numbered from 1 because row 0 is constant, while every other row sums to zero
        // and so keeps its direction when a norm subtracts the mean. A block of 16 therefore holds
        // 15 distinct tokens, and the sixteenth throws.
        const int64_t r = static_cast<int64_t>(rows.size()) + 1;
        if (r >= order) throw std::invalid_argument("more script tokens than the width holds");
        const std::vector<float> block = hadamard_row(order, r);
        std::vector<float> & row = rows[token];
        for (int64_t k = 0; k < d / order; ++k) row.insert(row.end(), block.begin(), block.end());
    }
    tokens.assign(static_cast<size_t>(d * vocab), 0.0f);
    // Row t of the table starts at t * d, so the script's token ids have to lie in [0, vocab).
    for (const auto & [token, row] : rows) std::copy(row.begin(), row.end(), tokens.begin() + token * d);
    positions.assign(static_cast<size_t>(d * n_positions), 0.0f);
    for (const auto & [pos, token] : script) {
        // Entries beyond the position table are dropped, though their tokens still received a row
        // above.
        if (pos < 0 || pos >= n_positions) continue;
        // The input token's row plus four times the target's row scores d against the input token,
        // 4d against the target and 0 against the rest. For d = 16 that is 16 to 64, so the target
        // wins; if both are the same token it scores 80.
        for (int64_t c = 0; c < d; ++c) positions[static_cast<size_t>(pos * d + c)] = kLead * rows[token][static_cast<size_t>(c)];
    }
}

// The tensors object and the script are held by reference, so both must outlive this object.
DecoderTensors::DecoderTensors(ModelTensors & t, int64_t h, ggml_type matrix, const Script & script)
    : t_(t), h_(h), matrix_(matrix), script_(script) {}

// Stays random under a script because it feeds only sublayers whose output projection is zero.
void DecoderTensors::norm(const std::string & name) {
    t_.near_one(name + ".weight", h_);
    t_.random(name + ".bias", {h_});
}

// For the norms on the direct path from the embedding to the head: random weights there would
// distort the scripted rows before they are compared.
void DecoderTensors::plain_norm(const std::string & name) {
    if (script_.empty()) return norm(name);
    t_.values(name + ".weight", {h_}, filled(h_, 1.0f));
    t_.values(name + ".bias", {h_}, filled(h_, 0.0f));
}

void DecoderTensors::linear(const std::string & name, int64_t in, int64_t out) {
    t_.random(name + ".weight", {in, out}, matrix_);
    t_.random(name + ".bias", {out});
}

// Weight and bias both have to be zero, since a bias left over would add the same vector at every
// position and disturb the scores.
void DecoderTensors::output(const std::string & name, int64_t in) {
    if (script_.empty()) return linear(name, in, h_);
    t_.values(name + ".weight", {in, h_}, filled(in * h_, 0.0f));
    t_.values(name + ".bias", {h_}, filled(h_, 0.0f));
}

void DecoderTensors::tables(const std::string & token_name, const std::string & position_name, int64_t vocab,
                            int64_t n_positions, std::vector<float> * token_rows) {
    // Random tables leave token_rows untouched; a caller gets rows back only under a script.
    if (script_.empty()) {
        t_.random(token_name, {h_, vocab}, matrix_);
        t_.random(position_name, {h_, n_positions});
        return;
    }
    std::vector<float> tokens, positions;
    scripted_tables(script_, h_, vocab, n_positions, tokens, positions);
    t_.values(token_name, {h_, vocab}, tokens);
    t_.values(position_name, {h_, n_positions}, positions);
    if (token_rows != nullptr) *token_rows = tokens;
}

// A zero bias leaves the scores to the rows alone, so a token outside the script scores exactly 0.
void DecoderTensors::head_bias(const std::string & name, int64_t vocab) {
    if (script_.empty()) t_.random(name, {vocab});
    else t_.values(name, {vocab}, filled(vocab, 0.0f));
}

// The order sets the ids: "hello" is 13 and "five" is 27. Inserting a word moves all those after
// it.
const std::vector<std::string> & words() {
    static const std::vector<std::string> w = {"hello", "world", "this", "is", "a", "test", "of", "the", "cohere",
                                               "model", "one", "two", "three", "four", "five"};
    return w;
}

Script follow(const std::vector<int32_t> & tokens) {
    Script script;
    // The token after the prompt is chosen at the prompt's last position, 9. The list {13, 14, 1}
    // becomes 9 to 13, 10 to 14 and 11 to 1.
    for (size_t i = 0; i < tokens.size(); ++i) script[kPromptLength - 1 + static_cast<int32_t>(i)] = tokens[i];
    return script;
}

Spec tiny() { return Spec{}; }

Spec production() {
    Spec s;
    s.enc_layers = 24, s.d_model = 1024, s.enc_heads = 8, s.d_ff = 4096, s.conv_kernel = 9, s.sub_channels = 256;
    s.dec_layers = 8, s.hidden = 1024, s.dec_heads = 16, s.inner = 4096, s.max_seq_len = 1024;
    s.n_vocab = 16384;
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

std::vector<std::string> pieces(const Spec & spec) {
    std::vector<std::string> out = {"<unk>",           "<|endoftext|>", "\u2581",           "<|startofcontext|>",
                                    "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>",
                                    "<|noitn|>",       "<|notimestamp|>", "<|nodiarize|>", "<|ja|>", "<|de|>"};
    for (const std::string & w : words()) out.push_back("\u2581" + w);
    // Fillers are numbered by their id: the fixed list has 28 pieces, so n_vocab = 30 adds "▁w28"
    // and "▁w29". A smaller n_vocab, such as 0, removes nothing.
    for (int32_t i = static_cast<int32_t>(out.size()); i < spec.n_vocab; ++i) out.push_back("\u2581w" + std::to_string(i));
    return out;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // The start token 4 is the place of "<|startoftranscript|>" in pieces(), and the subsampling
    // factor 8 goes with the division by 8 in add_encoder_tensors; each pair has to change
    // together.
    w.str("general.architecture", "cohere_asr")
        .u32("stt.cohere.encoder.n_layers", u(s.enc_layers))
        .u32("stt.cohere.encoder.d_model", u(s.d_model))
        .u32("stt.cohere.encoder.n_heads", u(s.enc_heads))
        .u32("stt.cohere.encoder.d_ff", u(s.d_ff))
        .u32("stt.cohere.encoder.conv_kernel", u(s.conv_kernel))
        .u32("stt.cohere.encoder.subsampling_factor", 8)
        .u32("stt.cohere.encoder.subsampling_channels", u(s.sub_channels))
        .u32("stt.cohere.encoder.pos_emb_max_len", u(s.pos_emb_max_len))
        .boolean("stt.cohere.encoder.use_bias", true)
        .u32("stt.cohere.decoder.n_layers", u(s.dec_layers))
        .u32("stt.cohere.decoder.hidden_size", u(s.hidden))
        .u32("stt.cohere.decoder.n_heads", u(s.dec_heads))
        .u32("stt.cohere.decoder.inner_size", u(s.inner))
        .u32("stt.cohere.decoder.max_seq_len", u(s.max_seq_len))
        .str("stt.cohere.decoder.activation", s.activation)
        .u32("stt.cohere.decoder_start_token_id", 4)
        .boolean("stt.cohere.head.log_softmax", true)
        .boolean("stt.cohere.head.tied_weights", true)
        .str("tokenizer.ggml.model", "unigram")
        .strs("tokenizer.ggml.tokens", pieces(s))
        .u32("tokenizer.ggml.bos_token_id", u(kIds.boundary))
        .u32("tokenizer.ggml.eos_token_id", u(kIds.eos));
    add_frontend_metadata(w);
}

void add_frontend_metadata(GgufWriter & w) {
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", kMels)
        .u32("stt.frontend.sample_rate", kSampleRate)
        .u32("stt.frontend.n_fft", kFft)
        .u32("stt.frontend.win_length", kWin)
        .u32("stt.frontend.hop_length", kHop)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "per_feature")
        .f32("stt.frontend.dither", 1e-5f)
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "constant");
}

void add_frontend_tensors(ModelTensors & t) {
    // One row of 257 frequency bins, n_fft / 2 + 1, for each of the 128 bands.
    t.values("frontend.mel_filterbank", {kFft / 2 + 1, kMels}, gigaam::mel_filterbank(kFft, kMels, kSampleRate));
}

void add_encoder_tensors(ModelTensors & t, const EncoderShape & s) {
    const int64_t d = s.d_model, f = s.d_ff, c = s.sub_channels;
    const ggml_type m = s.matrix_type, cv = s.conv_type;
    const auto bias = [&](const std::string & name, int64_t n) { t.random(name, {n}); };
    const auto norm = [&](const std::string & name, int64_t n) {
        t.near_one(name + ".weight", n);
        bias(name + ".bias", n);
    };
    const auto linear = [&](const std::string & name, int64_t a, int64_t b) {
        t.random(name + ".weight", {a, b}, m);
        bias(name + ".bias", b);
    };
    // The number after a kernel's shape is how many weights one output sums: 3 * 3 * 1 = 9 here, c
    // for the 1x1 kernels and conv_kernel for the depthwise one.
    t.kernel("enc.pre_encode.conv.0.weight", {3, 3, 1, c}, 9, cv);
    bias("enc.pre_encode.conv.0.bias", c);
    for (const char * stage : {"2", "5"}) {
        t.kernel(std::string("enc.pre_encode.conv.") + stage + ".weight", {3, 3, 1, c}, 9, cv);
        bias(std::string("enc.pre_encode.conv.") + stage + ".bias", c);
    }
    for (const char * stage : {"3", "6"}) {
        t.kernel(std::string("enc.pre_encode.conv.") + stage + ".weight", {1, 1, c, c}, c, cv);
        bias(std::string("enc.pre_encode.conv.") + stage + ".bias", c);
    }
    // 128 bands divided by 8 leave 16 for each channel, so 4 channels give 64 inputs and 256 give
    // 4096.
    linear("enc.pre_encode.out", c * (kMels / 8), d);
    for (int i = 0; i < s.layers; ++i) {
        const auto n = [&](const char * part) { return layer_name(i, part); };
        norm(n("norm_ff1"), d);
        linear(n("ff1.linear1"), d, f);
        linear(n("ff1.linear2"), f, d);
        norm(n("norm_attn"), d);
        for (const char * p : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(n(p), d, d);
        // Written directly and not through linear(), because the positional projection has no
        // bias.
        t.random(n("attn.linear_pos.weight"), {d, d}, m);
        // One row per head, so d_model has to be divisible by the number of heads: 16 and 2 give
        // rows of 8.
        t.random(n("attn.pos_bias_u"), {d / s.heads, s.heads});
        t.random(n("attn.pos_bias_v"), {d / s.heads, s.heads});
        norm(n("norm_conv"), d);
        // This doubles the channels and pointwise2 takes d again, because a gated unit between
        // them halves the width.
        t.random(n("conv.pointwise1.weight"), {1, d, 2 * d}, cv);
        bias(n("conv.pointwise1.bias"), 2 * d);
        t.kernel(n("conv.depthwise.weight"), {s.conv_kernel, 1, d}, s.conv_kernel, cv);
        bias(n("conv.depthwise.bias"), d);
        t.random(n("conv.pointwise2.weight"), {1, d, d}, cv);
        bias(n("conv.pointwise2.bias"), d);
        t.near_one(n("conv.bn.weight"), d);
        bias(n("conv.bn.bias"), d);
        bias(n("conv.bn.running_mean"), d);
        // Near one like the weight, and not random around zero, since a variance must stay
        // positive.
        t.near_one(n("conv.bn.running_var"), d);
        norm(n("norm_ff2"), d);
        linear(n("ff2.linear1"), d, f);
        linear(n("ff2.linear2"), f, d);
        norm(n("norm_out"), d);
    }
}

void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    const int64_t h = s.hidden, in = s.inner;
    // Counted from pieces() and not read from n_vocab, which may be 0 or smaller than the fixed
    // list.
    const int64_t vocab = static_cast<int64_t>(pieces(s).size());
    add_encoder_tensors(t, {s.enc_layers, s.d_model, s.enc_heads, s.d_ff, s.conv_kernel, s.sub_channels, s.matrix_type,
                            s.conv_type});
    DecoderTensors dec(t, h, s.matrix_type, s.script);
    dec.linear("enc_dec_proj", s.d_model, h);
    // A scripted decoder keeps the embedding as it came: plain norms, zero outputs.
    dec.tables("dec.embed.token.weight", "dec.embed.pos_enc", vocab, s.max_seq_len);
    dec.plain_norm("dec.embed.norm");
    for (int i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        dec.norm(p + "norm_self");
        for (const char * part : {"self_attn.q", "self_attn.k", "self_attn.v"}) dec.linear(p + part, h, h);
        dec.output(p + "self_attn.out", h);
        dec.norm(p + "norm_cross");
        for (const char * part : {"cross_attn.q", "cross_attn.k", "cross_attn.v"}) dec.linear(p + part, h, h);
        dec.output(p + "cross_attn.out", h);
        dec.norm(p + "norm_ff");
        dec.linear(p + "ff.dense_in", h, in);
        dec.output(p + "ff.dense_out", in);
    }
    dec.plain_norm("dec.final_norm");
    // There is no head weight to write: the metadata declares the head tied to the token table, so
    // the bias is its only tensor.
    dec.head_bias("head.bias", vocab);
    add_frontend_tensors(t);
}

void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    add_metadata(w, spec);
    add_tensors(w, spec);
    w.write(path);
}

}  // namespace orvel::test::cohere
