#include "app/shell/run.h"

#include "app/ipc/commands.h"
#include "app/config.h"
#include "app/threads/executor.h"
#include "app/host/app.h"
#include "app/shell/automation.h"
#include "app/shell/bridge.h"
#include "app/shell/error_dialog.h"
#include "app/shell/gtk_shell.h"
#include "app/shell/leaving.h"
#include "app/shell/schemes.h"
#include "app/shell/single_instance.h"
#include "app/shell/web_context.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace orvel::shell {

namespace {

// A start that failed: said on standard error and, where the desktop can be reached, in its own
// dialog, since a program started from the desktop's menu has nobody reading its standard error.
// The window, if there is one, goes first: nothing in it would answer.
int refuse(const Error & error, GtkWidget * window = nullptr) {
    const std::string text = error.message();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (window) gtk_widget_hide(window);
    if (gtk_init_check(nullptr, nullptr))
        show_error(window ? GTK_WINDOW(window) : nullptr, "Не удалось запустить " + std::string(config::product_name), text);
    return 1;
}

}  // namespace

int run(int argc, char ** argv) {
    g_set_prgname("orvel");
    g_set_application_name(std::string(config::product_name).c_str());
    AssetScope scope;
    const auto shell = std::make_shared<GtkShell>(scope);
    const auto dir = data_dir(*shell);
    if (!dir) return refuse(dir.error());
    // Only a harness passes this switch: it reads the refusal, no dialog waits for a user.
    const auto automated = automation_asked(argc, argv);
    if (!automated) {
        std::fprintf(stderr, "%s\n", automated.error().message().c_str());
        return 1;
    }
    auto claimed = SingleInstance::claim(*dir);
    if (!claimed) return refuse(claimed.error());
    std::unique_ptr<SingleInstance> guard = std::move(*claimed);
    if (!guard) return 0;

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "не удалось запустить программу: нет связи с экраном\n");
        return 101;
    }
    // The page's storage and cache are kept by the application identifier whichever data
    // directory is in use.
    WebKitWebContext * context = web_context(app_data_dir() / "webkit",
                                             std::filesystem::path(g_get_user_cache_dir()) / config::identifier);
    std::shared_ptr<Window> window;
    if (*automated) allow_automation(context, [&window] { return window ? window->view() : nullptr; });
    std::unique_ptr<Bridge> bridge;
    register_schemes(context, embedded_ui(), scope,
                     [&bridge](std::string body, Respond respond) { bridge->handle(std::move(body), std::move(respond)); });
    window = std::make_shared<Window>(context, [] { gtk_main_quit(); });
    bridge = std::make_unique<Bridge>(*window);
    shell->attach(window);
    guard->serve([window] { window->present(); });

    auto app = setup(shell);
    if (!app) {
        // A launch meanwhile starts afresh and is told the same, instead of finding a hidden window.
        guard.reset();
        return refuse(app.error(), GTK_WIDGET(window->gtk()));
    }
    Executor executor;
    bridge->serve(std::make_unique<commands::Dispatcher>(commands::table(), commands::Context{*app, shell}, executor));
    gtk_main();

    leave(*guard, (*app)->recorder->current().has_value(), [&app] { on_exit(**app); });
    // A launch meanwhile, or a new start after an update, waited for this guard to go.
    guard.reset();
    // Commands still running, the queue's worker and the executor's threads end with the process:
    // a batch worker stops when its input closes.
    std::fflush(nullptr);
    _exit(shell->exit_code());
}

}  // namespace orvel::shell
