// Which of the executable's three process roles a command line asks for.
#pragma once

#include <span>

namespace orvel {

enum class Role { interface, worker, live };

// Only the second argument counts, compared exactly and case-sensitively over its whole
// bytes; the arguments after it are never looked at.
Role role(std::span<const char * const> arguments);

}  // namespace orvel
