// The throughput of a family's batch run against the same utterances run one
// after another on the same session: the batch slot of the family's table
// (no interface function reaches it) and then transcribe_run per utterance.
#pragma once

#include "base/family.h"
#include "base/session.h"
#include "transcribe.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace orvel::bench {

// Prints "<n> utterances, <s> s of audio, <threads> threads: batched .. s, one
// after another .. s (..x throughput)"; false when a call failed outright.
inline bool print_batch_vs_serial(transcribe_session * session, const transcribe::ArchOps & ops,
                                  const std::vector<std::vector<float>> & clips, int threads) {
    using Clock = std::chrono::steady_clock;
    std::vector<const float *> pointers;
    std::vector<int> counts;
    double seconds = 0.0;
    for (const auto & c : clips) {
        pointers.push_back(c.data());
        counts.push_back(static_cast<int>(c.size()));
        seconds += static_cast<double>(c.size()) / 16000.0;
    }
    const auto finished = [](transcribe_status st) {
        return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
    };
    session->results.clear();
    auto t0 = Clock::now();
    const transcribe_status batch =
        ops.run_batch(session, pointers.data(), counts.data(), static_cast<int>(clips.size()), nullptr);
    const double batched = std::chrono::duration<double>(Clock::now() - t0).count();
    if (batch != TRANSCRIBE_OK) {
        std::printf("batch run failed (%d)\n", static_cast<int>(batch));
        return false;
    }
    t0 = Clock::now();
    for (size_t i = 0; i < clips.size(); ++i)
        if (const transcribe_status st = transcribe_run(session, pointers[i], counts[i], nullptr); !finished(st)) {
            std::printf("run %zu failed (%d)\n", i, static_cast<int>(st));
            return false;
        }
    const double serial = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%zu utterances, %.0f s of audio, %d threads: batched %.2f s, one after another %.2f s (%.2fx "
                "throughput)\n",
                clips.size(), seconds, threads, batched, serial, serial / batched);
    return true;
}

}  // namespace orvel::bench
