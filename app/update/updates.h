// Self-update: the update check against the announcement on the update server, and the
// installation of a newer release once nothing is recorded or transcribed. The archive is
// verified (minisign, the configured key, the announced version named in the signature)
// before anything is unpacked, and a verified archive waits in memory while the program is
// busy. After an installation the program starts again at exit (REOPEN, reopen_if_asked).
#pragma once

#include "app/download/http.h"
#include "app/update/manifest.h"
#include "core/error.h"
#include "core/json.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvel::update {

struct Settings {
    std::string endpoint;    // the announcement, https://…/latest.json
    std::string public_key;  // Base64 of the minisign public key file
    std::string version;     // the running version
    std::string platform;    // the announcement's key for this build's archives
    std::filesystem::path folder;  // the folder the release archive replaces
    std::string program;           // the executable's name in it
    http::Settings http;           // other authorities than the system's: tests only

    // This build's settings, for the running executable at `executable`.
    static Settings built_in(const std::filesystem::path & executable);
};

// The reply of `check_update`.
struct Available {
    std::string version;
    std::string notes;
};

// {"version":…,"notes":…}
inline void write(json::Writer & out, const Available & available) {
    out.begin_object().key("version").string(available.version).key("notes").string(available.notes).end_object();
}

// What an installation needs of the rest of the program.
struct Host {
    std::function<bool()> busy;             // a recording or a job is running
    std::function<void(double)> progress;   // the downloaded share, whole percents / 100
    std::function<void()> exit;             // ask the shell to exit with status 0
};

class Updates {
public:
    explicit Updates(Settings settings);

    // `check_update`: the newer release, or nothing. The found release replaces the kept one
    // unless the check fails.
    Result<std::optional<Available>> check();

    // `install_update`: true when installed and the exit is asked for, false when the
    // verified archive waits because the program is busy.
    Result<bool> install(const Host & host);

    // The program to start again after an installation.
    std::filesystem::path program() const { return settings_.folder / settings_.program; }

private:
    struct Pending {
        std::string version;
        std::vector<std::uint8_t> archive;  // verified
    };

    Result<bool> install_once(const Host & host);
    Result<std::vector<std::uint8_t>> download(const Release & release, const Host & host) const;

    Settings settings_;
    std::mutex found_mutex_;
    std::optional<Release> found_;
    std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    std::atomic<bool> installing_{false};
};

// Asks the exit handling to start the program again.
extern std::atomic<bool> REOPEN;

// Starts `program` anew with this process's environment, in a session of its own, not waited for.
Result<> relaunch(const std::filesystem::path & program);

// For the exit handling: when REOPEN is set, relaunch(program); a failure is written to
// standard error as "программа не открылась заново: {}".
void reopen_if_asked(const std::filesystem::path & program);

}  // namespace orvel::update
