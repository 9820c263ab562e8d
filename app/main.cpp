// The executable's entry: one program in three process roles.
#include "app/batch.h"
#include "app/live_worker.h"
#include "app/process.h"
#include "app/role.h"
#include "app/shell/run.h"

#include <span>

int main(int argc, char ** argv) {
    orvel::prepare_process();
    switch (orvel::role(std::span<const char * const>(argv, static_cast<std::size_t>(argc)))) {
    case orvel::Role::live: orvel::worker::run_live(); return 0;
    case orvel::Role::worker: orvel::worker::run(); return 0;
    case orvel::Role::interface: break;
    }
    return orvel::shell::run(argc, argv);
}
