// libFuzzer target: the live worker's input as it arrives on its pipe, a job line and then the
// raw sample stream; the first line also as the queue reads the live worker's events.
#include "round_trip.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    using namespace orvel;
    if (size == 0) return 0;
    std::FILE * in = ::fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
    fuzz::expect(in != nullptr, "the input cannot be read as a stream");
    const auto first = worker::read_line(in);
    fuzz::expect(first.has_value(), "a stream of bytes has no first line");
    fuzz::round_trip(*first, worker::parse_live_job);
    fuzz::round_trip(*first, worker::parse_live_event);
    std::size_t blocks = 0;
    while (const auto block = worker::read_block(in)) {
        fuzz::expect(block->size() == worker::block_samples, "a block of another size");
        ++blocks;
    }
    std::fclose(in);
    fuzz::expect(first->size() + blocks * worker::block_bytes <= size, "more samples than bytes");
    return 0;
}
