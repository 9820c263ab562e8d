// One user-interface process per data directory: a second launch asks the running one to show
// its window and ends, or, while the running one is leaving, waits for its end and becomes the
// first. The first holds `instance.lock` in the data directory and answers on the Unix socket
// `instance.sock` beside it.
#pragma once

#include "core/child.h"
#include "core/error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace orvel::shell {

class SingleInstance {
public:
    // The guard of the first launch on `dir`, which is made as set-up makes it (0700 from the
    // start). Null when another process holds the directory and has been asked to show its
    // window: this launch ends there. While the holder is leaving, waits until it has let go.
    // Where no socket can be had (a folder that cannot be made, a path too long for a socket, a
    // full disk) the guard is empty and the data directory's own lock still keeps a second
    // process out. A link in the place of `instance.lock` is an error.
    static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path & dir);

    // Calls `show` on the main loop for every later launch. Once. Each caller is read as its
    // bytes come: one that sends nothing, or slowly, never holds up the main loop.
    void serve(std::function<void()> show);
    // This process is leaving: a later launch calls `show` instead and waits for this guard to go.
    void leave(std::function<void()> show);

    // Stops answering and lets go of the lock, so that a new start (after an update) becomes the
    // first again.
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance & operator=(const SingleInstance &) = delete;

private:
    struct Caller;

    SingleInstance() = default;
    void take(Fd caller);
    void heard(Caller & caller);
    void drop(Caller & caller);

    Fd lock_;
    Fd socket_;
    std::filesystem::path socket_path_;
    unsigned source_ = 0;
    std::vector<std::unique_ptr<Caller>> callers_;
    std::function<void()> show_;
    bool leaving_ = false;
};

}  // namespace orvel::shell
