#include "app/host/process.h"

#include <csignal>
#include <unistd.h>

namespace orvel {

void prepare_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Standard input, output and error stay inheritable: children get theirs through dup2.
    // A kernel without close_range leaves inherited descriptors as they came.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

}  // namespace orvel
