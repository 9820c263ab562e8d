// The executable's entry: one program in three process roles.
#include "app/batch.h"
#include "app/live_worker.h"
#include "app/process.h"
#include "app/role.h"

#include <cstdio>
#include <span>

namespace {

// A role this build does not carry yet says so on one line and ends with status 2.
int not_built(const char * role) {
    std::fprintf(stderr, "orvel: %s ещё не встроен в эту сборку\n", role);
    return 2;
}

int run() { return not_built("интерфейс пользователя"); }

}  // namespace

int main(int argc, char ** argv) {
    orvel::prepare_process();
    switch (orvel::role(std::span<const char * const>(argv, static_cast<std::size_t>(argc)))) {
    case orvel::Role::live: orvel::worker::run_live(); return 0;
    case orvel::Role::worker: orvel::worker::run(); return 0;
    case orvel::Role::interface: break;
    }
    return run();
}
