/*
 * Decodes UTF-8 and runs the Unicode algorithms of the text handling on the resulting code points.
 * next_cp is the single decoder: the scanning functions step by the length it reports, which is at
 * least 1, so they advance even over malformed bytes. nfkc_cps chains decompose, a sort of the
 * combining marks and compose_pair. Character properties and mappings come from the ucd tables,
 * while Hangul syllables are computed by arithmetic.
 */
#include "arch/cohere_v2/codepoints.h"

#include "arch/cohere_v2/unicode17.h"

#include <algorithm>

namespace transcribe::cohere_v2 {
namespace {

// The syllable count is 19 * 21 * 28. kT lies one below the first trailing consonant, so that
// trailing index 0 can mean "none".
constexpr uint32_t kHangulBase = 0xAC00, kHangulCount = 11172, kL = 0x1100, kV = 0x1161, kT = 0x11A7;
constexpr uint32_t kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void decompose(uint32_t cp, std::vector<uint32_t> & out) {
    if (cp >= kHangulBase && cp < kHangulBase + kHangulCount) {
        // U+AC01 has s = 1, which gives leading index 0, vowel index 0 and trailing index 1:
        // U+1100, U+1161, U+11A8.
        const uint32_t s = cp - kHangulBase;
        out.push_back(kL + s / kNCount);
        out.push_back(kV + (s % kNCount) / kTCount);
        if (s % kTCount != 0) out.push_back(kT + s % kTCount);
        return;
    }
    if (cp > 0x9F) {
        if (const ucd::Mapping * m =
                ucd::find_mapping(ucd::compat_decompositions, ucd::compat_decompositions_count, cp)) {
            // The mapping is appended as it stands, with no second look-up of its parts, so the
            // pool has to hold complete decompositions.
            out.insert(out.end(), ucd::compat_decompositions_pool + m->offset,
                       ucd::compat_decompositions_pool + m->offset + m->length);
            return;
        }
    }
    out.push_back(cp);
}

// No pair's second element lies below this, so smaller code points skip the look-up.
uint32_t smallest_second() {
    // The scan of the table runs once, on the first call; C++ makes concurrent first callers wait
    // for that one initialisation.
    static const uint32_t value = [] {
        uint32_t least = kV;
        for (size_t i = 0; i < ucd::compositions_count; ++i) least = std::min(least, ucd::compositions[i].second);
        return least;
    }();
    return value;
}

// The Hangul cases come before the table look-up. The caller reads a result of 0 as "this pair
// does not compose".
uint32_t compose_pair(uint32_t first, uint32_t second) {
    if (first >= kL && first < kL + 19 && second >= kV && second < kV + kVCount)
        return kHangulBase + ((first - kL) * kVCount + (second - kV)) * kTCount;
    // A syllable without a trailing consonant has an index divisible by 28. U+AC00 with U+11A8
    // gives U+AC01, while U+AC01 takes no further consonant.
    if (first >= kHangulBase && first < kHangulBase + kHangulCount && (first - kHangulBase) % kTCount == 0 &&
        second > kT && second < kT + kTCount)
        return first + (second - kT);
    if (second < smallest_second()) return 0;
    return ucd::compose(first, second);
}

}  // namespace

// The caller must pass `at` below text.size(), since the first byte is read without a check.
uint32_t next_cp(std::string_view text, size_t at, size_t & length) {
    const auto * s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t left = text.size() - at;
    const unsigned char c = s[at];
    // Set before any check, so each error return consumes a single byte. The truncated pair E2 82
    // therefore reads as two U+FFFD: the lead byte fails for lack of input, then the lone
    // continuation byte fails as a lead.
    length = 1;
    if (c < 0x80) return c;
    size_t n = 0;
    uint32_t cp = 0, least = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, least = 0x10000;
    } else {
        return kReplacement;
    }
    if (left < n) return kReplacement;
    for (size_t i = 1; i < n; ++i) {
        if (!continuation(s[at + i])) return kReplacement;
        cp = (cp << 6) | (s[at + i] & 0x3F);
    }
    // `least` rejects overlong forms: C0 80 decodes to 0, which is below the 0x80 that two bytes
    // must reach. Surrogates and values above U+10FFFF are refused as well.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    length = n;
    return cp;
}

std::vector<uint32_t> to_cps(std::string_view text) {
    std::vector<uint32_t> out;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // does not grow again.
    out.reserve(text.size());
    for (size_t at = 0, n = 0; at < text.size(); at += n) out.push_back(next_cp(text, at, n));
    return out;
}

// The value is encoded without a validity check, so callers must pass real code points. U+2581,
// for instance, becomes E2 96 81.
void append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string from_cps(const std::vector<uint32_t> & cps) {
    std::string out;
    out.reserve(cps.size());
    for (const uint32_t cp : cps) append_utf8(out, cp);
    return out;
}

bool valid_utf8(std::string_view text) {
    for (size_t at = 0, n = 0; at < text.size(); at += n) {
        // A U+FFFD that is really in the text is three bytes long, so length 1 tells a decoding
        // error from the genuine character.
        if (next_cp(text, at, n) == kReplacement && n == 1 && static_cast<unsigned char>(text[at]) >= 0x80)
            return false;
    }
    return true;
}

std::vector<size_t> grapheme_ends(std::string_view text) {
    std::vector<size_t> ends;
    uint8_t prev = 0;
    int incb = 0;       // 1: a consonant, then extends or linkers; 2: a linker among them
    int emoji = 0;      // 1: a pictograph, then extends; 2: then a joiner
    size_t regional = 0;  // regional indicators right before
    for (size_t at = 0, n = 0; at < text.size(); at += n) {
        const uint32_t cp = next_cp(text, at, n);
        // One byte packs three properties: the cluster-break class in the low four bits, the
        // conjunct class in the next two, and a pictograph flag.
        const uint8_t value = ucd::grapheme_value(cp);
        const uint8_t gcb = value & 0x0F, cls = (value >> 4) & 0x03;
        const bool pict = (value & ucd::kExtPict) != 0;
        if (at > 0) {
            const uint8_t p = prev & 0x0F;
            bool join;
            using namespace ucd;
            // The first matching rule wins, so the order matters: CR LF has to join before the
            // control rules split, and those must come before the rule that attaches extending
            // marks. Regional indicators pair up through the parity of those already seen, so four
            // in a row form two clusters.
            if (p == kGcbCR && gcb == kGcbLF) join = true;
            else if (p == kGcbControl || p == kGcbCR || p == kGcbLF) join = false;
            else if (gcb == kGcbControl || gcb == kGcbCR || gcb == kGcbLF) join = false;
            else if (p == kGcbL && (gcb == kGcbL || gcb == kGcbV || gcb == kGcbLV || gcb == kGcbLVT)) join = true;
            else if ((p == kGcbLV || p == kGcbV) && (gcb == kGcbV || gcb == kGcbT)) join = true;
            else if ((p == kGcbLVT || p == kGcbT) && gcb == kGcbT) join = true;
            else if (gcb == kGcbExtend || gcb == kGcbZWJ || gcb == kGcbSpacingMark || p == kGcbPrepend) join = true;
            else if (cls == kIncbConsonant && incb == 2) join = true;
            else if (p == kGcbZWJ && pict && emoji == 2) join = true;
            else if (p == kGcbRegionalIndicator && gcb == kGcbRegionalIndicator) join = regional % 2 == 1;
            else join = false;
            if (!join) ends.push_back(at);
        }
        // The states are updated only after the join decision, which must see the text before the
        // current code point.
        if (cls == ucd::kIncbConsonant) incb = 1;
        else if (incb != 0 && cls == ucd::kIncbLinker) incb = 2;
        else if (cls != ucd::kIncbExtend) incb = 0;
        if (pict) emoji = 1;
        else if (emoji == 1 && gcb == ucd::kGcbZWJ) emoji = 2;
        else if (emoji != 1 || gcb != ucd::kGcbExtend) emoji = 0;
        regional = gcb == ucd::kGcbRegionalIndicator ? regional + 1 : 0;
        prev = value;
    }
    // Breaks are recorded when the next cluster starts, so the last cluster is closed here. Empty
    // text yields no ends.
    if (!text.empty()) ends.push_back(text.size());
    return ends;
}

std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> & cps) {
    std::vector<uint32_t> d;
    d.reserve(cps.size());
    for (const uint32_t cp : cps) decompose(cp, d);
    // Canonical ordering: each run of non-starters, stably by class.
    for (size_t i = 0; i < d.size();) {
        if (ucd::combining_class(d[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < d.size() && ucd::combining_class(d[j]) != 0) ++j;
        // The sort must be stable: marks of the same class keep their order, because swapping them
        // would change the text's meaning.
        if (j - i > 1)
            std::stable_sort(d.begin() + static_cast<ptrdiff_t>(i), d.begin() + static_cast<ptrdiff_t>(j),
                             [](uint32_t a, uint32_t b) { return ucd::combining_class(a) < ucd::combining_class(b); });
        i = j;
    }
    std::vector<uint32_t> out;
    out.reserve(d.size());
    size_t starter = 0;
    int last_class = 256;  // nothing to compose with until a starter
    for (const uint32_t cp : d) {
        const int cls = ucd::combining_class(cp);
        // A mark can reach the starter only if the last kept mark has a lower class. An absorbed
        // mark leaves last_class alone and so blocks nothing: a, U+0323, U+0302 becomes U+1EA1 and
        // then U+1EAD.
        if (!out.empty() && (last_class < cls || last_class == 0)) {
            if (const uint32_t composite = compose_pair(out[starter], cp); composite != 0) {
                out[starter] = composite;
                continue;
            }
        }
        if (cls == 0) starter = out.size();
        last_class = cls;
        out.push_back(cp);
    }
    return out;
}

void casefold_append(std::vector<uint32_t> & out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    // Full folding can lengthen the text, as U+00DF becomes "ss", so the result is appended
    // instead of returned as one code point.
    if (const ucd::Mapping * m = ucd::find_mapping(ucd::case_foldings, ucd::case_foldings_count, cp)) {
        out.insert(out.end(), ucd::case_foldings_pool + m->offset, ucd::case_foldings_pool + m->offset + m->length);
        return;
    }
    out.push_back(cp);
}

bool is_whitespace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string py_strip(std::string_view text) {
    // These start values cross over, so text of whitespace alone leaves begin above end and gives
    // an empty string. Whitespace between other characters stays, because `end` follows the last
    // non-space.
    size_t begin = text.size(), end = 0;
    for (size_t at = 0, n = 0; at < text.size(); at += n) {
        if (!is_whitespace(next_cp(text, at, n))) {
            begin = std::min(begin, at);
            end = at + n;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

bool is_chinese_or_japanese_script(std::string_view text) {
    size_t letters = 0, han_or_kana = 0;
    for (size_t at = 0, n = 0; at < text.size(); at += n) {
        const uint32_t cp = next_cp(text, at, n);
        if (cp < 0x80) {
            letters += (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
            continue;
        }
        if (ucd::major_category(cp) != 'L') continue;
        ++letters;
        const bool cjk = (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) ||
                         (cp >= 0xFF66 && cp <= 0xFF9F) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2CEAF) ||
                         (cp >= 0x2F800 && cp <= 0x2FA1F);
        han_or_kana += cjk;
    }
    // Strictly more than half, in integers: 2 of 3 letters pass (3 < 4), 1 of 2 do not (2 < 2).
    // Text without letters is false.
    return letters > 0 && letters < 2 * han_or_kana;
}

}  // namespace transcribe::cohere_v2
