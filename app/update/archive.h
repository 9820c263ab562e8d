// Release archives: gzip-compressed tar files (ustar, with pax and GNU long names), unpacked by
// our own reader over zlib. Only regular files, folders and symbolic links that stay inside
// are taken; an absolute name, a ".." part, a path deeper than 64 levels or longer than 4,095
// bytes (the system's PATH_MAX, its NUL left out), a NUL in a name or a link's target, a link
// that points out or whose target passes through another link (it may end at one), a path
// through a link, a hard link or a special file refuses the whole archive. A link is judged
// by its target's words alone, whether or not what it names exists, so it cannot point out
// once that appears. Each entry is made from a descriptor of its folder, reached part by part
// from `folder` without following a link, so nothing is made or changed outside `folder`;
// links are made last, so no file is written through one.
// Rights are taken within 0755: no entry comes out writable by others or set-user-ID. The tar
// stream, with 4 KiB for each folder made, may not grow past 64 times the archive (at least
// 1 MiB, at most 4 GiB), and the links, kept until the end, past 16 MiB.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace orvel::update {

// Unpacks into `folder`, which exists and is empty. On failure `folder` holds what was
// unpacked so far; the caller removes it.
Result<> unpack(std::span<const std::uint8_t> archive, const std::filesystem::path & folder);

}  // namespace orvel::update
