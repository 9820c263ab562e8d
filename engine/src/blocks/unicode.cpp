/*
 * Cuts text into the words that byte-pair merging then works on. The text is decoded to code
 * points; a word function for one split style looks at category flags from a position and returns
 * where the word ends, and Splitter repeats this until its range is used up. The end offsets are
 * then turned back into UTF-8 strings, for most styles with each byte replaced by its byte-map
 * string. The flag table and the byte map are built on first use and only read afterwards, which
 * is what lets calls run on several threads.
 */
#include "blocks/unicode.h"

#include "blocks/unicode_data.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace transcribe::unicode {

namespace data {

const std::unordered_set<uint32_t> set_whitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

}  // namespace data

namespace {

constexpr uint32_t max_cpt = 0x10FFFF;
constexpr uint32_t bmp_size = 0x10000;

[[noreturn]] void malformed(const char * what) {
    throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8 ") + what);
}

// The Basic Multilingual Plane is read directly; the rest by binary search.
struct FlagsTable {
    // Keeps the closing entry at 0x110000 as well, so that a lookup beyond the last code point
    // finds its zero flags.
    std::vector<std::pair<uint32_t, uint16_t>> ranges;
    std::array<uint16_t, bmp_size> bmp{};

    FlagsTable() {
        ranges.reserve(data::ranges_flags_count);
        for (size_t k = 0; k < data::ranges_flags_count; ++k) {
            ranges.emplace_back(data::ranges_flags[k].start, data::ranges_flags[k].flags);
        }
        // Each range is filled up to the start of the next, cut at bmp_size, so one that straddles
        // the end of the plane fills only its lower part. The last entry has no successor and just
        // closes the range before it.
        for (size_t k = 0; k + 1 < ranges.size() && ranges[k].first < bmp_size; ++k) {
            const uint32_t stop = std::min(ranges[k + 1].first, bmp_size);
            std::fill(bmp.begin() + ranges[k].first, bmp.begin() + stop, ranges[k].second);
        }
        // Has to follow the fill, which assigns whole flag words and would wipe a whitespace bit
        // set earlier.
        for (uint32_t cpt : data::set_whitespace) {
            if (cpt < bmp_size) {
                bmp[cpt] |= flag::whitespace;
            }
        }
    }
};

const FlagsTable & flags_table() {
    // A function-local static is built by the first call, and the language makes concurrent first
    // callers wait until it is complete.
    static const FlagsTable table;
    return table;
}

// Printable bytes stand for themselves; the other 68 take U+0100 onwards, in byte order.
struct ByteMap {
    std::array<std::string, 256> utf8;
    std::array<uint32_t, 256> cpt{};
    std::unordered_map<uint32_t, uint8_t> to_byte;

    ByteMap() {
        uint32_t next = 0x100;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
            // The counter moves only for unprintable bytes: 0x00 takes U+0100, the space 0x20 is
            // the 33rd and takes U+0120, 0x7F takes U+0121, and 0xAD comes last with U+0143.
            cpt[b] = printable ? b : next++;
            utf8[b] = cpt_to_utf8(cpt[b]);
            to_byte.emplace(cpt[b], static_cast<uint8_t>(b));
        }
    }
};

const ByteMap & byte_map() {
    static const ByteMap map;
    return map;
}

bool is_newline(uint32_t cpt) { return cpt == 0x0A || cpt == 0x0D; }

// One text being cut into words; positions are absolute, the range ends at n.
class Splitter {
public:
    // Looks the flags up once for the range, so flags_ is indexed from begin_ while cpts_ keeps
    // absolute positions. The code points are held by reference and must outlive the splitter;
    // begin <= end <= cpts.size() is required.
    Splitter(const std::vector<uint32_t> & cpts, size_t begin, size_t end) : cpts_(cpts), begin_(begin), n_(end) {
        flags_.reserve(end - begin);
        for (size_t k = begin; k < end; ++k) {
            flags_.push_back(flags_from_cpt(cpts[k]));
        }
    }

    template <class WordEnd>
    std::vector<size_t> offsets(WordEnd word_end) const {
        std::vector<size_t> out;
        // word_end must return a position beyond i or this loop would not advance. The word
        // functions ensure that by taking at least one code point; the last offset equals the end
        // of the range.
        for (size_t i = begin_; i < n_;) {
            i = word_end(*this, i);
            out.push_back(i);
        }
        return out;
    }

    size_t n() const { return n_; }
    // Past the end the code point and its flags read as 0, so a word function can look one ahead
    // without a bounds test: letter(i + 1) is simply false there.
    uint32_t cpt(size_t k) const { return k < n_ ? cpts_[k] : 0; }
    uint16_t flags(size_t k) const { return k < n_ ? flags_[k - begin_] : 0; }
    bool letter(size_t k) const { return flags(k) & flag::letter; }
    bool number(size_t k) const { return flags(k) & flag::number; }
    bool space(size_t k) const { return flags(k) & flag::whitespace; }
    bool newline(size_t k) const { return k < n_ && is_newline(cpts_[k]); }
    // Neither letter, number nor whitespace.
    bool punct_class(size_t k) const { return !(flags(k) & (flag::letter | flag::number | flag::whitespace)); }
    // Punctuation-class with a category (code points past U+10FFFF have none).
    bool symbolic(size_t k) const { return punct_class(k) && (flags(k) & 0xFF); }
    // Tekken's two letter classes (the table has no case, so only ASCII is told apart).
    bool upper(size_t k) const {
        // A letter outside ASCII passes both upper and lower, so "É" and "é" can each continue a
        // run of either kind.
        return (flags(k) & (flag::mark | flag::letter)) && !(cpt(k) >= 'a' && cpt(k) <= 'z');
    }
    bool lower(size_t k) const {
        return (flags(k) & (flag::mark | flag::letter)) && !(cpt(k) >= 'A' && cpt(k) <= 'Z');
    }

    template <class Pred>
    size_t run(size_t k, Pred pred) const {
        // The bound is tested before the predicate because punct_class is a negated test: it holds
        // for the zero flags past the end and would keep the run going.
        while (k < n_ && (this->*pred)(k)) {
            ++k;
        }
        return k;
    }

    // 's 'd 'm 't 're 've 'll; 0 when there is none at i.
    size_t contraction(size_t i, bool fold_case) const {
        if (cpt(i) != '\'' || i + 1 >= n_) {
            return 0;
        }
        // Folds ASCII capitals only. With fold_case "'LL" is cut like "'ll"; without it the quote
        // is left to the punctuation rule and "LL" becomes a word of its own.
        auto small = [&](uint32_t c) { return fold_case && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        const uint32_t c1 = small(cpt(i + 1));
        // What follows is not looked at, so "'sound" gives "'s" and then "ound".
        if (c1 == 'd' || c1 == 'm' || c1 == 's' || c1 == 't') {
            return i + 2;
        }
        if (i + 2 < n_) {
            const uint32_t c2 = small(cpt(i + 2));
            if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
                return i + 3;
            }
        }
        return 0;
    }

    // A whitespace run keeps its last code point for the next word unless the
    // run holds a newline (then it ends after the last one) or ends the text.
    size_t whitespace_word(size_t i) const {
        size_t j = i;
        // 0 can stand for "no newline seen", as a position after a newline is at least 1.
        size_t after_newline = 0;
        for (; j < n_ && space(j); ++j) {
            if (newline(j)) {
                after_newline = j + 1;
            }
        }
        if (after_newline) {
            return after_newline;
        }
        // Three spaces before a letter at i = 0 give j = 3 and return 2, leaving one space to lead
        // the next word. A run of one is returned whole, since j - 1 would equal i and the split
        // would stand still.
        return j - i >= 2 && j < n_ ? j - 1 : j;
    }

private:
    const std::vector<uint32_t> & cpts_;
    std::vector<uint16_t> flags_;
    size_t begin_;
    size_t n_;
};

// The first rule that matches wins: contraction, letters, number, punctuation, whitespace, single
// code point. The contraction has to come before the letter rule, which would otherwise take the
// quote as a leading symbol and turn "'tis" into one word instead of "'t" and "is".
size_t qwen2_word(const Splitter & s, size_t i, bool granite) {
    if (!s.newline(i)) {
        if (size_t e = s.contraction(i, true)) {
            return e;
        }
        // One code point that is neither a newline nor a number may lead the letters, so " foo"
        // and "(foo" are single words. Starting the run at i + 1 covers both cases, as position i
        // is taken either way.
        if (!s.number(i) && (s.letter(i) || s.letter(i + 1))) {
            return s.run(i + 1, &Splitter::letter);
        }
    }
    if (s.number(i)) {
        size_t e = i + 1;
        // Granite groups up to three digits, so "12345" becomes "123" and "45"; otherwise each
        // digit is a word.
        while (granite && e < i + 3 && s.number(e)) {
            ++e;
        }
        return e;
    }
    const bool is_space = s.cpt(i) == ' ';
    if ((is_space && (i + 1 == s.n() || s.punct_class(i + 1))) || s.symbolic(i)) {
        // A single space may lead the punctuation. A lone space at the end of the text also comes
        // here: the run from i + 1 is empty and the space is returned as a word.
        const size_t e = s.run(is_space ? i + 1 : i, &Splitter::symbolic);
        // Qwen2 takes the newlines after punctuation into the same word, so "!\n\n" stays whole,
        // while Granite leaves them to the whitespace rule.
        return granite ? e : s.run(e, &Splitter::newline);
    }
    if (s.space(i)) {
        return s.whitespace_word(i);
    }
    // Left for a code point with no flags at all, which symbolic excludes.
    return i + 1;
}

std::vector<size_t> qwen2_split_offsets(const std::vector<uint32_t> & cpts, bool granite) {
    return Splitter(cpts, 0, cpts.size()).offsets([granite](const Splitter & s, size_t i) {
        return qwen2_word(s, i, granite);
    });
}

// Capitals then small letters; ends after the last small letter when none follow the capitals.
size_t tekken_match_one(const Splitter & s, size_t start) {
    // In "HelloWorld" the capitals loop stops at 1 and the small letters run to 5, so "World" is
    // the next word. In "éAB" the loop passes all three, as "é" counts as a capital too, and the
    // result is the position after "é". Plain "NASA" gives 0 and is left to tekken_match_two.
    size_t a = start;
    size_t after_lower = 0;
    for (; a < s.n() && s.upper(a); ++a) {
        if (s.lower(a)) {
            after_lower = a + 1;
        }
    }
    if (a < s.n() && s.lower(a)) {
        return s.run(a, &Splitter::lower);
    }
    return after_lower;
}

size_t tekken_match_two(const Splitter & s, size_t start) {
    if (start >= s.n() || !s.upper(start)) {
        return 0;
    }
    return s.run(s.run(start, &Splitter::upper), &Splitter::lower);
}

size_t tekken_word(const Splitter & s, size_t i) {
    // The order of tries is the precedence: the capitals-then-small form with and then without a
    // leading code point, then the looser form likewise. For " NASA" at 0 the first two give 0 and
    // the third returns 5. A real end is at least 1, so 0 can mean no match.
    const bool prefix = !s.newline(i) && !s.letter(i) && !s.number(i);
    size_t e = prefix ? tekken_match_one(s, i + 1) : 0;
    if (!e) e = tekken_match_one(s, i);
    if (!e && prefix) e = tekken_match_two(s, i + 1);
    if (!e) e = tekken_match_two(s, i);
    if (e) {
        return e;
    }
    if (s.number(i)) {
        return i + 1;
    }
    const bool spaced = s.cpt(i) == ' ' && i + 1 < s.n() && s.punct_class(i + 1);
    if (spaced || s.punct_class(i)) {
        e = s.run(spaced ? i + 1 : i, &Splitter::punct_class);
        // A slash is punctuation already, so naming it here matters after a newline: "!\n/" stays
        // one word.
        while (e < s.n() && (is_newline(s.cpt(e)) || s.cpt(e) == '/')) {
            ++e;
        }
        return e;
    }
    if (s.space(i)) {
        return s.whitespace_word(i);
    }
    return i + 1;
}

size_t gpt2_word(const Splitter & s, size_t i) {
    if (size_t e = s.contraction(i, false)) {
        return e;
    }
    // Only U+0020 can lead a word here; a tab before letters becomes a word by itself. Digits are
    // not limited in number, so " 2024" is one word.
    const size_t start = s.cpt(i) == ' ' ? i + 1 : i;
    if (start < s.n()) {
        if (s.letter(start)) {
            return s.run(start, &Splitter::letter);
        }
        if (s.number(start)) {
            return s.run(start, &Splitter::number);
        }
        if (s.symbolic(start)) {
            return s.run(start, &Splitter::symbolic);
        }
    }
    // Whitespace before more text goes one code point at a time, so that its
    // last code point can lead the next word; at the end it is one word.
    if (s.space(i) && s.run(i, &Splitter::space) == s.n()) {
        return s.n();
    }
    return i + 1;
}

std::vector<std::string> words(const std::vector<uint32_t> & cpts, const std::vector<size_t> & ends, bool byte_mapped) {
    std::vector<std::string> out;
    out.reserve(ends.size());
    // Words start at position 0, so the offsets must be ascending and cover the code points from
    // their beginning.
    size_t begin = 0;
    for (size_t end : ends) {
        std::string utf8;
        for (size_t k = begin; k < end; ++k) {
            utf8 += cpt_to_utf8(cpts[k]);
        }
        if (byte_mapped) {
            std::string mapped;
            // Mapping goes byte by byte, not by code point: " é" is the bytes 20 C3 A9 and becomes
            // the three code points U+0120 U+00C3 U+00A9.
            for (char c : utf8) {
                mapped += byte_to_unicode(static_cast<uint8_t>(c));
            }
            utf8 = std::move(mapped);
        }
        out.push_back(std::move(utf8));
        begin = end;
    }
    return out;
}

}  // namespace

size_t len_utf8(char lead) {
    static constexpr size_t by_high_bits[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return by_high_bits[static_cast<uint8_t>(lead) >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out += static_cast<char>(cpt);
    } else if (cpt < 0x800) {
        out += static_cast<char>(0xC0 | (cpt >> 6));
        out += static_cast<char>(0x80 | (cpt & 0x3F));
    } else if (cpt < 0x10000) {
        // U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, which are the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (cpt >> 12));
        out += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cpt & 0x3F));
    } else if (cpt <= max_cpt) {
        out += static_cast<char>(0xF0 | (cpt >> 18));
        out += static_cast<char>(0x80 | ((cpt >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cpt & 0x3F));
    } else {
        throw std::invalid_argument("transcribe::unicode: codepoint out of range");
    }
    return out;
}

uint32_t cpt_from_utf8(const std::string & text, size_t & offset) {
    if (offset >= text.size()) {
        malformed("lead byte");
    }
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(offset);
    if (lead < 0x80) {
        ++offset;
        return lead;
    }
    size_t extra = 0;
    uint32_t cpt = 0;
    const char * what = nullptr;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cpt = lead & 0x1F, what = "(2-byte)";
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cpt = lead & 0x0F, what = "(3-byte)";
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cpt = lead & 0x07, what = "(4-byte)";
    } else {
        malformed("lead byte");
    }
    for (size_t k = 1; k <= extra; ++k) {
        if (offset + k >= text.size() || (byte(offset + k) & 0xC0) != 0x80) {
            malformed(what);
        }
        cpt = (cpt << 6) | (byte(offset + k) & 0x3F);
    }
    // Moves only after the whole sequence has been checked, so an exception leaves the caller's
    // offset where it was.
    offset += extra + 1;
    // Four bytes can hold values above max_cpt, and these are returned: flags_from_cpt gives them
    // zero flags and cpt_to_utf8 raises when the word is written out.
    return cpt;
}

std::vector<uint32_t> cpts_from_utf8(const std::string & text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    for (size_t offset = 0; offset < text.size();) {
        out.push_back(cpt_from_utf8(text, offset));
    }
    return out;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable & table = flags_table();
    if (cpt < bmp_size) {
        return table.bmp[cpt];
    }
    // Finds the first range that starts after cpt; the one before it holds cpt. That one exists
    // because the first range starts at 0, and from 0x110000 on it is the closing entry.
    auto it = std::upper_bound(table.ranges.begin(), table.ranges.end(), cpt,
                               [](uint32_t c, const std::pair<uint32_t, uint16_t> & r) { return c < r.first; });
    uint16_t flags = std::prev(it)->second;
    if (data::set_whitespace.contains(cpt)) {
        flags |= flag::whitespace;
    }
    return flags;
}

const std::string & byte_to_unicode(uint8_t byte) { return byte_map().utf8[byte]; }

int unicode_to_byte(const std::string & text) {
    if (text.empty()) {
        return -1;
    }
    uint32_t cpt = 0;
    try {
        size_t offset = 0;
        cpt = cpt_from_utf8(text, offset);
        // Text left over after the first code point means more than one, which cannot stand for a
        // single byte.
        if (offset != text.size()) {
            return -1;
        }
    } catch (const std::invalid_argument &) {
        return -1;
    }
    const auto & to_byte = byte_map().to_byte;
    auto it = to_byte.find(cpt);
    return it == to_byte.end() ? -1 : it->second;
}

std::vector<size_t> gpt2_split_offsets(const std::vector<uint32_t> & cpts, size_t begin, size_t end) {
    return Splitter(cpts, begin, end).offsets(gpt2_word);
}

std::vector<size_t> tekken_split_offsets(const std::vector<uint32_t> & cpts, size_t begin, size_t end) {
    return Splitter(cpts, begin, end).offsets(tekken_word);
}

std::vector<std::string> pretokenize_qwen2(const std::string & text) {
    const auto cpts = cpts_from_utf8(text);
    return words(cpts, qwen2_split_offsets(cpts, false), true);
}

std::vector<std::string> pretokenize_granite(const std::string & text) {
    const auto cpts = cpts_from_utf8(text);
    return words(cpts, qwen2_split_offsets(cpts, true), true);
}

std::vector<std::string> pretokenize_tekken(const std::string & text) {
    const auto cpts = cpts_from_utf8(text);
    return words(cpts, tekken_split_offsets(cpts, 0, cpts.size()), true);
}

std::vector<std::string> pretokenize_gpt2(const std::string & text) {
    const auto cpts = cpts_from_utf8(text);
    return words(cpts, gpt2_split_offsets(cpts, 0, cpts.size()), true);
}

std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text) {
    const auto cpts = cpts_from_utf8(text);
    return words(cpts, gpt2_split_offsets(cpts, 0, cpts.size()), false);
}

}  // namespace transcribe::unicode
