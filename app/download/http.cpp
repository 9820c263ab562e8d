/*
 * Runs one libcurl transfer on the calling thread and turns its callbacks into Receiver calls.
 * get() builds a fresh handle and a Transfer on its stack, and libcurl passes that Transfer back
 * to on_header, on_body and on_wait during curl_easy_perform. Headers are collected first; the
 * first body block, or the end of an empty body, triggers Transfer::begin, so the receiver sees
 * the response once and before its bytes. A receiver's refusal goes back to libcurl as a callback
 * error and comes out of get() as a failed Outcome.
 */
#include "app/download/http.h"

#include "core/text.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <string_view>

namespace orvel::http {

namespace {

// A long because curl_easy_setopt is variadic and reads this option's value as one.
constexpr long block = 256 * 1024;

struct Easy {
    void operator()(CURL * handle) const { curl_easy_cleanup(handle); }
};
struct List {
    void operator()(curl_slist * list) const { curl_slist_free_all(list); }
};

bool global_ready() {
    // Once per process, before the first handle; thread-safe as a local static.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Lives on the stack of get() for one request. libcurl holds a plain pointer to it, so it must
// stay in place until curl_easy_perform returns.
struct Transfer {
    CURL * handle;
    Receiver & receiver;
    Response response;
    bool began = false;

    bool begin() {
        // Set before the receiver is asked, so a refusal still counts as begun and on_body cannot
        // call begin a second time.
        began = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        // libcurl gives -1 when the length is unknown, and then response.length stays empty.
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) response.length = static_cast<std::uint64_t>(length);
        return receiver.begin(response);
    }
};

// Called for one header line at a time, for each response in a redirect chain. The data has no
// terminating zero, so the length is tested before the name is compared. "Content-Range: bytes
// 40-99/100" with its line ending is stored as "bytes 40-99/100".
std::size_t on_header(char * data, std::size_t size, std::size_t count, void * user) {
    auto & transfer = *static_cast<Transfer *>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view name = "content-range:";
    if (line.starts_with("HTTP/")) {
        transfer.response.content_range.clear();  // a new response: a redirect was followed
    } else if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        transfer.response.content_range = std::string(text::trim(line.substr(name.size())));
    }
    // libcurl takes a different number as a failure, so lines of no interest must be reported as
    // consumed too.
    return size * count;
}

std::size_t on_body(char * data, std::size_t size, std::size_t count, void * user) {
    auto & transfer = *static_cast<Transfer *>(user);
    // Bodies of followed redirects and of failing statuses do not come here, so the first call
    // belongs to the final response.
    if (!transfer.began && !transfer.begin()) return CURL_WRITEFUNC_ERROR;
    return transfer.receiver.take({data, size * count}) ? size * count : CURL_WRITEFUNC_ERROR;
}

// libcurl calls this during the transfer, also while no bytes arrive; a result other than 0 aborts
// the request. This is how a stop gets through to a stalled connection.
int on_wait(void * user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer *>(user)->receiver.go_on() ? 0 : 1;
}

}  // namespace

Outcome get(const std::string & url, const Settings & settings, const std::vector<std::string> & headers,
            Receiver & receiver) {
    if (!global_ready()) return {Error("libcurl не запустился"), false};
    const std::unique_ptr<CURL, Easy> handle(curl_easy_init());
    if (!handle) return {Error("libcurl не запустился"), false};
    CURL * h = handle.get();
    std::unique_ptr<curl_slist, List> list;
    for (const std::string & header : headers) {
        curl_slist * grown = curl_slist_append(list.get(), header.c_str());
        // On failure curl_slist_append leaves the old list alone, and `list` still owns and frees
        // it.
        if (grown == nullptr) return {Error("не хватило памяти"), false};
        // The append returns the head of the same list. Without the release, reset() would free
        // the list it is about to keep.
        static_cast<void>(list.release());
        list.reset(grown);
    }
    Transfer transfer{h, receiver, {}, false};
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads of our own call this
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings.protocols.c_str());
    // A redirect never leaves the encryption that the address asked for.
    const bool secure = strncasecmp(url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : settings.protocols.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // A status of 400 or above ends the request before a body block is delivered, so
    // Receiver::begin is not called and a receiver's existing file is left as it was.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect.count()));
    // No byte for `stall` seconds: below one byte per second over that time.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(settings.total.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, block);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Orvel");
    if (settings.authorities) curl_easy_setopt(h, CURLOPT_CAINFO, settings.authorities->c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_wait);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this on_wait would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // libcurl does not fill the message buffer for every failure, hence the general text for
        // the code as a fallback.
        return {Error(message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(code))),
                transfer.began};
    }
    // An empty body never reached on_body.
    if (!transfer.began && !transfer.begin()) return {Error("загрузка остановлена"), true};
    return {std::nullopt, true};
}

}  // namespace orvel::http
