#include "app/shell/single_instance.h"

#include "core/file_error.h"
#include "core/private_files.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

std::optional<sockaddr_un> address(const fs::path & path) {
    sockaddr_un out{};
    out.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof out.sun_path) return std::nullopt;
    std::memcpy(out.sun_path, path.c_str(), path.native().size() + 1);
    return out;
}

// What the first process lets a caller take, at most, before it is dropped.
constexpr std::size_t most_callers = 8;
constexpr unsigned caller_seconds = 2;

void wait_for_reads(int fd, int seconds) {
    const timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

enum class Answer { none, shown, wait };

// Asks the process answering at `at` to show its window: whether it did, or is leaving and asks
// this launch to wait for its end.
Answer ask_to_show(const sockaddr_un & at) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) return Answer::none;
    wait_for_reads(fd.get(), 3);
    if (fd.write_all("show\n")) return Answer::none;
    char ack[8];
    const auto n = fd.read(ack, sizeof ack);
    return n && *n >= 4 && std::memcmp(ack, "wait", 4) == 0 ? Answer::wait : Answer::shown;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path & dir) {
    std::unique_ptr<SingleInstance> guard(new SingleInstance);
    // Set-up says why a data directory cannot be made.
    if (private_files::make_folder(dir)) return guard;
    const auto at = address(dir / "instance.sock");
    if (!at) return guard;
    const fs::path lock = dir / "instance.lock";
    auto opened = private_files::open(lock, O_RDWR | O_CREAT);
    if (!opened && private_files::refused(opened.error())) {
        return fail(file_error(opened.error()).context("не удалось открыть " + lock.string()));
    }
    if (!opened) return guard;
    guard->lock_ = std::move(*opened);
    // The holder binds its socket just after it takes the lock, and lets go of the lock just
    // before it leaves: a launch in between tries again for a while. A holder that is leaving
    // is waited for as long as it says so, asked again once a second so that its notice is not
    // raised over and over.
    int unanswered = 0;
    for (Answer answer = Answer::none;;) {
        for (int wait = 0; wait < (answer == Answer::wait ? 10 : 1); ++wait) {
            if (flock(guard->lock_.get(), LOCK_EX | LOCK_NB) == 0) {
                unlink(at->sun_path);
                Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                // bind makes the socket's node by the umask; only its user may call it.
                if (fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&*at), sizeof *at) == 0 &&
                    chmod(at->sun_path, 0600) == 0 && listen(fd.get(), 8) == 0) {
                    guard->socket_ = std::move(fd);
                    guard->socket_path_ = at->sun_path;
                }
                return guard;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return guard;
            if (answer == Answer::wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        answer = ask_to_show(*at);
        if (answer == Answer::shown) return nullptr;
        if (answer == Answer::none && ++unanswered == 30) break;
        if (answer == Answer::none) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance);
}

// A caller of the socket: a later launch says "show" at once; one that has not said it in a
// couple of seconds is no launch of ours.
struct SingleInstance::Caller {
    SingleInstance * guard;
    Fd fd;
    std::string said;
    unsigned reading = 0;
    unsigned expiry = 0;
};

void SingleInstance::serve(std::function<void()> show) {
    if (!socket_) return;
    show_ = std::move(show);
    source_ = g_unix_fd_add(
        socket_.get(), G_IO_IN,
        [](gint listening, GIOCondition, gpointer data) -> gboolean {
            for (;;) {
                Fd fd(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd) break;
                static_cast<SingleInstance *>(data)->take(std::move(fd));
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

void SingleInstance::take(Fd fd) {
    // A bound on what callers may hold open: the oldest goes first.
    if (callers_.size() == most_callers) drop(*callers_.front());
    auto caller = std::make_unique<Caller>(Caller{this, std::move(fd), {}, 0, 0});
    caller->reading = g_unix_fd_add(
        caller->fd.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            auto & self = *static_cast<Caller *>(data);
            self.guard->heard(self);
            return G_SOURCE_CONTINUE;
        },
        caller.get());
    caller->expiry = g_timeout_add_seconds(
        caller_seconds,
        [](gpointer data) -> gboolean {
            auto & self = *static_cast<Caller *>(data);
            self.guard->drop(self);
            return G_SOURCE_CONTINUE;
        },
        caller.get());
    callers_.push_back(std::move(caller));
}

void SingleInstance::heard(Caller & caller) {
    constexpr std::string_view question = "show";
    for (;;) {
        // Read whole, line break included: a socket closed on unread bytes resets the caller's end.
        char bytes[16];
        const ssize_t n = recv(caller.fd.get(), bytes, sizeof bytes - caller.said.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;
        caller.said.append(bytes, static_cast<std::size_t>(n));
        if (caller.said.size() < question.size()) {
            if (!question.starts_with(caller.said)) break;
            continue;
        }
        if (!caller.said.starts_with(question)) break;
        show_();
        // A fresh socket has room for the answer; a caller that has gone meanwhile is no matter.
        const std::string_view answer = leaving_ ? "wait\n" : "ok\n";
        (void)send(caller.fd.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    }
    drop(caller);
}

// The caller's sources go with it; GLib lets a source be removed from inside its own callback.
void SingleInstance::drop(Caller & caller) {
    g_source_remove(caller.reading);
    g_source_remove(caller.expiry);
    std::erase_if(callers_, [&](const std::unique_ptr<Caller> & held) { return held.get() == &caller; });
}

void SingleInstance::leave(std::function<void()> show) {
    show_ = std::move(show);
    leaving_ = true;
}

SingleInstance::~SingleInstance() {
    while (!callers_.empty()) drop(*callers_.back());
    if (source_) g_source_remove(source_);
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

}  // namespace orvel::shell
