// Model downloads: the model files the program fetches from the network, with progress to the
// page as the event `download`.
#include "app/ipc/arguments.h"

namespace orvel::commands {

std::function<void(double)> progress(std::shared_ptr<Shell> shell, std::string_view event) {
    return [shell = std::move(shell), event](double share) { shell->emit(event, json::decimal(share)); };
}

namespace {

Result<Json> models(const Context & c) { return written(c.app->downloads->states()); }

Result<bool> download(const Context & c, Asr model) { return c.app->downloads->download(model, progress(c.shell, "download")); }

// A download waits for the network, so it takes a pool thread rather than one of the run
// time's few.
const Command commands[] = {
    {"models", Runs::task, "ModelState[]", with(models)},
    {"download_model", Runs::pool, "boolean", with(download, args::model)},
    {"stop_download", Runs::task, "void", with([](const Context & c) { c.app->downloads->stop(); })},
};

}  // namespace

std::span<const Command> download_commands() { return commands; }

}  // namespace orvel::commands
