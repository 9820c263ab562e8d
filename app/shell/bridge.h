// The page's calls as they arrive through the ipc: scheme: the shell's own commands (names
// starting "shell:", listed in bridge.js) are answered here on the main thread, every other name
// goes to the command dispatcher, and a name nobody has is answered "Command {} not found".
#pragma once

#include "app/ipc/commands.h"
#include "app/shell/schemes.h"
#include "app/shell/window.h"

#include <memory>
#include <string>

namespace orvel::shell {

class Bridge {
public:
    explicit Bridge(Window & window) : window_(window) {}

    // From set-up on; until then only the shell's own commands are there.
    void serve(std::unique_ptr<commands::Dispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }

    // One posted call; `respond` runs once, on the main thread.
    void handle(std::string body, Respond respond);

private:
    commands::Reply shell_command(const commands::Request & request);

    Window & window_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace orvel::shell
