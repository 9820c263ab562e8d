// Choosing the decoders' step path in the run tests: -1 lets the back end
// decide, 0 always rebuilds the one-token graph, 1 always reuses the step
// graph; a parameterised fixture runs a test on both and restores the choice.
#pragma once

#include "base/backend.h"

#include <gtest/gtest.h>

namespace orvel::test {

inline void force_path(int choice) {
    transcribe::force_step_path(choice < 0    ? transcribe::StepPath::automatic
                                : choice == 0 ? transcribe::StepPath::rebuilt
                                              : transcribe::StepPath::reusable);
}

class BothStepPaths : public testing::TestWithParam<int> {
protected:
    void SetUp() override { force_path(GetParam()); }
    void TearDown() override { force_path(-1); }
};

}  // namespace orvel::test
