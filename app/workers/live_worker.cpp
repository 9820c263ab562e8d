#include "app/workers/live_worker.h"

#include "app/workers/live_stream.h"
#include "app/jobs/protocol.h"
#include "core/engine.h"
#include "core/models.h"

#include <cstdio>
#include <utility>

namespace orvel::worker {

namespace {

Result<> serve(const LiveEmit & emit) {
    const auto line = read_line(stdin);
    // Input that ends before a whole line is a bad job line too.
    auto job = parse_live_job(line.value_or(""));
    if (!job) return failure(job, "задание");
    auto blocks = live(stdin);
    if (!blocks) return failure(blocks);
    auto recognizer = CppRecognizer::load(Catalogue::built_in().recogniser(job->model).path(job->models));
    if (!recognizer) return failure(recognizer);
    emit(Ready{});
    return recognize_live(*blocks, *recognizer, job->call, emit);
}

}  // namespace

void run_live() {
    silence_logs();
    // One buffer for the job line and the samples after it.
    std::setvbuf(stdin, nullptr, _IOFBF, 8192);
    const LiveEmit emit = [](const LiveEvent & event) { write_line(stdout, serialize(event)); };
    if (auto served = serve(emit); !served) emit(Failed{served.error().message()});
}

}  // namespace orvel::worker
