#include "app/entry.h"

#include "app/batch.h"
#include "app/live_worker.h"
#include "app/process.h"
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
