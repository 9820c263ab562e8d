/*
 * Builds a small byte-level BPE vocabulary and encodes text with it. Pieces are held in GPT-2's
 * printable form of bytes, except controls and fillers, which keep their raw text, so a lookup has
 * to use the right form. lm_vocab() adds bytes first, then the words with their merges, controls,
 * plain pieces and fillers. encode() splits text into words and applies the merges by rank, and
 * write() stores the same lists as tokenizer keys.
 */
#include "support/lm_vocab.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace orvel::test {
namespace {

// GPT-2's map: printable Latin-1 bytes stand for themselves, the others for
// the code points from 256 on, in byte order.
std::string byte_char(uint8_t byte) {
    uint32_t cp = byte;
    if (!((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174)) {
        uint32_t n = 0;
        for (uint32_t b = 0; b < byte; ++b)
            if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) ++n;
        // Space, byte 32, has 32 such bytes below it and becomes 288.
        cp = 256 + n;
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        // Two bytes of UTF-8 suffice, as the highest code point is 256 + 67 = 323.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Bytes from 0x80 count as letters, which keeps multi-byte UTF-8 characters whole.
bool letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The qwen2 pretokenizer's pieces of plain ASCII-like text.
std::vector<std::string> words_of(const std::string & text) {
    std::vector<std::string> out;
    size_t i = 0;
    // "Hi you 42." gives "Hi", " you", " ", "4", "2" and ".": a space joins the letters or
    // punctuation after it, but not digits, which stand one by one.
    while (i < text.size()) {
        const size_t start = i;
        const char c = text[i];
        const bool lead = !letter(c) && !digit(c) && c != '\n' && c != '\r';
        if (letter(c) || (lead && i + 1 < text.size() && letter(text[i + 1]))) {
            i += letter(c) ? 0 : 1;
            while (i < text.size() && letter(text[i])) ++i;
        } else if (digit(c)) {
            ++i;
        } else if (!space(c) || (c == ' ' && i + 1 < text.size() && !space(text[i + 1]) && !digit(text[i + 1]))) {
            if (c == ' ') ++i;
            while (i < text.size() && !space(text[i]) && !letter(text[i]) && !digit(text[i])) ++i;
        } else {
            while (i < text.size() && space(text[i])) ++i;
        }
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string byte_pieces(const std::string & text) {
    std::string out;
    for (char c : text) out += byte_char(static_cast<uint8_t>(c));
    return out;
}

int32_t LmVocab::id(const std::string & text) const {
    const auto at = [&](const std::string & piece) {
        const auto it = std::find(pieces.begin(), pieces.end(), piece);
        return it == pieces.end() ? -1 : static_cast<int32_t>(it - pieces.begin());
    };
    const int32_t control = at(text);
    // A raw match counts only for type 3, since a byte's printable form can look like the text:
    // "é" is the piece of byte 0xE9, but as UTF-8 text it is two bytes and needs the converted
    // form.
    return control >= 0 && types[static_cast<size_t>(control)] == 3 ? control : at(byte_pieces(text));
}

// A control's text is split like any other here, so take its id from id() instead.
std::vector<int32_t> LmVocab::encode(const std::string & text) const {
    std::map<std::pair<std::string, std::string>, size_t> rank;
    for (size_t r = 0; r < merges.size(); ++r) {
        const size_t gap = merges[r].find(' ', 1);
        rank[{merges[r].substr(0, gap), merges[r].substr(gap + 1)}] = r;
    }
    std::vector<int32_t> ids;
    for (const std::string & word : words_of(text)) {
        std::vector<std::string> symbols;
        for (char c : word) symbols.push_back(byte_char(static_cast<uint8_t>(c)));
        for (;;) {
            // An index of symbols.size() means no pair was found. The lowest rank wins and,
            // through the strict comparison, the leftmost pair among equals.
            size_t best = symbols.size(), best_rank = merges.size();
            for (size_t k = 0; k + 1 < symbols.size(); ++k) {
                const auto it = rank.find({symbols[k], symbols[k + 1]});
                if (it != rank.end() && it->second < best_rank) {
                    best = k;
                    best_rank = it->second;
                }
            }
            if (best == symbols.size()) break;
            symbols[best] += symbols[best + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
        for (const std::string & s : symbols) {
            const auto it = std::find(pieces.begin(), pieces.end(), s);
            if (it == pieces.end()) throw std::logic_error("lm_vocab: no piece for \"" + s + "\"");
            ids.push_back(static_cast<int32_t>(it - pieces.begin()));
        }
    }
    return ids;
}

void LmVocab::write(GgufWriter & w) const {
    w.str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "qwen2")
        .strs("tokenizer.ggml.tokens", pieces)
        .i32s("tokenizer.ggml.token_type", types)
        .strs("tokenizer.ggml.merges", merges)
        .u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
}

LmVocab lm_vocab(const LmVocabSpec & spec) {
    LmVocab v;
    std::set<std::string> present;
    const auto add = [&](const std::string & piece, int32_t type) {
        if (!present.insert(piece).second) return;
        v.pieces.push_back(piece);
        v.types.push_back(type);
    };
    for (int b = 0; b < 256; ++b) add(byte_char(static_cast<uint8_t>(b)), 1);
    // Every prefix of two or more bytes becomes a piece, with a merge ranked by order of first
    // use. A word stays one token only if no earlier merge takes a pair inside it: after "el", the
    // word "hel" encodes as "h", "el".
    for (const std::string & word : spec.words) {
        std::string made = byte_char(static_cast<uint8_t>(word[0]));
        for (size_t k = 1; k < word.size(); ++k) {
            const std::string next = byte_char(static_cast<uint8_t>(word[k]));
            const std::string merge = made + " " + next;
            if (std::find(v.merges.begin(), v.merges.end(), merge) == v.merges.end()) v.merges.push_back(merge);
            made += next;
            add(made, 1);
        }
    }
    for (const std::string & c : spec.controls) add(c, 3);
    // No merges are added for these: id() finds them, while encode() goes by merges alone.
    for (const std::string & p : spec.plain) add(byte_pieces(p), 1);
    for (int32_t n = 0; static_cast<int32_t>(v.pieces.size()) < spec.size; ++n)
        add("<|filler_" + std::to_string(n) + "|>", 3);
    // Gives -1 if spec.eos is not among the pieces.
    v.eos = v.id(spec.eos);
    return v;
}

}  // namespace orvel::test
