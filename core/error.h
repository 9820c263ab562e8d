// Failures as values: a chain of texts, the outermost (what the user reads) first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvel {

class Error {
public:
    explicit Error(std::string cause) : chain_{std::move(cause)} {}

    // An operating-system error; its code stays readable under any context.
    static Error os(std::error_code code) { return os(code, code.message()); }
    // The same told in words of our own.
    static Error os(std::error_code code, std::string text) {
        Error e(std::move(text));
        e.code_ = code;
        return e;
    }

    // Puts a text that tells the user what failed over this error.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The whole chain joined by ": ".
    std::string message() const {
        std::string out;
        for (const std::string & part : chain_) {
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }

    const std::vector<std::string> & chain() const { return chain_; }
    // The operating-system error at the root of the chain, empty when there is none.
    std::error_code code() const { return code_; }

private:
    std::vector<std::string> chain_;
    std::error_code code_;
};

// An errno value as an operating-system error, and one under the file system path it concerns
// (a template so that this header, which every file reads, need not bring <filesystem>).
inline Error os_error(int code) { return Error::os(std::error_code(code, std::generic_category())); }
template <class Path>
Error os_error(int code, const Path & path) {
    return os_error(code).context(path.string());
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }

// Passes the error of a failed result on (a copy of it from a result that stays).
template <class T>
std::unexpected<Error> failure(Result<T> & failed) {
    return std::unexpected(std::move(failed.error()));
}
template <class T>
std::unexpected<Error> failure(const Result<T> & failed) {
    return std::unexpected(failed.error());
}

// Passes the error of a failed result on under a text that tells the user what failed.
template <class T>
std::unexpected<Error> failure(Result<T> & failed, std::string outer) {
    return std::unexpected(std::move(failed.error()).context(std::move(outer)));
}

// The error of the first failed result, in argument order.
template <class... T>
std::optional<Error> first_error(const Result<T> &... results) {
    std::optional<Error> found;
    ((found || results ? void() : void(found = results.error())), ...);
    return found;
}

}  // namespace orvel
