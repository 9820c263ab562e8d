/*
 * Drives a browser program through WebKitWebDriver, over HTTP on a loopback port. start() spawns
 * the driver and polls it until it answers; open() then makes the session whose id goes into the
 * path of the later commands, so it must come before them, and close() ends it. The commands build
 * JSON bodies and pass through call(), which sends them with request(), unwraps the reply's value
 * and turns a failure into an exception. Page scripts go through run(), on which wait() and
 * element() build.
 */
#include "webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace orvel::test {

namespace {

using nlohmann::json;

// W3C's key of an element reference.
constexpr const char * element_key = "element-6066-11e4-a52e-4f735466cecf";

// A loopback port nothing listens on now.
int free_port() {
    // Binding with sin_port left at 0 makes the kernel pick an unused port, which getsockname
    // reads back; when either call fails the result is 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// libcurl calls this once per chunk, perhaps many times for one answer, so it appends; returning
// any other number than it was given would abort the transfer.
std::size_t collect(char * data, std::size_t size, std::size_t count, void * out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

// The driver's answer, or nothing when it could not be reached.
std::optional<std::string> request(const std::string & method, const std::string & url, const std::string * body) {
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string answer;
    curl_slist * headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    // libcurl keeps this pointer without copying the text, so body must outlive the transfer.
    if (body) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
    const CURLcode done = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    // Only a failed transfer gives nothing: an HTTP error status still returns its body, from
    // which call() takes the driver's message.
    if (done != CURLE_OK) return std::nullopt;
    return answer;
}

}  // namespace

std::optional<WebDriver> WebDriver::start() {
    const int port = free_port();
    auto driver = Command("WebKitWebDriver").arg("--port=" + std::to_string(port)).in(Stdio::null).own_group().spawn();
    if (!driver) return std::nullopt;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Up to 100 tries 50 ms apart, so about 5 seconds for the driver to begin listening; an answer
    // of whatever content counts as ready.
    for (int i = 0; i < 100; ++i) {
        if (request("GET", base + "/status", nullptr)) return WebDriver(std::move(*driver), base);
        if (driver->try_wait().value_or(std::nullopt)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

json WebDriver::call(const std::string & method, const std::string & path, const json & body) {
    // A command without arguments still posts an empty object, which the protocol requires of a
    // POST.
    const std::string text = body.is_null() ? "{}" : body.dump();
    const auto answer = request(method, base_ + path, method == "GET" ? nullptr : &text);
    if (!answer) throw std::runtime_error("WebDriver did not answer " + method + " " + path);
    json reply = json::parse(*answer, nullptr, false);
    if (reply.is_discarded()) throw std::runtime_error("WebDriver answered " + path + " with " + *answer);
    json value = reply.value("value", json());
    // The protocol puts both results and errors under value; an error is an object with an error
    // code and a message.
    if (value.is_object() && value.contains("error")) {
        throw std::runtime_error(path + ": " + value["error"].get<std::string>() + ": " +
                                 value.value("message", std::string()));
    }
    return value;
}

void WebDriver::open(const std::string & program, const std::vector<std::string> & arguments) {
    const json options = {{"binary", program}, {"args", arguments}};
    const json value = call("POST", "/session",
                            {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
    session_ = value.at("sessionId").get<std::string>();
}

void WebDriver::close() {
    if (session_.empty()) return;
    const std::string path = "/session/" + session_;
    // Cleared before the request, so a second close() does nothing even when this one fails.
    session_.clear();
    // With its program already gone the driver says there is no window; the session ends all the same.
    try {
        call("DELETE", path);
    } catch (const std::runtime_error &) {
    }
}

json WebDriver::run(const std::string & script, const json & arguments) {
    // The driver passes its completion callback as the last argument. The script becomes the body
    // of an async function, so it may await, and it gets the other arguments as a; a rejection is
    // sent back as an object with __thrown, which becomes an exception below.
    json value = call("POST", "/session/" + session_ + "/execute/async",
                {{"script", "const done = arguments[arguments.length - 1];"
                            "(async (...a) => {" + script + "})(...[...arguments].slice(0, -1))"
                            ".then(done, (e) => done({__thrown: String(e)}));"},
                 {"args", arguments}});
    if (value.is_object() && value.contains("__thrown")) throw std::runtime_error(script + ": " + value["__thrown"].dump());
    return value;
}

// The script must be an expression, as it is placed inside !!( ). It is tried at least once, even
// with seconds at 0, and an exception from it ends the wait.
bool WebDriver::wait(const std::string & script, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (run("return !!(" + script + ")") == json(true)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string WebDriver::element(const std::string & script) {
    const json value = run(script);
    if (!value.is_object() || !value.contains(element_key)) {
        throw std::runtime_error("no element from: " + script + " (" + value.dump() + ")");
    }
    return value[element_key].get<std::string>();
}

void WebDriver::click(const std::string & element) {
    call("POST", "/session/" + session_ + "/element/" + element + "/click");
}

void WebDriver::double_click(const std::string & element) {
    // Offsets of 0 from an element origin mean its centre, and a move of duration 0 arrives at
    // once.
    json steps = json::array({{{"type", "pointerMove"}, {"duration", 0}, {"x", 0}, {"y", 0},
                               {"origin", {{element_key, element}}}}});
    for (int i = 0; i < 2; ++i) {
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    call("POST", "/session/" + session_ + "/actions",
         {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                    {"actions", steps}}})}});
    // Releases the input state the driver keeps between action requests, so that the next one
    // starts afresh.
    call("DELETE", "/session/" + session_ + "/actions");
}

void WebDriver::clear(const std::string & element) {
    call("POST", "/session/" + session_ + "/element/" + element + "/clear");
}

void WebDriver::type(const std::string & element, const std::string & text) {
    call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

void WebDriver::chord(const std::vector<std::string> & modifiers, const std::string & key) {
    json steps = json::array();
    for (const std::string & m : modifiers) steps.push_back({{"type", "keyDown"}, {"value", m}});
    steps.push_back({{"type", "keyDown"}, {"value", key}});
    steps.push_back({{"type", "keyUp"}, {"value", key}});
    // Modifiers are let go in reverse: Control and Shift with a key give Control down, Shift down,
    // key down, key up, Shift up, Control up.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) steps.push_back({{"type", "keyUp"}, {"value", *m}});
    call("POST", "/session/" + session_ + "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
    call("DELETE", "/session/" + session_ + "/actions");
}

std::filesystem::path WebDriver::snapshot(const std::string & name) {
    const std::string encoded = call("GET", "/session/" + session_ + "/screenshot").get<std::string>();
    const std::filesystem::path dir = std::filesystem::path(ORVEL_BINARY_DIR) / "tests" / "screenshots";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / (name + ".png");
    // Base64 back to bytes.
    std::string bytes;
    int bits = 0, value = 0;
    for (const char c : encoded) {
        const auto digit = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        if (digit == std::string_view::npos) continue;
        // Each character adds 6 bits and each full 8 leave as a byte: for TWFu, T and W make 12
        // bits, the upper 8 give M and 4 wait for the next character. Padding was skipped above.
        // value is not trimmed, as only its low bits are read.
        value = (value << 6) | static_cast<int>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace orvel::test
