/*
 * Builds the application's objects at startup and, at exit, stops the recorder and may start the
 * program again. The setup order matters: the data directory comes first, then the lock on it,
 * then the database, and last the objects that work on the open store. A step that fails returns
 * its error at once, and scope exit releases what was built before it. The executable path found
 * during setup travels in Paths to the queue, from which on_exit takes it for relaunch.
 */
#include "app/lib.h"

#include "app/microphone.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

extern char ** environ;

namespace orvel {

namespace fs = std::filesystem;

namespace {

// Every queue update goes to the page as the event `queue`.
class QueueEvents final : public queue::Sink {
public:
    explicit QueueEvents(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
    void send(const queue::Update & update) override { shell_->emit("queue", queue::serialize(update)); }

private:
    // A share of the shell, so that it is still alive when the queue thread sends an update.
    std::shared_ptr<Shell> shell_;
};

}  // namespace

Result<fs::path> data_dir(Desktop & shell) {
    if (const char * dir = std::getenv("MURMO_DATA_DIR")) return fs::path(dir);
    return shell.app_data_dir();
}

Result<std::shared_ptr<App>> setup(const std::shared_ptr<Desktop> & shell) {
    auto dir = data_dir(*shell);
    if (!dir) return failure(dir);
    const fs::path audio = *dir / "audio";
    // Creates the data directory too when it is missing, so the lock and the database have a place
    // to go. A folder that already exists is no error.
    std::error_code made;
    fs::create_directories(audio, made);
    if (made) return fail(folder::os_error(made.value()).context("не удалось создать папку " + audio.string()));

    auto lock = DataLock::take(*dir);
    if (!lock) return failure(lock);
    // A failed result was returned above as an error; an empty one means the directory is in use,
    // which ends this process before it touches the database.
    if (!*lock) {
        std::fprintf(stderr, "Orvel уже работает с %s\n", dir->c_str());
        // _Exit runs no destructors or exit handlers and need not flush streams, so that is done
        // by hand.
        std::fflush(nullptr);
        std::_Exit(0);
    }

    if (auto allowed = shell->allow_assets(audio); !allowed) return failure(allowed);
    auto opened = Store::open(*dir / "murmo.db");
    if (!opened) return failure(opened);
    auto store = std::make_shared<Store>(std::move(*opened));

    std::error_code unread;
    // Read once at startup: if the file is replaced or deleted later, Linux adds " (deleted)" to
    // this link's text and it no longer names a program.
    fs::path executable = fs::read_symlink("/proc/self/exe", unread);
    if (unread) return fail(folder::os_error(unread.value()).context("не удалось узнать путь программы"));
    Paths paths{std::move(executable), *dir / "models", audio};

    auto folder = std::make_shared<Folder>(folder::default_path(*dir), store);
    auto queue = std::make_shared<Queue>(store, folder, std::move(paths), std::make_shared<QueueEvents>(shell));
    queue->start();
    auto recorder = std::make_shared<Recorder>(store, queue, recording::announcer(shell));
    auto check = std::make_shared<MicrophoneCheck>(
        microphone::open, [shell](const Signal & signal) { shell->emit("microphone", serialize(signal)); });
    // The lock moves into the App, because a local one would be destroyed on return.
    return std::make_shared<App>(std::move(store), std::move(queue), std::move(folder), std::move(recorder),
                                 std::move(check), std::move(**lock));
}

void on_exit(App & app) {
    app.recorder->stop();
    if (!reopen_at_exit.load(std::memory_order_acquire)) return;
    if (auto started = relaunch(app.queue->paths().executable); !started)
        std::fprintf(stderr, "программа не открылась заново: %s\n", started.error().message().c_str());
}

Result<> relaunch(const fs::path & executable) {
    posix_spawnattr_t attributes;
    if (const int code = posix_spawnattr_init(&attributes)) return fail(folder::os_error(code));
    // Its own session, so that the end of this one does not reach it, and the signals this
    // process ignores back to their defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The empty mask unblocks whatever the calling thread has blocked, which the new process would
    // otherwise inherit.
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores the two signal sets stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string program = executable.string();
    char * arguments[] = {program.data(), nullptr};
    pid_t pid = 0;
    // The error is the return value, not errno, so destroying the attributes first loses nothing.
    // Success means the process was started; nobody waits for it here.
    const int code = posix_spawn(&pid, program.c_str(), nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (code) return fail(folder::os_error(code).context("не удалось запустить " + program));
    return {};
}

}  // namespace orvel
