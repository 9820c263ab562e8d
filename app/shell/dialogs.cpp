/*
 * Shows GTK's native file choosers on the main thread and gives the calling thread the user's
 * choice. The three public methods differ in the action and in whether several files may be
 * picked; run builds the dialog, answer reads the chosen files, and one narrows the list to a
 * single path. A cancelled dialog is an empty optional, kept apart from an error.
 */
#include "app/shell/dialogs.h"

#include "app/shell/main_thread.h"

#include <gtk/gtk.h>

#include <cctype>

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

using Chosen = Result<std::optional<std::vector<fs::path>>>;

// "*.[mM][pP]3": GTK's patterns know no letter case.
std::string pattern(std::string_view extension) {
    // Kept whole: "*.*" would miss names without a dot.
    if (extension == "*") return "*";
    std::string out = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// All or nothing: one chosen file without a local path turns the whole answer into an error, even
// if others have one. The first such file is the one named.
Chosen answer(GtkFileChooser * chooser) {
    std::vector<fs::path> paths;
    GSList * files = gtk_file_chooser_get_files(chooser);
    std::optional<Error> error;
    for (GSList * item = files; item; item = item->next) {
        GFile * file = G_FILE(item->data);
        if (gchar * path = g_file_get_path(file)) {
            paths.emplace_back(path);
            g_free(path);
        } else if (!error) {
            gchar * uri = g_file_get_uri(file);
            error = Error(std::string("выбранный файл не лежит на этом компьютере: ") + uri);
            g_free(uri);
        }
    }
    // The list and the file objects in it belong to the caller, so they are released before either
    // return.
    g_slist_free_full(files, g_object_unref);
    if (error) return fail(std::move(*error));
    return paths;
}

Chosen run(GtkFileChooserAction action, const DialogRequest & request, bool several, const std::weak_ptr<Window> & parent) {
    using Done = std::function<void(Chosen)>;
    auto chosen = ask_main<Chosen>([&request, action, several, parent](Done done) {
        // If the window is already gone, the dialog opens without a parent.
        const auto window = parent.lock();
        GtkFileChooserNative * dialog = gtk_file_chooser_native_new(
            request.title.empty() ? nullptr : request.title.c_str(), window ? window->gtk() : nullptr, action, nullptr,
            nullptr);
        GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, several);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
        }
        for (const FileFilter & filter : request.filters) {
            GtkFileFilter * gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const std::string & extension : filter.extensions)
                gtk_file_filter_add_pattern(gtk_filter, pattern(extension).c_str());
            // The chooser takes over the new filter's floating reference, so there is no unref
            // here.
            gtk_file_chooser_add_filter(chooser, gtk_filter);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // Showing the dialog does not wait for the user, so `done` must outlive this lambda and
        // moves to the heap. The response handler reads the files while the chooser still exists,
        // then frees the callback and drops the reference made at creation. A response other than
        // accept counts as a cancel.
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog * shown, gint response, Done * answered) {
                             (*answered)(response == GTK_RESPONSE_ACCEPT ? answer(GTK_FILE_CHOOSER(shown))
                                                                         : Chosen(std::nullopt));
                             delete answered;
                             g_object_unref(shown);
                         }),
                         new Done(std::move(done)));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // The main loop ended before the user answered: nothing was chosen.
    if (!chosen) return std::nullopt;
    // The outer layer told whether an answer arrived; the inner one, returned here, may itself be
    // an error from answer.
    return std::move(*chosen);
}

// Errors pass through unchanged, and both a cancel and an empty list become nullopt, so front() is
// reached only with at least one path.
Result<std::optional<fs::path>> one(Chosen chosen) {
    if (!chosen) return failure(chosen);
    if (!*chosen || (*chosen)->empty()) return std::nullopt;
    return (*chosen)->front();
}

}  // namespace

Result<std::optional<std::vector<fs::path>>> NativeDialogs::open_files(const DialogRequest & request) {
    // `true` lets the user pick several files; the other two dialogs pass false and go through
    // one.
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, request, true, parent_);
}

Result<std::optional<fs::path>> NativeDialogs::choose_folder(const DialogRequest & request) {
    return one(run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request, false, parent_));
}

Result<std::optional<fs::path>> NativeDialogs::save_file(const DialogRequest & request) {
    return one(run(GTK_FILE_CHOOSER_ACTION_SAVE, request, false, parent_));
}

}  // namespace orvel::shell
