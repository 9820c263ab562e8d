/*
 * Turns the announcement's JSON into a Release, or into nothing when there is nothing to install.
 * Bad input comes back as a failed Result: the parser runs with exceptions off, and types are
 * tested before values are read. The signature is only passed on here, since checking it takes the
 * downloaded archive.
 */
#include "app/update/manifest.h"

#include <nlohmann/json.hpp>

namespace orvel::update {

namespace {

using Json = nlohmann::json;

// A JSON null counts as absent. An absent optional field gives an empty text, but one of another
// type, such as a number, still fails.
Result<std::string> text_at(const Json & object, const char * key, bool required) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (required) return fail(std::string("в объявлении обновления нет поля ") + key);
        return std::string();
    }
    if (!found->is_string()) return fail(std::string("поле ") + key + " объявления обновления — не текст");
    return found->get<std::string>();
}

}  // namespace

Result<std::optional<Release>> read_manifest(std::string_view json, std::string_view platform, const Version & running) {
    const Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return fail("объявление обновления — не объект JSON");
    auto version = text_at(root, "version", true);
    if (!version) return failure(version);
    auto notes = text_at(root, "notes", false);
    if (!notes) return failure(notes);
    const auto announced = Version::parse(*version);
    if (!announced) return failure(announced);
    const auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object()) return fail("в объявлении обновления нет поля platforms");
    // Comes after the checks on version, notes and platforms, so a malformed announcement fails
    // even when it is not newer. An equal version gives nothing: 1.2.0 announced to a running
    // 1.2.0.
    if (*announced <= running) return std::nullopt;
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return std::nullopt;
    if (!entry->is_object()) return fail("платформа " + std::string(platform) + " объявления обновления — не объект");
    auto url = text_at(*entry, "url", true);
    if (!url) return failure(url);
    auto signature = text_at(*entry, "signature", true);
    if (!signature) return failure(signature);
    if (!url->starts_with("https://")) return fail("архив обновления должен скачиваться по HTTPS: " + *url);
    return Release{std::move(*version), std::move(*notes), std::move(*url), std::move(*signature)};
}

std::string_view platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform key for this processor"
#endif
}

}  // namespace orvel::update
