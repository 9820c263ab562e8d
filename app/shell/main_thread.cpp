/*
 * Hands a closure to GLib's default main context as a heap copy, which the destroy callback frees
 * whether or not it ran.
 */
#include "app/shell/main_thread.h"

#include <glib.h>

namespace orvel::shell {

void on_main(std::function<void()> work) {
    using Work = std::function<void()>;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work *>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work *>(data); });
}

}  // namespace orvel::shell
