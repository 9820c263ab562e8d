/*
 * Looks up files in tables of compressed assets, unpacks them and names their media type. find
 * turns a request path into a table entry, decompress gives that entry's bytes, and mime_type
 * works from the path alone. No state is kept between calls.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvel::shell {

const Asset * find(std::span<const Asset> assets, std::string_view path) {
    // Cut before the comparison with "/", so that "/?v=2" also ends as "/index.html". Without
    // either mark the whole path stays.
    path = path.substr(0, path.find_first_of("?#"));
    if (path == "/") path = "/index.html";
    const auto found = std::ranges::find(assets, path, &Asset::path);
    // Points into the caller's table, not to a copy.
    return found == assets.end() ? nullptr : &*found;
}

Result<std::string> decompress(const Asset & asset) {
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    const auto done = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t *>(asset.brotli.data()),
                                              &size, reinterpret_cast<uint8_t *>(out.data()));
    // The decoder takes `size` as the room in `out` and leaves the length written there. Data
    // longer than declared fails for lack of room; shorter data is caught by the comparison.
    if (done != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
        return fail("встроенный файл " + std::string(asset.path) + " повреждён");
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"m4a", "audio/mp4"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"webm", "audio/webm"},
    }};
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    std::string extension(path.substr(dot + 1));
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = std::ranges::find(types, extension, &std::pair<std::string_view, std::string_view>::first);
    return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace orvel::shell
