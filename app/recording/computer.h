// The computer's sound for the second track of a call: the monitor of the server's default
// sink, recorded like a microphone. When the default sink or its rate changes the capture is
// lost, so that the Input opens it again on the new sink.
#pragma once

#include "app/recording/input.h"
#include "core/error.h"

#include <optional>
#include <string>

namespace orvel::computer {

// The Opener of the computer's sound; the device id is not used.
Result<Capture> open(std::optional<std::string> id, DataCallback callback);

// Always granted here: the sound server asks no permission.
bool allowed();

}  // namespace orvel::computer
