// The update announcement, latest.json: {"version", "notes", "pub_date", "platforms": {key:
// {"url", "signature"}}}, one platform entry per system and processor ("linux-x86_64").
#pragma once

#include "app/update/version.h"
#include "core/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvel::update {

// A newer release for this platform.
struct Release {
    std::string version;
    std::string notes;      // plain text, "" when the announcement has none
    std::string url;        // the archive, over HTTPS
    std::string signature;  // Base64 of its minisign signature file
};

// Nothing when the announced version is not above `running` or has no archive for `platform`.
Result<std::optional<Release>> read_manifest(std::string_view json, std::string_view platform, const Version & running);

// This build's platform key.
std::string_view platform();

}  // namespace orvel::update
