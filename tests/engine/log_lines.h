// Collects the engine's log lines while in scope.
#pragma once

#include "transcribe.h"

#include <string>
#include <vector>

namespace orvel::test {

class LogLines {
public:
    LogLines() { transcribe_log_set(&LogLines::collect, this); }
    ~LogLines() { transcribe_log_set(nullptr, nullptr); }
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;

    bool has(const std::string & part) const {
        if (part.empty()) return true;
        for (const auto & line : lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() const {
        std::string joined;
        for (const auto & line : lines) joined += line + "\n";
        return joined;
    }

    std::vector<std::string> lines;

private:
    static void collect(transcribe_log_level, const char * text, void * self) {
        static_cast<LogLines *>(self)->lines.emplace_back(text);
    }
};

}  // namespace orvel::test
