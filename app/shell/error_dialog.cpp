#include "app/shell/error_dialog.h"

#include "app/config.h"

#include <gtk/gtk.h>

namespace orvel::shell {

void show_error(GtkWindow * parent, const std::string & heading, const std::string & text) {
    GtkWidget * dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    // In Russian whatever the desktop's language, as the rest of the program.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Закрыть", GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::product_name).c_str());
    // A parent that is hidden gives no place: the dialog then stands in the middle of the screen.
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace orvel::shell
