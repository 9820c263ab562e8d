// libFuzzer target: a line from the batch worker's pipes, read as the worker reads its job and
// as the queue reads the worker's events.
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using namespace orvel;
    const std::string_view line = fuzz::text(data, size);
    fuzz::round_trip(line, worker::parse_job);
    fuzz::round_trip(line, worker::parse_event);
    return 0;
}
