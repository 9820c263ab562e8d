// The batch worker's process on stand-in engines, for the tests and the benchmark that need
// a whole job to run through in a child process.
#include "app/host/process.h"
#include "app/worker_kit.h"

#include <cstring>

int main(int argc, char ** argv) {
    orvel::prepare_process();
    if (argc != 2 || std::strcmp(argv[1], "--worker") != 0) return 2;
    std::vector<std::filesystem::path> asked;
    orvel::worker::serve(orvel::test::fake_engines(asked));
    return 0;
}
