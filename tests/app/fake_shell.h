// A shell without a display: it keeps what the back end asked of it, so that set-up and the
// commands run in tests as they do under the real window.
#pragma once

#include "app/desktop.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

class FakeShell : public Desktop, public Dialogs, public Clipboard, public Launcher {
public:
    explicit FakeShell(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}

    Result<std::filesystem::path> app_data_dir() override { return app_data_; }
    Result<> allow_assets(const std::filesystem::path & folder) override {
        const std::lock_guard lock(mutex_);
        assets_.push_back(folder);
        return {};
    }
    void emit(std::string_view event, const std::string & payload) override {
        const std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    void request_attention() override {}
    void exit(int) override {}
    Dialogs & dialogs() override { return *this; }
    Clipboard & clipboard() override { return *this; }
    Launcher & launcher() override { return *this; }

    // Every dialog is cancelled; the clipboard and the launcher do nothing.
    Result<std::optional<std::vector<std::filesystem::path>>> open_files(const DialogRequest &) override {
        return std::nullopt;
    }
    Result<std::optional<std::filesystem::path>> choose_folder(const DialogRequest &) override { return std::nullopt; }
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest &) override { return std::nullopt; }
    Result<> write_text(std::string_view) override { return {}; }
    Result<> open_path(const std::filesystem::path &) override { return {}; }
    Result<> open_url(std::string_view) override { return {}; }
    Result<> reveal(std::span<const std::filesystem::path>) override { return {}; }

    std::vector<std::filesystem::path> assets() const {
        const std::lock_guard lock(mutex_);
        return assets_;
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::filesystem::path app_data_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> assets_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace orvel::test
