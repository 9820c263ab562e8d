/*
 * Fetches a model's missing files one after another, and installs a file only after its finished
 * bytes hash to the catalogue's digest. download() claims the single running slot, sums the sizes
 * of the missing files into a Share and hands the list to fetch(). That goes through fetch_file()
 * and receive() to http::get, which feeds a PartWriter. The stop flag travels by reference down
 * this whole path: a result of false means stopped, an error means failed, and both go straight
 * back up. A file's steps must keep their order: write, fsync, hash, publish.
 */
#include "app/download/download.h"

#include "core/child.h"
#include "core/file_error.h"
#include "core/private_files.h"
#include "core/publish.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block = 256 * 1024;
constexpr std::string_view interrupted = "связь прервалась, загрузку можно продолжить";
constexpr std::string_view request_failed = "не удалось скачать модель";

// The share of the whole download, sent only when its per-mille grows.
struct Share {
    // Bytes of the files that were missing when download() started, so the share reaches 1 when
    // the last of them is done.
    std::uint64_t total = 0;
    std::uint64_t finished = 0;  // bytes of the files done
    std::uint64_t sent = 0;      // the last per-mille sent
    const Downloads::Progress & progress;

    void report(std::uint64_t done) {
        // With a total of 2000 bytes, done = 3 gives 1 per mille and sends 0.0015; done = 1 gives
        // 0 and sends nothing. A transfer that starts again from 0 stays silent until it passes
        // the last value sent, so the page never sees the share fall. The max() avoids a division
        // by zero.
        const std::uint64_t permille = done * 1000 / std::max<std::uint64_t>(total, 1);
        if (permille <= sent) return;
        sent = permille;
        progress(static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
    }
};

// The first byte of "bytes START-END/TOTAL".
std::optional<std::uint64_t> range_start(std::string_view content_range) {
    constexpr std::string_view unit = "bytes ";
    if (!content_range.starts_with(unit)) return std::nullopt;
    content_range.remove_prefix(unit.size());
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(content_range.data(), content_range.data() + content_range.size(), start);
    if (error != std::errc() || end == content_range.data() + content_range.size() || *end != '-') return std::nullopt;
    return start;
}

// Streams one response body into the unfinished file, appending to the bytes already there
// when the server sent the rest (206 from exactly that offset) and from 0 otherwise.
class PartWriter final : public http::Receiver {
public:
    // `have` is the offset that was asked for. begin() sets it to 0 when the server sends the
    // whole file instead, and take() then advances it, so have() ends as the length of the
    // unfinished file.
    PartWriter(fs::path part, const ModelFile & file, std::uint64_t have, const std::atomic<bool> & stop, Share & share)
        : part_(std::move(part)), size_(file.size), have_(have), stop_(stop), share_(share) {}

    bool begin(const http::Response & response) override {
        if (response.status == 206) {
            // A part from anywhere else cannot be joined to what is there: start again.
            if (range_start(response.content_range) != have_) {
                misplaced_ = true;
                return false;
            }
        } else {
            // The body starts at the file's first byte, so the truncation below must drop the old
            // bytes before new ones arrive.
            have_ = 0;
        }
        auto opened = private_files::open(part_, O_WRONLY | O_CREAT);
        std::error_code failed = opened ? std::error_code() : opened.error();
        if (opened && (ftruncate(opened->get(), static_cast<off_t>(have_)) != 0 ||
                       lseek(opened->get(), static_cast<off_t>(have_), SEEK_SET) < 0)) {
            failed = {errno, std::system_category()};
        }
        if (failed) {
            error_ = file_error(failed).context("запись " + part_.string());
            return false;
        }
        file_ = std::move(*opened);
        // One byte past the size at most, so that the digest check sees a surplus.
        limit_ = size_ - have_ + 1;
        return true;
    }

    bool take(std::span<const char> bytes) override {
        if (stop_.load(std::memory_order_acquire)) return false;
        // For a size of 100 with 40 bytes present the limit is 61. A body of 70 bytes is cut to
        // 61, have_ becomes 101 and full_ stops the transfer. A body of exactly 60 leaves a limit
        // of 1 and ends normally.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit_));
        if (const std::error_code error = file_.write_all({bytes.data(), n})) {
            error_ = file_error(error).context("не удалось записать модель на диск");
            return false;
        }
        have_ += n;
        limit_ -= n;
        // Bytes kept from an earlier run count as downloaded, so a resumed file starts at its old
        // share. The surplus byte is left out, or the share could pass 1.
        share_.report(share_.finished + std::min(size_, have_));
        full_ = limit_ == 0;
        return !full_;
    }

    bool go_on() override { return !stop_.load(std::memory_order_acquire); }

    // The server sent a part that does not continue the file.
    bool misplaced() const { return misplaced_; }
    // The body went past the size and was cut there.
    bool full() const { return full_; }
    std::optional<Error> & error() { return error_; }
    std::uint64_t have() const { return have_; }
    const Fd & file() const { return file_; }

private:
    fs::path part_;
    std::uint64_t size_;
    std::uint64_t have_;
    std::uint64_t limit_ = 0;
    // Owned by Downloads and set from another thread, while share_ lives on the stack of
    // download(); the writer must not outlive that call.
    const std::atomic<bool> & stop_;
    Share & share_;
    Fd file_;
    bool misplaced_ = false;
    bool full_ = false;
    std::optional<Error> error_;
};

// Reads the file back from disk, so bytes kept from earlier runs are checked together with the new
// ones. The result is lower-case hex, and the catalogue's digest has to be written the same way to
// match.
Result<std::string> sha256(const fs::path & path) {
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(file_error(errno));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 недоступен");
    std::vector<char> buffer(block);
    while (true) {
        const auto n = file.read(buffer.data(), buffer.size());
        if (!n) return fail(file_error(n.error()));
        if (*n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), *n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// Requests the rest of the file into its unfinished file. False when stopped.
Result<bool> receive(const std::string & url, const fs::path & part, const ModelFile & file, std::uint64_t have,
                     const std::atomic<bool> & stop, Share & share, const http::Settings & settings) {
    // Runs at most twice: the second round happens only after a misplaced part and asks for the
    // whole file, without a Range header.
    for (bool again = true;; again = false) {
        std::vector<std::string> headers;
        if (have > 0) headers.push_back("Range: bytes=" + std::to_string(have) + "-");
        PartWriter writer(part, file, have, stop, share);
        http::Outcome outcome = http::get(url, settings, headers, writer);
        // The order of these checks matters. A stop, a disk error, a misplaced part and a surplus
        // all make http::get report a failed transfer as well, so the writer's own reasons are
        // read before the outcome's error.
        if (stop.load(std::memory_order_acquire)) return false;
        if (writer.error()) return fail(std::move(*writer.error()));
        if (writer.misplaced()) {
            if (!again || have == 0) return fail(Error("сервер прислал не ту часть файла").context(std::string(request_failed)));
            have = 0;
            continue;
        }
        if (outcome.error && !writer.full()) {
            return fail(std::move(*outcome.error).context(std::string(outcome.began ? interrupted : request_failed)));
        }
        // The bytes must be on disk before the file can be published under its final name;
        // otherwise a power cut could leave an installed name with missing contents.
        if (fsync(writer.file().get()) != 0) return fail(file_error(errno));
        // A response can end without an error and still be short. The bytes stay, and the next
        // download asks for the rest.
        if (writer.have() < file.size) return fail(std::string(interrupted));
        return true;
    }
}

// One file into the models folder: resumed, verified, renamed. False when stopped.
Result<bool> fetch_file(const ModelFile & file, const Catalogue & catalogue, const fs::path & models,
                        const std::atomic<bool> & stop, Share & share, const http::Settings & settings) {
    if (!file.pinned()) {
        return fail(Error("в этой сборке нет контрольной суммы файла " + file.name).context(std::string(request_failed)));
    }
    const fs::path part = models / (file.name + ".part");
    std::error_code error;
    std::uint64_t have = fs::file_size(part, error);
    // On an error, such as no unfinished file yet, file_size returns the largest possible number,
    // which would look like an oversized file below.
    if (error) have = 0;
    if (have > file.size) {
        if (!fs::remove(part, error)) return fail(file_error(error));
        have = 0;
    }
    // A complete unfinished file, left by a run that ended before publishing, skips the network
    // and goes straight to the digest check. It also keeps `have` below the size, which
    // PartWriter's limit relies on.
    if (have < file.size) {
        auto received = receive(file.url(catalogue.hub), part, file, have, stop, share, settings);
        if (!received || !*received) return received;
    }
    auto digest = sha256(part);
    if (!digest) return failure(digest);
    if (*digest != file.digest) {
        // Resuming could never repair wrong bytes, so the next attempt has to start from nothing.
        if (!fs::remove(part, error)) return fail(file_error(error));
        return fail("файл " + file.name + " повреждён, скачайте его ещё раз");
    }
    if (const std::error_code published = media::publish(part, file.path(models))) return fail(file_error(published));
    return true;
}

Result<bool> fetch(const std::vector<const ModelFile *> & files, const Catalogue & catalogue, const fs::path & models,
                   const std::atomic<bool> & stop, Share & share, const http::Settings & settings) {
    if (const std::error_code error = private_files::make_folder(models)) {
        return fail(file_error(error).context("папка " + models.string()));
    }
    for (const ModelFile * file : files) {
        if (!file->installed(models)) {
            auto fetched = fetch_file(*file, catalogue, models, stop, share, settings);
            if (!fetched || !*fetched) return fetched;
        }
        // Counted even when the file turned out to be installed by now, since the total includes
        // it. The report also covers a file that needed no transfer and so never reached take().
        share.finished += file->size;
        share.report(share.finished);
    }
    return true;
}

// A model's files in the order they are fetched: the diariser every job needs, then the model's own.
std::array<const ModelFile *, 2> files_of(const Catalogue & catalogue, Asr model) {
    return {&catalogue.diariser, &catalogue.recogniser(model)};
}

}  // namespace

Downloads::Downloads(fs::path models, Catalogue catalogue, http::Settings http)
    : models_(std::move(models)), catalogue_(std::move(catalogue)), http_(std::move(http)) {}

std::vector<ModelState> Downloads::states() const {
    std::vector<ModelState> out;
    // A missing diariser is counted for both models, so the two numbers must not be added up.
    for (const Asr asr : {Asr::multi, Asr::v4}) {
        ModelState state{asr, 0};
        for (const ModelFile * file : files_of(catalogue_, asr)) {
            if (!file->installed(models_)) state.missing += file->size;
        }
        out.push_back(state);
    }
    return out;
}

Result<bool> Downloads::download(Asr model, const Progress & progress) {
    // The exchange tests and claims the slot in one step, so of two simultaneous calls one gets
    // the error. Done frees the slot on each way out after this.
    if (running_.exchange(true)) return fail("модель уже скачивается");
    struct Done {
        std::atomic<bool> & running;
        ~Done() { running.store(false); }
    } done{running_};
    // Cleared only once the slot is claimed. Done earlier, a refused second call would wipe out a
    // stop meant for the download that is running.
    stop_.store(false, std::memory_order_release);

    std::vector<const ModelFile *> files;
    Share share{0, 0, 0, progress};
    for (const ModelFile * file : files_of(catalogue_, model)) {
        if (file->installed(models_)) continue;
        files.push_back(file);
        share.total += file->size;
    }
    // With nothing missing the list is empty: the folder is still created, no progress is sent and
    // the result is true.
    return fetch(files, catalogue_, models_, stop_, share, http_);
}

void Downloads::stop() { stop_.store(true, std::memory_order_release); }

}  // namespace orvel
