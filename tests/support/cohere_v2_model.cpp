/*
 * Builds a complete synthetic GGUF model from a Spec: the tokenizer with its merges and character
 * map, the metadata, and the tensors of encoder, decoder and timestamp heads. write() calls
 * write_keys() and then adds the tensors; both derive the vocabulary from the same Spec through
 * vocab(), so ids, labels and table sizes agree. A non-empty script replaces the random decoder
 * with weights that step from each piece to the next. The types, shapes and omissions a test asks
 * for come from the Spec as well.
 */
#include "support/cohere_v2_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <unordered_set>

namespace orvel::test::cohere_v2 {
namespace {

// U+2581 in UTF-8, the SentencePiece mark for the start of a word.
const std::string kMark = "\xE2\x96\x81";

// Used when a Spec names no characters. It mixes one-, two- and three-byte characters, so the
// tests' vocabulary is not limited to ASCII.
std::vector<std::string> default_chars() {
    std::vector<std::string> out;
    for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
    for (const char * s : {".", ",", "!", "?", "'", "-", "\xC3\xA9", "\xE3\x81\x93", "\xE3\x82\x93", "\xE3\x81\xAB",
                           "\xE3\x81\xA1", "\xE3\x81\xAF", "\xE3\x80\x82"})
        out.emplace_back(s);  // é こ ん に ち は 。
    return out;
}

// The UTF-8 characters of a word.
std::vector<std::string> characters(const std::string & word) {
    std::vector<std::string> out;
    for (size_t i = 0; i < word.size();) {
        const auto lead = static_cast<unsigned char>(word[i]);
        // The lead byte gives the length: 0xE2 means three bytes, so "▁hi" splits at offsets 0, 3
        // and 4. The word has to be valid UTF-8 and start on a lead byte.
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.push_back(word.substr(i, n));
        i += n;
    }
    return out;
}

// A node of the byte trie that charsmap_bytes builds. The value is the offset of the replacement
// in the string pool, or -1 when no key ends here, since 0 is a valid offset.
struct TrieNode {
    std::map<uint8_t, std::unique_ptr<TrieNode>> children;
    int64_t value = -1;
};

}  // namespace

Spec tiny() {
    Spec s;
    s.enc_layers = s.dec_layers = 1;
    s.enc_d_model = s.dec_d_model = s.enc_d_ff = s.dec_d_ff = 8;
    s.enc_head_dim = s.dec_head_dim = 4;
    s.subsampling_factor = 2;
    s.subsampling_channels = 2;
    s.mel_bins = 8;
    // With a single encoder layer, 0 is the only layer index the two timestamp heads can name.
    s.ctc_layer = s.boundary_layer = 0;
    // Eight classes leave labels 0 to 6 for pieces and 7 for the blank.
    s.ctc_classes = 8;
    s.boundary_hidden = 4;
    s.dilations = {1};
    s.n_fft = s.win_length = 32;
    s.hop_length = 16;
    // Leaving out the 256 byte pieces keeps the table tiny: ten special pieces, the mark, four
    // characters, then "▁h" and "▁hi" as ids 15 and 16.
    s.byte_tokens = false;
    s.chars = {"a", "b", "h", "i"};
    s.words = {kMark + "hi"};
    return s;
}

// Lists the pieces in id order with their types and CTC labels, three vectors of equal length,
// plus the merges. Being a pure function of the Spec, it can be called again by write_keys and
// write with the same ids as the result.
Vocab vocab(const Spec & spec) {
    Vocab v;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string & piece, int32_t type, int32_t label) {
        // The first occurrence of a piece fixes its id, type and label. Words can therefore add
        // characters and prefixes that are already there.
        if (!seen.insert(piece).second) return;
        v.tokens.push_back(piece);
        v.types.push_back(type);
        // A label of 0 asks for one derived from the id; negative ones are stored as given. The
        // modulus leaves out the last class, which write_keys declares the blank: with 8 classes
        // id 16 gets 16 % 7 = 2. The id is size - 1 because the piece was pushed just before.
        v.labels.push_back(label == 0 ? static_cast<int32_t>(v.tokens.size() - 1) % (int32_t(spec.ctc_classes) - 1)
                                      : label);
    };
    // The order gives ids 0 to 9, and write_keys stores fixed ids for such pieces, so moving one
    // changes what those keys point at. The types are those of GGUF: 2 unknown, 3 control, 6 byte
    // and 1 normal.
    for (const char * s : {"<unk>", "<|startoftranscript|>", "<|endoftext|>", "<pad>", "<|startofcontext|>", "<|en|>",
                           "<|ja|>", "<|auto|>", "<|clean|>", "<|verbatim|>"})
        add(s, std::string(s) == "<unk>" ? 2 : 3, -1);
    if (spec.byte_tokens) {
        for (int b = 0; b < 256; ++b) {
            // "<0xFF>" is six characters and a terminator, so eight bytes are enough for each
            // name.
            char name[8];
            std::snprintf(name, sizeof(name), "<0x%02X>", b);
            add(name, 6, -2);
        }
    }
    add(kMark, 1, -1);
    for (const std::string & c : spec.chars.empty() ? default_chars() : spec.chars) add(c, 1, 0);
    // Each word is built from left to right, one merge per character after the first. "▁hi" yields
    // the merges "▁ h" and "▁h i", and both halves and the result of each merge are added as
    // pieces, so the encoder can reach the whole word. A word must not be empty, since its first
    // character is read straight away.
    for (const std::string & word : spec.words) {
        const std::vector<std::string> chars = characters(word);
        std::string prefix = chars[0];
        add(prefix, 1, 0);
        for (size_t i = 1; i < chars.size(); ++i) {
            add(chars[i], 1, 0);
            v.merges.push_back(prefix + " " + chars[i]);
            prefix += chars[i];
            add(prefix, 1, 0);
        }
    }
    for (uint32_t i = 0; i < spec.filler_tokens; ++i) add("<t" + std::to_string(i) + ">", 1, 0);
    return v;
}

// Returns the first match, or -1 when the piece is not in the vocabulary. The search is linear,
// which suits a few lookups.
int32_t token_id(const Vocab & v, const std::string & piece) {
    const auto it = std::find(v.tokens.begin(), v.tokens.end(), piece);
    return it == v.tokens.end() ? -1 : static_cast<int32_t>(it - v.tokens.begin());
}

// Produces the layout of a SentencePiece precompiled character map: the trie's size in bytes, the
// trie as a double array of 32-bit units, then the pool of zero-terminated replacements. With no
// entries the result is 256 zero units and an empty pool, 1028 bytes in all.
std::vector<uint8_t> charsmap_bytes(const std::vector<std::pair<std::string, std::string>> & entries) {
    TrieNode root;
    std::string pool;
    for (const auto & [key, replacement] : entries) {
        TrieNode * node = &root;
        for (const char c : key) {
            auto & child = node->children[static_cast<uint8_t>(c)];
            if (!child) child = std::make_unique<TrieNode>();
            node = child.get();
        }
        // When a key is given twice the later replacement wins; the earlier text stays in the pool
        // but nothing points at it.
        node->value = static_cast<int64_t>(pool.size());
        pool += replacement;
        pool += '\0';
    }
    // Every node with children or a leaf owns a block of 256 units: its
    // children at base | byte and its leaf's value at base.
    std::vector<uint32_t> units(256, 0);
    std::vector<std::pair<const TrieNode *, uint32_t>> queue = {{&root, 0}};
    // Walked by index because children are appended during the loop, and each entry is copied out
    // because appending may move the vector's storage.
    for (size_t q = 0; q < queue.size(); ++q) {
        const auto [node, pos] = queue[q];
        // Only the root of an empty map gets here, as every other node has a child or ends a key.
        if (node->children.empty() && node->value < 0) continue;
        const auto base = static_cast<uint32_t>(units.size());
        units.resize(units.size() + 256, 0);
        // The offset is XORed with the node's position to find its block, and it is ORed in
        // because the parent already stored the label and leaf bit here. For the single key "a",
        // the root moves from 0 to 256, "a" sits at 256 | 97 = 353, and its offset 353 ^ 512 = 865
        // leads to the block at 512.
        units[pos] |= (pos ^ base) << 10;
        // The top bit marks a value and not a child. It sits at base | 0, the slot a zero byte
        // would take, so keys must not contain one.
        if (node->value >= 0) units[base] = static_cast<uint32_t>(node->value) | 0x80000000u;
        for (const auto & [byte, child] : node->children) {
            const uint32_t at = base | byte;
            // The low eight bits let a lookup check that the slot belongs to this byte, and bit 8
            // says that a key ends here.
            units[at] = byte | (child->value >= 0 ? 0x100u : 0u);
            queue.emplace_back(child.get(), at);
        }
    }
    std::vector<uint8_t> out;
    // Writes the four bytes lowest first, whatever the byte order of the machine.
    auto put = [&](uint32_t x) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    // The size is in bytes, not units: 768 units are announced as 3072.
    put(static_cast<uint32_t>(units.size() * 4));
    for (const uint32_t u : units) put(u);
    out.insert(out.end(), pool.begin(), pool.end());
    return out;
}

void write_keys(GgufWriter & w, const Spec & s) {
    const Vocab v = vocab(s);
    const std::string E = "stt.cohere_v2.encoder.", D = "stt.cohere_v2.decoder.", P = "stt.cohere_v2.prompt.";
    const std::string T = "stt.cohere_v2.ts.";
    std::vector<int32_t> style_ids = {kStyleClean, kStyleVerbatim};
    // Keeps one id for each style name: one style leaves only the clean id, none leaves an empty
    // list, and a third or later one gets the verbatim id.
    style_ids.resize(s.styles.size(), kStyleVerbatim);
    // The cross-attention heads repeat dec_heads because write() shapes those projections with the
    // same Q. The blank is the last class, which vocab() never gives out as a label. With no
    // styles the default style is still named "clean".
    w.str("general.architecture", "cohere_v2")
        .u32(E + "n_layers", s.enc_layers)
        .u32(E + "d_model", s.enc_d_model)
        .u32(E + "n_heads", s.enc_heads)
        .u32(E + "head_dim", s.enc_head_dim)
        .u32(E + "d_ff", s.enc_d_ff)
        .boolean(E + "mlp_bias", s.mlp_bias)
        .f32(E + "ffn_residual_scale", 0.5f)
        .f32(E + "rms_norm_eps", 1e-5f)
        .boolean(E + "attention_output_bias", s.attention_output_bias)
        .f32(E + "rope_theta", 10000.0f)
        .u32(E + "max_position_embeddings", 5000)
        .u32(E + "conv_kernel", s.conv_kernel)
        .boolean(E + "conv_bias", s.conv_bias)
        .f32(E + "conv_bn_eps", 1e-5f)
        .u32(E + "subsampling_factor", s.subsampling_factor)
        .u32(E + "subsampling_channels", s.subsampling_channels)
        .u32(E + "subsampling_kernel", s.subsampling_kernel)
        .u32(E + "subsampling_stride", s.subsampling_stride)
        .u32(E + "num_mel_bins", s.mel_bins)
        .str(E + "ffn_act", "swiglu_silu")
        .str(E + "norm", "rms_norm")
        .str(E + "rope_style", "neox")
        .str(E + "conv_act", "silu")
        .str(E + "subsampling_act", "silu")
        .boolean(E + "attention_bias", false)
        .boolean(E + "qk_norm", true)
        .u32(D + "n_layers", s.dec_layers)
        .u32(D + "d_model", s.dec_d_model)
        .u32(D + "n_heads", s.dec_heads)
        .u32(D + "n_kv_heads", s.dec_kv_heads)
        .u32(D + "head_dim", s.dec_head_dim)
        .u32(D + "d_ff", s.dec_d_ff)
        .f32(D + "rms_norm_eps", 1e-5f)
        .f32(D + "rope_theta", 10000.0f)
        .u32(D + "max_position_embeddings", 1024)
        .u32(D + "vocab_size", static_cast<uint32_t>(v.tokens.size()))
        .u32(D + "cross_n_heads", s.dec_heads)
        .u32(D + "encoder_d_model", s.enc_d_model)
        .boolean(D + "mlp_bias", false)
        .boolean(D + "attention_bias", false)
        .boolean(D + "tied_head", true)
        .str(D + "rope_style", "neox")
        .u32("stt.cohere_v2.decoder_start_token_id", kStart)
        .u32("stt.cohere_v2.generation.max_length", s.max_length)
        .u32("tokenizer.ggml.eos_token_id", kEos)
        .u32("tokenizer.ggml.bos_token_id", kStart)
        .u32("tokenizer.ggml.padding_token_id", kPad)
        .u32("tokenizer.ggml.unknown_token_id", kUnk)
        .i32s(P + "prefix_token_ids", {kPrefix, kStart})
        .strs(P + "languages", {"en", "ja"})
        .i32s(P + "language_token_ids", {kLangEn, kLangJa})
        .u32(P + "auto_language_token_id", kLangAuto)
        .strs(P + "transcript_styles", s.styles)
        .i32s(P + "transcript_style_token_ids", style_ids)
        .str(P + "default_transcript_style", s.styles.empty() ? "clean" : s.styles.front())
        .strs("stt.cohere_v2.no_space_languages", {"ja", "zh"})
        .f32("stt.cohere_v2.chunk.max_audio_clip_s", s.clip_s)
        .f32("stt.cohere_v2.chunk.overlap_s", s.overlap_s)
        .u32("stt.cohere_v2.chunk.energy_window_samples", s.energy_window)
        .u32(T + "ctc.layer", s.ctc_layer)
        .u32(T + "ctc.n_classes", s.ctc_classes)
        .u32(T + "boundary.layer", s.boundary_layer)
        .u32(T + "boundary.hidden_size", s.boundary_hidden)
        .u32(T + "boundary.kernel_size", s.boundary_kernel)
        .i32s(T + "boundary.dilations", s.dilations)
        .u32(T + "boundary.mel_proj_kernel", s.mel_proj_kernel)
        .f32(T + "boundary.group_norm_eps", 1e-5f)
        .u32(T + "subsampling_factor", s.subsampling_factor)
        .u32(T + "window_frames", 4)
        .u32(T + "min_duration_frames", 1)
        .f32(T + "penalty", s.penalty)
        .u32(T + "boundary.group_norm_groups", 1)
        .str(T + "boundary.act", "gelu_erf")
        .u32("stt.cohere_v2.ctc.blank_id", s.ctc_classes - 1)
        .str("stt.frontend.type", "mel")
        .str("stt.frontend.window", "hann")
        .u32("stt.frontend.num_mels", s.mel_bins)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", s.n_fft)
        .u32("stt.frontend.win_length", s.win_length)
        .u32("stt.frontend.hop_length", s.hop_length)
        .str("stt.frontend.normalize", "per_feature")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "constant")
        .strs("tokenizer.ggml.tokens", v.tokens)
        .i32s("tokenizer.ggml.token_type", v.types)
        .i32s("stt.cohere_v2.ctc.token_to_label", v.labels)
        .strs("tokenizer.ggml.merges", v.merges);
    // Raw bytes, when given, replace the built map unchanged, so a test can store any content
    // under this key.
    const std::vector<uint8_t> map = s.charsmap_raw.empty() ? charsmap_bytes(s.charsmap) : s.charsmap_raw;
    w.array("tokenizer.ggml.precompiled_charsmap", GGUF_TYPE_UINT8, map.data(), map.size());
}

void write(GgufWriter & w, const Spec & s) {
    write_keys(w, s);
    const auto tensor = [&](const std::string & name, std::vector<int64_t> ne, ggml_type type) {
        // A name listed in omit is skipped here and in near_one, which lets a test leave out a
        // single tensor.
        if (!s.omit.contains(name)) w.tensor(name, ne, type, s.weight_scale);
    };
    const auto f32 = [&](const std::string & name, std::vector<int64_t> ne) { tensor(name, ne, GGML_TYPE_F32); };
    // Norm weights and batch-norm variances near one, as trained ones are.
    const auto near_one = [&](const std::string & name, int64_t n) {
        if (s.omit.contains(name)) return;
        std::vector<float> v(static_cast<size_t>(n));
        // The values cycle through seven steps from 0.85 to 1.15 around one, so they stay positive
        // and differ between channels without using random numbers.
        for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + 0.05f * static_cast<float>(i % 7) - 0.15f;
        w.tensor(name, {n}, v);
    };
    const int64_t K = s.subsampling_kernel, C = s.subsampling_channels, M = s.mel_bins, E = s.enc_d_model;
    const int64_t Fe = s.enc_d_ff, He = s.enc_head_dim, D = s.dec_d_model, Fd = s.dec_d_ff, Hd = s.dec_head_dim;
    // The key/value width has its own head count, so the self-attention k and v matrices can be
    // narrower than q.
    const int64_t Q = int64_t{s.dec_heads} * Hd, KV = int64_t{s.dec_kv_heads} * Hd, B = s.boundary_hidden;
    const int64_t V = static_cast<int64_t>(vocab(s).tokens.size());
    int stages = 0;
    int64_t Fr = M;
    // Each halving of the factor is one strided convolution, and Fr follows the mel axis through
    // them with (K - 1) / 2 padding on both sides. With kernel 3, stride 2 and factor 8, 128 bands
    // become 64, 32 and then 16.
    for (uint32_t f = s.subsampling_factor; f > 1; f /= 2) {
        ++stages;
        Fr = (Fr + 2 * ((K - 1) / 2) - K) / s.subsampling_stride + 1;
    }

    const int64_t bins = s.n_fft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(bins * M), 0.0f);
    for (int64_t m = 0; m < M; ++m) {
        // Triangles at evenly spaced bins stand in for a mel scale. The half width of at least 2
        // keeps neighbours of the peak above zero in narrow banks. For 17 bins and 8 bands, band 0
        // peaks at bin 2 and holds 0, 0.5, 1 and 0.5 in bins 0 to 3.
        const int64_t centre = 1 + (bins - 2) * (m + 1) / (M + 1), half = std::max<int64_t>(2, bins / M);
        for (int64_t k = std::max<int64_t>(0, centre - half); k < std::min(bins, centre + half); ++k)
            bank[static_cast<size_t>(m * bins + k)] = 1.0f - static_cast<float>(std::abs(k - centre)) / half;
    }
    if (!s.omit.contains("frontend.mel_filterbank")) w.tensor("frontend.mel_filterbank", {bins, M}, bank);
    std::vector<float> window(s.win_length);
    // The symmetric Hann form: dividing by win_length - 1 makes the first and the last value zero,
    // and needs a window of at least two samples.
    for (size_t i = 0; i < window.size(); ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (s.win_length - 1)));
    if (!s.omit.contains("frontend.window")) w.tensor("frontend.window", {s.win_length}, window);

    tensor("enc.pre_encode.conv.0.weight", {K, K, 1, C}, s.conv_type);
    f32("enc.pre_encode.conv.0.bias", {C});
    // The first stage is the plain convolution above; each further one is a depthwise and a
    // pointwise pair. Factor 8 gives indices 2 and 3, then 5 and 6, while factor 2 gives none.
    for (int i = 0; i + 1 < stages; ++i) {
        const std::string n = std::to_string(2 + 3 * i), n1 = std::to_string(3 + 3 * i);
        tensor("enc.pre_encode.conv." + n + ".weight", {K, K, 1, C}, s.conv_type);
        f32("enc.pre_encode.conv." + n + ".bias", {C});
        tensor("enc.pre_encode.conv." + n1 + ".weight", {1, 1, C, C}, s.conv_type);
        f32("enc.pre_encode.conv." + n1 + ".bias", {C});
    }
    // The flattened input is every channel times the bands that are left, so Fr has to match what
    // the strided convolutions really produce.
    tensor("enc.pre_encode.out.weight", {C * Fr, E}, s.matrix_type);
    f32("enc.pre_encode.out.bias", {E});
    const ggml_type eb = s.enc_block_type;
    for (uint32_t l = 0; l < s.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        near_one(p + "norm_ff1.weight", E);
        tensor(p + "ff1.gate_proj.weight", {E, Fe}, eb);
        tensor(p + "ff1.up_proj.weight", {E, Fe}, eb);
        tensor(p + "ff1.down_proj.weight", {Fe, E}, eb);
        near_one(p + "norm_ff2.weight", E);
        tensor(p + "ff2.gate_proj.weight", {E, Fe}, eb);
        tensor(p + "ff2.up_proj.weight", {E, Fe}, eb);
        tensor(p + "ff2.down_proj.weight", {Fe, E}, eb);
        if (s.mlp_bias) {
            for (const char * ff : {"ff1", "ff2"}) {
                f32(p + ff + ".gate_proj.bias", {Fe});
                f32(p + ff + ".up_proj.bias", {Fe});
                f32(p + ff + ".down_proj.bias", {E});
            }
        }
        near_one(p + "norm_attn.weight", E);
        // Only the order in which the tensors are added changes: with qkv_apart, v comes between q
        // and k, so a reader that expects q, k and v next to each other meets another layout.
        for (const char * m : s.qkv_apart ? std::vector<const char *>{"q", "v", "k", "out"}
                                          : std::vector<const char *>{"q", "k", "v", "out"})
            tensor(p + "attn.linear_" + m + ".weight", {E, E}, eb);
        if (s.attention_output_bias) f32(p + "attn.linear_out.bias", {E});
        near_one(p + "attn.q_norm.weight", He);
        near_one(p + "attn.k_norm.weight", He);
        near_one(p + "norm_conv.weight", E);
        // The pointwise kernels are stored as plain matrices of the block type, unlike the
        // depthwise kernel, which keeps conv_type.
        tensor(p + "conv.pointwise1.weight", {E, 2 * E}, eb);
        tensor(p + "conv.depthwise.weight", {s.conv_kernel, 1, E}, s.conv_type);
        tensor(p + "conv.pointwise2.weight", {E, E}, eb);
        if (s.conv_bias) {
            f32(p + "conv.pointwise1.bias", {2 * E});
            f32(p + "conv.depthwise.bias", {E});
            f32(p + "conv.pointwise2.bias", {E});
        }
        near_one(p + "conv.bn.weight", E);
        f32(p + "conv.bn.bias", {E});
        f32(p + "conv.bn.running_mean", {E});
        near_one(p + "conv.bn.running_var", E);
    }
    near_one("enc.final_norm.weight", E);
    tensor("enc_dec_proj.weight", {E, D}, s.matrix_type);
    // The scripted decoder: piece p is the unit vector of its slot; the first
    // feed-forward writes the successor's unit vector, many times larger.
    const Vocab voc = vocab(s);
    // Each distinct piece of the script takes one dimension, numbered at its first appearance;
    // emplace leaves a known piece on its slot. The decoder's width and its feed-forward width
    // must therefore be at least the number of distinct pieces, the end token included.
    std::map<int32_t, int64_t> slot;
    std::vector<std::pair<int64_t, int64_t>> successor;
    for (const auto & chain : s.script) {
        std::vector<int32_t> ids;
        // Every scripted piece has to be in the vocabulary, because its id is used as a row index
        // below.
        for (const std::string & piece : chain) ids.push_back(token_id(voc, piece));
        ids.push_back(kEos);
        for (const int32_t id : ids) slot.emplace(id, static_cast<int64_t>(slot.size()));
        // A chain "a", "b" gets the end token appended and takes slots 0, 1 and 2, which gives the
        // pairs (0, 1) and (1, 2). A piece should have the same successor in all chains, or two
        // targets would score alike.
        for (size_t i = 0; i + 1 < ids.size(); ++i) successor.emplace_back(slot[ids[i]], slot[ids[i + 1]]);
    }
    const bool scripted = !s.script.empty();
    // Writes exact values in matrix_type and does not consult omit, so omissions do not reach the
    // scripted tensors.
    const auto given = [&](const std::string & name, std::vector<int64_t> ne, const std::vector<float> & v) {
        w.tensor(name, ne, v, s.matrix_type);
    };
    if (scripted) {
        // Pieces outside the script keep a zero row. As the metadata ties the head to this table,
        // they score 0 whatever the decoder produces.
        std::vector<float> embed(static_cast<size_t>(D * V), 0.0f);
        for (const auto & [id, at] : slot) embed[static_cast<size_t>(id * D + at)] = 1.0f;
        given("dec.embed.token.weight", {D, V}, embed);
    } else {
        tensor("dec.embed.token.weight", {D, V}, s.matrix_type);
    }
    for (uint32_t l = 0; l < s.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        near_one(p + "norm_self.weight", D);
        tensor(p + "self_attn.q.weight", {D, Q}, s.matrix_type);
        tensor(p + "self_attn.k.weight", {D, KV}, s.matrix_type);
        tensor(p + "self_attn.v.weight", {D, KV}, s.matrix_type);
        // With zero output matrices the attention adds nothing, so neither the earlier tokens nor
        // the audio influence which piece comes next.
        if (scripted) given(p + "self_attn.out.weight", {Q, D}, std::vector<float>(static_cast<size_t>(Q * D), 0.0f));
        else tensor(p + "self_attn.out.weight", {Q, D}, s.matrix_type);
        near_one(p + "self_attn.q_norm.weight", Hd);
        near_one(p + "self_attn.k_norm.weight", Hd);
        near_one(p + "norm_cross.weight", D);
        for (const char * m : {"q", "k", "v"}) tensor(p + "cross_attn." + m + ".weight", {D, Q}, s.matrix_type);
        if (scripted) given(p + "cross_attn.out.weight", {Q, D}, std::vector<float>(static_cast<size_t>(Q * D), 0.0f));
        else tensor(p + "cross_attn.out.weight", {Q, D}, s.matrix_type);
        near_one(p + "cross_attn.q_norm.weight", Hd);
        near_one(p + "cross_attn.k_norm.weight", Hd);
        near_one(p + "norm_ff.weight", D);
        // Gate and up projection pass each slot through, and their product is large only where the
        // current piece is. With a SiLU gate and D = 8, the normalised unit vector is about 2.8 in
        // its slot, so the successor gets about 7.5 against the 1 that the piece itself brings.
        if (scripted) {
            std::vector<float> identity(static_cast<size_t>(D * Fd), 0.0f), down(static_cast<size_t>(Fd * D), 0.0f);
            for (int64_t k = 0; k < std::min(D, Fd); ++k) identity[static_cast<size_t>(k * D + k)] = 1.0f;
            // Only the first block steps forward. A second block doing the same would see the
            // successor as the strongest slot and add the piece after it.
            if (l == 0)
                for (const auto & [from, to] : successor) down[static_cast<size_t>(to * Fd + from)] = 1.0f;
            given(p + "ffn.gate_proj.weight", {D, Fd}, identity);
            given(p + "ffn.up_proj.weight", {D, Fd}, identity);
            given(p + "ffn.down_proj.weight", {Fd, D}, down);
        } else {
            tensor(p + "ffn.gate_proj.weight", {D, Fd}, s.matrix_type);
            tensor(p + "ffn.up_proj.weight", {D, Fd}, s.matrix_type);
            tensor(p + "ffn.down_proj.weight", {Fd, D}, s.matrix_type);
        }
    }
    // Factors between 0.85 and 1.15 cannot overturn the successor's lead, so this norm needs no
    // scripted variant.
    near_one("dec.final_norm.weight", D);
    f32("ts.ctc.weight", {E, s.ctc_classes});
    f32("ts.ctc.bias", {s.ctc_classes});
    f32("ts.boundary.enc_proj.weight", {E, B});
    f32("ts.boundary.enc_proj.bias", {B});
    // One embedding for each input frame that the encoder folds into one of its own frames.
    f32("ts.boundary.subframe_emb", {B, s.subsampling_factor});
    f32("ts.boundary.mel_proj.weight", {s.mel_proj_kernel, M, B});
    f32("ts.boundary.mel_proj.bias", {B});
    // One block per dilation. The dilation does not affect a tensor's shape, so it is visible only
    // in the metadata list, whose length has to match the number of blocks.
    for (size_t j = 0; j < s.dilations.size(); ++j) {
        const std::string p = "ts.boundary.blocks." + std::to_string(j) + ".";
        near_one(p + "norm.weight", B);
        f32(p + "norm.bias", {B});
        f32(p + "conv.weight", {s.boundary_kernel, B, B});
        f32(p + "conv.bias", {B});
        f32(p + "pw.weight", {B, B});
        f32(p + "pw.bias", {B});
    }
    f32("ts.boundary.classifier.weight", {B, 2});
    f32("ts.boundary.classifier.bias", {2});
}

std::filesystem::path write_file(const Spec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write(w, spec);
    return w.write(path);
}

}  // namespace orvel::test::cohere_v2
