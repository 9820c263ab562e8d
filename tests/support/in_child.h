// Runs what a fault could hold for good (an open(2) that waits on a pipe, a read of one) in a
// child process, so that the fault fails the test instead of holding up the run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvel::test {

// The text `body` returned in a forked child, or nothing when the child had not returned it
// within `limit` (it is killed then) or ended otherwise. Check what the text says in the
// parent: the child's own test failures are not reported.
std::optional<std::string> in_child(const std::function<std::string()> & body,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orvel::test
