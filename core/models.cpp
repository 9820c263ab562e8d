/*
 * Turns the text or JSON name of a recogniser into an Asr, picks the matching model record, and
 * works out each record's download address, its place on disk and whether it is there. The records
 * come from one shared catalogue built on first use. Nothing here downloads or hashes: installed()
 * asks the file system for a size, and pinned() checks the form of the strings.
 */
#include "core/models.h"

#include "core/catalogue_settings.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace orvel {

namespace {

bool lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::optional<Asr> Asr::from_id(std::string_view text) {
    if (text == "multi") return Asr::multi;
    if (text == "v4") return Asr::v4;
    return std::nullopt;
}

std::string_view Asr::id() const { return value_ == multi ? "multi" : "v4"; }

// The index found in `ids` is cast straight to the enum, so the order of the array must follow
// Asr::Value: "multi" at 0, "v4" at 1. A new model needs its name at the same position as its
// enumerator.
Result<Asr> read_asr(const json::Value & value) {
    static const std::array<std::string_view, 2> ids{Asr(Asr::multi).id(), Asr(Asr::v4).id()};
    auto index = json::read_name(value, ids, "enum Asr");
    if (!index) return failure(index);
    return Asr(static_cast<Asr::Value>(*index));
}

std::string ModelFile::url(std::string_view hub) const {
    return std::string(hub) + "/tessaro/" + repository + "/resolve/" + revision + "/" + name;
}

std::filesystem::path ModelFile::path(const std::filesystem::path & models) const { return models / name; }

// With the error_code overload a missing or unreadable file gives false instead of an exception,
// and a partly written one fails the size comparison.
bool ModelFile::installed(const std::filesystem::path & models) const {
    std::error_code error;
    const auto length = std::filesystem::file_size(path(models), error);
    return !error && length == size;
}

bool ModelFile::pinned() const {
    // An all-zero digest is a placeholder, never the hash of a published file.
    return lower_hex(revision, 40) && lower_hex(digest, 64) && digest.find_first_not_of('0') != std::string::npos;
}

const ModelFile & Catalogue::recogniser(Asr asr) const { return asr == Asr::multi ? multi : v4; }

const Catalogue & Catalogue::built_in() {
    // The initialisers are positional and follow the member order: hub, multi, v4, diariser. The
    // static lives until the program ends, so references into it can be kept.
    static const Catalogue catalogue{
        settings::model_hub,
        {"gigaam-multilingual-v2-e2e-rnnt-Q8_0.gguf", "gigaam-multilingual-v2-e2e-rnnt-gguf",
         settings::revision_multi, settings::digest_multi, 827'548'800},
        {"gigaam-v4-e2e-rnnt-Q8_0.gguf", "gigaam-v4-e2e-rnnt-gguf", settings::revision_v4, settings::digest_v4,
         255'076'352},
        {"Nemotron-3-Diarization-Q8_0.gguf", "Nemotron-3-Diarization-gguf", settings::revision_diariser,
         settings::digest_diariser, 108'664'384},
    };
    return catalogue;
}

}  // namespace orvel
