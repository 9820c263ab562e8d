/*
 * Finds a user's words in titles and phrases and reports where they stand. Query::make folds the
 * text and prepares a word, a stem and a prefix for each query word; Query::find then cuts a text
 * with each_word and tests its words against them. Folding, word cutting and offsets all rest on
 * fold_next, which keeps the UTF-16 length of every character. store::search applies the query
 * first to titles and then to phrases, gathering both in one map by item. A query carries scratch
 * buffers and a stemmer that change on each call, so calls on one query must not overlap.
 */
#include "app/library/search.h"

#include "common/utf8.h"
#include "core/text.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <new>

namespace orvel {
namespace {

// Folding at most triples the bytes: a one-byte ill-formed subpart becomes the three of U+FFFD.
constexpr std::size_t fold_growth = 3;

constexpr char32_t small_ie = 0x0435;
constexpr char32_t small_io = 0x0451;

std::uint32_t utf16_length(char32_t c) { return c < 0x10000 ? 1 : 2; }

// The full lower-case mapping when it is one character of the same UTF-16 length.
char32_t fold_other(char32_t c) {
    // Two units hold any character, and eight leave room for a longer mapping; if that overflows,
    // ICU reports a failure and the character stays as it is.
    UChar in[2];
    std::int32_t in_length = 0;
    U16_APPEND_UNSAFE(in, in_length, static_cast<UChar32>(c));
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t out_length = u_strToLower(out, 8, in, in_length, "", &status);
    if (U_FAILURE(status) || out_length == 0)
        return c;
    std::int32_t at = 0;
    UChar32 lower = 0;
    U16_NEXT(out, at, out_length, lower);
    // More than one character came out: U+0130, for one, lowers to "i" and a combining dot. It is
    // kept unchanged, since a second character would shift the offsets after it.
    if (at != out_length)
        return c;
    if (static_cast<char32_t>(lower) == small_io)
        return small_ie;
    return utf16_length(static_cast<char32_t>(lower)) == utf16_length(c) ? static_cast<char32_t>(lower) : c;
}

// The small io, 0x0451, lies just past the range returned as is, so it reaches fold_other and
// becomes 0x0435 like its capital.
char32_t fold_char(char32_t c) {
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    if (c >= 0x0430 && c <= 0x044F)
        return c;
    if (c >= 0x0410 && c <= 0x042F)
        return c + 0x20;
    return fold_other(c);
}

// The folded character at `at`, advancing past it. ASCII and the basic Cyrillic
// letters, nearly all of what is searched, take the short way.
inline char32_t fold_next(std::string_view text, std::size_t & at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead >= 'A' && lead <= 'Z' ? lead + 0x20u : lead;
    }
    if ((lead == 0xD0 || lead == 0xD1) && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        // Decodes two bytes by hand: D0 90 gives 0x10 << 6 | 0x10 = 0x0410, which folds to 0x0430.
        // A bad second byte or a character outside the basic letters, such as D0 81 (0x0401),
        // falls through to the general path with `at` not yet moved.
        const char32_t c = (static_cast<char32_t>(lead & 0x1F) << 6) | (next & 0x3F);
        if ((next & 0xC0) == 0x80 && c >= 0x0410 && c <= 0x044F) {
            at += 2;
            return c < 0x0430 ? c + 0x20 : c;
        }
    }
    return fold_char(utf8::next_or_replacement(text, at));
}

// Punctuation, hyphens and the underscore are neither alphabetic nor numbers, so they part words:
// "что-то" is two words.
bool is_other_word_char(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC))
        return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Alphabetic, or a number of category Nd, Nl or No.
inline bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c >= 0x0410 && c <= 0x044F)
        return true;
    return is_other_word_char(c);
}

// Calls word(folded word, first unit, unit after the last) for each word of the
// text, counting UTF-16 code units of the text. `buffer` holds the folded words.
template <typename Word>
void each_word(std::string_view text, std::string & buffer, Word && word) {
    // The buffer grows before the loop and never inside it, so `out` stays valid. Each new word
    // overwrites the last, so the callback must copy a view it wants to keep.
    if (buffer.size() < text.size() * fold_growth)
        buffer.resize(text.size() * fold_growth);
    char * const out = buffer.data();
    std::size_t length = 0;
    std::uint32_t unit = 0;
    std::uint32_t start = 0;
    bool inside = false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = fold_next(text, at);
        if (is_word_char(c)) {
            if (!inside) {
                inside = true;
                start = unit;
                length = 0;
            }
            length += utf8::encode(c, out + length);
        } else if (inside) {
            inside = false;
            word(std::string_view(out, length), start, unit);
        }
        // Counts the folded character in place of the original, which is right only while folding
        // keeps the UTF-16 length. "Ёж 12" gives "еж" at 0 to 2 and "12" at 3 to 5.
        unit += utf16_length(c);
    }
    // A word that runs to the end of the text has no separator after it to report it.
    if (inside)
        word(std::string_view(out, length), start, unit);
}

constexpr std::string_view ka = "к";

}  // namespace

namespace search {

std::string fold(std::string_view text) {
    std::string out(text.size() * fold_growth, '\0');
    std::size_t length = 0;
    for (std::size_t at = 0; at < text.size();)
        length += utf8::encode(fold_next(text, at), out.data() + length);
    out.resize(length);
    return out;
}

// Defined here because the header only forward-declares sb_stemmer.
void Stemmer::Free::operator()(sb_stemmer * stemmer) const { sb_stemmer_delete(stemmer); }

Stemmer::Stemmer() : stemmer_(sb_stemmer_new("russian", "UTF_8")) {
    // The Russian algorithm is built into the library: only memory can be missing.
    if (!stemmer_)
        throw std::bad_alloc();
}

std::string Stemmer::stem(std::string_view word) {
    const sb_symbol * stem = sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol *>(word.data()),
                                             static_cast<int>(word.size()));
    if (!stem)
        throw std::bad_alloc();
    // The result lies in the stemmer's own buffer, which the next call overwrites, so it is copied
    // out.
    return std::string(reinterpret_cast<const char *>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
}

std::string base(Stemmer & stemmer, std::string_view word) {
    std::string stem = stemmer.stem(word);
    const std::string_view view = stem;
    if (view.ends_with("ок") || view.ends_with("ек")) {
        const std::string_view rest = view.substr(0, view.size() - std::string_view("ок").size());
        // Counts characters, not bytes. The stem "срок" leaves "ср" and becomes "срк", while "сок"
        // leaves one letter and stays whole.
        if (text::chars(rest) >= 2)
            return std::string(rest).append(ka);
    }
    return stem;
}

}  // namespace search

// A text of punctuation alone is still a query: it has no wanted words, so find gives nothing, but
// fits_title can match it as a substring.
std::optional<Query> Query::make(std::string_view text) {
    Query query;
    query.text_ = search::fold(text::trim(text));
    if (query.text_.empty())
        return std::nullopt;
    std::string word;
    each_word(query.text_, word, [&](std::string_view folded, std::uint32_t, std::uint32_t) {
        Wanted wanted{std::string(folded), search::base(query.stemmer_, folded), {}};
        wanted.prefix = wanted.stem;
        // Without this cut the prefix test would lose words with the fleeting vowel. For "звонка"
        // the stem is "звонк" and the prefix "звон"; "звонок" does not begin with "звонк" but does
        // begin with "звон", and its base is then equal.
        if (std::string_view(wanted.prefix).ends_with(ka))
            wanted.prefix.resize(wanted.prefix.size() - ka.size());
        query.reads_phrases_ = query.reads_phrases_ || text::chars(folded) >= 2;
        query.wanted_.push_back(std::move(wanted));
    });
    query.matched_.resize(query.wanted_.size());
    return query;
}

// Goes from cheap to dear: the typed word as a prefix, then the shortened stem as a filter, and
// only then the stemmer. `word_base` belongs to one text word and is shared by all wanted words,
// so that word is stemmed at most once.
bool Query::matches(const Wanted & wanted, std::string_view word, std::optional<std::string> & word_base) {
    if (word.starts_with(wanted.word))
        return true;
    if (!word.starts_with(wanted.prefix))
        return false;
    if (!word_base)
        word_base = search::base(stemmer_, word);
    return *word_base == wanted.stem;
}

std::vector<Range> Query::find(std::string_view text) {
    std::vector<Range> ranges;
    if (wanted_.empty())
        return ranges;
    std::fill(matched_.begin(), matched_.end(), 0);
    std::size_t unmatched = wanted_.size();
    each_word(text, word_, [&](std::string_view word, std::uint32_t from, std::uint32_t to) {
        std::optional<std::string> word_base;
        bool any = false;
        for (std::size_t i = 0; i < wanted_.size(); ++i) {
            if (!matches(wanted_[i], word, word_base))
                continue;
            // There is no stop at the first match, since one text word may meet several query
            // words: "дома" satisfies both words of "дом дома" and still gives one range.
            any = true;
            if (!matched_[i]) {
                matched_[i] = 1;
                --unmatched;
            }
        }
        if (any)
            ranges.push_back({from, to});
    });
    if (unmatched != 0)
        ranges.clear();
    return ranges;
}

// The substring test covers what word matching cannot: "вон" inside "Звонок", punctuation, and
// one-letter queries.
bool Query::fits_title(std::string_view title) {
    if (text_.empty() || search::fold(title).find(text_) != std::string::npos)
        return true;
    return reads_phrases_ && !find(title).empty();
}


namespace search {

std::vector<Hit> hits(Query & query, const std::vector<Phrase> & phrases) {
    std::vector<Hit> out;
    if (!query.reads_phrases())
        return out;
    for (const Phrase & phrase : phrases)
        if (auto ranges = query.find(phrase.text); !ranges.empty())
            out.push_back({phrase, std::move(ranges)});
    return out;
}

}  // namespace search

namespace store {
namespace {

// Runs `body` on every row, asking `current` first; false as soon as it says no.
template <class F>
Result<bool> each_row(Result<db::Statement> statement, const std::function<bool()> & current, F && body) {
    if (!statement)
        return failure(statement);
    for (;;) {
        auto more = statement->step();
        if (!more)
            return failure(more);
        if (!*more)
            return true;
        // Asked after the step, so a statement that has run out of rows counts as complete even if
        // the search is no longer current.
        if (!current())
            return false;
        if (auto done = body(*statement); !done)
            return failure(done);
    }
}

}  // namespace

Result<std::optional<std::vector<Found>>> search(db::Connection & db, Query & query, std::size_t limit,
                                                 const std::function<bool()> & current) {
    // Ordered by id, which lets the end of this function give the newest items first by walking it
    // backwards.
    std::map<std::int64_t, Found> found;
    auto titles = each_row(db.prepare("SELECT id, title FROM transcripts"), current,
                           [&](const db::Statement & row) -> Result<> {
                               auto id = row.integer(0);
                               auto title = row.text(1);
                               if (auto e = first_error(id, title))
                                   return fail(std::move(*e));
                               if (query.fits_title(*title))
                                   found.try_emplace(*id, Found{*id, {}, 0});
                               return {};
                           });
    if (!titles)
        return failure(titles);
    if (!*titles)
        return std::nullopt;
    if (query.reads_phrases()) {
        auto phrases = each_row(db.prepare("SELECT id, start_ms, end_ms, speaker, text, transcript_id FROM phrases\n"
                                           "                 ORDER BY transcript_id, start_ms, id"),
                                current, [&](const db::Statement & row) -> Result<> {
                                    auto text = row.text(4);
                                    if (!text)
                                        return failure(text);
                                    auto ranges = query.find(*text);
                                    if (ranges.empty())
                                        return {};
                                    auto owner = row.integer(5);
                                    if (!owner)
                                        return failure(owner);
                                    // Joins the entry made by the title pass, if there is one,
                                    // instead of adding a second.
                                    Found & entry = found.try_emplace(*owner, Found{*owner, {}, 0}).first->second;
                                    // Counting goes on past the limit: with a limit of 2 and 5
                                    // matching phrases, the entry holds 2 hits and a total of 5.
                                    // The ORDER BY makes those the earliest two.
                                    if (++entry.total > limit)
                                        return {};
                                    // Reads columns 0 to 4 by position, which is why transcript_id
                                    // comes last in the SELECT.
                                    auto phrase = store::phrase(row);
                                    if (!phrase)
                                        return failure(phrase);
                                    entry.hits.push_back({std::move(*phrase), std::move(ranges)});
                                    return {};
                                });
        if (!phrases)
            return failure(phrases);
        if (!*phrases)
            return std::nullopt;
    }
    std::vector<Found> out;
    out.reserve(found.size());
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        out.push_back(std::move(it->second));
    return out;
}

}  // namespace store
}  // namespace orvel
