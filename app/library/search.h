// Library search: the user's text folded to lower case (io read as ie), cut into
// words, each word reduced with the Russian Snowball stemmer. A text matches when
// every query word matches one of its words, by prefix or by equal base; match
// positions are UTF-16 code-unit offsets so that the front end can mark them in
// its own strings as they are.
#pragma once

#include "app/library/database.h"
#include "app/library/records.h"
#include "core/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sb_stemmer;

namespace orvel {

namespace search {

// Lower case with io read as ie. Every character maps to one character of the same
// UTF-16 length, so offsets into the folded text are offsets into the original.
// Invalid UTF-8 reads as U+FFFD.
std::string fold(std::string_view text);

// The Russian Snowball stemmer over folded UTF-8 words. Not thread-safe: one per query.
class Stemmer {
public:
    Stemmer();
    std::string stem(std::string_view word);

private:
    struct Free {
        void operator()(sb_stemmer * stemmer) const;
    };
    std::unique_ptr<sb_stemmer, Free> stemmer_;
};

// The stem, with a final "ок" or "ек" after at least two characters read as "к", so
// that the fleeting vowel of "звонок" / "звонка" gives one base.
std::string base(Stemmer & stemmer, std::string_view word);

}  // namespace search

// One query word.
struct Wanted {
    std::string word;    // folded, as typed
    std::string stem;    // search::base of the word
    std::string prefix;  // the stem without one final "к"
};

// A parsed query. Matching runs the query's own stemmer, so a query serves one
// thread at a time.
class Query {
public:
    // None when the trimmed, folded text is empty.
    static std::optional<Query> make(std::string_view text);

    // The ranges of the text's matching words in text order; empty unless every
    // query word matches some word of the text.
    std::vector<Range> find(std::string_view text);
    bool fits_title(std::string_view title);
    // Whether phrases are searched at all: one-letter words alone would match nearly
    // every phrase, so such a query looks at titles only.
    bool reads_phrases() const { return reads_phrases_; }

    const std::vector<Wanted> & wanted() const { return wanted_; }
    const std::string & text() const { return text_; }

private:
    Query() = default;
    bool matches(const Wanted & wanted, std::string_view word, std::optional<std::string> & word_base);

    std::vector<Wanted> wanted_;
    std::string text_;
    bool reads_phrases_ = false;
    search::Stemmer stemmer_;
    std::vector<char> matched_;  // scratch of find: which wanted words were met
    std::string word_;           // scratch of find: the current folded text word
};

namespace search {

// The matching phrases of one item, in the given order, each with its ranges.
std::vector<Hit> hits(Query & query, const std::vector<Phrase> & phrases);

}  // namespace search

namespace store {

// The library-wide search on `db`: items whose title fits or whose phrases match, newest
// first, each with its first `limit` matching phrases by start time and its count of them.
// `current` is asked at every row; none as soon as it says no.
Result<std::optional<std::vector<Found>>> search(db::Connection & db, Query & query, std::size_t limit,
                                                 const std::function<bool()> & current);

}  // namespace store

}  // namespace orvel
