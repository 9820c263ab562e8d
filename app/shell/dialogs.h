// File and folder dialogs of the desktop (GtkFileChooserNative: the desktop portal's where there
// is one), over the window `main`.
#pragma once

#include "app/desktop.h"
#include "app/shell/window.h"

#include <memory>

namespace orvel::shell {

class NativeDialogs final : public Dialogs {
public:
    // The window the dialogs belong to; set once, before other threads call.
    void attach(std::weak_ptr<Window> parent) { parent_ = std::move(parent); }

    Result<std::optional<std::vector<std::filesystem::path>>> open_files(const DialogRequest & request) override;
    Result<std::optional<std::filesystem::path>> choose_folder(const DialogRequest & request) override;
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest & request) override;

private:
    std::weak_ptr<Window> parent_;
};

}  // namespace orvel::shell
