// The check that the engine library is the one this binding was written for.
#pragma once

#include "binding/error.h"

#include <string>
#include <string_view>

namespace orvel::binding {

inline constexpr std::string_view kBindingVersion = "0.6.0";

// The leading run of digits and full stops, without trailing full stops: "0.6.0-rc1" gives "0.6.0".
std::string_view base_version(std::string_view version);

// Decided once per process, on the first call; every later call repeats that outcome.
Result<void> ensure_compatible();

}  // namespace orvel::binding
