// The sound server for the capture tests: the one the client library finds (./test starts a
// private one and names it in PULSE_SERVER). Each test adds sinks and sources of its own,
// named after its process, and removes them at the end. The server's defaults are shared by
// every test process, so a test holds a lock file for its whole run and puts the defaults
// back when it ends.
#pragma once

#include "app/platform/pulse.h"
#include "support/speak.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

// The standard output of a shell command; throws when it fails.
inline std::string output(const std::string & command) {
    std::FILE * pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 256> buffer;
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    if (pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Samples a capture delivered, for the test thread to wait on.
class Collected {
public:
    DataCallback callback() {
        return [this](std::optional<std::vector<float>> samples) {
            {
                const std::lock_guard lock(mutex_);
                if (samples) samples_.insert(samples_.end(), samples->begin(), samples->end());
                else ++lost_;
            }
            changed_.notify_all();
        };
    }
    // Until `want` holds, a minute at most.
    bool wait(const std::function<bool(const std::vector<float> &, int)> & want) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return want(samples_, lost_); });
    }
    bool wait_samples(std::size_t n) {
        return wait([n](const std::vector<float> & samples, int) { return samples.size() >= n; });
    }
    std::vector<float> samples() const {
        const std::lock_guard lock(mutex_);
        return samples_;
    }
    int lost() const {
        const std::lock_guard lock(mutex_);
        return lost_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    int lost_ = 0;
};

// A clean-up step whose failure leaves nothing worse.
inline void quietly(const std::string & command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "clean-up failed: %s\n", command.c_str());
}

class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = pulse::Connection::open();
        if (!server) GTEST_SKIP() << "no sound server (" << server.error().message() << "); ./test starts one";
        const auto lock_path = std::filesystem::temp_directory_path() / "orvel-pulse-tests.lock";
        lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
        auto info = server->server();
        ASSERT_TRUE(info) << info.error().message();
        defaults_ = *info;
    }

    void TearDown() override {
        if (lock_ < 0) return;
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) quietly("pactl unload-module " + *it);
        if (!defaults_.default_sink.empty()) quietly("pactl set-default-sink " + defaults_.default_sink);
        if (!defaults_.default_source.empty()) quietly("pactl set-default-source " + defaults_.default_source);
        ::close(lock_);
    }

    // A name of this test process's own.
    std::string name(const std::string & what) const { return "orvel" + std::to_string(getpid()) + "_" + what; }

    // The module's index.
    std::string load(const std::string & module, const std::string & arguments) {
        modules_.push_back(output("pactl load-module " + module + " " + arguments));
        return modules_.back();
    }
    void unload(const std::string & index) {
        quietly("pactl unload-module " + index);
        std::erase(modules_, index);
    }

    // A null sink (its monitor is what it plays).
    std::string null_sink(const std::string & what, unsigned rate) {
        const std::string sink = name(what);
        load("module-null-sink", "sink_name=" + sink + " rate=" + std::to_string(rate) + " channels=2");
        return sink;
    }

    // A source fed through a named pipe in `dir`; write to it with `write_pipe`.
    std::string pipe_source(const std::filesystem::path & dir, const std::string & what, const std::string & format,
                            unsigned rate, unsigned channels, const std::string & description) {
        const std::string source = name(what);
        last_module_ = load("module-pipe-source", "source_name=" + source + " file=" + (dir / (what + ".fifo")).string() + " format=" + format +
                                       " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                                       " source_properties=device.description=" + description);
        return source;
    }

    // Writes the bytes into a pipe source on a thread of its own: the source reads them at
    // its own pace.
    std::thread write_pipe(const std::filesystem::path & fifo, std::string bytes) {
        return std::thread([fifo, bytes = std::move(bytes)] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }

    template <class T>
    static std::string bytes_of(std::span<const T> values) {
        return std::string(reinterpret_cast<const char *>(values.data()), values.size_bytes());
    }

    std::string last_module_;

private:
    int lock_ = -1;
    pulse::Server defaults_;
    std::vector<std::string> modules_;
};

}  // namespace orvel::test
