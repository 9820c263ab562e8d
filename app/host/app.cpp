#include "app/host/app.h"

#include "app/recording/microphone.h"
#include "core/file_error.h"
#include "core/private_files.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvel {

namespace fs = std::filesystem;

namespace {

class QueueEvents final : public queue::Sink {
public:
    explicit QueueEvents(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
    void send(const queue::Update & update) override { shell_->emit("queue", queue::serialize(update)); }

private:
    std::shared_ptr<Shell> shell_;
};

}  // namespace

std::shared_ptr<queue::Sink> queue_events(std::shared_ptr<Shell> shell) {
    return std::make_shared<QueueEvents>(std::move(shell));
}

Result<fs::path> data_dir(Desktop & shell) {
    if (auto dir = named_data_dir()) return std::move(*dir);
    return shell.app_data_dir();
}

Result<std::shared_ptr<App>> setup(const std::shared_ptr<Desktop> & shell) {
    auto dir = data_dir(*shell);
    if (!dir) return failure(dir);
    const fs::path audio = *dir / "audio";
    // `models` too, where the user may place model files by hand before any download.
    const fs::path models = *dir / "models";
    for (const fs::path & made : {audio, models, *dir}) {
        if (const auto error = private_files::make_folder(made)) {
            return fail(file_error(error.value()).context("не удалось создать папку " + made.string()));
        }
    }

    auto lock = DataLock::take(*dir);
    if (!lock) return failure(lock);
    if (!*lock) {
        std::fprintf(stderr, "Orvel уже работает с %s\n", dir->c_str());
        std::fflush(nullptr);
        std::_Exit(0);
    }

    if (auto allowed = shell->allow_assets(audio); !allowed) return failure(allowed);
    // SQLite gives a new database 0600 and its -wal and -shm the database's own rights; the
    // files of an earlier version may still be open to everyone, and a link planted while its
    // folder was would have the library written where it points, a pipe would hold SQLite's
    // first read for good. SQLite opens these by itself (a -journal left beside the database
    // first of all); those it makes later are made in a folder that is ours alone by now.
    const fs::path database = *dir / "murmo.db";
    for (const char * suffix : {"", "-wal", "-shm", "-journal", "-reserve"}) {
        const fs::path file = database.string() + suffix;
        if (const auto error = private_files::restrict(file)) {
            return fail(file_error(error).context("не удалось закрыть доступ к " + file.string()));
        }
    }
    auto opened = Store::open(database);
    if (!opened) return failure(opened);
    auto store = std::make_shared<Store>(std::move(*opened));

    std::error_code unread;
    fs::path executable = fs::read_symlink("/proc/self/exe", unread);
    if (unread) return fail(file_error(unread.value()).context("не удалось узнать путь программы"));
    Paths paths{std::move(executable), models, audio};

    auto folder = std::make_shared<Folder>(folder::default_path(*dir), store);
    // Before any command: a failure here is met again by the first write, which settles first.
    (void)folder->recover();
    auto queue = std::make_shared<Queue>(store, folder, std::move(paths), queue_events(shell));
    queue->start();
    auto updates = std::make_shared<update::Updates>(update::Settings::built_in(queue->paths().executable));
    auto downloads = std::make_shared<Downloads>(queue->paths().models);
    auto recorder = std::make_shared<Recorder>(store, queue, recording::announcer(shell));
    auto check = std::make_shared<MicrophoneCheck>(
        microphone::open, [shell](const Signal & signal) { shell->emit("microphone", serialize(signal)); });
    return std::make_shared<App>(std::move(store), std::move(queue), std::move(folder), std::move(recorder),
                                 std::move(check), std::move(updates), std::move(downloads), std::move(**lock));
}

void on_exit(App & app) {
    app.recorder->stop();
    update::reopen_if_asked(app.updates->program());
}

}  // namespace orvel
