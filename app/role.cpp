/*
 * Turns a command line into a process role and builds the command that starts a process in a given
 * role; the flag spellings in the two functions must match, or a child would start as the
 * interface.
 */
#include "app/role.h"

#include <string_view>

namespace orvel {

Role role(std::span<const char * const> arguments) {
    if (arguments.size() < 2) return Role::interface;
    const std::string_view choice = arguments[1];
    if (choice == "--live") return Role::live;
    if (choice == "--worker") return Role::worker;
    return Role::interface;
}

Command role_command(const std::filesystem::path & executable, Role role) {
    Command command(executable.string());
    if (role == Role::worker) command.arg("--worker");
    if (role == Role::live) command.arg("--live");
    command.env_default("OMP_WAIT_POLICY", "passive");
    return command;
}

}  // namespace orvel
