/*
 * Prepares the process before the role is chosen, so workers and interface start alike; a worker
 * role returns 0 once its run ends, without calling `interface`.
 */
#include "app/entry.h"

#include "app/workers/batch_worker.h"
#include "app/workers/live_worker.h"
#include "app/host/process.h"
#include "app/role.h"

#include <span>

namespace orvel {

int enter(int argc, char ** argv, int (*interface)(int, char **)) {
    prepare_process();
    switch (role(std::span<const char * const>(argv, static_cast<std::size_t>(argc)))) {
    case Role::live: worker::run_live(); return 0;
    case Role::worker: worker::run(); return 0;
    case Role::interface: break;
    }
    return interface(argc, argv);
}

}  // namespace orvel
