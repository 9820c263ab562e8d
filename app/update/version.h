// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-", optional build
// metadata after "+"), ordered by semantic-versioning precedence.
#pragma once

#include "core/error.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::update {

class Version {
public:
    // The exact form, no leading "v" and no leading zeros in numbers.
    static Result<Version> parse(std::string_view text);

    // Build metadata takes no part; a pre-release comes before its release.
    std::strong_ordering operator<=>(const Version & other) const;
    bool operator==(const Version & other) const { return (*this <=> other) == 0; }

private:
    std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
    std::vector<std::string> pre_;
};

}  // namespace orvel::update
