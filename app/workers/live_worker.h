// The live worker: one job line, then a raw stream of samples, answered with the text heard
// so far. Runs as the executable's `--live` role.
#pragma once

namespace orvel::worker {

// The whole worker on the standard streams; the process exits with status 0 when it returns.
void run_live();

}  // namespace orvel::worker
