#include "app/recording/take.h"

#include "app/recording/mixer.h"
#include "app/recording/wav.h"
#include "app/role.h"
#include "core/call.h"
#include "core/child.h"
#include "core/resample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

namespace orvel::recording {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How far one track of a call may run ahead of the other: 100 ms.
constexpr std::size_t call_lag = 4800;
constexpr std::uint32_t live_rate = 16000;
// What may wait for the live worker, in samples: 8 s of a recording, 4 s of a call's two tracks.
// A worker slower than the sound misses the rest, and the recording itself loses nothing.
constexpr std::size_t live_backlog = 8 * live_rate;
// Sound that waited when the stop came is still written, for at most this long, so that a stop
// ends the recording within a second even behind a slow disk.
constexpr auto drain_time = 500ms;

std::int64_t milliseconds(std::uint64_t frames) { return static_cast<std::int64_t>(frames * 1000 / recording_rate); }

// The running live worker: the samples it is fed, and the child, which ends with it.
class LiveWorker {
public:
    LiveWorker(Child child, Sender<worker::Block> blocks) : child_(std::move(child)), blocks_(std::move(blocks)) {}
    LiveWorker(const LiveWorker &) = delete;
    LiveWorker & operator=(const LiveWorker &) = delete;
    ~LiveWorker() {
        (void)child_.kill();
        (void)child_.wait();
        blocks_.reset();
    }

    Child & child() { return child_; }
    // A worker that stopped reading is told by its output ending, not here.
    void feed(worker::Block block) {
        const std::size_t weight = block.size();
        blocks_.offer(std::move(block), weight, live_backlog);
    }

private:
    Child child_;
    Sender<worker::Block> blocks_;
};

Result<std::unique_ptr<LiveWorker>> spawn_live(const Paths & paths, Asr model, bool call, const Sender<Message> & sender) {
    if (!Catalogue::built_in().recogniser(model).installed(paths.models)) return fail("модель не скачана");
    auto job = worker::serialize(worker::LiveJob{paths.models, model, call});
    if (!job) return failure(job);
    auto child = role_command(paths.executable, Role::live).in(Stdio::pipe).out(Stdio::pipe).err(Stdio::null).spawn();
    if (!child) return fail(Error::os(child.error()).context("не удалось запустить распознавание"));
    auto [blocks, receiver] = channel<worker::Block>();
    auto live = std::make_unique<LiveWorker>(std::move(*child), std::move(blocks));
    if (auto writing = worker::write_live_input(std::move(live->child().in()), std::move(*job), std::move(receiver)); !writing)
        return failure(writing);
    auto reading = worker::read_live_output(std::move(live->child().out()), [sender](worker::LiveOutput output) {
        sender.send(std::visit([](auto & event) -> Message { return std::move(event); }, output));
    });
    if (!reading) return failure(reading);
    return live;
}

struct Call {
    Input computer;
    Mixer mixer;
    Resampler resampler{recording_rate, live_rate};
};

class Session {
public:
    Session(std::unique_ptr<LiveWorker> live, Input microphone, wav::Writer writer, std::optional<Call> call, const Setup & setup,
            std::int64_t id)
        : live_(std::move(live)), live_state_(live_ ? Live::loading : Live::off), microphone_(std::move(microphone)),
          writer_(std::move(writer)), call_(std::move(call)), store_(setup.store), queue_(setup.queue),
          announce_(setup.announce), id_(id), hours_(call_ ? 6 : 12), hour_(setup.hour) {}

    std::int64_t id() const { return id_; }
    void run(Receiver<Message> & messages, std::atomic<bool> & ended);

private:
    // None to go on; else the loop ends, with an error or without.
    using Flow = std::optional<Result<>>;

    Flow handle(Message message);
    Result<> drain(Receiver<Message> & messages);
    Flow heard(worker::Heard heard);
    Result<> save(const std::vector<float> & microphone, const std::vector<float> * computer);
    Result<> save_mixed(std::size_t lag);
    void tick();
    Result<> end(std::optional<Error> failed);
    Result<> mark_failed(const Error & cause);

    std::unique_ptr<LiveWorker> live_;
    Live live_state_;
    std::optional<Input> microphone_;
    wav::Writer writer_;
    Resampler resampler_{recording_rate, live_rate};
    std::vector<Segment> draft_;
    std::optional<Call> call_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<Queue> queue_;
    Announce announce_;
    std::int64_t id_;
    std::uint64_t frames_ = 0;
    std::uint64_t flushed_ = 0;
    bool paused_ = false;
    std::uint64_t hours_;
    std::uint64_t hour_;
};

Result<> Session::save(const std::vector<float> & microphone, const std::vector<float> * computer) {
    std::vector<std::int16_t> samples;
    if (computer) {
        const std::size_t n = std::min(microphone.size(), computer->size());
        samples.reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            samples.push_back(pcm16(microphone[i]));
            samples.push_back(pcm16((*computer)[i]));
        }
    } else {
        samples.reserve(microphone.size());
        for (const float x : microphone) samples.push_back(pcm16(x));
    }
    if (auto written = writer_.write(samples); !written) return failure(written, "запись на диск");
    frames_ += microphone.size();

    // The resamplers run without a live worker too, so that one never sees a seam.
    worker::Block block = resampler_.process(microphone);
    if (computer) {
        const std::vector<float> other = call_->resampler.process(*computer);
        const std::size_t n = std::min(block.size(), other.size());
        worker::Block both(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            both[2 * i] = block[i];
            both[2 * i + 1] = other[i];
        }
        block = std::move(both);
    }
    if (live_ && !block.empty()) live_->feed(std::move(block));
    return {};
}

Result<> Session::save_mixed(std::size_t lag) {
    auto [microphone, computer] = call_->mixer.take(lag);
    return save(microphone, &computer);
}

Session::Flow Session::handle(Message message) {
    if (auto * sound = std::get_if<MicrophoneSound>(&message)) {
        const std::vector<float> samples = microphone_->receive(std::move(sound->sound));
        if (paused_) return std::nullopt;
        if (!call_) {
            if (auto saved = save(samples, nullptr); !saved) return saved;
            return std::nullopt;
        }
        call_->mixer.add_microphone(samples);
        if (auto saved = save_mixed(call_lag); !saved) return saved;
    } else if (auto * computer = std::get_if<ComputerSound>(&message)) {
        if (!call_) return std::nullopt;
        const std::vector<float> samples = call_->computer.receive(std::move(computer->sound));
        if (paused_) return std::nullopt;
        call_->mixer.add_computer(samples);
        if (auto saved = save_mixed(call_lag); !saved) return saved;
    } else if (const auto * pause = std::get_if<Pause>(&message)) {
        if (!paused_ && call_) {
            if (auto saved = save_mixed(0); !saved) return saved;
        }
        paused_ = pause->paused;
        microphone_->reset_meter();
        if (call_) {
            call_->computer.reset_meter();
            call_->mixer.clear();
        }
    } else if (auto * change = std::get_if<Switch>(&message)) {
        change->reply.set_value(microphone_->switch_to(std::move(change->microphone)));
    } else if (std::holds_alternative<Stop>(message)) {
        return Result<>{};
    } else if (std::holds_alternative<worker::Ready>(message)) {
        live_state_ = Live::ready;
    } else if (auto * words = std::get_if<worker::Heard>(&message)) {
        return heard(std::move(*words));
    } else if (const auto * failed = std::get_if<worker::Failed>(&message)) {
        std::cerr << "текст на ходу: " << failed->text << '\n';
    } else {
        live_state_ = Live::off;
        live_.reset();
    }
    return std::nullopt;
}

Session::Flow Session::heard(worker::Heard heard) {
    for (const auto * segments : {&heard.done, &heard.draft}) {
        for (const Segment & segment : *segments) {
            // In a call the live worker numbers the microphone's speaker 0.
            if (call_ && segment.speaker != 0u) call_->computer.mark_heard();
            else microphone_->mark_heard();
        }
    }
    draft_ = std::move(heard.draft);
    auto stored = store_->append_phrases(id_, heard.done);
    if (!stored) std::cerr << "текст записи " << id_ << ": " << stored.error().message() << '\n';
    else announce_(Text{id_, std::move(*stored), draft_});
    return std::nullopt;
}

void Session::tick() {
    if (auto name = microphone_->reconnect()) announce_(Switched{std::move(*name)});
    if (call_) call_->computer.reconnect();
    Signal microphone = microphone_->signal();
    std::optional<Signal> computer;
    if (call_) computer = call_->computer.signal();
    if (paused_) {
        microphone.warning = std::nullopt;
        if (computer) computer->warning = std::nullopt;
    }
    announce_(State{id_, milliseconds(frames_), paused_, live_state_, std::move(microphone), std::move(computer)});
}

void Session::run(Receiver<Message> & messages, std::atomic<bool> & ended) {
    auto tick_at = Clock::now();
    auto flush_at = tick_at + 1s;
    std::optional<Error> failed;
    for (;;) {
        auto received = messages.recv_until(tick_at);
        if (received.closed) break;
        if (received.value) {
            if (Flow flow = handle(std::move(*received.value))) {
                // Only a stop ends the loop without an error.
                if (*flow) *flow = drain(messages);
                if (!*flow) failed = std::move(flow->error());
                break;
            }
        }
        const auto now = Clock::now();
        if (now >= flush_at) {
            if (frames_ != flushed_) {
                if (auto flushed = writer_.flush(); !flushed) {
                    failed = std::move(flushed.error()).context("запись на диск");
                    break;
                }
                flushed_ = frames_;
            }
            flush_at = now + 1s;
        }
        if (now >= tick_at) {
            tick();
            tick_at = now + 100ms;
        }
        if (frames_ >= hours_ * hour_) {
            failed = Error("запись остановлена: " + std::to_string(hours_) + " часов — предел для одного файла");
            break;
        }
    }
    const Result<> outcome = end(std::move(failed));
    ended.store(true);
    announce_(Stopped{id_, outcome ? std::nullopt : std::optional<std::string>(outcome.error().message())});
}

Result<> Session::drain(Receiver<Message> & messages) {
    const auto until = Clock::now() + drain_time;
    while (Clock::now() < until && frames_ < hours_ * hour_) {
        auto message = messages.try_recv();
        if (!message) break;
        if (Flow flow = handle(std::move(*message)); flow && !*flow) return std::move(*flow);
    }
    return {};
}

Result<> Session::end(std::optional<Error> failed) {
    std::optional<Error> remembered;
    if (!paused_ && call_) {
        if (auto saved = save_mixed(0); !saved) remembered = std::move(saved.error());
    }
    // The devices stop and the live worker ends before the file is finished.
    microphone_.reset();
    call_.reset();
    live_.reset();
    if (auto flushed = writer_.flush(); !flushed && !remembered) remembered = std::move(flushed.error()).context("запись на диск");
    // The disk may have taken less than was heard: the header and the row count what the file
    // kept, so that it plays whole anywhere.
    auto kept = writer_.settle();
    if (!kept && !remembered) remembered = std::move(kept.error()).context("запись на диск");

    std::optional<Error> ending;
    if (frames_ != 0) {
        if (!draft_.empty()) {
            if (auto stored = store_->append_phrases(id_, draft_); !stored)
                std::cerr << "черновик записи " << id_ << ": " << stored.error().message() << '\n';
        }
        if (auto finished = store_->finish_recording(id_, milliseconds(kept.value_or(frames_))); !finished) {
            // The row must not stay "recording": it fails with the first cause, and its audio
            // waits for a retry.
            const Error & cause = failed ? *failed : remembered ? *remembered : finished.error();
            if (auto marked = mark_failed(cause); !marked) {
                std::cerr << "запись " << id_ << ": " << marked.error().message() << '\n';
            }
            ending = std::move(finished.error());
            queue_->changed(id_);
        } else {
            queue_->wake();
            queue_->changed(id_);
            ending = std::move(remembered);
        }
    } else {
        auto removed = store_->remove(id_);
        if (removed) {
            queue_->kill(id_);
            removed = Paths::remove_audio(queue_->paths().audio, id_);
            if (removed) queue_->changed(id_);
        }
        ending = removed ? Error("микрофон не передал звук, записывать было нечего") : std::move(removed.error());
    }
    if (failed) return fail(std::move(*failed));
    if (ending) return fail(std::move(*ending));
    return {};
}

// The row fails with `cause`, its audio kept for a retry. A disk too full even for that, the
// database's reserve spent or never made, gets room from the end of the recording, a little
// at a time: a fraction of a second of sound rather than a row that stays recording.
Result<> Session::mark_failed(const Error & cause) {
    constexpr std::uint64_t step = 8 << 10;  // 85 ms of a recording, 43 ms of a call
    constexpr int most = 128;
    for (int given = 0;; ++given) {
        // The length of the sound kept: the disk took less than was heard, and what was given
        // back is gone.
        auto kept = writer_.frames();
        if (!kept) return failure(kept);
        auto marked = store_->fail_recording(id_, milliseconds(*kept), cause.message());
        if (marked || given == most || marked.error().code() != std::errc::no_space_on_device) return marked;
        auto room = writer_.give_back(step);
        if (!room || !*room) return marked;
    }
}

Result<std::unique_ptr<Session>> open(Setup & setup) {
    const bool call = setup.computer_opener.has_value();
    const auto wrap_microphone = [](Sound sound) { return Message(MicrophoneSound{std::move(sound)}); };
    auto microphone = Input::open(setup.microphone_opener, call ? InputRole::call_microphone : InputRole::solo_microphone,
                                  setup.microphone, setup.sender, wrap_microphone);
    if (!microphone) return failure(microphone);
    std::optional<Call> pair;
    if (call) {
        const auto wrap_computer = [](Sound sound) { return Message(ComputerSound{std::move(sound)}); };
        auto computer = Input::open(*setup.computer_opener, InputRole::computer_sound, std::nullopt, setup.sender, wrap_computer);
        if (!computer) return failure(computer);
        pair.emplace(Call{std::move(*computer), {}, {recording_rate, live_rate}});
    }

    auto id = setup.store->add_recording(setup.title, setup.model);
    if (!id) return failure(id);
    // From here on a failure takes the row away again: a row left recording would be queued at
    // the next start into a certain failure.
    const auto undo = [&](Error error) -> std::unexpected<Error> {
        if (auto removed = setup.store->remove(*id); !removed) return failure(removed);
        return fail(std::move(error));
    };
    if (call) {
        if (auto named = setup.store->set_names(*id, call::names({})); !named) return undo(std::move(named.error()));
    }
    const Paths & paths = setup.queue->paths();
    const auto file = paths.recording(*id);
    auto writer = wav::Writer::create(file, call ? 2 : 1);
    if (!writer) return undo(std::move(writer.error()).context("запись в " + file.string()));

    auto live = spawn_live(paths, setup.model, call, setup.sender);
    if (!live) std::cerr << "текст на ходу: " << live.error().message() << '\n';
    setup.queue->changed(*id);
    return std::make_unique<Session>(live ? std::move(*live) : nullptr, std::move(*microphone), std::move(*writer),
                                     std::move(pair), setup, *id);
}

}  // namespace

std::int16_t pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    return static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

void run_session(Setup setup) {
    auto session = open(setup);
    if (!session) {
        setup.reply.set_value(failure(session));
        return;
    }
    setup.reply.set_value((*session)->id());
    (*session)->run(setup.messages, *setup.ended);
}

}  // namespace orvel::recording
