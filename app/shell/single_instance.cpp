#include "app/shell/single_instance.h"

#include "app/records_folder/folder.h"
#include "core/private_files.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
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
    if (!opened && opened.error().value() == ELOOP) {
        return fail(folder::file_error(ELOOP).context("не удалось открыть " + lock.string()));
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
                if (fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&*at), sizeof *at) == 0 &&
                    listen(fd.get(), 8) == 0) {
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

void SingleInstance::serve(std::function<void()> show) {
    if (!socket_) return;
    show_ = std::move(show);
    source_ = g_unix_fd_add(
        socket_.get(), G_IO_IN,
        [](gint listening, GIOCondition, gpointer data) -> gboolean {
            auto * self = static_cast<SingleInstance *>(data);
            for (;;) {
                Fd fd(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
                if (!fd) break;
                wait_for_reads(fd.get(), 1);
                char line[16];
                const auto n = fd.read(line, sizeof line);
                if (n && *n >= 4 && std::memcmp(line, "show", 4) == 0) {
                    self->show_();
                    (void)fd.write_all(self->leaving_ ? "wait\n" : "ok\n");
                }
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

void SingleInstance::leave(std::function<void()> show) {
    show_ = std::move(show);
    leaving_ = true;
}

SingleInstance::~SingleInstance() {
    if (source_) g_source_remove(source_);
    if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

}  // namespace orvel::shell
