/*
 * Compares the numeric part of the engine's version with the binding's own and remembers the
 * verdict. ensure_compatible runs gate under std::call_once, which makes concurrent first callers
 * wait for the outcome, and gives each refused caller its own copy of the message.
 */
#include "binding/version.h"

#include "transcribe.h"

#include <mutex>
#include <optional>

namespace orvel::binding {

// The result is a view into the argument, which must outlive it; "v0.6" gives an empty view, as
// its first character already ends the run.
std::string_view base_version(std::string_view version) {
    std::size_t end = 0;
    while (end < version.size() && (version[end] == '.' || (version[end] >= '0' && version[end] <= '9'))) ++end;
    while (end > 0 && version[end - 1] == '.') --end;
    return version.substr(0, end);
}

namespace {

// The mismatch message, or nothing when the versions agree.
std::optional<std::string> gate() {
    const char * engine = transcribe_version();
    // A null version becomes empty text, which cannot equal "0.6.0" and so counts as a mismatch.
    const std::string engine_version = engine != nullptr ? engine : "";
    const std::string_view own = base_version(kBindingVersion);
    if (base_version(engine_version) == own) return std::nullopt;
    return "loaded transcribe library is " + engine_version + ", but these bindings were generated for " +
           std::string(own) + " (base versions must match pre-1.0)";
}

}  // namespace

Result<void> ensure_compatible() {
    static std::once_flag once;
    static std::optional<std::string> mismatch;
    std::call_once(once, [] { mismatch = gate(); });
    if (mismatch) return std::unexpected(Error(ErrorKind::VersionMismatch, *mismatch));
    return {};
}

}  // namespace orvel::binding
