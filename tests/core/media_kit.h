// Fixtures for the media tests: sound files made at test time with ffmpeg,
// sox and espeak-ng, a fake ffmpeg, the environment, and this process's children.
#pragma once

#include "core/child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

namespace fs = std::filesystem;

// Runs a fixture tool; a failure fails the test with the tool's standard error.
inline void make(const std::vector<std::string> & argv) {
    Command command(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
    command.in(Stdio::null).out(Stdio::null).err(Stdio::pipe);
    auto child = command.spawn();
    ASSERT_TRUE(child) << argv.front() << ": " << child.error().message();
    auto errors = PipeReader::start(std::move(child->err()));
    ASSERT_TRUE(errors);
    const std::string text = errors->join();
    const auto status = child->wait();
    ASSERT_TRUE(status && status->success()) << argv.front() << ": " << text;
}

// A generated sine tone.
inline fs::path sine(const TempDir & dir, const std::string & name, double seconds, int rate = 44100,
                     int channels = 1) {
    const fs::path out = dir / name;
    make({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds), "-ac",
          std::to_string(channels), "-y", out.string()});
    return out;
}

// A Russian phrase spoken at 48 kHz, padded with silence before and after.
inline fs::path speech(const TempDir & dir, const std::string & name, const std::string & text, double before = 0,
                       double after = 0) {
    const fs::path raw = dir / (name + ".raw.wav"), out = dir / name;
    make({"espeak-ng", "-v", "ru", "-w", raw.string(), text});
    make({"sox", raw.string(), "-r", "48000", out.string(), "pad", std::to_string(before), std::to_string(after)});
    return out;
}

// A two-channel call recording: the microphone speaks first, the far end after 3 s.
inline fs::path call_wav(const TempDir & dir) {
    const fs::path mic = speech(dir, "mic.wav", "Привет, это проверка связи", 0, 3);
    const fs::path far = speech(dir, "far.wav", "Да, я вас слышу хорошо", 3, 0);
    const fs::path out = dir / "call.wav";
    make({"sox", "-M", mic.string(), far.string(), out.string()});
    return out;
}

inline fs::path fake_ffmpeg() { return fs::path(ORVEL_SOURCE_DIR) / "tests/core/fake_ffmpeg.py"; }

// The argument vectors the fake ffmpeg was called with, in order.
inline std::vector<std::vector<std::string>> fake_calls(const fs::path & log) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
}

// Processes whose parent is this one, zombies included.
inline std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto & entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        try {
            std::ifstream stat(entry.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (const std::exception &) {
            continue;  // the process ended while the list was read
        }
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

inline std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether the process is gone or a zombie waiting for its reaper.
inline bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Whether it has ended within five seconds.
inline bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended(pid);
}

}  // namespace orvel::test
