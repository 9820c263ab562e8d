/*
 * Converts text to token ids and back with a vocabulary read from GGUF metadata or handed over as
 * a list of pieces. The vocabulary kind selects the path: encode splits text into words and lets
 * BytePairMerger join symbols for byte-level and raw vocabularies, while encode_sentencepiece_bpe
 * normalises the text and merges by piece id. Both look pieces up in piece_ids or a map built from
 * pieces, so a load must succeed first. The encoding and decoding methods are const and leave the
 * loaded vocabulary as it is.
 */
#include "blocks/tokenizer.h"

#include "base/log.h"
#include "base/metadata.h"
#include "blocks/unicode.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace transcribe {

namespace {

// Three bytes long, which decode_sentencepiece_piece relies on when it compares and skips.
constexpr char word_marker[] = "\xE2\x96\x81";  // U+2581, SentencePiece's space
// Joins the two halves of a merge into one key. load_vocab and the lookup in encode must use the
// same character, or no merge is found.
constexpr char merge_separator = '\x1F';

// Here "bpe" means a SentencePiece model; the byte-level kind goes by "gpt2". An unlisted name
// gives nullopt, which the loaders report as not implemented.
std::optional<TokenizerKind> kind_of_model(const std::string & model) {
    if (model == "unigram" || model == "bpe") return TokenizerKind::sentencepiece;
    if (model == "gpt2") return TokenizerKind::byte_level;
    if (model == "char") return TokenizerKind::raw;
    return std::nullopt;
}

void index_pieces(const std::vector<std::string> & pieces, std::unordered_map<std::string, int32_t> & ids) {
    ids.clear();
    ids.reserve(pieces.size());
    for (size_t id = 0; id < pieces.size(); ++id) {
        // emplace keeps the first entry, so a piece that occurs twice maps to its smallest id.
        ids.emplace(pieces[id], static_cast<int32_t>(id));
    }
}

// --- byte-pair merging, shared by the byte-level and raw encoders ---

struct Symbol {
    // Points into the word being merged, so the word must outlive the symbol.
    const char * text;
    size_t len;  // 0 once merged into its left neighbour
    // Neighbours as indices into the symbol array, -1 at either end.
    int prev;
    int next;
};

// A snapshot of two neighbours at the time they were offered. Later merges do not remove it from
// the queue; merge() detects outdated entries by text and len.
struct Bigram {
    int left;
    int right;
    std::string text;
    int32_t rank;
    size_t len;
};

// A min-queue on rank, then on the left index.
struct BigramGreater {
    // The standard heap functions put the largest element on top, so the comparison is reversed:
    // of ranks 3 and 7 the 3 comes out first.
    bool operator()(const Bigram & a, const Bigram & b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

// One symbol array and one candidate queue for all the words of a text.
class BytePairMerger {
public:
    BytePairMerger() { symbols_.reserve(64); }

    // Starts from the word's bytes, or its UTF-8 characters, and merges the
    // candidate of smallest rank until none is left. rank(joined, left, right)
    // gives -1 for a pair that is no candidate. Returns the final symbols in order.
    template <class Rank>
    std::vector<std::string_view> merge(const std::string & word, bool per_char, Rank rank) {
        // Clearing keeps the capacity, so the next word reuses the memory. The returned views
        // point into word, not into this object.
        symbols_.clear();
        queue_.clear();
        for (size_t at = 0; at < word.size();) {
            // The cap stops a character cut short at the end of the word from reaching past it.
            const size_t len = per_char ? std::min(unicode::len_utf8(word[at]), word.size() - at) : 1;
            const int index = static_cast<int>(symbols_.size());
            symbols_.push_back({word.data() + at, len, index - 1, at + len < word.size() ? index + 1 : -1});
            at += len;
        }
        for (int i = 1; i < static_cast<int>(symbols_.size()); ++i) {
            offer(i - 1, i, rank);
        }
        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), BigramGreater{});
            const Bigram top = std::move(queue_.back());
            queue_.pop_back();
            Symbol & left = symbols_[top.left];
            Symbol & right = symbols_[top.right];
            // Skips outdated candidates. In "abc", if "bc" merges first, the old "ab" entry finds
            // lengths 1 + 2 instead of 2; the "bc" symbol, if absorbed later, is found by its zero
            // length. Adjacent symbols are contiguous in the word, so one memcmp from the left
            // covers both.
            if (left.len == 0 || right.len == 0 || left.len + right.len != top.len ||
                std::memcmp(left.text, top.text.data(), top.len) != 0) {
                continue;
            }
            // No text is copied: the right symbol's bytes directly follow, so the left one just
            // grows over them.
            left.len += right.len;
            right.len = 0;
            left.next = right.next;
            if (left.next >= 0) {
                symbols_[left.next].prev = top.left;
            }
            // Only the pairs on either side of the merged symbol are new; candidates elsewhere in
            // the queue remain valid.
            offer(left.prev, top.left, rank);
            offer(top.left, left.next, rank);
        }
        std::vector<std::string_view> out;
        // Symbol 0 has no left neighbour to absorb it, so the chain of survivors starts there.
        for (int k = symbols_.empty() ? -1 : 0; k >= 0; k = symbols_[k].next) {
            out.emplace_back(symbols_[k].text, symbols_[k].len);
        }
        return out;
    }

private:
    // Queues the pair if rank accepts it. An index of -1 is ignored, so merge() can offer both
    // sides of a symbol without testing for the ends of the word.
    template <class Rank>
    void offer(int left, int right, Rank & rank) {
        if (left < 0 || right < 0) {
            return;
        }
        const std::string_view l(symbols_[left].text, symbols_[left].len);
        const std::string_view r(symbols_[right].text, symbols_[right].len);
        std::string joined;
        joined.reserve(l.size() + r.size());
        joined.append(l).append(r);
        const int32_t rk = rank(joined, l, r);
        if (rk < 0) {
            return;
        }
        // Read before joined is moved into the entry, after which its size could no longer be
        // relied on.
        const size_t len = joined.size();
        queue_.push_back({left, right, std::move(joined), rk, len});
        std::push_heap(queue_.begin(), queue_.end(), BigramGreater{});
    }

    std::vector<Symbol> symbols_;
    // Kept as a heap under BigramGreater; entries go in and out through push_heap and pop_heap
    // only.
    std::vector<Bigram> queue_;
};

// --- SentencePiece text ---

// A SentencePiece code point: a byte, and when it is 0x80 or more every
// continuation byte after it (no validation).
size_t sp_cpt_end(const std::string & text, size_t at) {
    // Starting one past at makes every caller's loop advance, even on a malformed byte.
    size_t end = at + 1;
    if (static_cast<uint8_t>(text[at]) >= 0x80) {
        while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return end;
}

// The lead byte's mask follows from the sequence length, then each continuation byte adds six
// bits: E2 80 A6 gives 0x2, 0x80, 0x2026.
uint32_t sp_cpt_value(const std::string & text, size_t at, size_t end) {
    const auto lead = static_cast<uint8_t>(text[at]);
    if (lead < 0x80) {
        return lead;
    }
    const size_t n = end - at;
    uint32_t value = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = at + 1; k < end; ++k) {
        value = (value << 6) | (static_cast<uint8_t>(text[k]) & 0x3F);
    }
    return value;
}

// Applies a few character replacements and copies everything else, malformed bytes included,
// unchanged. With collapse_spaces it also trims both ends and reduces runs of spaces to one.
std::string sp_normalise(const std::string & text, bool collapse_spaces) {
    // In the order of U+FB00 to U+FB04, because the code point's offset is the index: U+FB03 gives
    // "ffi".
    static constexpr const char * ligatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t end = sp_cpt_end(text, at);
        const uint32_t cpt = sp_cpt_value(text, at, end);
        // The length test keeps out overlong forms such as C0 89, which also decodes to 9 but is
        // copied as it stands.
        if (end - at == 1 && (cpt == 0x09 || cpt == 0x0A || cpt == 0x0D)) {
            out += ' ';
        } else if (end - at > 1 && (cpt == 0x00A0 || cpt == 0x3000)) {
            out += ' ';
        } else if (end - at > 1 && cpt == 0x2026) {
            out += "...";
        } else if (end - at > 1 && cpt >= 0xFF01 && cpt <= 0xFF5E) {
            // The full-width forms run parallel to ASCII: U+FF21 less 0xFEE0 is 0x41, "A".
            out += static_cast<char>(cpt - 0xFEE0);
        } else if (end - at > 1 && cpt >= 0xFB00 && cpt <= 0xFB04) {
            out += ligatures[cpt - 0xFB00];
        } else {
            out.append(text, at, end - at);
        }
        at = end;
    }
    if (!collapse_spaces) {
        return out;
    }
    std::string collapsed;
    collapsed.reserve(out.size());
    for (size_t k = 0; k < out.size(); ++k) {
        // A space is kept only after a non-space, which drops leading ones too: "  a  b " becomes
        // "a b " here, and the step below removes the last space.
        if (out[k] != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) {
            collapsed += out[k];
        }
    }
    if (!collapsed.empty() && collapsed.back() == ' ') {
        collapsed.pop_back();
    }
    return collapsed;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A piece such as "<0x0A>" becomes the single byte 10. Since bytes are appended to out, a
// character spread over several such pieces is whole again once they are all decoded. If the two
// digits are not hexadecimal, the piece is taken as ordinary text.
void decode_sentencepiece_piece(const std::string & piece, std::string & out) {
    if (piece.size() == 6 && piece.starts_with("<0x") && piece[5] == '>') {
        const int hi = hex_digit(piece[3]);
        const int lo = hex_digit(piece[4]);
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            return;
        }
    }
    for (size_t k = 0; k < piece.size();) {
        if (piece.compare(k, 3, word_marker) == 0) {
            out += ' ';
            k += 3;
        } else {
            out += piece[k++];
        }
    }
}

}  // namespace

// Checks the model name and array sizes before it changes any member, so a failure there leaves
// the previous vocabulary in place. The unknown, bos, eos and blank ids are not set here; load()
// reads them afterwards.
transcribe_status Tokenizer::load_vocab(TokenizerVocab vocab) {
    const auto kind = kind_of_model(vocab.model);
    if (!kind) {
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    // Scores and types are optional, but when present there must be one per piece, as a token id
    // indexes them directly.
    if (vocab.pieces.empty() || (!vocab.scores.empty() && vocab.scores.size() != vocab.pieces.size()) ||
        (!vocab.token_types.empty() && vocab.token_types.size() != vocab.pieces.size())) {
        return TRANSCRIBE_ERR_GGUF;
    }
    model_type = std::move(vocab.model);
    vocab_kind = *kind;
    pre = std::move(vocab.pre);
    pieces = std::move(vocab.pieces);
    scores = std::move(vocab.scores);
    token_types = std::move(vocab.token_types);
    index_pieces(pieces, piece_ids);
    // Registered specials are dropped, so add_special_piece has to be called after loading.
    special_ids.clear();
    special_ids.reserve(pieces.size());
    merge_ranks.clear();
    for (size_t j = 0; j < vocab.merges.size(); ++j) {
        const std::string & merge = vocab.merges[j];
        // The search begins at 1 because the left half has at least one byte.
        const size_t space = merge.empty() ? std::string::npos : merge.find(' ', 1);
        if (space == std::string::npos) {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, merge.c_str());
            return TRANSCRIBE_ERR_GGUF;
        }
        std::string key = merge;
        key[space] = merge_separator;
        // The position in the list is the rank: "h e" as the first merge is stored with rank 0. A
        // repeated merge keeps its earlier, stronger rank.
        merge_ranks.emplace(std::move(key), static_cast<int32_t>(j));
    }
    return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::load(const gguf_context * ctx) {
    if (!ctx) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    TokenizerVocab vocab;
    if (read_string_kv(ctx, "tokenizer.ggml.model", vocab.model) != KV_READ) {
        return TRANSCRIBE_ERR_GGUF;
    }
    // Tested before the arrays are read, so an unsupported model is reported as such whatever its
    // other keys hold.
    if (!kind_of_model(vocab.model)) {
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    // Absent optional keys leave their defaults: "qwen2", no scores, types or merges.
    if (read_string_kv(ctx, "tokenizer.ggml.pre", vocab.pre) == KV_WRONG_TYPE ||
        read_string_array_kv(ctx, "tokenizer.ggml.tokens", vocab.pieces) != KV_READ ||
        read_float32_array_kv(ctx, "tokenizer.ggml.scores", vocab.scores) == KV_WRONG_TYPE ||
        read_int32_array_kv(ctx, "tokenizer.ggml.token_type", vocab.token_types) == KV_WRONG_TYPE ||
        read_string_array_kv(ctx, "tokenizer.ggml.merges", vocab.merges) == KV_WRONG_TYPE) {
        return TRANSCRIBE_ERR_GGUF;
    }
    if (transcribe_status st = load_vocab(std::move(vocab))) {
        return st;
    }
    const std::pair<const char *, int32_t *> ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_token_id},
        {"tokenizer.ggml.bos_token_id", &bos_token_id},
        {"tokenizer.ggml.eos_token_id", &eos_token_id},
        {"tokenizer.ggml.blank_token_id", &blank_token_id},
    };
    for (const auto & [key, field] : ids) {
        // A missing id is no error; only a value of the wrong type fails the load.
        if (read_token_id_kv(ctx, key, *field) == KV_WRONG_TYPE) {
            return TRANSCRIBE_ERR_GGUF;
        }
    }
    return TRANSCRIBE_OK;
}

// Replaces all that an earlier load set, so nothing of the old vocabulary mixes with the new
// pieces. The ids are the positions in the list.
transcribe_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> list, DecodeOnlySpecials specials) {
    if (list.empty()) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    pieces = std::move(list);
    index_pieces(pieces, piece_ids);
    vocab_kind = TokenizerKind::raw;
    model_type.clear();
    // On the raw path encode accepts an empty name or "gpt2" and refuses others, so a leftover
    // name must not survive.
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    special_ids.clear();
    unknown_token_id = specials.unknown;
    bos_token_id = specials.bos;
    eos_token_id = specials.eos;
    blank_token_id = specials.blank;
    return TRANSCRIBE_OK;
}

// A second call for the same piece replaces its id. These entries serve find(); encode and decode
// do not consult them.
void Tokenizer::add_special_piece(const std::string & piece, int32_t id) { special_ids[piece] = id; }

const std::string & Tokenizer::token(int32_t id) const {
    // Gives out-of-range ids something to refer to, as the function returns a reference. Otherwise
    // the reference is into pieces and ends with the next load.
    static const std::string empty;
    return id >= 0 && static_cast<size_t>(id) < pieces.size() ? pieces[id] : empty;
}

bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == type_control;
}

bool Tokenizer::is_unknown(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == type_unknown;
}

bool Tokenizer::is_strippable_special(int32_t id) const {
    // Without this a negative id could equal an unknown_token_id that is itself negative, meaning
    // none.
    if (id < 0) {
        return false;
    }
    // The id and spelling tests still recognise the unknown token in a vocabulary without token
    // types.
    return is_control(id) || is_unknown(id) || id == unknown_token_id || token(id) == "<unk>";
}

// An ordinary piece wins over a registered special with the same spelling; -1 means neither has
// it.
int32_t Tokenizer::find(const std::string & piece) const {
    if (auto it = piece_ids.find(piece); it != piece_ids.end()) {
        return it->second;
    }
    if (auto it = special_ids.find(piece); it != special_ids.end()) {
        return it->second;
    }
    return -1;
}

bool Tokenizer::has_encoder() const {
    // The byte-level encoder needs the merge list, whereas the raw one takes its ranks from the
    // piece ids and needs only pieces.
    return (model_type == "gpt2" && !merge_ranks.empty()) || (vocab_kind == TokenizerKind::raw && !pieces.empty());
}

// Ids outside the vocabulary are skipped silently. The result may end inside a UTF-8 character
// when a piece holds only part of one.
std::string Tokenizer::decode(const int32_t * ids, int32_t n) const {
    std::string out;
    if (!ids || n <= 0) {
        return out;
    }
    for (int32_t k = 0; k < n; ++k) {
        if (ids[k] < 0 || static_cast<size_t>(ids[k]) >= pieces.size()) {
            continue;
        }
        const std::string & piece = pieces[ids[k]];
        switch (vocab_kind) {
        case TokenizerKind::raw:
            out += piece;
            break;
        case TokenizerKind::byte_level:
            for (size_t at = 0; at < piece.size();) {
                const size_t len = std::min(unicode::len_utf8(piece[at]), piece.size() - at);
                const std::string ch = piece.substr(at, len);
                // Byte-level pieces spell each byte as a printable character, for example U+0120
                // for a space. A character outside that alphabet is copied as it is.
                const int byte = unicode::unicode_to_byte(ch);
                if (byte >= 0) {
                    out += static_cast<char>(byte);
                } else {
                    out += ch;
                }
                at += len;
            }
            break;
        case TokenizerKind::sentencepiece:
            decode_sentencepiece_piece(piece, out);
            break;
        }
    }
    return out;
}

// Pretokenizes, merges within each word, then maps symbols to ids. Merges never cross a word
// boundary. After an error ids may hold the tokens found so far, so callers should go by the
// status.
transcribe_status Tokenizer::encode(const std::string & text, std::vector<int32_t> & ids) const {
    ids.clear();
    std::vector<std::string> words;
    const bool raw = vocab_kind == TokenizerKind::raw;
    if (raw) {
        if (pieces.empty()) {
            return TRANSCRIBE_ERR_GGUF;
        }
        if (text.empty()) {
            return TRANSCRIBE_OK;
        }
        if (!pre.empty() && pre != "gpt2") {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    pre.c_str());
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        words = unicode::pretokenize_gpt2_raw_bytes(text);
    } else {
        // SentencePiece vocabularies are turned away here; they have encode_sentencepiece_bpe.
        if (model_type != "gpt2") {
            return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
        }
        if (merge_ranks.empty()) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
            return TRANSCRIBE_ERR_GGUF;
        }
        if (text.empty()) {
            return TRANSCRIBE_OK;
        }
        if (pre == "gpt2") {
            words = unicode::pretokenize_gpt2(text);
        } else if (pre == "granite") {
            words = unicode::pretokenize_granite(text);
        } else if (pre == "tekken") {
            words = unicode::pretokenize_tekken(text);
        } else {
            if (!pre.empty() && pre != "qwen2") {
                log_msg(TRANSCRIBE_LOG_WARN,
                        "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2", pre.c_str());
            }
            words = unicode::pretokenize_qwen2(text);
        }
    }

    // The joined piece's own id is its rank, so lower ids merge first. With a, b, c, bc, ab as ids
    // 0 to 4, "abc" joins "bc" (3) before "ab" (4) and ends as 0, 3.
    auto raw_rank = [this](const std::string & joined, std::string_view, std::string_view) {
        auto it = piece_ids.find(joined);
        return it == piece_ids.end() ? -1 : it->second;
    };
    // Looks up the pair rather than the joined text, because "ab" + "c" and "a" + "bc" spell the
    // same string but can have different ranks.
    auto merge_rank = [this](const std::string &, std::string_view left, std::string_view right) {
        std::string key;
        key.reserve(left.size() + right.size() + 1);
        key.append(left).append(1, merge_separator).append(right);
        auto it = merge_ranks.find(key);
        return it == merge_ranks.end() ? -1 : it->second;
    };

    ids.reserve(words.size() * 2);
    BytePairMerger merger;
    for (const std::string & word : words) {
        // Raw pieces may split a character, so merging starts from bytes; byte-level text starts
        // from characters, each standing for one byte. The symbols are views into word, which
        // stays alive for the loop body.
        const auto symbols = raw ? merger.merge(word, false, raw_rank) : merger.merge(word, true, merge_rank);
        for (std::string_view symbol : symbols) {
            if (auto it = piece_ids.find(std::string(symbol)); it != piece_ids.end()) {
                ids.push_back(it->second);
                continue;
            }
            // Not a piece: fall back to its bytes (raw) or characters (byte-level).
            for (size_t at = 0; at < symbol.size();) {
                const size_t len = raw ? 1 : std::min(unicode::len_utf8(symbol[at]), symbol.size() - at);
                const std::string part(symbol.substr(at, len));
                auto it = piece_ids.find(part);
                // There is no unknown token on this path: one part missing from the vocabulary
                // fails the whole call.
                if (it == piece_ids.end()) {
                    if (raw) {
                        log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                                static_cast<unsigned>(static_cast<uint8_t>(part[0])));
                    } else {
                        log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                part.c_str());
                    }
                    return TRANSCRIBE_ERR_GGUF;
                }
                ids.push_back(it->second);
                at += len;
            }
        }
    }
    return TRANSCRIBE_OK;
}

// Encodes with the pieces in the id range [id_begin, id_end) only. A negative bound leaves that
// side open, and an end beyond the vocabulary is cut to its size: with 1000 pieces, -1 and 5000
// mean 0 to 1000.
transcribe_status Tokenizer::encode_sentencepiece_bpe(const std::string & text, std::vector<int32_t> & ids,
                                                      int32_t id_begin, int32_t id_end, bool collapse_spaces) const {
    ids.clear();
    if (model_type != "unigram" && model_type != "bpe") {
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    const size_t end = id_end < 0 ? pieces.size() : std::min(static_cast<size_t>(id_end), pieces.size());
    const size_t begin = id_begin < 0 ? 0 : static_cast<size_t>(id_begin);

    const std::string normal = sp_normalise(text, collapse_spaces);
    // Text that normalises to nothing yields no ids, not a lone word marker.
    if (normal.empty()) {
        return TRANSCRIBE_OK;
    }
    // The text starts with a marker as if a space preceded it: "hi yo" becomes marker, h, i,
    // marker, y, o.
    std::vector<std::string> symbols{word_marker};
    for (size_t at = 0; at < normal.size();) {
        const size_t next = sp_cpt_end(normal, at);
        symbols.push_back(normal[at] == ' ' ? std::string(word_marker) : normal.substr(at, next - at));
        at = next;
    }

    // Built anew on each call from the chosen range, so its cost grows with the range and not with
    // the text.
    std::unordered_map<std::string, int32_t> view;
    view.reserve(end > begin ? end - begin : 0);
    int32_t unknown = -1;
    for (size_t id = begin; id < end; ++id) {
        const std::string & piece = pieces[id];
        const bool typed = id < token_types.size();
        // The first unknown piece in the range supplies the fallback id. Leaving it out of view
        // keeps input that spells "<unk>" from merging into it.
        if ((typed && token_types[id] == type_unknown) || piece == "<unk>") {
            if (unknown < 0) {
                unknown = static_cast<int32_t>(id);
            }
            continue;
        }
        // Control pieces stay out too, so plain text cannot produce one by spelling its name.
        if ((typed && token_types[id] == type_control) || piece.empty()) {
            continue;
        }
        view.emplace(piece, static_cast<int32_t>(id));
    }
    // The vocabulary-wide unknown id stands in when the range has none, and may lie outside the
    // range.
    if (unknown < 0) {
        unknown = unknown_token_id;
    }
    if (unknown < 0) {
        return TRANSCRIBE_ERR_GGUF;
    }

    // Merge order is the id: the smallest id among the joinable pairs, leftmost first.
    for (;;) {
        // The symbol count serves as "no pair found", since a pair's left index is at least one
        // smaller.
        size_t best = symbols.size();
        int32_t best_id = 0;
        for (size_t k = 0; k + 1 < symbols.size(); ++k) {
            auto it = view.find(symbols[k] + symbols[k + 1]);
            // The strict comparison keeps the leftmost pair when the same piece can be formed in
            // several places.
            if (it != view.end() && (best == symbols.size() || it->second < best_id)) {
                best = k;
                best_id = it->second;
            }
        }
        if (best == symbols.size()) {
            break;
        }
        // Each round removes one symbol, so the loop ends after at most one round fewer than there
        // were symbols.
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    for (const std::string & symbol : symbols) {
        auto it = view.find(symbol);
        const int32_t id = it == view.end() ? unknown : it->second;
        // A run of unknown symbols gives a single id: three unmatched characters in a row add one
        // unknown token, not three.
        if (id == unknown && !ids.empty() && ids.back() == unknown) {
            continue;
        }
        ids.push_back(id);
    }
    return TRANSCRIBE_OK;
}

// For SentencePiece this normalises with spaces collapsed and writes markers for spaces, so "a  b"
// becomes a, marker, b. Unlike encode_sentencepiece_bpe it puts no marker in front.
std::string Tokenizer::encoder_spelling(const std::string & text) const {
    if (vocab_kind == TokenizerKind::sentencepiece) {
        std::string out;
        for (char c : sp_normalise(text, true)) {
            if (c == ' ') {
                out += word_marker;
            } else {
                out += c;
            }
        }
        return out;
    }
    std::string out;
    // The other kinds are passed through code points and written back as UTF-8, without markers or
    // space handling here.
    for (uint32_t cpt : unicode::cpts_from_utf8(text)) {
        out += unicode::cpt_to_utf8(cpt);
    }
    return out;
}

}  // namespace transcribe
