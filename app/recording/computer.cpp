#include "app/recording/computer.h"

#include "app/recording/microphone.h"
#include "app/platform/pulse.h"

namespace orvel::computer {

namespace {

// The watch goes first, so that a change noticed while stopping never reaches the callback
// after the recording stopped.
class Watched : public Stream {
public:
    Watched(pulse::Connection watch, std::unique_ptr<Stream> recording)
        : recording_(std::move(recording)), watch_(std::move(watch)) {}

private:
    std::unique_ptr<Stream> recording_;
    pulse::Connection watch_;  // released first
};

Result<Capture> capture(DataCallback callback) {
    auto watch = pulse::Connection::open();
    if (!watch) return failure(watch);
    auto info = watch->server();
    if (!info) return failure(info);
    auto sink = info->default_sink.empty() ? Result<std::optional<pulse::Sink>>() : watch->sink(info->default_sink);
    if (!sink) return failure(sink);
    if (!*sink) return fail("нет устройства вывода звука");
    auto recording = microphone::open_source((*sink)->monitor, callback);
    if (!recording) return failure(recording);
    // A new default output, or a new rate of the same one, is followed by opening again.
    if (auto watching = watch->watch_default_sink(**sink, [callback] { callback(std::nullopt); }); !watching)
        return failure(watching);
    return Capture{"Звук компьютера", std::make_unique<Watched>(std::move(*watch), std::move(recording->stream)),
                   recording->rate};
}

}  // namespace

Result<Capture> open(std::optional<std::string>, DataCallback callback) {
    auto opened = capture(std::move(callback));
    if (!opened) return failure(opened, "не удалось получить звук компьютера");
    return opened;
}

bool allowed() { return true; }

}  // namespace orvel::computer
