#include "app/shell/leaving.h"

#include "app/config.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace orvel::shell {

namespace {

using namespace std::chrono_literals;

// A save this short ends before a notice could be read: no window flashes by.
constexpr auto notice_after = 300ms;

// The notice: a small window that cannot be closed, gone with the process's work.
class SavingNotice {
public:
    SavingNotice() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
        GtkWindow * window = GTK_WINDOW(window_);
        gtk_window_set_title(window, std::string(config::product_name).c_str());
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_deletable(window, FALSE);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer) { return TRUE; }),
                         nullptr);
        GtkWidget * row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
        gtk_container_set_border_width(GTK_CONTAINER(row), 20);
        GtkWidget * spinner = gtk_spinner_new();
        gtk_spinner_start(GTK_SPINNER(spinner));
        GtkWidget * lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        GtkWidget * title = gtk_label_new(nullptr);
        gtk_label_set_markup(GTK_LABEL(title), "<b>Сохраняю запись…</b>");
        gtk_label_set_xalign(GTK_LABEL(title), 0);
        GtkWidget * text = gtk_label_new("Orvel закроется сам, когда запись будет сохранена.");
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_box_pack_start(GTK_BOX(lines), title, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(lines), text, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), spinner, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), lines, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), row);
        gtk_widget_show_all(window_);
    }
    ~SavingNotice() { gtk_widget_destroy(window_); }
    SavingNotice(const SavingNotice &) = delete;
    SavingNotice & operator=(const SavingNotice &) = delete;

    void present() { gtk_window_present(GTK_WINDOW(window_)); }

private:
    GtkWidget * window_;
};

}  // namespace

void leave(SingleInstance & guard, bool saving, const std::function<void()> & work) {
    std::unique_ptr<SavingNotice> notice;
    guard.leave([&notice] {
        if (notice) notice->present();
    });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done.store(true);
        g_main_context_wakeup(nullptr);
    });
    const auto show_at = std::chrono::steady_clock::now() + notice_after;
    while (!done.load()) {
        if (saving && !notice && std::chrono::steady_clock::now() >= show_at) notice = std::make_unique<SavingNotice>();
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    }
    worker.join();
    notice.reset();
    // The notice goes from the screen before the process does.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The guard outlives the notice; a launch from here on is told to wait all the same.
    guard.leave([] {});
}

}  // namespace orvel::shell
