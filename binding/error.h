// The binding's one error type: engine statuses and the binding's own refusals.
#pragma once

#include "binding/result.h"
#include "transcribe.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::binding {

enum class ErrorKind {
    InvalidArgument,
    NotImplemented,
    ModelFileNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    BadStructSize,
    InputTooLong,
    Aborted,
    OutputTruncated,
    OutputRepetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    Nul,
    Busy,
    Other,
};

// A zero byte inside a text that must cross the interface zero-terminated.
struct NulError {
    std::string bytes;
    std::size_t position = 0;
    std::string text() const;
};

class Error {
public:
    Error(ErrorKind kind, std::string message);
    explicit Error(NulError nul);

    ErrorKind kind() const { return kind_; }
    // The kind's message; for Nul the zero-byte error's text.
    std::string message() const;
    // The text shown to people: the kind's prefix around the message.
    std::string display() const;
    // The kind's name with its fields, for logs and test failures.
    std::string debug() const;

    // What a stopped run produced before it stopped (Aborted, OutputTruncated, OutputRepetition).
    const std::optional<Transcript> & partial() const { return partial_; }
    void set_partial(Transcript partial) { partial_ = std::move(partial); }

    // The underlying cause: only Nul has one.
    const NulError * cause() const { return nul_ ? &*nul_ : nullptr; }

private:
    ErrorKind kind_;
    std::string message_;
    std::optional<Transcript> partial_;
    std::optional<NulError> nul_;
};

// Called for non-zero statuses; context may be empty.
Error error_for_status(transcribe_status status, std::string_view context);

template <class T>
using Result = std::expected<T, Error>;

// Nothing for status 0, else error_for_status.
Result<void> check_model_load(transcribe_status status, std::string_view context);

}  // namespace orvel::binding
