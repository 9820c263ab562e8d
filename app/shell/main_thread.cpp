#include "app/shell/main_thread.h"

#include <glib.h>

namespace orvel::shell {

void on_main(std::function<void()> work) {
    // At once only on the thread inside the main loop: g_main_context_invoke would also run the
    // work on any other thread that finds the context free between two iterations (or before
    // the loop starts), and GTK must not be called there.
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    using Work = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work *>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work *>(data); });
}

}  // namespace orvel::shell
