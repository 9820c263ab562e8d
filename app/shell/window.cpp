/*
 * Builds the GTK window around one WebKit view and speaks to the page in it. The constructor makes
 * the view with its injected script, wires the signals, lays the window's buttons over it and
 * loads the start page; from then on the page hears of events through `emit`. Navigation is kept
 * to the page's own origin, and `Drop` turns GTK's drag signals into enter, over, leave and drop
 * events. Once GTK destroys the window both widget pointers are null, and the calls that act on
 * them do nothing.
 */
#include "app/shell/window.h"

#include "app/config.h"
#include "app/shell/assets.h"
#include "core/json.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace orvel::shell {

namespace {

std::string start_page() {
    if (config::dev_server.empty()) return std::string(config::page_origin) + "/";
    return std::string(config::dev_server) + "/";
}

bool own_page(const char * uri) {
    return uri != nullptr && std::string_view(uri).starts_with(start_page());
}

gboolean decide_policy(WebKitWebView *, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves responses to WebKit's own handling; TRUE below means the decision has been made
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction * action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (own_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    // Elsewhere, and new windows: refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The caller owns one reference to each image. An icon that is missing or cannot be decoded is
// left out, so the result may be empty.
std::vector<GdkPixbuf *> icons() {
    std::vector<GdkPixbuf *> out;
    for (const std::string_view name : config::icons) {
        const Asset * asset = find(embedded_icons(), name);
        if (!asset) continue;
        auto bytes = decompress(*asset);
        if (!bytes) continue;
        GdkPixbufLoader * loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes->data()), bytes->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The loader owns the image, so a reference is taken before the loader is released
            // below.
            if (GdkPixbuf * pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) out.push_back(GDK_PIXBUF(g_object_ref(pixbuf)));
        }
        g_object_unref(loader);
    }
    return out;
}

void toggle_maximized(GtkWindow * window) {
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
}

// The window's close, minimise and zoom buttons, small circles over the page's top-left corner.
GtkWidget * window_buttons(GtkWindow * window) {
    // The same 12 as in the style sheet, whose radius of 6 is half of it and makes the button a
    // circle.
    static constexpr int size = 12;
    GtkCssProvider * css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "button.orvel-window { min-width: 12px; min-height: 12px; padding: 0; margin: 0;"
                                    " border: none; border-radius: 6px; box-shadow: none; background-image: none; }"
                                    "button.orvel-window:hover { opacity: 0.8; }"
                                    "button.orvel-close { background-color: #ff5f57; }"
                                    "button.orvel-minimize { background-color: #febc2e; }"
                                    "button.orvel-maximize { background-color: #28c840; }",
                                    -1, nullptr);
    GtkWidget * box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, config::window.buttons_x);
    // The configured height is the line through the buttons' centres: with 20 the margin is 20 -
    // 12 / 2 = 14.
    gtk_widget_set_margin_top(box, config::window.buttons_y - size / 2);  // centred on that line
    struct Button {
        const char * style;
        const char * tooltip;
        GCallback act;  // called with the window
    };
    static const Button buttons[] = {
        {"orvel-close", "Закрыть", G_CALLBACK(gtk_window_close)},
        {"orvel-minimize", "Свернуть", G_CALLBACK(gtk_window_iconify)},
        {"orvel-maximize", "Развернуть", G_CALLBACK(toggle_maximized)},
    };
    for (const Button & button : buttons) {
        GtkWidget * widget = gtk_button_new();
        gtk_widget_set_size_request(widget, size, size);
        // A click on a button leaves the keyboard focus in the page.
        gtk_widget_set_can_focus(widget, FALSE);
        gtk_widget_set_tooltip_text(widget, button.tooltip);
        GtkStyleContext * style = gtk_widget_get_style_context(widget);
        gtk_style_context_add_class(style, "orvel-window");
        gtk_style_context_add_class(style, button.style);
        gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // Swapped, so the handler gets the window as its first argument instead of the button;
        // this lets GTK's own window functions serve as handlers unchanged.
        g_signal_connect_swapped(widget, "clicked", button.act, window);
        gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
    }
    // Each button's style context holds its own reference to the provider.
    g_object_unref(css);
    return box;
}

std::string paths_json(GtkSelectionData * data) {
    json::Writer out;
    out.begin_array();
    if (gchar ** uris = gtk_selection_data_get_uris(data)) {
        for (gchar ** uri = uris; *uri; ++uri) {
            if (gchar * path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                out.string(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    out.end_array();
    return out.text();
}

}  // namespace

// Files dragged over the window are the page's to take (it adds dropped files): it hears of them
// as the event `shell:drag`. Other drags stay the web view's own.
struct Window::Drop {
    bool over = false;      // a drag of files is over the window
    bool dropping = false;  // it was let go, its paths are on the way
    bool entering = false;  // its paths for `enter` are on the way
    guint leaving = 0;      // the idle call that tells of a leave

    static GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

    // Tells whether the drag offers a list of files, by matching it against a temporary list with
    // that one target.
    static bool files(GtkWidget * widget, GdkDragContext * context) {
        GtkTargetList * list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add(list, uri_list(), 0, 0);
        const bool found = gtk_drag_dest_find_target(widget, context, list) != GDK_NONE;
        gtk_target_list_unref(list);
        return found;
    }

    // The first motion of a drag only asks for its paths, and `received` tells the page of the
    // enter once they are there. Later motions are told as over.
    static gboolean motion(GtkWidget * widget, GdkDragContext * context, gint, gint, guint time, Window * self) {
        if (!files(widget, context)) return FALSE;
        if (!self->drop_->over) {
            self->drop_->over = self->drop_->entering = true;
            gtk_drag_get_data(widget, context, uri_list(), time);
        } else {
            self->emit("shell:drag", R"({"type":"over"})");
        }
        // Tells the source that a copy would be accepted here; without this answer the drag would
        // show as refused.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void leave(GtkWidget * widget, GdkDragContext *, guint, Window * self) {
        if (!self->drop_->over) return;
        // Keeps the signal from the web view's own handler, which would otherwise act on the same
        // drag.
        g_signal_stop_emission_by_name(widget, "drag-leave");
        // GTK leaves before it drops; only a leave without a drop after it is one.
        if (self->drop_->leaving) return;
        // An idle call runs only after the signals being handled now, so a drop that follows this
        // leave has set `dropping` by then and no leave is told.
        self->drop_->leaving = g_idle_add(
            [](gpointer data) -> gboolean {
                auto * window = static_cast<Window *>(data);
                // The source ends with this call, so its number is forgotten; the destructor would
                // otherwise remove a source that is gone.
                window->drop_->leaving = 0;
                if (window->drop_->over && !window->drop_->dropping) {
                    window->drop_->over = false;
                    window->emit("shell:drag", R"({"type":"leave"})");
                }
                return G_SOURCE_REMOVE;
            },
            self);
    }

    static gboolean drop(GtkWidget * widget, GdkDragContext * context, gint, gint, guint time, Window * self) {
        if (!files(widget, context)) return FALSE;
        // Set before the paths are asked for, since `received` tells a drop's data from an enter's
        // by this flag.
        self->drop_->dropping = true;
        gtk_drag_get_data(widget, context, uri_list(), time);
        return TRUE;
    }

    static void received(GtkWidget * widget, GdkDragContext * context, gint, gint, GtkSelectionData * data, guint,
                         guint time, Window * self) {
        Drop & drop = *self->drop_;
        // Data that was not asked for here belongs to the web view and goes on to it.
        if (!drop.dropping && !drop.entering) return;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        const std::string paths = paths_json(data);
        // Tested first: if the drop comes while the enter's paths are still on the way, the first
        // paths to arrive are told as the drop and the page gets no enter.
        if (drop.dropping) {
            drop.over = drop.dropping = drop.entering = false;
            self->emit("shell:drag", R"({"type":"drop","paths":)" + paths + "}");
            // Ends the drag as a success; the FALSE says the source must not delete its files, as
            // this was a copy.
            gtk_drag_finish(context, TRUE, FALSE, time);
        } else {
            drop.entering = false;
            self->emit("shell:drag", R"({"type":"enter","paths":)" + paths + "}");
        }
    }
};

Window::Window(WebKitWebContext * context, std::function<void()> closed)
    : closed_(std::move(closed)), drop_(std::make_unique<Drop>()) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow * window = GTK_WINDOW(window_);
    gtk_window_set_title(window, std::string(config::window.title).c_str());
    gtk_window_set_default_size(window, config::window.width, config::window.height);
    // No title bar: the page fills the window, the window's buttons sit over it.
    GtkWidget * titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkCssProvider * flat = gtk_css_provider_new();
    gtk_css_provider_load_from_data(flat, "* { min-height: 0; padding: 0; margin: 0; border: none; box-shadow: none; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(titlebar), GTK_STYLE_PROVIDER(flat),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(flat);
    gtk_window_set_titlebar(window, titlebar);
    std::vector<GdkPixbuf *> images = icons();
    GList * list = nullptr;
    // The list takes over the references from `icons`. The window takes its own, so the list is
    // freed with its images just below.
    for (GdkPixbuf * image : images) list = g_list_append(list, image);
    gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);

    WebKitUserContentManager * content = webkit_user_content_manager_new();
    // The script goes only into the start page's origin, and at document start, so that it is
    // there before the page's own scripts run.
    const std::string allowed = start_page() + "*";
    const char * const allow[] = {allowed.c_str(), nullptr};
    WebKitUserScript * bridge =
        webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The page plays audio only when asked, but a Play pressed while the recording is still
    // being read starts it later, outside the key press that WebKit would otherwise require.
    // A context that lets drivers in has its one view driven by them.
    WebKitWebsitePolicies * policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // Made through `g_object_new` because these properties can be set only while the view is being
    // constructed.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "website-policies", policies, "is-controlled-by-automation",
                                         webkit_web_context_is_automation_allowed(context), nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings * settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(view_), config::window.min_width, config::window.min_height);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // GTK's event is valid only during the signal, while `start_drag` needs it later, so a copy is
    // kept. FALSE lets the press go on to the page.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget *, GdkEventButton * event, Window * self) -> gboolean {
                         self->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent *>(event)));
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(Drop::motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(Drop::leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(Drop::drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(Drop::received), this);
    // Takes back the hint set by `request_attention` once the user has come to the window.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWindow * w, GdkEvent *, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(w, FALSE);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    GtkWidget * overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(window));
    gtk_container_add(GTK_CONTAINER(window_), overlay);

    gboolean dark = FALSE;
    // Read before `set_theme` can write the same property, so the desktop's own preference can be
    // restored later.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_dark_ = dark;

    webkit_web_view_load_uri(view_, start_page().c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(window);
}

// The handlers on the window go first, so destroying it here does not run `on_destroy` and call
// `closed_` on an object that is going away. After the user has closed the window there is nothing
// left to destroy.
Window::~Window() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    // A waiting idle call holds a pointer to this object and must not outlive it.
    if (drop_->leaving) g_source_remove(drop_->leaving);
}

void Window::EventFree::operator()(GdkEvent * event) const { gdk_event_free(event); }

// Runs when GTK destroys the window by itself. The pointers are cleared before `closed_` is
// called, so whatever it calls on this object finds no window.
void Window::on_destroy(GtkWidget *, Window * self) {
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->closed_) self->closed_();
}

// Null after the window has been destroyed.
GtkWindow * Window::gtk() const { return GTK_WINDOW(window_); }

void Window::emit(std::string_view event, std::string_view payload) {
    if (!view_) return;
    json::Writer name;
    name.string(event);
    // The event name is quoted and escaped, but the payload goes in as it stands and must already
    // be valid JSON. An over event runs __emit("shell:drag",{"type":"over"}); where the page has
    // no `window.orvel` yet, the event is dropped.
    const std::string script = "window.orvel && window.orvel.__emit(" + name.text() + "," + std::string(payload) + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void Window::present() {
    if (!window_) return;
    gtk_window_deiconify(gtk());
    gtk_window_present(gtk());
}

void Window::request_attention() {
    // A window that is already active gets no hint: the focus event that clears it would not come.
    if (window_ && !gtk_window_is_active(gtk())) gtk_window_set_urgency_hint(gtk(), TRUE);
}

void Window::set_theme(std::optional<std::string_view> theme) {
    // No theme means the desktop's preference as read at construction; any name other than "dark"
    // means light.
    const bool dark = theme ? *theme == "dark" : system_dark_;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void Window::start_drag() {
    // A double click ends with an event of another type, so it does not begin a move and stays
    // free for maximising.
    if (!window_ || !last_press_ || last_press_->type != GDK_BUTTON_PRESS) return;
    const GdkEventButton & press = last_press_->button;
    // The window manager takes over the pointer from the original press, so it needs that press's
    // button, screen position and time, not the current ones.
    gtk_window_begin_move_drag(gtk(), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
}

void Window::toggle_maximize() {
    if (window_) toggle_maximized(gtk());
}

}  // namespace orvel::shell
