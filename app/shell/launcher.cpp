/*
 * Opens paths and addresses through GIO's default applications and reveals files through the file
 * manager on D-Bus. Local paths first become file URIs; open_path and open_url then share launch,
 * while reveal tries show_items and falls back to open_path on the parent folders. The D-Bus calls
 * are synchronous and hold the calling thread.
 */
#include "app/shell/launcher.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

// Text allocated by GLib must go back through g_free, not delete.
struct GFree {
    void operator()(gchar * text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

Result<> launch(const std::string & uri, const std::string & what) {
    GError * error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    Error out(error->message);
    g_error_free(error);
    return fail(std::move(out).context("не удалось открыть " + what));
}

std::optional<std::string> file_uri(const fs::path & path) {
    // GLib makes URIs from absolute paths only; a relative one would give null.
    GText uri(g_filename_to_uri(fs::absolute(path).c_str(), nullptr, nullptr));
    if (!uri) return std::nullopt;
    return std::string(uri.get());
}

bool show_items(const std::vector<std::string> & uris) {
    GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const std::string & uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
    // Waits at most 5000 ms. g_variant_new consumes the builder, and a null reply, whether from an
    // error or the timeout, sends reveal to its fallback.
    GVariant * reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

Result<> DesktopLauncher::open_path(const fs::path & path) {
    const auto uri = file_uri(path);
    if (!uri) return fail("не удалось открыть " + path.string() + ": путь не читается");
    return launch(*uri, path.string());
}

Result<> DesktopLauncher::open_url(std::string_view url) { return launch(std::string(url), std::string(url)); }

Result<> DesktopLauncher::reveal(std::span<const fs::path> paths) {
    std::vector<std::string> uris;
    for (const fs::path & path : paths) {
        const auto uri = file_uri(path);
        // All paths are converted before anything is shown, so one bad path means no file is
        // revealed.
        if (!uri) return fail("не удалось показать " + path.string() + ": путь не читается");
        uris.push_back(*uri);
    }
    if (uris.empty() || show_items(uris)) return {};
    std::vector<fs::path> folders;
    for (const fs::path & path : paths) {
        const fs::path folder = fs::absolute(path).parent_path();
        // Each folder opens once: /m/a.mp3 and /m/b.mp3 give a single /m.
        if (std::ranges::find(folders, folder) != folders.end()) continue;
        folders.push_back(folder);
        // The first folder that fails ends the loop; those opened before it stay open.
        if (auto opened = open_path(folder); !opened) return opened;
    }
    return {};
}

}  // namespace orvel::shell
