// The three model files the application downloads, and where they live on disk.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// The user's choice of recognition model.
class Asr {
public:
    enum Value : std::uint8_t { multi, v4 };

    constexpr Asr() = default;
    constexpr Asr(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly "multi" or "v4".
    static std::optional<Asr> from_id(std::string_view text);
    std::string_view id() const;

private:
    Value value_ = multi;
};

// JSON: the name as a string.
template <class Json>
void to_json(Json & out, Asr asr) {
    out = asr.id();
}

// The exact name, as every choice is read (json::read_name): "enum Asr".
Result<Asr> read_asr(const json::Value & value);

struct ModelFile {
    std::string name;
    std::string repository;
    std::string revision;  // 40 lower-case hex digits: the repository commit
    std::string digest;    // SHA-256 of the content, 64 lower-case hex digits
    std::uint64_t size = 0;

    // The hub address followed by /tessaro/{repository}/resolve/{revision}/{name}.
    std::string url(std::string_view hub) const;
    std::filesystem::path path(const std::filesystem::path & models) const;
    // The file exists (links followed) with exactly the catalogue size; the digest is not read.
    bool installed(const std::filesystem::path & models) const;
    // Revision and digest are real values; a download must refuse a record that is not.
    bool pinned() const;
};

struct Catalogue {
    std::string hub;
    ModelFile multi;
    ModelFile v4;
    ModelFile diariser;

    const ModelFile & recogniser(Asr asr) const;

    // The catalogue of this build; revisions, digests and the hub are build settings.
    static const Catalogue & built_in();
};

}  // namespace orvel
