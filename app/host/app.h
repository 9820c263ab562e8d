// The user-interface process's shared state and its life: set-up once the window stands, the
// exit handling, and the new start after an installed update.
#pragma once

#include "app/host/data_lock.h"
#include "app/download/download.h"
#include "app/desktop.h"
#include "app/records_folder/folder.h"
#include "app/recording/microphone_check.h"
#include "app/library/paths.h"
#include "app/jobs/queue.h"
#include "app/recording/recorder.h"
#include "app/library/store.h"
#include "app/update/updates.h"
#include "core/error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace orvel {

// The state every command reaches; set-up makes the one instance.
struct App {
    App(std::shared_ptr<Store> store_, std::shared_ptr<Queue> queue_, std::shared_ptr<Folder> folder_,
        std::shared_ptr<Recorder> recorder_, std::shared_ptr<MicrophoneCheck> check_,
        std::shared_ptr<update::Updates> updates_, std::shared_ptr<Downloads> downloads_, DataLock lock_)
        : store(std::move(store_)), queue(std::move(queue_)), folder(std::move(folder_)),
          recorder(std::move(recorder_)), check(std::move(check_)), updates(std::move(updates_)),
          downloads(std::move(downloads_)), lock(std::move(lock_)) {}

    std::shared_ptr<Store> store;
    std::shared_ptr<Queue> queue;
    std::shared_ptr<Folder> folder;
    std::shared_ptr<Recorder> recorder;
    // The microphone check, with the opener of microphones it uses; its signal goes to the page
    // as the event `microphone`.
    std::shared_ptr<MicrophoneCheck> check;
    // One increment per `search`; a search stops once it no longer holds its number.
    std::atomic<std::uint64_t> searches{0};
    // The update found by the last check, the verified archive waiting to be installed, and
    // whether an installation runs.
    std::shared_ptr<update::Updates> updates;
    // Model downloads into the `models` folder, with whether one runs and is asked to stop.
    std::shared_ptr<Downloads> downloads;
    // Held for the life of the process.
    DataLock lock;
};

// Every queue update to the page as the event `queue`.
std::shared_ptr<queue::Sink> queue_events(std::shared_ptr<Shell> shell);

// MURMO_DATA_DIR when set and not empty (taken as it is), else the shell's per-application
// directory.
Result<std::filesystem::path> data_dir(Desktop & shell);

// Called once the window `main` stands: the data directory with its `audio` and `models`
// folders and lock, the asset scope, the store, the records folder, the queue (started), the
// recorder. When another process holds the data directory it says "Orvel уже работает с {dir}"
// on standard error and ends this process with status 0, before the database is opened.
Result<std::shared_ptr<App>> setup(const std::shared_ptr<Desktop> & shell);

// On the shell's exit: stops a running recording and, after an installed update, starts the
// program again (update::reopen_if_asked); a failed start is said on standard error and the
// exit goes on.
void on_exit(App & app);

}  // namespace orvel
