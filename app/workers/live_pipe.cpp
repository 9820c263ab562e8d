/*
 * Runs the parent's side of a live worker on two detached threads that share no state: one drains
 * a channel of blocks into the worker's input, the other turns output lines into sink calls.
 */
#include "app/workers/live_pipe.h"

#include "app/threads/detached.h"
#include "common/utf8.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace orvel::worker {

Result<> write_live_input(Fd input, std::string job, Receiver<Block> blocks) {
    job.push_back('\n');
    return start_detached(
        [input = std::move(input), job = std::move(job), blocks = std::move(blocks)]() mutable {
            // A true result from write_all means failure.
            if (input.write_all(job)) return;
            while (auto block = blocks.recv())
                if (input.write_all(sample_bytes(*block))) return;
        },
        "не удалось запустить передачу звука");
}

Result<> read_live_output(Fd output, LiveSink sink) {
    return start_detached(
        [output = std::move(output), sink = std::move(sink)]() mutable {
            {
                const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(fdopen(output.get(), "r"), &std::fclose);
                if (file) {
                    // The FILE owns the descriptor now, and releasing it prevents a second close.
                    // If fdopen failed, `output` still owns it.
                    output.release();
                    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
                    while (auto line = read_line(file.get())) {
                        // Text that is not UTF-8 means the stream is broken, not just one line.
                        if (!utf8::valid(*line)) break;
                        auto event = parse_live_event(*line);
                        if (!event) continue;
                        // Moves the event into the wider variant, which also has LiveEnded.
                        sink(std::visit([](auto & value) -> LiveOutput { return std::move(value); }, *event));
                    }
                }
            }
            // With the scope above closing the file, the descriptor is gone before LiveEnded is
            // reported on either path.
            output.reset();
            sink(LiveEnded{});
        },
        "не удалось запустить чтение распознавания");
}

}  // namespace orvel::worker
