/*
 * Forks, runs the body in the child and sends its text back through a pipe, while the parent reads
 * until end of file or the deadline. End of file alone is no proof of success, since a child that
 * fails also closes its end, so the exit status decides too.
 */
#include "support/in_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvel::test {

std::optional<std::string> in_child(const std::function<std::string()> & body, std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        ::close(fds[0]);
        std::string said;
        // An exception must not unwind into the test runner's copy in this process, which
        // would run on and remove the parent's files.
        try {
            said = body();
        } catch (...) {
            ::_exit(1);
        }
        for (std::size_t at = 0; at < said.size();) {
            const ssize_t n = ::write(fds[1], said.data() + at, said.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(1);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Counted anew from one deadline, so neither a signal nor a slow trickle of text extends
        // the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char bytes[4096];
        const ssize_t n = ::read(fds[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The end shows only because the parent closed its own copy of the write end.
            ended = n == 0;
            break;
        }
        said.append(bytes, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Must come before the wait, which would otherwise block for as long as the child does.
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return said;
}

}  // namespace orvel::test
