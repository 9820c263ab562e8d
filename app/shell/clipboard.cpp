/*
 * Puts text on the GTK clipboard from the main thread and reports an error when no answer comes
 * back from there.
 */
#include "app/shell/clipboard.h"

#include "app/shell/main_thread.h"

#include <gtk/gtk.h>

#include <string>

namespace orvel::shell {

Result<> DesktopClipboard::write_text(std::string_view text) {
    const auto written = ask_main<bool>([copy = std::string(text)](std::function<void(bool)> done) {
        GtkClipboard * clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The length is passed explicitly, so GTK needs no terminator to find the end.
        gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
        done(true);
    });
    if (!written) return fail("буфер обмена недоступен");
    return {};
}

}  // namespace orvel::shell
