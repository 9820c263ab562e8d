// The application's configuration, fixed when it is built: identity, the one window, the page's
// origin and security policy, the icons and the side program. There is no configuration file at
// run time.
#pragma once

#include "app/config_settings.h"
#include "app/update/update_settings.h"

#include <array>
#include <string_view>

namespace orvel::config {

inline constexpr std::string_view identifier = "org.quenta.velarix.local";
inline constexpr std::string_view product_name = "Orvel";
inline constexpr std::string_view version = settings::version;

// The only window.
struct Window {
    std::string_view label = "main";
    std::string_view title = product_name;  // the window's name; its text is not drawn
    int width = 1200;                       // inner size at first opening
    int height = 800;
    int min_width = 760;                    // no maximum
    int min_height = 520;
    int buttons_x = 18;                     // where the window's buttons sit over the page
    int buttons_y = 28;
};
inline constexpr Window window{};

// The page comes from the embedded files at this origin; commands go to the IPC origin and
// stored audio comes from the asset origin.
inline constexpr std::string_view page_scheme = "orvel";
inline constexpr std::string_view page_origin = "orvel://localhost";
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view ipc_origin = "ipc://localhost";
inline constexpr std::string_view asset_scheme = "asset";
inline constexpr std::string_view asset_origin = "asset://localhost";

// In development builds (ORVEL_DEV_SERVER set) the page comes from this server instead; empty in
// every other build.
inline constexpr std::string_view dev_server = settings::dev_server;

// Sent with every page file. Scripts fall under default-src: the page's own modules run, inline
// scripts and scripts of other origins do not; the shell's injected script is outside the policy.
// The web view's media player reads no custom scheme: the page fetches stored audio from the
// asset origin and plays it from a blob: address.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; connect-src ipc: ipc://localhost asset: asset://localhost; media-src blob:; "
    "img-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'";

// Window icons, embedded from app/shell/icons.
inline constexpr std::array<std::string_view, 3> icons = {"/32x32.png", "/128x128.png", "/256x256.png"};

// Packaged beside the executable, where the media layer's ffmpeg lookup finds it.
inline constexpr std::string_view side_program = "ffmpeg";

// The self-updater's endpoint and public key are build settings too (ORVEL_UPDATE_ENDPOINT,
// ORVEL_UPDATE_PUBKEY in app/update/update_settings.h); an update's signature must name the
// version it announces.

}  // namespace orvel::config
