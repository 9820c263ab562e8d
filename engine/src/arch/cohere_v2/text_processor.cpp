/*
 * Turns text into token ids and back, using tables that load fills from the model's metadata. load
 * reads the vocabulary first and indexes it by text, single character, raw byte and special-token
 * trie; build_merges then depends on the text index, and read_charsmap unpacks the normalisation
 * trie last. encode cuts the raw text at special tokens, sends the stretches between them through
 * normalize and bpe, and gathers the ids in one list. decode and tokens_to_string share
 * decode_pieces, which undoes the mark and the byte pieces. The encoding and decoding methods only
 * read these tables, so load must have returned TRANSCRIBE_OK first.
 */
#include "arch/cohere_v2/text_processor.h"

#include "arch/cohere_v2/codepoints.h"
#include "base/log.h"
#include "base/metadata.h"

#include <bit>
#include <cstdio>
#include <functional>
#include <queue>

namespace transcribe::cohere_v2 {
namespace {

constexpr const char * kMark = "\xE2\x96\x81";  // U+2581
// Token ids are never negative, so no real pair can produce this key and it can mark a free slot
// in the merge table.
constexpr uint64_t kEmpty = ~uint64_t{0};
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

transcribe_status refuse(const char * reason) {
    return log_error(TRANSCRIBE_ERR_GGUF, "cohere_v2: tokenizer: %s", reason);
}

// Packs an ordered pair into one key: left 5 and right 7 give 0x0000000500000007. The casts to
// uint32_t keep a negative id from sign-extending over the other half.
uint64_t merge_key(int32_t left, int32_t right) {
    return (uint64_t{static_cast<uint32_t>(left)} << 32) | static_cast<uint32_t>(right);
}

// The byte of a piece "<0xHH>" (either case), or -1.
int byte_piece(std::string_view s) {
    // The length test comes first, so the fixed positions read below are in range. "<0x0A>" passes
    // and yields 0 * 16 + 10 = 10.
    if (s.size() != 6 || s.substr(0, 3) != "<0x" || s[5] != '>') return -1;
    int value = 0;
    for (const char c : s.substr(3, 2)) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool read_bytes(const gguf_context * ctx, const char * key, std::vector<uint8_t> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return false;
    const gguf_type type = gguf_get_arr_type(ctx, id);
    // Both signednesses are accepted because the bytes are reinterpreted as unsigned. An empty
    // array succeeds here and is turned down later by the length check in read_charsmap.
    if (type != GGUF_TYPE_UINT8 && type != GGUF_TYPE_INT8) return false;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto * data = static_cast<const uint8_t *>(gguf_get_arr_data(ctx, id));
    if (n > 0 && data == nullptr) return false;
    out.assign(data, data + n);
    return true;
}

// A double-array unit (the darts-clone layout).
uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u >> 6) & 8); }
// Bit 31 stays in the label, so a value unit, which has that bit set, never compares equal to a
// byte.
uint32_t unit_label(uint32_t u) { return u & 0x800000FFu; }
bool unit_has_leaf(uint32_t u) { return (u & 0x100u) != 0; }

}  // namespace

// An early return leaves the object partly filled. The size checks against n are what allow later
// code to index token_types by any valid token id.
transcribe_status TextProcessor::load(const gguf_context * ctx) {
    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", tokens) != KV_READ || tokens.empty())
        return refuse("tokenizer.ggml.tokens missing or not a string array");
    const size_t n = tokens.size();
    if (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types) != KV_READ || token_types.size() != n)
        return refuse("tokenizer.ggml.token_type missing or not int32[n_tokens]");
    if (read_int32_array_kv(ctx, "stt.cohere_v2.ctc.token_to_label", token_to_label) != KV_READ ||
        token_to_label.size() != n)
        return refuse("stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]");
    for (const int32_t label : token_to_label) {
        if (label < -2) return refuse("stt.cohere_v2.ctc.token_to_label holds an unknown sentinel");
    }
    if (read_token_id_kv(ctx, "tokenizer.ggml.unknown_token_id", unk_id) != KV_READ || unk_id < 0 ||
        static_cast<size_t>(unk_id) >= n)
        return refuse("tokenizer.ggml.unknown_token_id missing or out of range");
    if (!read_bytes(ctx, "tokenizer.ggml.precompiled_charsmap", charsmap))
        return refuse("tokenizer.ggml.precompiled_charsmap missing or not a byte array");
    std::vector<std::string> rules;
    if (read_string_array_kv(ctx, "tokenizer.ggml.merges", rules) != KV_READ)
        return refuse("tokenizer.ggml.merges missing or not a string array");

    token_ids.clear();
    char_ids.clear();
    // Node 0 is the root and has to exist even without special tokens, since encode starts every
    // match there.
    added_trie.assign(1, AddedNode{});
    token_ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto id = static_cast<int32_t>(i);
        const std::string & text = tokens[i];
        // Refusing duplicates keeps the text-to-id mapping unique, so merge rules and special
        // tokens resolve to exactly one id.
        if (!token_ids.emplace(text, id).second) return refuse("duplicate token in tokenizer.ggml.tokens");
        size_t length = 0;
        if (!text.empty()) {
            const uint32_t cp = next_cp(text, 0, length);
            // A replacement code point that consumed a single byte of 0x80 or above comes from
            // malformed UTF-8, not from a token spelling that character. Such a token stays in
            // token_ids but is not entered as a character.
            const bool well_formed = !(cp == kReplacement && length == 1 && static_cast<unsigned char>(text[0]) >= 0x80);
            if (well_formed && length == text.size()) char_ids.emplace(cp, id);
        }
        if (token_types[i] == 2 || token_types[i] == 3) {
            // An empty special token would put an id on the root, which stands for no consumed
            // text.
            if (text.empty()) return refuse("empty special token");
            int32_t node = 0;
            for (const char c : text) {
                const auto byte = static_cast<uint8_t>(c);
                int32_t next = -1;
                for (const auto & [label, child] : added_trie[static_cast<size_t>(node)].children) {
                    if (label == byte) next = child;
                }
                if (next < 0) {
                    // Nodes refer to each other by index because growing added_trie can move its
                    // elements. The link is stored before the new node is appended, and the index
                    // taken from size() is the one that node receives.
                    next = static_cast<int32_t>(added_trie.size());
                    added_trie[static_cast<size_t>(node)].children.emplace_back(byte, next);
                    added_trie.emplace_back();
                }
                node = next;
            }
            added_trie[static_cast<size_t>(node)].id = id;
        }
    }
    // Byte pieces are looked up in their upper-case spelling, such as "<0x0A>" for 10. The name
    // takes six characters and a terminator, so it fits the buffer; -1 records a byte without a
    // piece.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", b);
        const auto it = token_ids.find(name);
        byte_ids[static_cast<size_t>(b)] = it == token_ids.end() ? -1 : it->second;
    }
    // Copies the ASCII part of char_ids into an array so that bpe can skip the hash lookup for
    // these characters.
    for (uint32_t c = 0; c < 128; ++c) {
        const auto it = char_ids.find(c);
        ascii_ids[c] = it == char_ids.end() ? -1 : it->second;
    }
    if (const transcribe_status s = build_merges(rules); s != TRANSCRIBE_OK) return s;
    return read_charsmap();
}

transcribe_status TextProcessor::build_merges(const std::vector<std::string> & rules) {
    // The table is a power of two with at least twice as many slots as rules, so free slots always
    // remain and the probe in find_merge ends. Ten rules give 32 slots.
    size_t size = 16;
    while (size < 2 * rules.size()) size *= 2;
    merges.assign(size, MergeRule{});
    // The hash uses the top bits of the product: 32 slots need 5 bits, hence a shift of 59.
    // find_merge must use the same multiplier, shift and wrap-around.
    merge_shift = 64 - std::countr_zero(size);
    for (size_t k = 0; k < rules.size(); ++k) {
        const std::string & rule = rules[k];
        const size_t space = rule.find(' ');
        if (space == std::string::npos) return refuse("tokenizer.ggml.merges entry without a space");
        // The first space separates the two halves, and their concatenation must be a token too,
        // because its id becomes the result of the merge.
        const auto left = token_ids.find(rule.substr(0, space));
        const auto right = token_ids.find(rule.substr(space + 1));
        const auto merged = token_ids.find(rule.substr(0, space) + rule.substr(space + 1));
        if (left == token_ids.end() || right == token_ids.end() || merged == token_ids.end())
            return refuse("tokenizer.ggml.merges entry outside the vocabulary");
        const uint64_t key = merge_key(left->second, right->second);
        size_t slot = static_cast<size_t>((key * kGolden) >> merge_shift);
        while (merges[slot].key != kEmpty && merges[slot].key != key) slot = (slot + 1) & (size - 1);
        // A repeated pair lands in the slot it already holds, so the later rule's rank replaces
        // the earlier one. The rank is the position in the list, and lower ranks merge first.
        merges[slot] = MergeRule{key, static_cast<uint32_t>(k), merged->second};
    }
    return TRANSCRIBE_OK;
}

transcribe_status TextProcessor::read_charsmap() {
    if (charsmap.size() < 4) return refuse("precompiled charsmap too short");
    // Assembles the value byte by byte, which makes it independent of host byte order and
    // alignment. The caller has to ensure that four bytes are available at the position.
    const auto little = [&](size_t at) {
        const uint8_t * p = charsmap.data() + at;
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    const uint32_t trie_bytes = little(0);
    // The sum is widened to 64 bits because a size near the 32-bit limit would otherwise wrap and
    // pass. At least one unit is required, as the root is read unconditionally below.
    if (trie_bytes < 4 || uint64_t{trie_bytes} + 4 > charsmap.size())
        return refuse("precompiled charsmap: trie size out of range");
    charsmap_units.resize(trie_bytes / 4);
    for (size_t i = 0; i < charsmap_units.size(); ++i) charsmap_units[i] = little(4 + 4 * i);
    charsmap_strings = 4 + 4 * charsmap_units.size();
    const std::string_view pool(reinterpret_cast<const char *>(charsmap.data()) + charsmap_strings,
                                charsmap.size() - charsmap_strings);
    // The pool holds NUL-separated strings, and the last one may end at the buffer's end without a
    // terminator.
    for (size_t at = 0; at < pool.size();) {
        size_t end = pool.find('\0', at);
        if (end == std::string_view::npos) end = pool.size();
        if (!valid_utf8(pool.substr(at, end - at)))
            return refuse("precompiled charsmap: normalized strings are not UTF-8");
        at = end + 1;
    }
    charsmap_first_byte.fill(false);
    // Precomputes the first step of map_prefix from the root for each byte. Entry 0 stays false,
    // matching the refusal of NUL bytes there.
    const uint32_t base = unit_offset(charsmap_units[0]);
    for (uint32_t c = 1; c < 256; ++c) {
        const uint32_t child = base ^ c;
        charsmap_first_byte[c] = child < charsmap_units.size() && unit_label(charsmap_units[child]) == c;
    }
    return TRANSCRIBE_OK;
}

// Walks the double array one byte at a time and stops at the first node with a value. The
// replacement is a view into charsmap, so it lasts only while that buffer is unchanged. It may be
// empty with a true result, which deletes the matched text.
bool TextProcessor::map_prefix(std::string_view bytes, std::string_view & replacement) const {
    const size_t units = charsmap_units.size();
    if (units == 0) return false;
    uint32_t node = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<uint8_t>(ch);
        if (c == 0) return false;
        const uint32_t child = node ^ unit_offset(charsmap_units[node]) ^ c;
        // Units are shared between nodes, so the label comparison is what proves that this child
        // belongs to the current node.
        if (child >= units || unit_label(charsmap_units[child]) != c) return false;
        node = child;
        if (!unit_has_leaf(charsmap_units[node])) continue;
        // The value unit is the child for label 0, so no byte is XORed in. Its low 31 bits are an
        // offset into the string pool.
        const uint32_t leaf = node ^ unit_offset(charsmap_units[node]);
        if (leaf >= units) return false;
        const size_t offset = charsmap_strings + (charsmap_units[leaf] & 0x7FFFFFFFu);
        if (offset >= charsmap.size()) return false;
        const std::string_view pool(reinterpret_cast<const char *>(charsmap.data()) + offset,
                                    charsmap.size() - offset);
        replacement = pool.substr(0, pool.find('\0'));
        return true;
    }
    return false;
}

std::string TextProcessor::normalize(std::string_view text) const {
    std::string result;
    result.reserve(text.size() + 8);
    size_t begin = 0;
    std::string_view match;
    for (const size_t end : grapheme_ends(text)) {
        const std::string_view cluster = text.substr(begin, end - begin);
        begin = end;
        // A lone byte that starts no map entry would come out unchanged from the steps below, so
        // it skips the trie walk.
        if (cluster.size() == 1 && !charsmap_first_byte[static_cast<uint8_t>(cluster[0])]) {
            result += cluster;
            continue;
        }
        // A hit stands for the whole cluster, even when the matched prefix is shorter. Longer
        // clusters and misses are mapped code point by code point instead.
        if (cluster.size() <= 5 && map_prefix(cluster, match)) {
            result += match;
            continue;
        }
        for (size_t at = 0, n = 0; at < cluster.size(); at += n) {
            next_cp(cluster, at, n);
            const std::string_view ch = cluster.substr(at, n);
            result += map_prefix(ch, match) ? match : ch;
        }
    }
    if (result.empty()) return result;
    // "a b" becomes mark, a, mark, b: 3 + 1 + 3 + 1 = 8 bytes. A leading space therefore yields
    // two marks in a row.
    std::string out = kMark;
    out.reserve(result.size() * 2 + 3);
    for (const char c : result) {
        if (c == ' ') out += kMark;
        else out += c;
    }
    return out;
}

std::vector<int32_t> TextProcessor::encode(std::string_view text) const {
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 3 + 4);
    auto plain = [&](std::string_view piece) {
        if (piece.empty()) return;
        const std::string normalized = normalize(piece);
        if (!normalized.empty()) bpe(normalized, ids);
    };
    // `cut` is where the plain text not yet encoded begins, while `at` is the start being tried
    // for a special token.
    size_t cut = 0;
    for (size_t at = 0; at < text.size();) {
        int32_t node = 0, found = -1;
        size_t found_end = 0;
        for (size_t i = at; i < text.size(); ++i) {
            int32_t next = -1;
            for (const auto & [label, child] : added_trie[static_cast<size_t>(node)].children) {
                if (label == static_cast<uint8_t>(text[i])) next = child;
            }
            if (next < 0) break;
            node = next;
            // The walk continues after a hit, so the longest special token at this start wins over
            // a shorter one that is its prefix.
            if (added_trie[static_cast<size_t>(node)].id >= 0) {
                found = added_trie[static_cast<size_t>(node)].id;
                found_end = i + 1;
            }
        }
        if (found < 0) {
            ++at;
            continue;
        }
        // The plain text before the token must be encoded first to keep the ids in text order.
        // Each such stretch is normalised by itself and gets its own leading mark.
        plain(text.substr(cut, at - cut));
        ids.push_back(found);
        at = cut = found_end;
    }
    plain(text.substr(cut));
    return ids;
}

const TextProcessor::MergeRule * TextProcessor::find_merge(int32_t left, int32_t right) const {
    const uint64_t key = merge_key(left, right);
    const size_t mask = merges.size() - 1;
    for (size_t slot = static_cast<size_t>((key * kGolden) >> merge_shift);; slot = (slot + 1) & mask) {
        if (merges[slot].key == key) return &merges[slot];
        if (merges[slot].key == kEmpty) return nullptr;
    }
}

// Builds a linked list of symbols inside a vector, then repeatedly joins the best-ranked adjacent
// pair. Links are indices, and an absorbed symbol keeps its place with length 0, so positions
// stored in the heap remain meaningful.
void TextProcessor::bpe(std::string_view piece, std::vector<int32_t> & out) const {
    struct Symbol {
        int32_t id, prev, next;
        uint32_t length;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    auto push = [&](int32_t id, uint32_t length) {
        const auto index = static_cast<int32_t>(symbols.size());
        symbols.push_back({id, index - 1, -1, length});
        if (index > 0) symbols[static_cast<size_t>(index - 1)].next = index;
    };
    uint32_t unknown = 0;
    for (size_t at = 0, n = 0; at < piece.size(); at += n) {
        const uint32_t cp = next_cp(piece, at, n);
        int32_t id = -1;
        if (cp < 128) {
            id = ascii_ids[cp];
        } else if (const auto it = char_ids.find(cp); it != char_ids.end()) {
            id = it->second;
        }
        if (id >= 0) {
            if (unknown > 0) push(unk_id, unknown);
            unknown = 0;
            push(id, static_cast<uint32_t>(n));
            continue;
        }
        bool bytes = true;
        // The byte fallback applies to a character only when all its bytes have a piece; otherwise
        // its length is added to the unknown run, which takes a single unk_id.
        for (size_t i = 0; i < n; ++i) bytes = bytes && byte_ids[static_cast<uint8_t>(piece[at + i])] >= 0;
        if (bytes) {
            for (size_t i = 0; i < n; ++i) push(byte_ids[static_cast<uint8_t>(piece[at + i])], 1);
        } else {
            unknown += static_cast<uint32_t>(n);
        }
    }
    if (unknown > 0) push(unk_id, unknown);

    using Candidate = std::pair<uint64_t, int32_t>;  // (rank << 32 | left index, merged id)
    // std::greater makes this a min-heap: the lowest rank comes first, and the leftmost pair wins
    // a tie. Rank 2 at index 5 is 0x0000000200000005 and precedes rank 3 at index 0.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    auto offer = [&](int32_t left) {
        if (left < 0) return;
        const Symbol & l = symbols[static_cast<size_t>(left)];
        if (l.next < 0) return;
        if (const MergeRule * rule = find_merge(l.id, symbols[static_cast<size_t>(l.next)].id))
            heap.emplace(uint64_t{rule->rank} << 32 | static_cast<uint32_t>(left), rule->merged);
    };
    for (size_t i = 0; i + 1 < symbols.size(); ++i) offer(static_cast<int32_t>(i));
    while (!heap.empty()) {
        const auto [priority, merged] = heap.top();
        heap.pop();
        const auto left = static_cast<int32_t>(priority & 0xFFFFFFFFu);
        Symbol & l = symbols[static_cast<size_t>(left)];
        // Entries are not removed when a merge outdates them, so each is checked on removal. With
        // a, b, c and rules "a b" before "b c", joining a and b leaves the entry for index 1
        // behind, and its zero length discards it here.
        if (l.length == 0 || l.next < 0) continue;
        Symbol & r = symbols[static_cast<size_t>(l.next)];
        const MergeRule * rule = find_merge(l.id, r.id);
        // Either neighbour may have changed since the entry was queued, so the pair must still
        // merge into the same token.
        if (rule == nullptr || rule->merged != merged) continue;
        l.id = merged;
        l.length += r.length;
        r.length = 0;
        l.next = r.next;
        if (l.next >= 0) symbols[static_cast<size_t>(l.next)].prev = left;
        // The merge creates up to two new pairs, one on each side, and only these need a fresh
        // lookup.
        offer(l.prev);
        offer(left);
    }
    for (const Symbol & s : symbols) {
        if (s.length > 0) out.push_back(s.id);
    }
}

// The id must be within the vocabulary, as there is no range check here; decode_pieces tests the
// range first. The two types are the ones load puts in the special-token trie.
bool TextProcessor::is_special(int32_t id) const {
    const int32_t type = token_types[static_cast<size_t>(id)];
    return type == 2 || type == 3;
}

// Bytes from consecutive byte pieces collect in `pending`, because one character may span several
// tokens. Skipped ids do not end such a run, and a null `ids` gives an empty string.
std::string TextProcessor::decode_pieces(const int32_t * ids, size_t count, bool keep_special) const {
    std::string out, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        if (valid_utf8(pending)) {
            out += pending;
        } else {
            // An invalid run becomes one U+FFFD per byte, so a lone E2 96 gives two of them.
            for (size_t i = 0; i < pending.size(); ++i) out += "\xEF\xBF\xBD";
        }
        pending.clear();
    };
    for (size_t i = 0; ids != nullptr && i < count; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || static_cast<size_t>(id) >= tokens.size() || (!keep_special && is_special(id))) continue;
        std::string copy;
        const std::string & p = tokens[static_cast<size_t>(id)];
        for (size_t at = 0; at < p.size();) {
            if (p.compare(at, 3, kMark) == 0) {
                copy += ' ';
                at += 3;
            } else {
                copy += p[at++];
            }
        }
        if (const int byte = byte_piece(copy); byte >= 0) {
            pending += static_cast<char>(byte);
        } else {
            flush();
            out += copy;
        }
    }
    flush();
    // Removes one space, the counterpart of the mark that normalize puts in front; marks of later
    // pieces remain as spaces.
    if (!out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

std::string TextProcessor::decode(const int32_t * ids, size_t count) const {
    return py_strip(decode_pieces(ids, count, false));
}

// The single leading space is still removed by decode_pieces.
std::string TextProcessor::tokens_to_string(const int32_t * ids, size_t count) const {
    return decode_pieces(ids, count, true);
}

}  // namespace transcribe::cohere_v2
