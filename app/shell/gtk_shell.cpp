/*
 * Forwards the back end's requests to the window or main loop through on_main, holding the window
 * weakly so that a late event is dropped once it is gone.
 */
#include "app/shell/gtk_shell.h"

#include "app/config.h"
#include "app/shell/main_thread.h"

#include <gtk/gtk.h>

#include <string>

namespace orvel::shell {

std::filesystem::path app_data_dir() { return std::filesystem::path(g_get_user_data_dir()) / config::identifier; }

Result<> GtkShell::allow_assets(const std::filesystem::path & folder) {
    scope_.allow(folder);
    return {};
}

void GtkShell::emit(std::string_view event, const std::string & payload) {
    on_main([window = window_, event = std::string(event), payload] {
        if (const auto shown = window.lock()) shown->emit(event, payload);
    });
}

void GtkShell::request_attention() {
    on_main([window = window_] {
        if (const auto shown = window.lock()) shown->request_attention();
    });
}

void GtkShell::exit(int code) {
    // Stored before the quit is queued, so whoever runs after the main loop reads this code.
    exit_code_ = code;
    on_main([] { gtk_main_quit(); });
}

}  // namespace orvel::shell
