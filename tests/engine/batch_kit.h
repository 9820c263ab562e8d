// Batch runs of a family's loaded model (a fixture's Loaded: session,
// state(), get()) through its operations table, against separate runs.
#pragma once

#include "base/session.h"
#include "log_lines.h"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::test {

struct SingleRun {
    transcribe_status status;
    std::string raw, text;
    size_t segments;  // 0 without a result
    int64_t t1_ms;    // of the last segment
};

template <class Loaded>
SingleRun run_alone(Loaded & m, const std::vector<float> & pcm, const transcribe_run_params * p) {
    transcribe_session * s = m.session.get();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
    const auto & segments = m.state().segments;
    return {st, transcribe_raw_text(s), transcribe_full_text(s), segments.size(),
            segments.empty() ? -1 : segments.back().t1_ms};
}

// Runs the batch (NULL where `pcm` holds an empty clip) and returns its status.
template <class Loaded>
transcribe_status run_batch(Loaded & m, const std::vector<std::vector<float>> & pcm,
                            const transcribe_run_params * p = nullptr) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto & c : pcm) {
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    m.state().results.clear();
    return m.get().ops->run_batch(m.session.get(), ptrs.data(), counts.data(), static_cast<int>(pcm.size()), p);
}

template <class Loaded>
void expect_sets_equal_single_runs(Loaded & m, const std::vector<std::vector<float>> & clips, const char * what) {
    // Defaults on both sides: the interface hands them to a single run for NULL.
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    std::vector<SingleRun> single;
    for (const auto & c : clips)
        single.push_back(c.empty() ? SingleRun{TRANSCRIBE_ERR_INVALID_ARGUMENT, "", "", 0, -1} : run_alone(m, c, &p));
    LogLines log;
    ASSERT_EQ(run_batch(m, clips, &p), TRANSCRIBE_OK) << what << "\n" << log.all();
    ASSERT_EQ(m.state().results.size(), clips.size()) << what;
    for (size_t i = 0; i < clips.size(); ++i) {
        const transcribe_session::ResultSet & got = m.state().results[i];
        EXPECT_EQ(got.status, single[i].status) << what << " " << i;
        EXPECT_EQ(got.raw_text, single[i].raw) << what << " " << i;
        EXPECT_EQ(got.full_text, single[i].text) << what << " " << i;
        ASSERT_EQ(got.segments.size(), single[i].segments) << what << " " << i;
        if (single[i].segments > 0) {
            EXPECT_EQ(got.segments.back().t1_ms, single[i].t1_ms) << what << " " << i;
        } else {
            EXPECT_FALSE(got.has_result) << what << " " << i;
        }
    }
}

}  // namespace orvel::test
