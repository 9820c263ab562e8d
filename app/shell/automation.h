// Letting WebKit's WebDriver drive the window's page, for the tests that walk the whole
// application in its own process. Asked for by the argument "--automation" and honoured only
// with a data directory named in MURMO_DATA_DIR: a start from the desktop passes neither, and
// a user's own library is never open to a driver. Main thread only.
#pragma once

#include "core/error.h"

#include <functional>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace orvel::shell {

// Whether the arguments ask for automation; an error when they do without a data directory
// of its own.
Result<bool> automation_asked(int argc, char ** argv);

// Lets drivers in on `context`; every session a driver starts drives the one view that
// `view` gives (built on this context, so controlled by automation).
void allow_automation(WebKitWebContext * context, std::function<WebKitWebView *()> view);

}  // namespace orvel::shell
