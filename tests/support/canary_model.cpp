/*
 * Builds synthetic GGUF speech models, from tiny to full size, around a small English and German
 * vocabulary. A Spec carries the sizes and switches; write passes it through the metadata and then
 * the tensors into one GgufWriter, and saves the file last. Both steps take the vocabulary from
 * pieces, so the declared vocab_size agrees with the rows of the embedding and the head. Token ids
 * come from kIds and must match the order in which pieces lists its strings. For a model with a
 * set output, follow turns the wanted tokens into a Script keyed by decoder position.
 */
#include "support/canary_model.h"

#include "support/cohere_model.h"

#include <algorithm>
#include <stdexcept>

namespace orvel::test::canary {
namespace {

// The order here fixes token ids: 16 fixed pieces come first, so "hello" is 16 and "model" 25.
// Adding or changing an English word shifts the German ids as well.
const std::vector<std::string> kEnglish = {"hello", "world", "this", "is", "a", "test", "of", "the", "canary", "model"};
const std::vector<std::string> kGerman = {"hallo", "welt", "das", "ist", "ein", "test"};

// True for "<unk>" as well, so a caller that treats the unknown token differently has to test for
// it first.
bool special(const std::string & piece) { return piece.size() > 2 && piece.front() == '<'; }

// A language's words, then the prefixes of them that are not words themselves.
std::vector<std::string> language_pieces(const std::vector<std::string> & words) {
    // Whole words go first so that word i sits at the language's offset plus i. The 10 English
    // words add 24 distinct prefixes, 34 pieces in all; the 6 German words add 16, making 22.
    std::vector<std::string> out;
    for (const std::string & w : words) out.push_back("\u2581" + w);
    for (const std::string & w : words)
        for (size_t k = 1; k < w.size(); ++k) {
            const std::string piece = "\u2581" + w.substr(0, k);
            // Skips a prefix that is already listed, either as a word ("is" is no prefix piece in
            // English) or from an earlier word: "t" comes from "this" and is not repeated for
            // "test" or "the".
            if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
        }
    return out;
}

}  // namespace

// English words, then German, so "hallo" has index 10 and "test" appears twice, at 5 and 15. These
// are indexes into the list, not token ids. The list is built on the first call and lives until
// exit, so the reference stays valid.
const std::vector<std::string> & words() {
    static const std::vector<std::string> w = [] {
        std::vector<std::string> all = kEnglish;
        all.insert(all.end(), kGerman.begin(), kGerman.end());
        return all;
    }();
    return w;
}

Spec tiny() { return Spec{}; }

// Overrides the sizes, prompt format and tensor types; the fields not named here keep the defaults
// of Spec. Widths divide evenly by heads: 1024 / 8 = 128 in the encoder and 1024 / 16 = 64 in the
// decoder.
Spec production() {
    Spec s;
    s.enc_layers = 24, s.d_model = 1024, s.enc_heads = 8, s.d_ff = 4096, s.conv_kernel = 9, s.sub_channels = 256;
    s.dec_layers = 8, s.hidden = 1024, s.dec_heads = 16, s.inner = 4096, s.max_position = 1024;
    s.n_vocab = 16384;
    s.prompt_format = "canary2";
    s.matrix_type = GGML_TYPE_Q8_0;
    s.conv_type = GGML_TYPE_F16;
    return s;
}

// Must equal the number of prompt tokens the decoder is fed, because follow derives its positions
// from it. A wrong count would shift the whole script.
int32_t prompt_length(const Spec & spec) {
    if (spec.prompt_format != "canary2") return 5;
    return spec.single_sp ? 10 : 9;
}

Script follow(const std::vector<int32_t> & tokens, const Spec & spec) {
    Script script;
    // The last prompt position already predicts the first output token, hence the minus one. With
    // a prompt of 5, tokens {16, 17} become script[4] = 16 and script[5] = 17.
    const int32_t first = prompt_length(spec) - 1;
    for (size_t i = 0; i < tokens.size(); ++i) script[first + static_cast<int32_t>(i)] = tokens[i];
    return script;
}

// A piece's index is its token id. The fixed pieces take 0 to 15, English 16 to 49 and German 50
// to 71. Text shared by both languages, such as "test", gets one id in each range.
std::vector<std::string> pieces(const Spec & spec) {
    std::vector<std::string> out = {"<unk>",        "<|endoftext|>",  "\u2581",        "<|startofcontext|>",
                                    "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
                                    "<|pnc|>",      "<|nopnc|>",      "<|noitn|>",     "<|notimestamp|>",
                                    "<|nodiarize|>", "<|transcribe|>", "<|translate|>", "<pad>"};
    for (const auto * language : {&kEnglish, &kGerman}) {
        const std::vector<std::string> own = language_pieces(*language);
        out.insert(out.end(), own.begin(), own.end());
    }
    // German starts at 16 + 34 = 50, and kIds has to agree. A mismatch throws while the metadata
    // is being built, before write saves a file.
    if (out[static_cast<size_t>(kIds.german(0))] != "\u2581" + kGerman[0])
        throw std::logic_error("the German words moved: update Ids::german");
    // Filler names carry their own id, starting with "w72". An n_vocab of 72 or less adds none and
    // does not shorten the list, so sizes elsewhere come from the list and not from n_vocab.
    for (int32_t i = static_cast<int32_t>(out.size()); i < spec.n_vocab; ++i) out.push_back("\u2581w" + std::to_string(i));
    return out;
}

void add_metadata(GgufWriter & w, const Spec & s) {
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    const std::vector<std::string> vocabulary = pieces(s);
    std::vector<int32_t> types;
    // "<unk>" is tested first because special accepts it too and would give it 3. The array runs
    // parallel to the vocabulary, one type per piece.
    for (const std::string & p : vocabulary) types.push_back(p == "<unk>" ? 2 : special(p) ? 3 : 1);
    w.str("general.architecture", "canary")
        .u32("stt.canary.encoder.n_layers", u(s.enc_layers))
        .u32("stt.canary.encoder.d_model", u(s.d_model))
        .u32("stt.canary.encoder.n_heads", u(s.enc_heads))
        .u32("stt.canary.encoder.d_ff", u(s.d_ff))
        .u32("stt.canary.encoder.conv_kernel", u(s.conv_kernel))
        .u32("stt.canary.encoder.subsampling_factor", 8)
        .u32("stt.canary.encoder.subsampling_channels", u(s.sub_channels))
        .u32("stt.canary.encoder.pos_emb_max_len", u(s.pos_emb_max_len))
        .boolean("stt.canary.encoder.use_bias", true)
        .u32("stt.canary.decoder.n_layers", u(s.dec_layers))
        .u32("stt.canary.decoder.d_model", u(s.hidden))
        .u32("stt.canary.decoder.n_heads", u(s.dec_heads))
        .u32("stt.canary.decoder.d_ff", u(s.inner))
        .u32("stt.canary.decoder.max_position", u(s.max_position))
        .u32("stt.canary.decoder.vocab_size", u(static_cast<int32_t>(vocabulary.size())))
        .str("stt.canary.decoder.activation", s.activation)
        .boolean("stt.canary.decoder.encoder_decoder_proj", s.enc_proj)
        .str("stt.canary.tokenizer.prompt_format", s.prompt_format)
        .boolean("stt.canary.tokenizer.single_sp", s.single_sp);
    // Without a single shared vocabulary the languages are described by three parallel arrays:
    // entry 1 is "de", offset 50, size 22. The sizes count prefixes as well as words.
    if (!s.single_sp) {
        const auto english = static_cast<int32_t>(language_pieces(kEnglish).size());
        const auto german = static_cast<int32_t>(language_pieces(kGerman).size());
        w.strs("stt.canary.tokenizer.lang_codes", {"en", "de"})
            .i32s("stt.canary.tokenizer.lang_offsets", {kIds.word(0), kIds.german(0)})
            .i32s("stt.canary.tokenizer.lang_sizes", {english, german});
    }
    const struct {
        const char * key;
        int32_t id;
    } specials[] = {{"startoftranscript", kIds.startoftranscript},
                    {"endoftext", kIds.eos},
                    {"pad", kIds.pad},
                    {"startofcontext", kIds.startofcontext},
                    {"pnc", kIds.pnc},
                    {"nopnc", kIds.nopnc},
                    {"noitn", kIds.noitn},
                    {"notimestamp", kIds.notimestamp},
                    {"nodiarize", kIds.nodiarize},
                    {"transcribe", kIds.transcribe},
                    {"translate", kIds.translate},
                    {"lang.en", kIds.en},
                    {"lang.de", kIds.de}};
    // The suffix follows the whole key, so "lang.en" is written as
    // "stt.canary.special.lang.en_id".
    for (const auto & sp : specials) w.u32(std::string("stt.canary.special.") + sp.key + "_id", u(sp.id));
    w.strs("general.languages", {"en", "de"});
    cohere::add_frontend_metadata(w);
    w.str("tokenizer.ggml.model", "unigram")
        .strs("tokenizer.ggml.tokens", vocabulary)
        .i32s("tokenizer.ggml.token_type", types)
        .u32("tokenizer.ggml.unknown_token_id", u(kIds.unk))
        .u32("tokenizer.ggml.eos_token_id", u(kIds.eos));
}

// Names and shapes have to agree with what add_metadata declares for the same Spec. Shapes list
// the row width first, so {h, vocab} is one row of h values per token.
void add_tensors(GgufWriter & w, const Spec & s) {
    ModelTensors t(w, s.edits);
    const int64_t h = s.hidden, f = s.inner;
    const int64_t vocab = static_cast<int64_t>(pieces(s).size());
    cohere::add_encoder_tensors(t, {s.enc_layers, s.d_model, s.enc_heads, s.d_ff, s.conv_kernel, s.sub_channels,
                                    s.matrix_type, s.conv_type});
    cohere::DecoderTensors dec(t, h, s.matrix_type, s.script);
    // Maps the encoder's width d_model to the decoder's h, the input width that the
    // cross-attention k and v weights below are built for.
    if (s.enc_proj) dec.linear("enc.proj", s.d_model, h);
    // Filled by dec.tables and reused for a scripted head, so the tables have to be made before
    // the head.
    std::vector<float> token_rows;
    dec.tables("dec.embed.token.weight", "dec.embed.pos_enc", vocab, s.max_position, &token_rows);
    dec.plain_norm("dec.embed.norm");
    for (int i = 0; i < s.dec_layers; ++i) {
        const std::string p = "dec.layer." + std::to_string(i) + ".";
        dec.norm(p + "norm1");
        for (const char * part : {"self_attn.q", "self_attn.k", "self_attn.v"}) dec.linear(p + part, h, h);
        dec.output(p + "self_attn.o", h);
        dec.norm(p + "norm2");
        for (const char * part : {"cross_attn.q", "cross_attn.k", "cross_attn.v"}) dec.linear(p + part, h, h);
        dec.output(p + "cross_attn.o", h);
        dec.norm(p + "norm3");
        dec.linear(p + "ffn.up", h, f);
        dec.output(p + "ffn.down", f);
    }
    dec.plain_norm("dec.norm");
    // A scripted head scores the token rows themselves.
    if (s.script.empty()) t.random("dec.head.weight", {h, vocab}, s.matrix_type);
    else t.values("dec.head.weight", {h, vocab}, token_rows);
    dec.head_bias("dec.head.bias", vocab);
    cohere::add_frontend_tensors(t);
}

// Metadata and tensors only collect in the writer; the path is handed over in the last step, so an
// exception in either one comes before the save.
void write(const Spec & spec, const std::filesystem::path & path, uint32_t seed) {
    GgufWriter w(seed);
    add_metadata(w, spec);
    add_tensors(w, spec);
    w.write(path);
}

}  // namespace orvel::test::canary
