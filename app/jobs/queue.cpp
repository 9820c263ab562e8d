#include "app/jobs/queue.h"

#include "app/jobs/protocol.h"
#include "app/recording/wav.h"
#include "app/role.h"
#include "common/utf8.h"
#include "core/call.h"
#include "core/file_error.h"
#include "core/json.h"
#include "core/media.h"
#include "core/models.h"
#include "core/text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <expected>
#include <utility>

namespace orvel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace queue {

std::string serialize(const Update & update) {
    json::Writer out;
    out.begin_object();
    if (const auto * changed = std::get_if<Changed>(&update)) {
        out.key("type").string("changed").key("id").integer(changed->id);
    } else if (const auto * progress = std::get_if<Progress>(&update)) {
        out.key("type").string("progress").key("id").integer(progress->id).key("value").number(progress->value);
    } else {
        out.key("type").string("notSaved").key("error").string(std::get<NotSaved>(update).error);
    }
    out.end_object();
    return out.text();
}

}  // namespace queue

namespace {

// Lines of a pipe, read in blocks of 8 KiB; a line may be longer than a block.
class LineReader {
public:
    explicit LineReader(Fd fd) : fd_(std::move(fd)) {}

    // The next line without its line feed; nothing at the end of the pipe. The last line
    // counts even without a line feed.
    std::expected<std::optional<std::string>, std::error_code> next() {
        for (;;) {
            if (const auto end = pending_.find('\n', scanned_); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = pending_.size();
            if (ended_) {
                if (pending_.empty()) return std::nullopt;
                return std::exchange(pending_, {});
            }
            const auto n = fd_.read(block_.data(), block_.size());
            if (!n) return std::unexpected(n.error());
            if (*n == 0) ended_ = true;
            pending_.append(block_.data(), *n);
        }
    }

private:
    Fd fd_;
    std::array<char, 8192> block_{};
    std::string pending_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

// Closes the input, which asks a worker to stop, and kills one still alive 2 seconds later.
void stop(Child & child) {
    child.in().reset();
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        const auto status = child.try_wait();
        if (!status || *status) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(5ms);
    }
    (void)child.kill();
    (void)child.wait();
}

// "процесс завершился с кодом 3", "процесс завершён сигналом 9 (SIGKILL)",
// "процесс завершён сигналом 6 (SIGABRT), записан дамп памяти".
std::string exit_text(const ExitStatus & status) {
    if (const auto code = status.code()) return "процесс завершился с кодом " + std::to_string(*code);
    const auto signal = status.signal();
    if (!signal) return "процесс завершился с состоянием " + std::to_string(status.raw());
    std::string text = "процесс завершён сигналом " + std::to_string(*signal);
    if (const char * name = sigabbrev_np(*signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status.raw())) text += ", записан дамп памяти";
    return text;
}

// The last line of a worker's standard error, without white space at either end.
std::string last_line(std::string_view errors) {
    const std::string_view trimmed = text::trim(errors);
    const auto feed = trimmed.rfind('\n');
    return std::string(text::trim(feed == std::string_view::npos ? trimmed : trimmed.substr(feed + 1)));
}

// A worker that ended without a result: the file it was recognising, what ended it, its last
// words; each part only when there is one.
Error interrupted(const fs::path & source, const std::string & status, std::string_view errors) {
    std::string text = "распознавание файла " + media::display(source) + " прервалось";
    for (const std::string & cause : {status, last_line(errors)}) {
        if (!cause.empty()) text += ": " + cause;
    }
    return Error(text);
}

// How soon a pass that a store error stopped is tried again.
constexpr auto claim_again = 1s;
// How long one that a full disk stopped waits for more room before it is tried all the same:
// room can come back without the disk's count growing, in space the database already holds.
constexpr auto full_disk_again = 1min;

// What stopped the last pass. A full disk would refuse each claim again, and a claim reads the
// items older than the one it takes, thousands of pages of a large library every second: so
// the pass is tried again only once the disk has more room than it had before the claim that
// failed. That room is read before the claim, as room made after the failure and before a
// reading would go unseen for a minute.
class Stall {
public:
    Stall(const Error & error, std::optional<std::uint64_t> room) : at_(std::chrono::steady_clock::now()) {
        if (error.code() != std::errc::no_space_on_device || !room) return;
        full_ = true;
        room_ = *room;
    }

    bool worth_trying(const Store & store) const {
        if (!full_ || std::chrono::steady_clock::now() - at_ >= full_disk_again) return true;
        const auto room = store.room();
        return !room || *room > room_;
    }

private:
    bool full_ = false;
    std::uint64_t room_ = 0;  // what the disk had before the claim that failed
    std::chrono::steady_clock::time_point at_;
};

bool models_installed(const fs::path & models, Asr model) {
    const Catalogue & catalogue = Catalogue::built_in();
    return catalogue.diariser.installed(models) && catalogue.recogniser(model).installed(models);
}

}  // namespace

struct Queue::Transcript {
    std::vector<Segment> segments;
    worker::Quality quality;
};

Queue::Queue(std::shared_ptr<Store> store, std::shared_ptr<Folder> folder, Paths paths, std::shared_ptr<queue::Sink> sink)
    : store_(std::move(store)), folder_(std::move(folder)), paths_(std::move(paths)), sink_(std::move(sink)) {}

Queue::~Queue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        if (current_) stop(current_->child);
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Queue::start() {
    thread_ = std::thread([this] { run(); });
}

void Queue::wake() {
    {
        const std::lock_guard lock(mutex_);
        wake_ = true;
    }
    woken_.notify_one();
}

void Queue::kill(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    if (current_ && current_->id == id) stop(current_->child);
}

std::optional<queue::Running> Queue::running() const {
    const std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return queue::Running{current_->id, current_->progress};
}

bool Queue::stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void Queue::run() {
    // Here rather than in set-up: listing a large or slow records folder must not hold back
    // the window. Set-up has already settled the changes a kill cut short.
    (void)folder_->tidy();
    save_forgotten();
    std::optional<Stall> stall;
    for (;;) {
        bool woken = true;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [this] { return wake_ || stopping_; };
            // A pass the store stopped is tried again by itself: the command that queued the
            // item waiting has already replied, and no other may come.
            if (stall) woken = woken_.wait_for(lock, claim_again, ready);
            else woken_.wait(lock, ready);
            if (stopping_) return;
            wake_ = false;
        }
        if (!woken && !stall->worth_trying(*store_)) continue;
        std::optional<std::uint64_t> room;
        if (auto drained = drain(stall.has_value(), room); drained) stall.reset();
        else stall.emplace(drained.error(), room);
    }
}

void Queue::save_forgotten() {
    auto ids = store_->unsaved();
    if (!ids) return;
    for (const std::int64_t id : *ids) {
        save_to_folder(id);
        send(queue::Changed{id});
    }
}

void Queue::save_to_folder(std::int64_t id) {
    // The audio a reveal copies too: an older item's is {id}.mp3.
    const fs::path audio = paths_.audio_file(id);
    if (!Paths::present(audio)) return;
    if (auto written = folder_->write(id, audio); !written) send(queue::NotSaved{written.error().message()});
}

Result<> Queue::drain(bool stalled, std::optional<std::uint64_t> & room) {
    while (!stopping()) {
        room = store_->room();
        auto item = store_->take_queued();
        if (!item) {
            if (!stalled) std::fprintf(stderr, "очередь: %s\n", item.error().message().c_str());
            return failure(item);
        }
        if (!*item) return {};
        process(**item);
        stalled = false;
    }
    return {};
}

void Queue::process(const Summary & item) {
    const std::int64_t id = item.id;
    send(queue::Changed{id});
    auto transcript = transcribe(item);
    {
        const std::lock_guard lock(mutex_);
        current_.reset();
    }
    paths_.drop_unfinished_copy(id);
    // Killed on the way out: the item stays running and is queued again at the next start.
    if (stopping()) return;

    Result<> stored;
    if (transcript) {
        const Speakers names = transcript->quality == worker::Quality::call ? call::names(transcript->segments) : Speakers{};
        auto finished = store_->finish(id, transcript->segments, names);
        if (!finished) {
            stored = failure(finished, "не удалось сохранить расшифровку");
        } else if (*finished) {
            paths_.drop_copied_recording(id);
        }
    } else {
        stored = failure(transcript);
    }
    if (!stored) {
        const std::string text = stored.error().message();
        const Status from[] = {Status::running};
        if (auto moved = store_->transition(id, from, Status::failed, text); !moved) {
            std::fprintf(stderr, "статус записи %lld: %s\n", static_cast<long long>(id), moved.error().message().c_str());
            send(queue::NotSaved{text});
        }
    }

    if (auto now = store_->summary(id)) paths_.settle(id, !*now);
    if (item.source.empty()) save_to_folder(id);
    send(queue::Changed{id});
}

Result<Queue::Transcript> Queue::transcribe(const Summary & item) {
    const std::int64_t id = item.id;
    if (!models_installed(paths_.models, item.model)) return fail("модель не скачана, откройте «Модели»");

    const fs::path wav = paths_.recording(id);
    const bool recorded = Paths::present(wav);
    if (recorded) {
        if (auto repaired = wav::repair_header(wav); !repaired) {
            return failure(repaired, "несжатая запись");
        }
    }

    worker::Job job{.audio = paths_.copy_path(id), .models = paths_.models, .model = item.model};
    if (recorded) {
        job.source = wav;
        job.quality = wav::channels(wav) == 2 ? worker::Quality::call : worker::Quality::original;
    } else if (!item.source.empty() && Paths::present(item.source)) {
        job.source = item.source;
        job.quality = worker::Quality::copy;
    } else {
        job.source = paths_.audio_file(id);
        // The user knows an imported item by their own file, not by our copy of it.
        if (!item.source.empty() && !Paths::present(job.source)) {
            return fail(file_error(ENOENT).context("не найден файл " + media::display(item.source)));
        }
        const bool call = item.source.empty() && media::has_call_track(job.source);
        job.quality = call ? worker::Quality::call : worker::Quality::copy;
    }

    // Serialised before the worker starts, so that a path it cannot carry starts nothing.
    auto line = worker::serialize(job);
    if (!line) return failure(line);
    auto segments = run_worker(id, job.source, *line);
    if (!segments) return failure(segments);
    return Transcript{std::move(*segments), job.quality};
}

Result<std::vector<Segment>> Queue::run_worker(std::int64_t id, const fs::path & source, const std::string & job) {
    Command command = role_command(paths_.executable, Role::worker);
    // Its own group, so that an encoder it started dies with it even when it is killed.
    command.own_group().in(Stdio::pipe).out(Stdio::pipe).err(Stdio::pipe);
    auto child = command.spawn();
    if (!child) return fail(Error::os(child.error()).context("не удалось запустить распознавание"));
    auto errors = PipeReader::start(std::move(child->err()));
    // The child is killed and reaped when it goes out of scope here.
    if (!errors) return fail(Error::os(errors.error()).context("не удалось запустить распознавание"));
    LineReader output(std::move(child->out()));
    // A write error shows as the worker failing or ending without a result.
    (void)child->in().write_all(job + "\n");
    {
        const std::lock_guard lock(mutex_);
        current_.emplace(Current{std::move(*child), id, 0});
        // Started while the queue was being released, after it stopped the running worker.
        if (stopping_) stop(current_->child);
    }

    std::optional<Result<std::vector<Segment>>> outcome;
    // Once set the job has failed here: the worker is asked to stop and its output is read
    // to the end all the same, so that it never blocks on a full pipe.
    std::optional<Error> broken;
    auto give_up = [&](Error error) {
        broken = std::move(error);
        close_input();
    };

    if (auto now = store_->summary(id); !now) {
        give_up(std::move(now.error()));
    } else if (!*now || (*now)->status != Status::running) {
        kill(id);
    }

    for (;;) {
        auto line = output.next();
        if (!line) {
            if (!broken) give_up(Error::os(line.error()).context("вывод распознавания"));
            break;
        }
        if (!*line) break;
        if (broken) continue;
        if (!utf8::valid(**line)) {
            give_up(Error("строка не в кодировке UTF-8").context("вывод распознавания"));
            continue;
        }
        auto event = worker::parse_event(**line);
        if (!event) continue;
        if (const auto * audio = std::get_if<worker::Audio>(&*event)) {
            if (auto saved = store_->set_audio(id, audio->duration_ms, audio->peaks); !saved) {
                give_up(std::move(saved.error()));
            } else {
                send(queue::Changed{id});
            }
        } else if (const auto * progress = std::get_if<worker::Progress>(&*event)) {
            {
                const std::lock_guard lock(mutex_);
                if (current_) current_->progress = progress->fraction;
            }
            send(queue::Progress{id, progress->fraction});
        } else if (auto * done = std::get_if<worker::Done>(&*event)) {
            outcome = std::move(done->segments);
        } else {
            outcome = fail(std::get<worker::Failed>(*event).text);
        }
    }

    const std::string status = finish_worker();
    const std::string stderr_text = utf8::repaired(errors->join());
    if (broken) return fail(std::move(*broken));
    if (!outcome) return fail(interrupted(source, status, stderr_text));
    return std::move(*outcome);
}

void Queue::close_input() {
    const std::lock_guard lock(mutex_);
    if (current_) current_->child.in().reset();
}

// Its output has ended, so a worker is leaving or has closed its output for good: the
// wait is bounded by the kill.
std::string Queue::finish_worker() {
    const std::lock_guard lock(mutex_);
    if (!current_) return {};
    stop(current_->child);
    const auto status = current_->child.wait();
    return status ? exit_text(*status) : std::string();
}

}  // namespace orvel
