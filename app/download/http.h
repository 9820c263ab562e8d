// A blocking HTTP(S) GET over libcurl that streams the body of the final response to a
// receiver. Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy),
// redirects are followed up to 10 times (from an https address to https ones only), and a
// status from 400 to 599 fails the request.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::http {

struct Settings {
    // Schemes allowed for the address and for every redirect, as libcurl names them.
    std::string protocols = "http,https";
    // Name resolution and connection set-up together.
    std::chrono::seconds connect{15};
    // The longest wait for the next bytes of the response.
    std::chrono::seconds stall{15};
    // The whole request; zero for no limit.
    std::chrono::seconds total{0};
    // Certificate authorities to trust instead of the system's; tests only.
    std::optional<std::filesystem::path> authorities;
};

// The final response, as its body begins.
struct Response {
    long status = 0;
    std::optional<std::uint64_t> length;  // Content-Length, when the server sent one
    std::string content_range;            // the Content-Range header's value, "" without one
};

// Where the body goes. Each call may stop the transfer by returning false.
class Receiver {
public:
    virtual ~Receiver() = default;
    // Once, before the first bytes of the body (also for an empty body).
    virtual bool begin(const Response & response) = 0;
    // Every block of the body, at most 256 KiB each, in order.
    virtual bool take(std::span<const char> bytes) = 0;
    // Asked while the transfer waits, so that it can stop without new bytes.
    virtual bool go_on() { return true; }
};

// How a transfer ended.
struct Outcome {
    // The transfer failed, or a receiver call returned false (then the error says so too).
    std::optional<Error> error;
    // The final response had begun (Receiver::begin was called) before it ended.
    bool began = false;
};

// GET `url` with the extra request headers ("Name: value"), the body to `receiver`.
Outcome get(const std::string & url, const Settings & settings, const std::vector<std::string> & headers,
            Receiver & receiver);

}  // namespace orvel::http
