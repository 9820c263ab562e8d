// Errors of the core library and the back end: a chain of context texts,
// the outermost (the Russian text the user reads) first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Puts a wider context above what is there.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::vector<std::string> & chain() const { return chain_; }

    // The whole chain in one text, joined by ": ".
    std::string text() const {
        std::string out;
        for (const std::string & part : chain_) out += (out.empty() ? "" : ": ") + part;
        return out;
    }

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace orvel
