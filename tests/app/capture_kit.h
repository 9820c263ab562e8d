// Devices for Inputs without a sound server: an opener over a table of named devices whose
// streams the test feeds by hand, and a clock the test moves.
#pragma once

#include "app/recording/input.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

class ManualClock {
public:
    Input::Clock clock() const {
        return [now = now_] { return *now; };
    }
    void advance(std::chrono::milliseconds by) { *now_ += by; }

private:
    std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

// Every stream opened, newest last; a stream's callback stays callable after it stopped, as a
// late block from a device thread would arrive.
class FakeDevices {
public:
    struct Device {
        std::string name;
        std::uint32_t rate = recording_rate;
    };

    // Which devices can be opened; "" is the system default.
    void plug(const std::string & id, Device device) {
        const std::lock_guard lock(mutex_);
        devices_[id] = std::move(device);
    }
    void unplug(const std::string & id) {
        const std::lock_guard lock(mutex_);
        devices_.erase(id);
    }

    Opener opener() {
        return [this](std::optional<std::string> id, DataCallback callback) -> Result<Capture> {
            const std::lock_guard lock(mutex_);
            ++attempts_;
            const auto found = devices_.find(id.value_or(""));
            if (found == devices_.end()) return fail("выбранный микрофон не подключён");
            auto open = std::make_shared<std::atomic<bool>>(true);
            streams_.push_back(Opened{id, std::move(callback), open});
            return Capture{found->second.name, std::make_unique<FakeStream>(open), found->second.rate};
        };
    }

    // Opening attempts, failed ones included.
    std::size_t attempts() const {
        const std::lock_guard lock(mutex_);
        return attempts_;
    }
    std::size_t opened() const {
        const std::lock_guard lock(mutex_);
        return streams_.size();
    }
    // Whether stream `index` (in opening order) still runs.
    bool running(std::size_t index) const {
        const std::lock_guard lock(mutex_);
        return *streams_.at(index).open;
    }
    std::optional<std::string> requested(std::size_t index) const {
        const std::lock_guard lock(mutex_);
        return streams_.at(index).id;
    }
    // Calls the data callback of stream `index` (the newest by default).
    void deliver(std::optional<std::vector<float>> samples, std::optional<std::size_t> index = std::nullopt) {
        DataCallback callback;
        {
            const std::lock_guard lock(mutex_);
            callback = streams_.at(index.value_or(streams_.size() - 1)).callback;
        }
        callback(std::move(samples));
    }

private:
    class FakeStream : public Stream {
    public:
        explicit FakeStream(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
        ~FakeStream() override { *open_ = false; }

    private:
        std::shared_ptr<std::atomic<bool>> open_;
    };
    struct Opened {
        std::optional<std::string> id;
        DataCallback callback;
        std::shared_ptr<std::atomic<bool>> open;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
    std::vector<Opened> streams_;
    std::size_t attempts_ = 0;
};

}  // namespace orvel::test
