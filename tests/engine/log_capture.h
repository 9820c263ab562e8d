// Collects the engine's log lines while in scope; logging is off afterwards.
#pragma once

#include "transcribe.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

// Registered with the engine as a log sink for the object's lifetime. The mutex guards lines_, so
// lines can arrive on one thread while another reads them.
class LogCapture {
public:
    // The logger keeps this address, so the object has to stay in place; with copies deleted there
    // is no implicit move either.
    LogCapture() { transcribe_log_set(&LogCapture::take, this); }
    ~LogCapture() { transcribe_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    // Hands out a copy made under the lock, so the caller can loop over it while take appends.
    std::vector<std::pair<transcribe_log_level, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The texts alone, in order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto & line : lines()) out.push_back(line.second);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void take(transcribe_log_level level, const char * text, void * self) {
        auto * capture = static_cast<LogCapture *>(self);
        std::lock_guard lock(capture->mutex_);
        // The text becomes a std::string here, so the pointer needs to be valid only during the
        // call.
        capture->lines_.emplace_back(level, text);
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<transcribe_log_level, std::string>> lines_;
};

}  // namespace orvel::test
