// A shell without a display: it keeps what the back end asked of it, so that set-up and the
// commands run in tests as they do under the real window.
#pragma once

#include "app/desktop.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

class FakeShell : public Desktop, public Dialogs, public Clipboard, public Launcher {
public:
    // A dialog the back end showed: "open_files", "choose_folder" or "save_file", and what it asked.
    struct Asked {
        std::string kind;
        DialogRequest request;
    };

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
    void exit(int code) override {
        const std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    Dialogs & dialogs() override { return *this; }
    Clipboard & clipboard() override { return *this; }
    Launcher & launcher() override { return *this; }

    // Each dialog takes the next answer given here, in order, and is cancelled when none is
    // left; a single-path dialog answers the first path.
    void answer(std::vector<std::filesystem::path> paths) {
        const std::lock_guard lock(mutex_);
        answers_.push_back(std::move(paths));
    }
    // Runs in every dialog before it answers (a dialog the user takes time over).
    void before_answer(std::function<void()> wait) {
        const std::lock_guard lock(mutex_);
        before_answer_ = std::move(wait);
    }

    Result<std::optional<std::vector<std::filesystem::path>>> open_files(const DialogRequest & request) override {
        return next("open_files", request);
    }
    Result<std::optional<std::filesystem::path>> choose_folder(const DialogRequest & request) override {
        return first(next("choose_folder", request));
    }
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest & request) override {
        return first(next("save_file", request));
    }
    Result<> write_text(std::string_view text) override {
        const std::lock_guard lock(mutex_);
        copied_.emplace_back(text);
        return {};
    }
    Result<> open_path(const std::filesystem::path & path) override {
        const std::lock_guard lock(mutex_);
        opened_.push_back(path);
        return {};
    }
    Result<> open_url(std::string_view) override { return {}; }
    Result<> reveal(std::span<const std::filesystem::path> paths) override {
        const std::lock_guard lock(mutex_);
        revealed_.emplace_back(paths.begin(), paths.end());
        return {};
    }

    std::vector<std::filesystem::path> assets() const { return taken(assets_); }
    std::vector<std::pair<std::string, std::string>> events() const { return taken(events_); }
    // The payloads of one event, in order.
    std::vector<std::string> events(std::string_view name) const {
        std::vector<std::string> out;
        for (auto & [event, payload] : events()) {
            if (event == name) out.push_back(payload);
        }
        return out;
    }
    std::vector<int> exits() const { return taken(exits_); }
    std::vector<Asked> asked() const { return taken(asked_); }
    std::vector<std::string> copied() const { return taken(copied_); }
    std::vector<std::filesystem::path> opened() const { return taken(opened_); }
    std::vector<std::vector<std::filesystem::path>> revealed() const { return taken(revealed_); }

private:
    Result<std::optional<std::vector<std::filesystem::path>>> next(std::string kind, const DialogRequest & request) {
        std::function<void()> wait;
        {
            const std::lock_guard lock(mutex_);
            asked_.push_back({std::move(kind), request});
            wait = before_answer_;
        }
        if (wait) wait();
        const std::lock_guard lock(mutex_);
        if (answers_.empty()) return std::nullopt;
        auto paths = std::move(answers_.front());
        answers_.pop_front();
        return paths;
    }
    static Result<std::optional<std::filesystem::path>> first(
        Result<std::optional<std::vector<std::filesystem::path>>> answer) {
        if (!answer) return failure(answer);
        if (!*answer || (*answer)->empty()) return std::nullopt;
        return (*answer)->front();
    }
    template <class T>
    T taken(const T & kept) const {
        const std::lock_guard lock(mutex_);
        return kept;
    }

    std::filesystem::path app_data_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> assets_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<int> exits_;
    std::deque<std::vector<std::filesystem::path>> answers_;
    std::function<void()> before_answer_;
    std::vector<Asked> asked_;
    std::vector<std::string> copied_;
    std::vector<std::filesystem::path> opened_;
    std::vector<std::vector<std::filesystem::path>> revealed_;
};

}  // namespace orvel::test
