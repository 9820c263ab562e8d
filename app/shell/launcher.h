// Opening files, folders and addresses with the desktop's default applications, and showing
// files in the file manager.
#pragma once

#include "app/desktop.h"

namespace orvel::shell {

class DesktopLauncher final : public Launcher {
public:
    Result<> open_path(const std::filesystem::path & path) override;
    Result<> open_url(std::string_view url) override;
    // Through the file manager's ShowItems on the session bus; where no file manager answers
    // it, the folders of the files are opened instead.
    Result<> reveal(std::span<const std::filesystem::path> paths) override;
};

}  // namespace orvel::shell
