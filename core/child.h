// Child processes and their pipes. A command is started without a shell, its
// arguments passed as a vector; every pipe end is close-on-exec, so no other
// child inherits it. A Child has one owner and is killed and reaped when that
// owner lets go of it without having waited.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orvel {

// An owned file descriptor, closed on scope exit.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd && other) noexcept : fd_(other.release()) {}
    Fd & operator=(Fd && other) noexcept;
    Fd(const Fd &) = delete;
    Fd & operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

    // Up to `size` bytes, retried while interrupted; 0 at end of file.
    std::expected<std::size_t, std::error_code> read(void * buffer, std::size_t size) const;
    // All of the bytes, retried while interrupted or written in part.
    std::error_code write_all(std::string_view bytes) const;

private:
    int fd_ = -1;
};

// How one of the child's three standard streams is connected.
enum class Stdio { inherit, null, pipe };

class ExitStatus {
public:
    explicit ExitStatus(int raw) : raw_(raw) {}
    bool success() const { return code() == 0; }
    std::optional<int> code() const;    // set when the child exited
    std::optional<int> signal() const;  // set when a signal ended it
    int raw() const { return raw_; }

private:
    int raw_;
};

class Child;

class Command {
public:
    // A program without a slash is looked up in PATH when started.
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command & arg(std::string value);
    Command & args(std::initializer_list<std::string_view> values);
    Command & in(Stdio how) { in_ = how; return *this; }
    Command & out(Stdio how) { out_ = how; return *this; }
    Command & err(Stdio how) { err_ = how; return *this; }
    // The child leads a process group of its own, which the children it starts join: killing
    // or reaping it also kills whatever of its group is left, so that nothing it started
    // outlives it, however it ends.
    Command & own_group() { own_group_ = true; return *this; }
    // A variable for the child's environment where this process leaves it unset, so that
    // the user's own setting still wins; the rest of the environment is passed on as it is.
    Command & env_default(std::string name, std::string value);

    const std::string & program() const { return program_; }
    const std::vector<std::string> & arguments() const { return arguments_; }

    std::expected<Child, std::error_code> spawn() const;

private:
    std::string program_;
    std::vector<std::string> arguments_;
    Stdio in_ = Stdio::inherit, out_ = Stdio::inherit, err_ = Stdio::inherit;
    bool own_group_ = false;
    std::vector<std::pair<std::string, std::string>> env_defaults_;
};

class Child {
public:
    Child(Child && other) noexcept;
    Child & operator=(Child && other) noexcept;
    Child(const Child &) = delete;
    Child & operator=(const Child &) = delete;
    ~Child() { finish(); }

    pid_t pid() const { return pid_; }
    // Our ends of the piped streams; empty for the others.
    Fd & in() { return in_; }
    Fd & out() { return out_; }
    Fd & err() { return err_; }

    // Sends the kill signal (to the whole group of one that leads its own); nothing to do once
    // the child is reaped.
    std::error_code kill();
    // Reaps the child, retried while interrupted; later calls return the same status.
    std::expected<ExitStatus, std::error_code> wait();
    // Reaps the child if it has ended, without waiting; nothing while it runs.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

private:
    friend class Command;
    Child(pid_t pid, bool group, Fd in, Fd out, Fd err);
    void finish() noexcept;  // kills and reaps a child nobody waited for
    // Reaps the child once it has ended; whether it had (always, unless `options` hold WNOHANG).
    std::expected<bool, std::error_code> reap(int options);

    pid_t pid_ = -1;
    bool group_ = false;  // leads a process group numbered by its pid
    std::optional<ExitStatus> status_;
    Fd in_, out_, err_;
};

// Reads a pipe to its end on a thread of its own, so that the pipe drains
// whatever the caller is blocked on. A read error ends reading and keeps what
// was read. The destructor joins: let the writer go first.
class PipeReader {
public:
    static std::expected<PipeReader, std::error_code> start(Fd pipe);

    PipeReader(PipeReader &&) = default;
    PipeReader & operator=(PipeReader &&) = delete;
    ~PipeReader();

    // Waits for the end of the pipe and returns its bytes (once).
    std::string join();

private:
    PipeReader() = default;
    std::unique_ptr<std::string> bytes_;
    std::thread thread_;
};

}  // namespace orvel
