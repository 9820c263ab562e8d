/*
 * Turns the code, name and alias lists into one lookup from spelling to class index. Everything is
 * built in a local table that is moved to the caller last, so a refusal on the way leaves the
 * caller's table as it was. Codes enter the index before aliases, because each alias is resolved
 * against them.
 */
#include "base/langid_labels.h"

#include "base/log.h"

#include <utility>

namespace transcribe {
namespace {

transcribe_status refuse(const char * log_name, const char * reason, const std::string & what) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", log_name, reason, what.c_str());
    return TRANSCRIBE_ERR_GGUF;
}

}  // namespace

transcribe_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                      const std::vector<std::string> & aliases, const char * log_name,
                                      LangidLabels & out) {
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %zu codes vs %zu names", log_name, codes.size(), names.size());
        return TRANSCRIBE_ERR_GGUF;
    }
    LangidLabels table;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return refuse(log_name, "empty code at index", std::to_string(i));
        if (!table.index.emplace(codes[i], static_cast<int32_t>(i)).second)
            return refuse(log_name, "duplicate code", codes[i]);
    }
    for (const std::string & entry : aliases) {
        const size_t eq = entry.find('=');
        // Only the first '=' splits, so "a=b=c" is alias "a" for code "b=c", while "=en" and "en="
        // are refused.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
            return refuse(log_name, "malformed alias (want alias=code)", entry);
        const std::string alias = entry.substr(0, eq), target = entry.substr(eq + 1);
        // The target must be a code itself, not another alias.
        const auto found = table.index.find(target);
        // After "english=en", the entry "eng=english" finds the id of "en", but codes[id] is "en"
        // and not "english", so the chain is refused.
        if (found == table.index.end() || codes[static_cast<size_t>(found->second)] != target)
            return refuse(log_name, "alias names an unknown code", entry);
        const int32_t id = found->second;
        // "en=en" is refused as well, since the code already holds that key.
        if (!table.index.emplace(alias, id).second)
            return refuse(log_name, "alias collides with a code or another alias", entry);
    }
    // The codes are moved only now because the alias loop still compares against them.
    table.codes = std::move(codes);
    table.names = std::move(names);
    out = std::move(table);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
