/*
 * Keeps an error as a list of texts with the outermost first: context puts "open" in front of
 * "denied", and text joins the two as "open: denied".
 */
#include "core/error.h"

namespace orvel {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::os(std::error_code code) {
    Error e(code.message());
    e.code_ = code;
    return e;
}

Error Error::os(int errno_value) { return os(std::error_code(errno_value, std::system_category())); }

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

std::string Error::text() const {
    std::string out = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
    return out;
}

}  // namespace orvel
