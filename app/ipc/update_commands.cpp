// Self-update: the announcement checked over the network and the verified archive installed,
// with progress to the page as the event `update`.
#include "app/ipc/arguments.h"

namespace orvel::commands {

namespace {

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
    {"check_update", Runs::pool, "Available | null", with(check)},
    {"install_update", Runs::pool, "boolean", with(install)},
};

}  // namespace

std::span<const Command> update_commands() { return commands; }

}  // namespace orvel::commands
