// The desktop shell the back end talks to (app/desktop.h), over the window `main`. Every call
// may come from any thread; what needs GTK is handed to the main thread.
#pragma once

#include "app/desktop.h"
#include "app/shell/asset_scope.h"
#include "app/shell/clipboard.h"
#include "app/shell/dialogs.h"
#include "app/shell/launcher.h"
#include "app/shell/window.h"

#include <atomic>
#include <memory>

namespace orvel::shell {

// The per-application data directory: the desktop's user data folder (XDG_DATA_HOME) joined
// with the application identifier.
std::filesystem::path app_data_dir();

class GtkShell final : public Desktop {
public:
    explicit GtkShell(AssetScope & scope) : scope_(scope) {}

    // The window that events, requests and dialogs go to; set once, before other threads call.
    void attach(const std::shared_ptr<Window> & window) {
        window_ = window;
        dialogs_.attach(window);
    }

    Result<std::filesystem::path> app_data_dir() override { return shell::app_data_dir(); }
    Result<> allow_assets(const std::filesystem::path & folder) override;
    void emit(std::string_view event, const std::string & payload) override;
    void request_attention() override;
    // Ends the main loop; the code is exit_code() from then on.
    void exit(int code) override;
    Dialogs & dialogs() override { return dialogs_; }
    Clipboard & clipboard() override { return clipboard_; }
    Launcher & launcher() override { return launcher_; }

    int exit_code() const { return exit_code_; }

private:
    std::weak_ptr<Window> window_;
    AssetScope & scope_;
    NativeDialogs dialogs_;
    DesktopClipboard clipboard_;
    DesktopLauncher launcher_;
    std::atomic<int> exit_code_{0};
};

}  // namespace orvel::shell
