#include "desktop_kit.h"

#include "support/scoped_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// After the rest: Xlib's macros (None, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

extern char ** environ;

namespace orvel::test {

namespace {

// Xvfb on a display number it picks itself, and GTK on it, for every test of the process.
class Desktop : public testing::Environment {
public:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const std::string fd = std::to_string(ends[1]);
        // -terminate: the server also ends when this process dies without tearing down, since
        // its last client is gone then.
        const char * argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
                               "-nolisten", "tcp", "-terminate", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        ASSERT_EQ(spawned, 0) << "Xvfb did not start";
        std::string number;
        char c;
        while (read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        close(ends[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
        display_.emplace("DISPLAY", ":" + number);
        // No desktop session: no accessibility bus, and settings kept in memory instead of dconf.
        no_bridge_.emplace("NO_AT_BRIDGE", "1");
        settings_.emplace("GSETTINGS_BACKEND", "memory");
        // Mesa's software GL, all Xvfb offers, crashed WebKit's drawing thread on a loaded machine.
        cpu_drawing_.emplace("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        display_.reset();
        no_bridge_.reset();
        settings_.reset();
        cpu_drawing_.reset();
    }

private:
    pid_t server_ = 0;
    std::optional<ScopedEnv> display_;
    std::optional<ScopedEnv> no_bridge_;
    std::optional<ScopedEnv> settings_;
    std::optional<ScopedEnv> cpu_drawing_;
};

[[maybe_unused]] testing::Environment * const desktop = testing::AddGlobalTestEnvironment(new Desktop);

}  // namespace

bool run_until(const std::function<bool()> & done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string page_call(WebKitWebView * view, const std::string & body, bool own_world) {
    std::optional<std::string> result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, own_world ? nullptr : "test", nullptr, nullptr,
        [](GObject * source, GAsyncResult * done, gpointer data) {
            GError * error = nullptr;
            JSCValue * value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), done, &error);
            auto * out = static_cast<std::optional<std::string> *>(data);
            if (error) {
                *out = std::string("error: ") + error->message;
                g_error_free(error);
                return;
            }
            gchar * json = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
            *out = json ? json : "null";
            g_free(json);
            g_object_unref(value);
        },
        &result);
    if (!run_until([&] { return result.has_value(); })) return "error: no answer";
    return *result;
}

namespace {

// Calls `each` with every viewable top-level window of the X server and its name.
void each_window(const std::function<void(Display *, Window, const std::string &, const XWindowAttributes &)> & each) {
    Display * x = XOpenDisplay(nullptr);
    if (!x) return;
    Window root = 0, parent = 0;
    Window * children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        char * title = nullptr;
        XWindowAttributes attributes;
        if (!XFetchName(x, children[i], &title) || !title) continue;
        const std::string name = title;
        XFree(title);
        if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable) {
            each(x, children[i], name, attributes);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(x);
}

// A dialog: a top-level window transient for another.
bool is_dialog(Display * x, Window window) {
    Window owner = 0;
    return XGetTransientForHint(x, window, &owner) && owner;
}

}  // namespace

Seen windows_named(const char * name) {
    Seen seen;
    each_window([&](Display * x, Window window, const std::string & title, const XWindowAttributes & attributes) {
        if (title != name) return;
        ++seen.count;
        seen.width = attributes.width;
        seen.height = attributes.height;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(x, window, &hints, &supplied) && (hints.flags & PMinSize)) {
            seen.min_width = hints.min_width;
            seen.min_height = hints.min_height;
        }
    });
    return seen;
}

int close_windows_named(const char * name) {
    int asked = 0;
    each_window([&](Display * x, Window window, const std::string & title, const XWindowAttributes &) {
        if (title != name) return;
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, window, False, NoEventMask, &close);
        XFlush(x);
        ++asked;
    });
    return asked;
}

bool type_into_dialog(const std::string & text, bool over_all) {
    bool typed = false;
    each_window([&](Display * x, Window window, const std::string &, const XWindowAttributes &) {
        if (typed || !is_dialog(x, window)) return;
        typed = true;
        XRaiseWindow(x, window);
        XSetInputFocus(x, window, RevertToParent, CurrentTime);
        XSync(x, False);
        // A dialog just shown still fills its lists; keys typed meanwhile get lost in its completion.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
        const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
        const auto press = [&](KeySym symbol, bool with_control = false) {
            const KeyCode code = XKeysymToKeycode(x, symbol);
            const bool shifted = XkbKeycodeToKeysym(x, code, 0, 0) != symbol;
            if (with_control) XTestFakeKeyEvent(x, control, True, CurrentTime);
            if (shifted) XTestFakeKeyEvent(x, shift, True, CurrentTime);
            XTestFakeKeyEvent(x, code, True, CurrentTime);
            XTestFakeKeyEvent(x, code, False, CurrentTime);
            if (shifted) XTestFakeKeyEvent(x, shift, False, CurrentTime);
            if (with_control) XTestFakeKeyEvent(x, control, False, CurrentTime);
            XSync(x, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        };
        if (over_all) press(XK_a, true);
        // Latin-1 keysyms are the characters' own codes. A file chooser opens its location field
        // on the first key of a path and drops the keys that reach the field before it is
        // realized (GTK says "WIDGET_REALIZED_FOR_EVENT"): the rest waits for it.
        for (std::size_t i = 0; i < text.size(); ++i) {
            press(static_cast<KeySym>(static_cast<unsigned char>(text[i])));
            if (i == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        press(XK_Return);
    });
    return typed;
}

bool dialog_shown() {
    bool shown = false;
    each_window([&](Display * x, Window window, const std::string &, const XWindowAttributes &) {
        if (is_dialog(x, window)) shown = true;
    });
    return shown;
}

std::filesystem::path screenshot(const std::string & name) {
    const std::filesystem::path dir = std::filesystem::path(ORVEL_BINARY_DIR) / "tests" / "screenshots";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / (name + ".png");
    GdkWindow * root = gdk_get_default_root_window();
    GdkPixbuf * shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    EXPECT_NE(shot, nullptr);
    if (shot) {
        EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
    }
    return path;
}

bool drawn(int x, int y, int width, int height) {
    GdkPixbuf * area = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (!area) return false;
    const guchar * pixels = gdk_pixbuf_get_pixels(area);
    const int stride = gdk_pixbuf_get_rowstride(area);
    const int channels = gdk_pixbuf_get_n_channels(area);
    bool differs = false;
    for (int row = 0; row < height && !differs; ++row)
        for (int column = 0; column < width && !differs; ++column)
            differs = std::memcmp(pixels + row * stride + column * channels, pixels, 3) != 0;
    g_object_unref(area);
    return differs;
}

}  // namespace orvel::test

// What the desktop's libraries keep until the process ends (font caches, the script engine's
// tables, what their constructors set up) is theirs, not a leak of ours.
extern "C" const char * __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:_dl_init\n";
}

// The desktop's libraries keep no frame pointers: a leak is told apart from theirs only by its
// whole stack.
extern "C" const char * __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// UBSAN_OPTIONS adds to these; the script engine's own objects are not ours to type-check.
extern "C" const char * __ubsan_default_options() { return "suppressions=" ORVEL_UBSAN_SUPPRESSIONS; }
