/*
 * Parses versions written by the Semantic Versioning rules and orders them, which decides whether
 * an announced release is newer. parse peels the text from the right, build part first, then the
 * pre-release, and leaves three numbers. Pre-release parts are stored as text and told apart as
 * numbers or words only when compared, so their size has no limit.
 */
#include "app/update/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace orvel::update {

namespace {

bool digits(std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier(std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Empty parts are kept, and an empty text gives one empty part. "1..2" becomes "1", "", "2", and
// the callers' checks then refuse the empty one.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

bool number(std::string_view part, std::uint64_t & out) {
    // Refuses "01" but accepts "0". A value beyond 64 bits fails in from_chars.
    if (!digits(part) || (part.size() > 1 && part[0] == '0')) return false;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
    return error == std::errc() && end == part.data() + part.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    const auto bad = [&] { return fail("версия " + std::string(text) + " записана не по правилам"); };
    std::string_view rest = text;
    // The plus is cut first because the build part may itself hold a dash, as in 1.0.0+a-b. The
    // build part is checked and then dropped, so it plays no role in the order.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        for (const std::string_view part : split(rest.substr(plus + 1), '.')) {
            if (!identifier(part)) return bad();
        }
        rest = rest.substr(0, plus);
    }
    Version version;
    // Only the first dash separates: 1.0.0-rc-x.1 gives the parts "rc-x" and "1".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (const std::string_view part : split(rest.substr(dash + 1), '.')) {
            if (!identifier(part) || (digits(part) && part.size() > 1 && part[0] == '0')) return bad();
            version.pre_.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3 || !number(core[0], version.major_) || !number(core[1], version.minor_) ||
        !number(core[2], version.patch_)) {
        return bad();
    }
    return version;
}

std::strong_ordering Version::operator<=>(const Version & other) const {
    if (const auto order = std::tie(major_, minor_, patch_) <=> std::tie(other.major_, other.minor_, other.patch_);
        order != 0) {
        return order;
    }
    // With equal numbers, a version without a pre-release is the higher one: 1.0.0 is above
    // 1.0.0-rc.1.
    if (pre_.empty() != other.pre_.empty()) return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(pre_.size(), other.pre_.size()); ++i) {
        const std::string & a = pre_[i];
        const std::string & b = other.pre_[i];
        const bool a_number = digits(a), b_number = digits(b);
        // Numbers come before words, and compare by value (no leading zeros: length first).
        std::strong_ordering order = a <=> b;
        // For rc.9 and rc.10 the text order would put "10" first; the lengths 1 and 2 make 9 the
        // lower.
        if (a_number && b_number && a.size() != b.size()) order = a.size() <=> b.size();
        else if (a_number != b_number) order = a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        if (order != 0) return order;
    }
    // When the shared parts are equal, the longer list is higher: rc.1 is above rc.
    return pre_.size() <=> other.pre_.size();
}

}  // namespace orvel::update
