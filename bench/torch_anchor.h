// Runs a PyTorch reference script of bench/ as a child and collects its
// "<mode> <threads> <size> <seconds>" lines: the anchor a benchmark's figures
// are printed against. Absent (python3-torch not installed) it yields nothing.
// ReferenceProcess keeps a reference running and asks it for one pass at a
// time, so that its passes interleave with ours; median, ratios and spread sum
// the interleaved passes up.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace orvel::bench {

// Seconds by (mode, threads, size).
using TorchTimes = std::map<std::tuple<std::string, int, long>, double>;

inline bool torch_available() {
    return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0;
}

// The script (a file of bench/) with its arguments; standard error passes through.
inline TorchTimes run_torch(const std::string & script_and_args) {
    TorchTimes times;
    const std::string command = "/usr/bin/python3 " ORVEL_SOURCE_DIR "/bench/" + script_and_args;
    FILE * pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return times;
    char mode[32];
    int threads = 0;
    long size = 0;
    double seconds = 0.0;
    while (std::fscanf(pipe, "%31s %d %ld %lf", mode, &threads, &size, &seconds) == 4)
        times[{mode, threads, size}] = seconds;
    pclose(pipe);
    return times;
}

// A child of /bin/sh -c COMMAND answering each request line with one line; standard error passes through.
class ReferenceProcess {
public:
    explicit ReferenceProcess(const std::string & command) {
        // Close-on-exec, so that a second reference holds no end of the first one's pipes.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ReferenceProcess(const ReferenceProcess &) = delete;
    ReferenceProcess & operator=(const ReferenceProcess &) = delete;
    ~ReferenceProcess() {
        if (to_ != nullptr) std::fclose(to_);  // its end of input: the child leaves
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // The next line it prints, "" once it has ended.
    std::string line() {
        char buffer[4096];
        if (from_ == nullptr || std::fgets(buffer, sizeof buffer, from_) == nullptr) return "";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::string ask(const std::string & request) {
        if (to_ == nullptr || std::fputs((request + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0) return "";
        return line();
    }

private:
    pid_t pid_ = -1;
    FILE * to_ = nullptr;
    FILE * from_ = nullptr;
};

// One pass of a reference server, in seconds (NAN when it gave no time).
// A pause on either side of it: OpenMP's idle threads spin some milliseconds
// after each piece of work before they sleep, and those of the side that has
// just run would otherwise take processors from the pass after it.
inline double ask_seconds(ReferenceProcess & reference, const std::string & request) {
    constexpr auto kSettle = std::chrono::milliseconds(20);
    std::this_thread::sleep_for(kSettle);
    const std::string reply = reference.ask(request);
    std::this_thread::sleep_for(kSettle);
    char * end = nullptr;
    const double seconds = std::strtod(reply.c_str(), &end);
    return end == reply.c_str() ? NAN : seconds;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (lowest-highest)" of a reference's time over ours, pass by pass ("-" without passes).
inline std::string ratios(const std::vector<double> & theirs, const std::vector<double> & ours) {
    if (theirs.size() != ours.size() || theirs.empty()) return "-";
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(theirs[i] / ours[i]);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(r), *std::min_element(r.begin(), r.end()),
                  *std::max_element(r.begin(), r.end()));
    return text;
}

// Past this max/min of one side's passes, its time is erratic and a ratio against it says little.
inline constexpr double kErratic = 1.25;

// "max/min" of one side's passes, marked when erratic ("-" without passes).
inline std::string spread(const std::vector<double> & passes) {
    if (passes.empty()) return "-";
    const auto [low, high] = std::minmax_element(passes.begin(), passes.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", *high / *low, *high / *low > kErratic ? " erratic" : "");
    return text;
}

}  // namespace orvel::bench
