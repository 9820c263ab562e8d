/*
 * Decides from the arguments and the data directory whether WebDriver may be used, then wires
 * WebKit's automation signals to a callback that supplies the view. A session's request for a view
 * is answered by calling that callback at that moment.
 */
#include "app/shell/automation.h"

#include "app/config.h"
#include "app/library/paths.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace orvel::shell {

Result<bool> automation_asked(int argc, char ** argv) {
    bool asked = false;
    for (int i = 1; i < argc; ++i) asked = asked || std::string_view(argv[i]) == "--automation";
    if (!asked) return false;
    // Checked only once automation was asked for; an ordinary start returns false without needing
    // a named directory.
    if (!named_data_dir()) {
        return fail("не удалось запустить программу: управление извне разрешено только с отдельной папкой данных "
                    "(MURMO_DATA_DIR)");
    }
    return true;
}

void allow_automation(WebKitWebContext * context, std::function<WebKitWebView *()> view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    using View = std::function<WebKitWebView *()>;
    // The callback moves to the heap because signals arrive after this function returns. The
    // closure's destroy notifier deletes it; the session handler below merely borrows the same
    // pointer.
    g_signal_connect_data(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext *, WebKitAutomationSession * session, View * give) {
            WebKitApplicationInfo * info = webkit_application_info_new();
            webkit_application_info_set_name(info, std::string(config::product_name).c_str());
            webkit_automation_session_set_application_info(session, info);
            webkit_application_info_unref(info);
            g_signal_connect(session, "create-web-view",
                             G_CALLBACK(+[](WebKitAutomationSession *, View * current) { return (*current)(); }),
                             give);
        }),
        new View(std::move(view)), +[](gpointer data, GClosure *) { delete static_cast<View *>(data); },
        GConnectFlags(0));
}

}  // namespace orvel::shell
