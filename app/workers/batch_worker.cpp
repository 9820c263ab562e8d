#include "app/workers/batch_worker.h"

#include "common/audio.h"
#include "core/align.h"
#include "core/call.h"
#include "core/encode.h"
#include "core/media.h"
#include "core/models.h"
#include "core/peaks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace orvel::worker {

namespace fs = std::filesystem;

namespace {

// An existing copy this much shorter or longer than its source (ms) is still the same audio.
constexpr std::int64_t kShorterCopy = -5;
constexpr std::int64_t kLongerCopy = 200;

constexpr float kDecoded = 0.05f;
constexpr float kDiarised = 0.15f;
constexpr float kCallPrepared = 0.30f;

using LoadedDiarizer = Result<std::unique_ptr<Diarizer>>;
// A future of a thread started with std::async: its destructor joins, and an exception
// escaping the thread is rethrown where the result is taken, ending the process.
using Preload = std::future<LoadedDiarizer>;

// Recognition progress on top of a fixed base, one line per new whole percent at most.
class Reporter {
public:
    Reporter(float base, const Emit & emit) : base_(base), last_(percent(base)), emit_(emit) {}

    void operator()(float fraction) {
        const float done = std::min(1.0f, base_ + fraction * (1.0f - base_));
        const int whole = percent(done);
        if (whole <= last_) return;
        last_ = whole;
        emit_(Progress{done});
    }

private:
    static int percent(float fraction) { return static_cast<int>(fraction * 100.0f); }

    float base_;
    int last_;  // the base itself was written already
    const Emit & emit_;
};

const ModelFile & diariser_file() { return Catalogue::built_in().diariser; }

Result<std::unique_ptr<Recognizer>> load_recognizer(const Job & job, const Engines & engines) {
    return engines.recognizer(Catalogue::built_in().recogniser(job.model).path(job.models));
}

Result<std::vector<Segment>> recognize(const Job & job, Preload & preload, const Engines & engines,
                                       const Emit & emit) {
    auto samples = media::decode(job.source);
    if (!samples) return failure(samples);
    emit(Audio{audio::duration_ms(samples->size()), media::peaks_of(*samples)});
    emit(Progress{kDecoded});

    auto diarizer = preload.get();
    if (!diarizer) return failure(diarizer);
    auto spans = (*diarizer)->diarize(*samples);
    if (!spans) return failure(spans);
    diarizer->reset();
    emit(Progress{kDiarised});

    auto recognizer = load_recognizer(job, engines);
    if (!recognizer) return failure(recognizer);
    Reporter reporter(kDiarised, emit);
    auto words = align::recognize_turns(**recognizer, *samples, *spans, std::ref(reporter));
    if (!words) return failure(words);
    return align::segments(words->words, words->speakers);
}

Result<std::vector<Segment>> recognize_call(const Job & job, Preload & preload, const Engines & engines,
                                            const Emit & emit) {
    auto tracks = media::decode_call(job.source);
    if (!tracks) return failure(tracks);
    emit(Audio{audio::duration_ms(tracks->second.size()),
               media::peaks_of(tracks->first, tracks->second)});
    emit(Progress{kDecoded});

    auto diarizer = preload.get();
    if (!diarizer) return failure(diarizer);
    auto speech = call::listen(**diarizer, std::move(tracks->first), tracks->second);
    if (!speech) return failure(speech);
    diarizer->reset();
    emit(Progress{kCallPrepared});

    auto recognizer = load_recognizer(job, engines);
    if (!recognizer) return failure(recognizer);
    Reporter reporter(kCallPrepared, emit);
    return call::recognize(**recognizer, *speech, tracks->second, std::ref(reporter));
}

Result<Job> read_job() {
    flockfile(stdin);
    std::optional<std::string> line = read_line(stdin);
    const bool broken = !line && std::ferror(stdin);
    const int code = errno;
    funlockfile(stdin);
    if (broken) return fail(Error::os(std::error_code(code, std::generic_category())));
    // Input that ends before any line reads as an empty line, which is a bad job.
    auto job = parse_job(line.value_or(""));
    if (!job) return failure(job, "задание");
    return job;
}

// Reads standard input to its end; its closing is the request to stop.
void watch_input() {
    std::array<char, 4096> discard{};
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, discard.data(), discard.size());
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
    }
    // Holding the output lock keeps the job from writing a final line after the stop. A job
    // blocked on a full output pipe holds it, though, and the queue kills a worker slow to
    // leave: the encoder is stopped before any wait for the lock.
    const bool locked = ftrylockfile(stdout) == 0;
    media::stop_encoding();
    if (!locked) flockfile(stdout);
    leave(1);
}

}  // namespace

void emit(const Event & event) { write_line(stdout, serialize(event)); }

void leave(int status) { std::_Exit(status); }

Result<> copy(const Job & job) {
    std::error_code ignored;
    if (job.quality != Quality::copy && fs::exists(job.audio, ignored)) {
        const auto kept = media::length(job.audio);
        const auto source = media::length(job.source);
        if (kept && source && *kept - *source >= kShorterCopy && *kept - *source <= kLongerCopy) return {};
    }
    return media::encode_audio(job.source, job.audio, job.quality);
}

Result<std::vector<Segment>> process(const Job & job, const Engines & engines, const Emit & emit) {
    // Re-transcribing from the stored copy must leave that copy alone.
    std::optional<std::future<Result<>>> copying;
    if (job.source != job.audio) copying = std::async(std::launch::async, [&job] { return copy(job); });
    Preload preload = std::async(std::launch::async, [&] { return engines.diarizer(diariser_file().path(job.models)); });

    auto result = job.quality == Quality::call ? recognize_call(job, preload, engines, emit)
                                               : recognize(job, preload, engines, emit);
    if (copying) {
        auto copied = copying->get();
        if (!copied) return failure(copied);
    }
    return result;
}

void serve(const Engines & engines) {
    const auto job = read_job();
    std::thread(watch_input).detach();
    Result<std::vector<Segment>> result = job ? process(*job, engines, emit) : failure(job);
    emit(result ? Event{Done{std::move(*result)}} : Event{Failed{result.error().message()}});
}

}  // namespace orvel::worker
