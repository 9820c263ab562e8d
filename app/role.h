// Which of the executable's three process roles a command line asks for.
#pragma once

#include "core/child.h"

#include <filesystem>
#include <span>

namespace orvel {

enum class Role { interface, worker, live };

// Only the second argument counts, compared exactly and case-sensitively over its whole
// bytes; the arguments after it are never looked at.
Role role(std::span<const char * const> arguments);

// The command that starts `executable` in a worker role. The engine's OpenMP threads wait
// passively between graphs there: a pool of recognisers shares the processors, and threads
// spinning idle in one team take them from the others, worst when the computer is busy.
// libgomp reads the policy before main, so it has to come with the environment.
Command role_command(const std::filesystem::path & executable, Role role);

}  // namespace orvel
