#include "binding/error.h"

#include <string>

namespace orvel::binding {

namespace {

struct KindInfo {
    const char * name;
    const char * prefix;  // empty: the bare message
};

KindInfo info(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidArgument: return {"InvalidArgument", "invalid argument: "};
        case ErrorKind::NotImplemented: return {"NotImplemented", "not implemented by this model: "};
        case ErrorKind::ModelFileNotFound: return {"ModelFileNotFound", "model file not found: "};
        case ErrorKind::ModelLoad: return {"ModelLoad", "model load failed: "};
        case ErrorKind::OutOfMemory: return {"OutOfMemory", "out of memory: "};
        case ErrorKind::Backend: return {"Backend", "backend error: "};
        case ErrorKind::Unsupported: return {"Unsupported", "unsupported request: "};
        case ErrorKind::BadStructSize: return {"BadStructSize", "ABI struct-size mismatch: "};
        case ErrorKind::InputTooLong: return {"InputTooLong", "input too long: "};
        case ErrorKind::Aborted: return {"Aborted", "operation aborted: "};
        case ErrorKind::OutputTruncated: return {"OutputTruncated", "output truncated before end-of-stream: "};
        case ErrorKind::OutputRepetition:
            return {"OutputRepetition", "output began repeating before end-of-stream: "};
        case ErrorKind::UnsupportedRole: return {"UnsupportedRole", "unsupported role: "};
        case ErrorKind::InputTooShort: return {"InputTooShort", "input too short: "};
        case ErrorKind::VersionMismatch: return {"VersionMismatch", "native library version mismatch: "};
        case ErrorKind::Nul: return {"Nul", "string contains an interior NUL byte: "};
        case ErrorKind::Busy: return {"Busy", "model busy: "};
        case ErrorKind::Other: break;
    }
    return {"Other", ""};
}

ErrorKind kind_for_status(transcribe_status status) {
    switch (status) {
        case 1:
        case 9: return ErrorKind::InvalidArgument;
        case 2: return ErrorKind::NotImplemented;
        case 3: return ErrorKind::ModelFileNotFound;
        case 4:
        case 5:
        case 6: return ErrorKind::ModelLoad;
        case 7: return ErrorKind::OutOfMemory;
        case 8: return ErrorKind::Backend;
        case 10:
        case 11:
        case 12:
        case 15:
        case 16: return ErrorKind::Unsupported;
        case 13: return ErrorKind::Aborted;
        case 14: return ErrorKind::BadStructSize;
        case 17: return ErrorKind::InputTooLong;
        case 18: return ErrorKind::OutputTruncated;
        case 19: return ErrorKind::OutputRepetition;
        case 20: return ErrorKind::UnsupportedRole;
        case 21: return ErrorKind::InputTooShort;
        default: return ErrorKind::Other;  // 0, negatives and statuses past 21
    }
}

bool carries_partial(ErrorKind kind) {
    return kind == ErrorKind::Aborted || kind == ErrorKind::OutputTruncated || kind == ErrorKind::OutputRepetition;
}

// Debug output quotes texts so that blanks and empty texts stay visible.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string NulError::text() const {
    return "nul byte found in provided data at position: " + std::to_string(position);
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

Error::Error(NulError nul) : kind_(ErrorKind::Nul), nul_(std::move(nul)) {}

std::string Error::message() const { return nul_ ? nul_->text() : message_; }

std::string Error::display() const { return info(kind_).prefix + message(); }

std::string Error::debug() const {
    const std::string name = info(kind_).name;
    if (nul_) return name + "(NulError { position: " + std::to_string(nul_->position) + " })";
    if (!carries_partial(kind_)) return name + "(" + quoted(message_) + ")";
    const std::string partial = partial_ ? "Some(Transcript { text: " + quoted(partial_->text) + " })" : "None";
    return name + " { message: " + quoted(message_) + ", partial: " + partial + " }";
}

Error error_for_status(transcribe_status status, std::string_view context) {
    const char * engine_text = transcribe_status_string(status);
    const std::string number = std::to_string(status);
    const std::string text = engine_text != nullptr ? std::string(engine_text) : "status " + number;
    std::string message = text + " (status " + number + ")";
    if (!context.empty()) message = std::string(context) + ": " + message;
    return Error(kind_for_status(status), std::move(message));
}

Result<void> check_model_load(transcribe_status status, std::string_view context) {
    if (status == 0) return {};
    return std::unexpected(error_for_status(status, context));
}

}  // namespace orvel::binding
