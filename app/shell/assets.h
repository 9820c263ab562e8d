// Files built into the executable: the front end's pages, scripts, styles and fonts, and the
// window icons, each Brotli-compressed under its absolute path.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::shell {

struct Asset {
    std::string_view path;    // "/index.html", "/assets/app-1a2b.js"
    std::string_view brotli;  // the compressed bytes
    std::size_t size = 0;     // of the file itself
};

// The embedded front end (ui/dist, or the placeholder page until there is one) and the icons;
// both tables are written by orvel_embed at build time.
std::span<const Asset> embedded_ui();
std::span<const Asset> embedded_icons();
// The script the shell puts into the page before the page's own (app/shell/bridge.js).
std::string_view bridge_script();

// The file of a request path: "/" is "/index.html"; a query or fragment is not part of it.
const Asset * find(std::span<const Asset> assets, std::string_view path);

Result<std::string> decompress(const Asset & asset);

// The media type a file is served with, by its extension; application/octet-stream when it
// has none we know.
std::string_view mime_type(std::string_view path);

}  // namespace orvel::shell
