// Collects the engine's log lines while in scope.
#pragma once

#include "transcribe.h"

#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

// Keeps texts and levels in two parallel vectors: entry k of one belongs to entry k of the other.
// A test that edits one must edit the other, or leveled pairs the wrong entries.
class LogLines {
public:
    LogLines() { transcribe_log_set(&LogLines::collect, this); }
    ~LogLines() { transcribe_log_set(nullptr, nullptr); }
    LogLines(const LogLines &) = delete;
    LogLines & operator=(const LogLines &) = delete;

    // Searches line by line, so a part that spans two lines is not found. An empty part counts as
    // found even when nothing was logged.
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

    // Each line with its level.
    std::vector<std::pair<transcribe_log_level, std::string>> leveled() const {
        std::vector<std::pair<transcribe_log_level, std::string>> out;
        for (size_t k = 0; k < lines.size(); ++k) out.emplace_back(levels[k], lines[k]);
        return out;
    }

    std::vector<std::string> lines;
    std::vector<transcribe_log_level> levels;

private:
    static void collect(transcribe_log_level level, const char * text, void * self) {
        auto * log = static_cast<LogLines *>(self);
        // Copies the text, then appends its level, which keeps both vectors the same length after
        // each call.
        log->lines.emplace_back(text);
        log->levels.push_back(level);
    }
};

}  // namespace orvel::test
