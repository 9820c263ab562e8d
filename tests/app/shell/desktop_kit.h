// What the window tests stand on: a private X server (Xvfb) for the whole test process with GTK
// started on it, the main loop run until something holds, scripts run in the page, and
// screenshots of the screen.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

// The sanitizer's suppressions for what the desktop's libraries do through our code.
#define ORVEL_UBSAN_SUPPRESSIONS ORVEL_SOURCE_DIR "/tests/app/shell/ubsan.supp"

typedef struct _WebKitWebView WebKitWebView;

namespace orvel::test {

// Runs the main loop until `done` holds, at most `limit`; whether it held.
bool run_until(const std::function<bool()> & done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `body` as the body of an async function in the page and returns the JSON of what it
// returns ("error: …" when it throws). In the page's own world the page's policy applies to the
// script; in another world it does not, which lets a test look at responses the page itself
// may not read.
std::string page_call(WebKitWebView * view, const std::string & body, bool own_world = true);

// The whole screen as a PNG file under the build tree's tests/screenshots.
std::filesystem::path screenshot(const std::string & name);

// Whether the screen's area holds more than a plain fill: something is drawn there.
bool drawn(int x, int y, int width, int height);

// The viewable top-level windows of the X server with this name, as a window manager sees them:
// how many, and the size and least size of the last.
struct Seen {
    int count = 0;
    int width = 0, height = 0, min_width = 0, min_height = 0;
};
Seen windows_named(const char * name);

// Asks each viewable top-level window of this name to close, as a window manager's close button
// does; how many were asked.
int close_windows_named(const char * name);

// Gives the keyboard to a viewable dialog (a top-level window transient for another), types
// `text` (printable ASCII) and Return there through the X server's test extension; whether
// there was such a window. With `over_all`, Control+A first, so that the text replaces what the
// focused field holds instead of what it selects.
bool type_into_dialog(const std::string & text, bool over_all = false);
// Whether a viewable dialog (as above) is on the screen.
bool dialog_shown();

}  // namespace orvel::test
