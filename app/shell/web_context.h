// WebKit's context for the window: the page's storage (its preferences) and WebKit's cache kept
// in folders that are their user's alone, since WebKit makes its own by the umask.
#pragma once

#include <filesystem>

typedef struct _WebKitWebContext WebKitWebContext;

namespace orvel::shell {

// A new context that keeps the page's storage in `data` and its cache in `cache`, both made
// 0700 with any missing parents before WebKit reaches them. Where one cannot be made so, the
// page keeps nothing on disk and standard error says why. Main thread only.
WebKitWebContext * web_context(const std::filesystem::path & data, const std::filesystem::path & cache);

}  // namespace orvel::shell
