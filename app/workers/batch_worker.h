// The batch worker: one job read as a JSON line from standard input, transcribed, and
// reported as event lines on standard output. Closing standard input stops it at once.
#pragma once

#include "app/jobs/protocol.h"
#include "core/engine.h"
#include "core/error.h"
#include "core/transcript.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace orvel::worker {

// How the worker gets its engines from model files; tests hand in stand-ins.
struct Engines {
    std::function<Result<std::unique_ptr<Diarizer>>(const std::filesystem::path &)> diarizer;
    std::function<Result<std::unique_ptr<Recognizer>>(const std::filesystem::path &)> recognizer;

    // The diariser of the engine and the parallel recogniser pool.
    static Engines real();
};

using Emit = std::function<void(const Event &)>;

// The whole worker process on the engine, its log output off; returning means exit status 0.
void run();

// The worker process on the given engines.
void serve(const Engines & engines);

// One event as one line on standard output.
void emit(const Event & event);

// Ends the process at once, without clean-up and without waiting for other threads.
[[noreturn]] void leave(int status);

// Makes the job's audio copy, keeping an existing one whose length matches the source's.
Result<> copy(const Job & job);

// The job from decoding to segments, the copy made beside it. Writes `audio` and `progress`
// events, never the final one.
Result<std::vector<Segment>> process(const Job & job, const Engines & engines, const Emit & emit);

}  // namespace orvel::worker
