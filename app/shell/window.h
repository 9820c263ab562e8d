// The window `main`: one GTK window filled by one web view that shows the page, with the
// window's own buttons over its top-left corner and no title text drawn. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef union _GdkEvent GdkEvent;

namespace orvel::shell {

class Window {
public:
    // Builds and shows the window on `context` (whose schemes are registered) and starts loading
    // the page, the bridge put into its top frame before the page's own scripts. Navigation
    // stays on the page's origin; `closed` is called once the window is gone.
    Window(WebKitWebContext * context, std::function<void()> closed);
    ~Window();
    Window(const Window &) = delete;
    Window & operator=(const Window &) = delete;

    GtkWindow * gtk() const;
    WebKitWebView * view() const { return view_; }

    // `payload` (JSON) to the page's listeners of `event`.
    void emit(std::string_view event, std::string_view payload);
    // Un-minimises the window and gives it focus.
    void present();
    // Marks the window as asking for the user until it gets focus.
    void request_attention();
    // "light", "dark", or nothing to follow the desktop.
    void set_theme(std::optional<std::string_view> theme);
    // Moves the window with the pointer from the last press on the page.
    void start_drag();
    void toggle_maximize();

private:
    struct Drop;
    static void on_destroy(GtkWidget *, Window * self);

    GtkWidget * window_ = nullptr;
    WebKitWebView * view_ = nullptr;
    std::function<void()> closed_;
    struct EventFree {
        void operator()(GdkEvent * event) const;
    };
    std::unique_ptr<GdkEvent, EventFree> last_press_;
    bool system_dark_ = false;
    std::unique_ptr<Drop> drop_;
};

}  // namespace orvel::shell
