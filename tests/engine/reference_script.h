// Runs a numerics reference script that lives beside the engine's tests, and
// moves the raw arrays it reads and writes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::test {

// The standard output of tests/engine/<script> under /usr/bin/python3, empty
// when it could not be started.
inline std::string run_reference_script(const std::string & script, const std::vector<std::string> & args) {
    std::string command = std::string("/usr/bin/python3 ") + ORVEL_SOURCE_DIR + "/tests/engine/" + script;
    for (const std::string & arg : args) command += " '" + arg + "'";
    std::string output;
    FILE * pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    pclose(pipe);
    return output;
}

inline void write_f32(const std::filesystem::path & path, const std::vector<float> & values) {
    const auto bytes = static_cast<std::streamsize>(values.size() * sizeof(float));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(values.data()), bytes);
}

// Every float32 value of the file.
inline std::vector<float> read_f32(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> values(in ? static_cast<size_t>(in.tellg()) / sizeof(float) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char *>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// count float64 values; fewer when the file is shorter.
inline std::vector<double> read_f64(const std::filesystem::path & path, size_t count) {
    std::vector<double> values(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(values.data()), static_cast<std::streamsize>(count * sizeof(double)));
    values.resize(static_cast<size_t>(in.gcount()) / sizeof(double));
    return values;
}

}  // namespace orvel::test
