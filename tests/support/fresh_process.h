// Runs a test's body in a process of its own, for what the engine reads once
// per process (the dump directory, the back-end list): the body runs in a
// death-test child and its failures fail the test. Call it first in the test,
// with everything in the body, temporary directories included: the child
// leaves through exit(), so nothing made before it is cleaned up there.
#pragma once

#include <functional>

namespace orvel::test {

void in_fresh_process(const std::function<void()> & body);

}  // namespace orvel::test
