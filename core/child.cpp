/*
 * Starts child processes with posix_spawn, connects their standard streams and collects their exit
 * status. Command gathers what to run, and spawn turns it into a Child that owns the pid and the
 * parent's pipe ends. status_ is filled when the pid is reaped, and from then on kill and the
 * waits leave the pid alone. PipeReader empties a pipe on a thread of its own, so that a child
 * writing much output does not stall while the parent does something else. System failures are
 * returned as std::error_code.
 */
#include "core/child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace orvel {

namespace {

// To be called straight after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// posix_spawn's two caller structures, released on scope exit.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Connects one standard stream of the child; `ours` receives the parent's pipe end.
int connect(posix_spawn_file_actions_t & actions, Stdio how, int target, Fd & ours, Fd & theirs) {
    switch (how) {
    case Stdio::inherit:
        return 0;
    case Stdio::null:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::pipe: {
        int ends[2];
        // O_CLOEXEC is set as the pipe is made, so a process started by another thread at that
        // moment cannot inherit the ends. A stray write end would keep the reader from ever seeing
        // end of file.
        if (pipe2(ends, O_CLOEXEC) != 0) return errno;
        Fd read_end(ends[0]), write_end(ends[1]);
        if (target == 0) {
            ours = std::move(write_end);
            theirs = std::move(read_end);
        } else {
            ours = std::move(read_end);
            theirs = std::move(write_end);
        }
        // dup2 clears close-on-exec on the child's copy only.
        return posix_spawn_file_actions_adddup2(&actions, theirs.get(), target);
    }
    }
    return EINVAL;
}

}  // namespace

Fd & Fd::operator=(Fd && other) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    // Never retried: on Linux the descriptor is gone even when close is interrupted.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<std::size_t, std::error_code> Fd::read(void * buffer, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        // Zero is end of file and is returned as a success.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::error_code Fd::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        // A pipe may take only part of the bytes; the loop goes on with the rest.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return last_error();
        }
    }
    return {};
}

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

Command & Command::arg(std::string value) {
    arguments_.push_back(std::move(value));
    return *this;
}

Command & Command::args(std::initializer_list<std::string_view> values) {
    for (const auto value : values) arguments_.emplace_back(value);
    return *this;
}

Command & Command::env_default(std::string name, std::string value) {
    env_defaults_.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::expected<Child, std::error_code> Command::spawn() const {
    SpawnActions actions;
    SpawnAttributes attributes;
    // The child's ends must stay open until the spawn call, which is when the recorded dup2
    // actions run. They close when this function returns; a write end kept here would hide the
    // child's end of file from the parent.
    Fd in, out, err, child_in, child_out, child_err;
    for (const int e : {connect(actions.actions, in_, 0, in, child_in), connect(actions.actions, out_, 1, out, child_out),
                        connect(actions.actions, err_, 2, err, child_err)}) {
        if (e != 0) return std::unexpected(std::error_code(e, std::system_category()));
    }

    // The child starts with no blocked signals and the default SIGPIPE, whatever this process set.
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &pipe_signal);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group_) {
        // Zero makes the child lead a new group whose number is its own pid, which is why kill can
        // address the group as -pid_.
        posix_spawnattr_setpgroup(&attributes.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes.attributes, flags);

    std::vector<char *> argv;
    argv.reserve(arguments_.size() + 2);
    argv.push_back(const_cast<char *>(program_.c_str()));
    for (const auto & a : arguments_) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> added;
    for (const auto & [name, value] : env_defaults_) {
        // Looked up at spawn, not when the default was given. A variable set to an empty value
        // counts as set.
        if (std::getenv(name.c_str()) == nullptr) added.push_back(name + "=" + value);
    }
    std::vector<char *> envp;
    for (char ** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    // Pointers are taken only now that `added` has stopped growing, since a reallocation would
    // move its strings.
    for (auto & a : added) envp.push_back(a.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search = program_.find('/') == std::string::npos;
    const int e = search ? posix_spawnp(&pid, program_.c_str(), &actions.actions, &attributes.attributes, argv.data(), envp.data())
                         : posix_spawn(&pid, program_.c_str(), &actions.actions, &attributes.attributes, argv.data(), envp.data());
    if (e != 0) return std::unexpected(std::error_code(e, std::system_category()));
    return Child(pid, own_group_, std::move(in), std::move(out), std::move(err));
}

Child::Child(pid_t pid, bool group, Fd in, Fd out, Fd err)
    : pid_(pid), group_(group), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child && other) noexcept
    : pid_(other.pid_), group_(other.group_), status_(other.status_), in_(std::move(other.in_)),
      out_(std::move(other.out_)), err_(std::move(other.err_)) {
    // Marks the source as owning no process, so its kill and finish do nothing.
    other.pid_ = -1;
}

Child & Child::operator=(Child && other) noexcept {
    if (this != &other) {
        // Kills and reaps the process held so far, before its pid is overwritten and can no longer
        // be waited for.
        finish();
        pid_ = other.pid_;
        group_ = other.group_;
        status_ = other.status_;
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        other.pid_ = -1;
    }
    return *this;
}

std::error_code Child::kill() {
    // A reaped pid may already belong to another process.
    if (pid_ < 0 || status_) return {};
    if (::kill(group_ ? -pid_ : pid_, SIGKILL) != 0) return last_error();
    return {};
}

std::expected<bool, std::error_code> Child::reap(int options) {
    if (group_) {
        // Until it is reaped the leader's pid keeps the group's number from being reused.
        siginfo_t info{};
        // WNOWAIT only looks: the leader stays unreaped, its pid still reserved, while the group
        // is killed, and waitpid below collects it.
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | options) != 0) {
            if (errno != EINTR) return std::unexpected(last_error());
        }
        // With WNOHANG and a leader still running, waitid succeeds and leaves the zeroed si_pid as
        // it was.
        if (info.si_pid == 0) return false;
        ::kill(-pid_, SIGKILL);
    }
    int raw = 0;
    for (;;) {
        const pid_t found = waitpid(pid_, &raw, options);
        if (found == 0) return false;
        if (found == pid_) break;
        if (errno != EINTR) return std::unexpected(last_error());
    }
    status_ = ExitStatus(raw);
    return true;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
    if (status_) return *status_;
    // Without WNOHANG reap returns only an error or true, so status_ is set below.
    if (auto reaped = reap(0); !reaped) return std::unexpected(reaped.error());
    return *status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (status_) return status_;
    auto reaped = reap(WNOHANG);
    if (!reaped) return std::unexpected(reaped.error());
    // Still empty when the child is running.
    return status_;
}

void Child::finish() noexcept {
    if (pid_ < 0 || status_) return;
    (void)kill();
    (void)wait();
}

std::expected<PipeReader, std::error_code> PipeReader::start(Fd pipe) {
    PipeReader reader;
    // On the heap, so that the thread's pointer stays valid when the reader object is moved.
    reader.bytes_ = std::make_unique<std::string>();
    try {
        reader.thread_ = std::thread([fd = std::move(pipe), bytes = reader.bytes_.get()] {
            char block[4096];
            for (;;) {
                const auto n = fd.read(block, sizeof block);
                // A read error ends the thread like end of file; the bytes read so far are kept.
                if (!n || *n == 0) break;
                bytes->append(block, *n);
            }
        });
    } catch (const std::system_error & e) {
        return std::unexpected(e.code());
    }
    return reader;
}

PipeReader::~PipeReader() {
    // Destroying a joinable std::thread would terminate the program. The join lasts until every
    // write end of the pipe is closed or a read fails.
    if (thread_.joinable()) thread_.join();
}

std::string PipeReader::join() {
    // The thread appends without a lock, so the bytes may be touched only after it has ended.
    if (thread_.joinable()) thread_.join();
    return bytes_ ? std::move(*bytes_) : std::string();
}

}  // namespace orvel
