// The web view's three schemes: the page's own files (orvel:), stored audio (asset:) and the
// commands (ipc:).
#pragma once

#include "app/shell/asset_scope.h"
#include "app/shell/assets.h"

#include <functional>
#include <span>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace orvel::shell {

// An IPC reply: HTTP status 200 with the result's JSON, or 400 with the error as a JSON string.
using Respond = std::function<void(bool ok, std::string json)>;
// Gets the body the page posted; calls `respond` once, on the main thread, now or later.
using IpcHandler = std::function<void(std::string body, Respond respond)>;

// Registers the schemes on `context`, before any page of it loads: orvel: serves `page` with the
// content security policy; asset: serves the files `scope` admits, with byte ranges; ipc: takes
// POSTs for `ipc`. Responses of asset: and ipc: let the page's origins read them. The three
// objects are used for as long as the context lives.
void register_schemes(WebKitWebContext * context, std::span<const Asset> page, const AssetScope & scope,
                      IpcHandler ipc);

}  // namespace orvel::shell
