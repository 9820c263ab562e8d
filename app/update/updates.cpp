/*
 * Runs an update in two steps that share found_: check fetches the announcement and keeps the
 * newer release, and install downloads, verifies and swaps it in. A verified archive moves through
 * pending_, where it stays if the program is busy, so a later install can skip the download. Each
 * of the two slots has its own mutex, held only to read or change the slot and not during a
 * transfer or the swap. A successful install sets REOPEN and asks for the exit, and
 * reopen_if_asked then starts the new program.
 */
#include "app/update/updates.h"

#include "app/update/install.h"
#include "app/update/minisign.h"
#include "app/update/update_settings.h"
#include "app/update/version.h"

#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cstdio>

// POSIX leaves the declaration of environ to the program.
extern char ** environ;

namespace orvel::update {

namespace fs = std::filesystem;

// Nothing here sets it back to false: once an installation succeeds, the request stands until the
// process ends.
std::atomic<bool> REOPEN{false};

namespace {

// Both bodies are held in memory, so these limits bound it: 1 MiB for the announcement, 1 GiB for
// an archive.
constexpr std::size_t longest_announcement = 1 << 20;
constexpr std::size_t largest_archive = std::size_t{1} << 30;

// A whole body in memory, refused past `limit` bytes; the share received, when the server
// announced a length, as whole percents.
class Collector final : public http::Receiver {
public:
    Collector(std::size_t limit, std::function<void(double)> progress = {})
        : limit_(limit), progress_(std::move(progress)) {}

    // A response without a length passes here. The limit is then enforced by take alone, and no
    // progress is reported.
    bool begin(const http::Response & response) override {
        total_ = response.length;
        too_large_ = total_ && *total_ > limit_;
        return !too_large_;
    }

    bool take(std::span<const char> bytes) override {
        // Comparing with the room left avoids an overflowing sum. body_ never grows past limit_,
        // so the subtraction cannot wrap: with a limit of 1000 and 900 received, a chunk of 101 is
        // refused.
        if (bytes.size() > limit_ - body_.size()) {
            too_large_ = true;
            return false;
        }
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        if (total_ && progress_) {
            // Progress is reported only when the whole percent grows: 3 of 200 bytes is 1, sent as
            // 0.01, and the fourth byte makes it 2. The max avoids dividing by an announced length
            // of 0, and the min below caps a body longer than announced.
            const std::uint64_t percent = body_.size() * 100 / std::max<std::uint64_t>(*total_, 1);
            if (percent > sent_) {
                sent_ = percent;
                progress_(static_cast<double>(std::min<std::uint64_t>(percent, 100)) / 100);
            }
        }
        return true;
    }

    // The transfer's end as an error, the size limit named.
    Result<> outcome(http::Outcome & ended) const {
        // Tested first, so that a transfer refused by begin or take names the limit rather than
        // the error it ended with.
        if (too_large_) return fail("ответ больше " + std::to_string(limit_) + " байт");
        if (ended.error) return fail(std::move(*ended.error));
        return {};
    }

    std::vector<std::uint8_t> & body() { return body_; }

private:
    std::size_t limit_;
    std::function<void(double)> progress_;
    std::optional<std::uint64_t> total_;
    std::vector<std::uint8_t> body_;
    std::uint64_t sent_ = 0;
    bool too_large_ = false;
};

http::Settings secure(http::Settings settings, std::chrono::seconds total) {
    settings.protocols = "https";
    settings.total = total;
    return settings;
}

}  // namespace

Settings Settings::built_in(const fs::path & executable) {
    // The values follow the order of the fields in Settings. The folder is the executable's own,
    // and install replaces it as a whole.
    return {settings::update_endpoint, settings::update_public_key, settings::version, std::string(update::platform()),
            executable.parent_path(), executable.filename().string(), {}};
}

Updates::Updates(Settings settings) : settings_(std::move(settings)) {}

Result<std::optional<Available>> Updates::check() {
    // The lambda gathers the failures so that one place adds the context. The key is parsed before
    // the request, although it is needed only for the archive, so an unusable key shows up at the
    // check.
    auto found = [&]() -> Result<std::optional<Release>> {
        if (settings_.endpoint.empty()) return fail("в этой сборке не задан адрес обновлений");
        if (!settings_.endpoint.starts_with("https://")) return fail("адрес обновлений должен быть HTTPS: " + settings_.endpoint);
        if (settings_.public_key.empty()) return fail("в этой сборке нет открытого ключа обновлений");
        if (auto key = minisign::PublicKey::parse(settings_.public_key); !key) return failure(key);
        auto running = Version::parse(settings_.version);
        if (!running) return failure(running);
        Collector announcement(longest_announcement);
        http::Outcome ended = http::get(settings_.endpoint, secure(settings_.http, std::chrono::seconds(20)), {},
                                        announcement);
        if (auto received = announcement.outcome(ended); !received) return failure(received);
        const auto & body = announcement.body();
        return read_manifest({reinterpret_cast<const char *>(body.data()), body.size()}, settings_.platform, *running);
    }();
    if (!found) return failure(found, "не удалось проверить обновления");
    const std::lock_guard lock(found_mutex_);
    // An empty result also replaces the kept release, so install then asks for a new check.
    found_ = *found;
    if (!found_) return std::nullopt;
    return Available{found_->version, found_->notes};
}

Result<bool> Updates::install(const Host & host) {
    // The exchange tests and sets the flag in one step, so of two simultaneous calls one proceeds
    // and the other fails at once instead of waiting.
    if (installing_.exchange(true)) return fail("обновление уже идёт");
    Result<bool> installed = install_once(host);
    installing_.store(false);
    if (installed && *installed) {
        // Set before exit is called, so the exit handling finds it. The release store pairs with
        // the acquire load in reopen_if_asked.
        REOPEN.store(true, std::memory_order_release);
        host.exit();
    }
    return installed;
}

Result<bool> Updates::install_once(const Host & host) {
    std::optional<Release> release;
    {
        const std::lock_guard lock(found_mutex_);
        // A copy, so a check that finishes during the download cannot change the release being
        // installed.
        release = found_;
    }
    if (!release) return fail("сначала проверьте обновления");
    bool downloaded = false;
    {
        const std::lock_guard lock(pending_mutex_);
        // A waiting archive counts only for the same version. If 1.3.0 waits and a check has since
        // found 1.4.0, the new one is downloaded and takes its place.
        downloaded = pending_ && pending_->version == release->version;
    }
    if (!downloaded) {
        auto archive = download(*release, host);
        if (!archive) return failure(archive, "не удалось скачать обновление");
        const std::lock_guard lock(pending_mutex_);
        pending_ = Pending{release->version, std::move(*archive)};
    }
    // Asked after the download, which can last up to half an hour, so the answer is fresh just
    // before the swap.
    if (host.busy()) return false;
    Pending taken;
    {
        // Only this install can empty the slot: the installation flag admits one at a time.
        const std::lock_guard lock(pending_mutex_);
        taken = std::move(*pending_);
        pending_.reset();
    }
    // The slot is already empty here, so after a failed swap the next install downloads again.
    if (auto installed = update::install(taken.archive, settings_.folder, settings_.program); !installed) {
        return failure(installed, "не удалось заменить программу. Проверьте, что папка программы ваша и "
                                  "доступна для записи, или скачайте новую версию с сайта");
    }
    return true;
}

Result<std::vector<std::uint8_t>> Updates::download(const Release & release, const Host & host) const {
    auto key = minisign::PublicKey::parse(settings_.public_key);
    if (!key) return failure(key);
    Collector archive(largest_archive, host.progress);
    http::Outcome ended = http::get(release.url, secure(settings_.http, std::chrono::seconds(1800)), {}, archive);
    if (auto received = archive.outcome(ended); !received) return failure(received);
    if (auto verified = minisign::verify(archive.body(), release.signature, *key, release.version); !verified) {
        return failure(verified);
    }
    // body() returns a reference, so without the move the whole archive would be copied.
    return std::move(archive.body());
}

Result<> relaunch(const fs::path & program) {
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) {
        return fail(Error::os(std::error_code(error, std::generic_category())));
    }
    // A session of its own, outliving ours; the signal state every process of ours starts from.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Ignored signals and the signal mask survive exec, so without these flags the new program
    // would inherit them from this process.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::string path = program.string();
    char * argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. The attributes are destroyed
    // before it is tested, so both outcomes release them.
    const int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail(Error::os(std::error_code(error, std::generic_category())).context(path));
    return {};
}

void reopen_if_asked(const fs::path & program) {
    if (!REOPEN.load(std::memory_order_acquire)) return;
    if (auto started = relaunch(program); !started) {
        std::fprintf(stderr, "программа не открылась заново: %s\n", started.error().message().c_str());
    }
}

}  // namespace orvel::update
