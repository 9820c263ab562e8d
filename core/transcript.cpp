#include "core/transcript.h"

#include "core/text.h"

namespace orvel {

std::optional<std::string> Speakers::name(std::optional<std::uint32_t> speaker) const {
    if (!speaker) return std::nullopt;
    if (const auto it = find(*speaker); it != end()) {
        const auto trimmed = text::trim(it->second);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "Спикер " + std::to_string(std::uint64_t{*speaker} + 1);
}

std::vector<Segment> turns(const std::vector<Segment> & segments, std::size_t limit) {
    std::vector<Segment> out;
    for (const Segment & s : segments) {
        if (!out.empty() && out.back().speaker == s.speaker &&
            text::chars(out.back().text) + text::chars(s.text) < limit) {
            out.back().text += ' ';
            out.back().text += s.text;
            out.back().end = s.end;
        } else {
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace orvel
