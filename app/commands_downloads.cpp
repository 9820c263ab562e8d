// Model downloads and self-update: what the program fetches from the network, with progress
// to the page as the events `download` and `update`.
#include "app/commands_topics.h"

namespace orvel::commands {

namespace {

// A share of the download, 0 to 1, as the event's number.
std::function<void(double)> progress(std::shared_ptr<Shell> shell, std::string_view event) {
    return [shell = std::move(shell), event](double share) { shell->emit(event, json::decimal(share)); };
}

Result<Json> models(const Context & c) { return written(c.app->downloads->states()); }

Result<bool> download(const Context & c, Asr model) { return c.app->downloads->download(model, progress(c.shell, "download")); }

Result<Json> check(const Context & c) {
    auto found = c.app->updates->check();
    if (!found) return failure(found);
    if (!*found) return Json{"null"};
    return written(**found);
}

// A recording or a running job keeps the verified archive waiting; a queued job does not.
Result<bool> install(const Context & c) {
    const update::Host host{
        [app = c.app] { return app->recorder->current().has_value() || app->queue->running().has_value(); },
        progress(c.shell, "update"),
        [shell = c.shell] { shell->exit(0); },
    };
    return c.app->updates->install(host);
}

// The check and the installation wait for the network, so they take a pool thread rather
// than one of the run time's few.
const Command commands[] = {
    {"models", Runs::task, "ModelState[]", with(models)},
    {"download_model", Runs::pool, "boolean", with(download, args::model)},
    {"stop_download", Runs::task, "void", with([](const Context & c) { c.app->downloads->stop(); })},
    {"check_update", Runs::pool, "Available | null", with(check)},
    {"install_update", Runs::pool, "boolean", with(install)},
};

}  // namespace

std::span<const Command> download_commands() { return commands; }

}  // namespace orvel::commands
