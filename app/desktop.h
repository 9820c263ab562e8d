// What the back end asks of the desktop shell: its paths, the asset scope, events to the page,
// window requests, dialogs, the clipboard and the launcher. The GTK layer in app/shell/ is the
// real one; tests hand in their own, so set-up and the commands run without a display.
#pragma once

#include "core/error.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// A named filter of a file dialog; the extension "*" lets any file through.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// What a file or folder dialog shows.
struct DialogRequest {
    std::string title;                              // empty: the dialog has none of its own
    std::optional<std::filesystem::path> directory;  // where it opens
    std::string file_name;                          // a save dialog's proposed name
    std::vector<FileFilter> filters;
};

// Each waits for the user's answer and gives nothing when the dialog was cancelled, which is
// never an error; a chosen entry that is not a local file is.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Several existing files.
    virtual Result<std::optional<std::vector<std::filesystem::path>>> open_files(const DialogRequest & request) = 0;
    virtual Result<std::optional<std::filesystem::path>> choose_folder(const DialogRequest & request) = 0;
    // Asks before an existing file is replaced.
    virtual Result<std::optional<std::filesystem::path>> save_file(const DialogRequest & request) = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<> write_text(std::string_view text) = 0;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // With the default application of its type (a folder: the file manager).
    virtual Result<> open_path(const std::filesystem::path & path) = 0;
    virtual Result<> open_url(std::string_view url) = 0;
    // Shows the files in the file manager, each selected.
    virtual Result<> reveal(std::span<const std::filesystem::path> paths) = 0;
};

// What every part of the back end may send the page: events, and the user's attention.
class Shell {
public:
    virtual ~Shell() = default;
    // Sends `payload`, a JSON value, as the event `event` to every window; a failure is the
    // shell's own. Any thread.
    virtual void emit(std::string_view event, const std::string & payload) = 0;
    // Asks the desktop for the user's attention to the window `main`, of the critical kind,
    // when that window exists. Any thread.
    virtual void request_attention() = 0;
};

// The rest of what set-up and the commands ask of it.
class Desktop : public Shell {
public:
    // The per-application data directory, named after the application identifier.
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    // Lets the page reach the files lying directly in `folder` (not in its subfolders)
    // through the asset scheme.
    virtual Result<> allow_assets(const std::filesystem::path & folder) = 0;
    // Ends the event loop: the exit handling runs and the process ends with `code`. Any thread.
    virtual void exit(int code) = 0;

    virtual Dialogs & dialogs() = 0;
    virtual Clipboard & clipboard() = 0;
    virtual Launcher & launcher() = 0;
};

}  // namespace orvel
