// Errors of the core library and the back end: a chain of context texts, the
// outermost (Russian, for the user) first, inner causes after it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvel {

class Error {
public:
    // A plain error without a cause.
    explicit Error(std::string message);

    // An operating-system error; its code stays readable under any context.
    static Error os(std::error_code code);
    static Error os(int errno_value);

    // This error as the cause of a new outer context.
    Error context(std::string outer) &&;

    // Outermost text first, each cause after ": ".
    std::string text() const;
    const std::vector<std::string> & chain() const { return chain_; }
    const std::string & message() const { return chain_.front(); }
    // The operating-system error at the root, empty when there is none.
    std::error_code code() const { return code_; }

private:
    std::vector<std::string> chain_;
    std::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }

}  // namespace orvel
