// Installing a verified release archive over the folder the program runs from.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace orvel::update {

// Unpacks the archive into a staging folder beside `folder` (".{name}.update-{pid}"), checks
// that it holds the regular file `program`, an ELF program for the running program's machine,
// and that every path in `folder` is an entry of the archive (so that the folder is Orvel's
// alone), then swaps the two folders in one rename, so the install folder is never missing or
// half written; the old contents go after the swap. On failure `folder` is untouched and the
// staging folder is gone.
Result<> install(std::span<const std::uint8_t> archive, const std::filesystem::path & folder, std::string_view program);

}  // namespace orvel::update
