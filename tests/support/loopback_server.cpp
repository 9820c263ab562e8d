/*
 * Runs a Python server as a child process for as long as the object lives, and talks to it through
 * two pipes and the shared temporary folder. The constructor passes the folder's paths as
 * arguments, then waits for the child to print its port on standard output. After that files carry
 * everything: put() and rules() write below the served root, and requests() reads back the log.
 * Closing the pipe to the child's standard input tells it to stop, which the destructor does
 * before it waits.
 */
#include "support/loopback_server.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char ** environ;

namespace orvel::test {

namespace {

void write_file(const std::filesystem::path & path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

LoopbackServer::LoopbackServer(Scheme scheme)
    : root_(folder_.path() / "root"), log_(folder_.path() / "requests.log"), scheme_(scheme) {
    std::filesystem::create_directories(root_);
    std::vector<std::string> args{"/usr/bin/python3", ORVEL_SOURCE_DIR "/tests/support/loopback_server.py",
                                  root_.string(), log_.string()};
    if (scheme == Scheme::https) {
        std::filesystem::create_directories(folder_.path() / "tls");
        args.push_back("--tls");
        args.push_back((folder_.path() / "tls").string());
    }
    int in[2], out[2];
    // O_CLOEXEC keeps the four pipe ends out of the child, apart from the copies that dup2 makes
    // as descriptors 0 and 1. If the child inherited the write end of its own input, closing
    // input_ would not bring it to end of file and the destructor would wait forever.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> argv;
    for (std::string & a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy of the write end closed, a child that exits early gives end of file
    // here, so the port read fails instead of blocking.
    close(out[1]);
    input_ = in[1];
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start the loopback server");
    }
    FILE * lines = fdopen(out[0], "r");
    unsigned port = 0;
    // Blocks until the child has written its port, which also means that the server has got as far
    // as reporting one.
    const bool read = lines != nullptr && std::fscanf(lines, "%u", &port) == 1;
    if (lines != nullptr) std::fclose(lines);
    if (!read) throw std::runtime_error("the loopback server did not start");
    port_ = static_cast<std::uint16_t>(port);
}

LoopbackServer::~LoopbackServer() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
}

void LoopbackServer::put(std::string_view path, std::string_view bytes) const {
    // The leading slash must go, since joining a path that starts with "/" would replace root_
    // instead of extending it: "/a/b" becomes root_/a/b.
    write_file(root_ / std::string(path.substr(path.starts_with('/') ? 1 : 0)), bytes);
}

std::string LoopbackServer::url(std::string_view path) const {
    return (scheme_ == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
}

void LoopbackServer::rules(std::string_view json) const { write_file(root_ / "rules.json", json); }

std::vector<LoopbackServer::Request> LoopbackServer::requests() const {
    std::vector<Request> out;
    // A log that does not exist yet reads as no lines, so the result is empty before the first
    // request.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line);
        Request request{entry["method"], entry["path"], entry["target"], std::nullopt};
        if (entry["range"].is_string()) request.range = entry["range"].get<std::string>();
        out.push_back(std::move(request));
    }
    return out;
}

std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(length, '\0');
    // Keeps the low eight bits of each draw; the standard fixes the mt19937 sequence, so a seed
    // gives the same bytes on every platform.
    for (char & c : out) c = static_cast<char>(generator());
    return out;
}

std::string sha256sum(const std::filesystem::path & file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE * pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run sha256sum");
    // 64 hex digits and the terminator; the read stops at the space before the file name.
    char digest[65] = {};
    const bool read = std::fscanf(pipe, "%64s", digest) == 1;
    // pclose comes first in the test so that the process is reaped even when no digest was read.
    if (pclose(pipe) != 0 || !read) throw std::runtime_error("sha256sum failed on " + file.string());
    return digest;
}

}  // namespace orvel::test
