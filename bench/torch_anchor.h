// Runs a PyTorch reference script of bench/ as a child and collects its
// "<mode> <threads> <size> <seconds>" lines: the anchor a benchmark's figures
// are printed against. Absent (python3-torch not installed) it yields nothing.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <tuple>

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

}  // namespace orvel::bench
