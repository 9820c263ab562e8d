// A loopback HTTP or HTTPS file server for tests (loopback_server.py in a child process): it
// serves the files of its own temporary folder on 127.0.0.1, logs every request, and bends
// its answers for a path by rules the test writes. HTTPS comes with a test certificate
// authority made at start.
#pragma once

#include "support/temp_dir.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::test {

class LoopbackServer {
public:
    enum class Scheme { http, https };

    // One request as the server saw it.
    struct Request {
        std::string method;
        std::string path;
        std::string target;  // the request line's target: the whole address through a proxy
        std::optional<std::string> range;
    };

    explicit LoopbackServer(Scheme scheme = Scheme::http);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer & operator=(const LoopbackServer &) = delete;

    // The folder served at "/".
    const std::filesystem::path & root() const { return root_; }
    // The served file at `path` ("/a/b"), with `bytes` as its content.
    void put(std::string_view path, std::string_view bytes) const;
    // scheme://127.0.0.1:port followed by `path`.
    std::string url(std::string_view path = "") const;
    std::uint16_t port() const { return port_; }
    // The certificate authority clients should trust (HTTPS only).
    std::filesystem::path authority() const { return folder_.path() / "tls" / "ca.crt"; }
    // Replaces the rules (the JSON object of loopback_server.py's rules.json).
    void rules(std::string_view json) const;
    // Every request so far, in order.
    std::vector<Request> requests() const;

private:
    TempDir folder_;
    std::filesystem::path root_;
    std::filesystem::path log_;
    Scheme scheme_;
    pid_t pid_ = -1;
    int input_ = -1;  // the server's standard input: closing it ends the server
    std::uint16_t port_ = 0;
};

// Random bytes of the given length, the same for the same seed.
std::string random_bytes(std::size_t length, unsigned seed = 1);

// The SHA-256 of a file in lower-case hex, as the sha256sum program computes it.
std::string sha256sum(const std::filesystem::path & file);

}  // namespace orvel::test
