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

}  // namespace orvel
