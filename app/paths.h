// Where the workers' executable, the model files and every item's audio files lie.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <filesystem>

namespace orvel {

struct Paths {
    std::filesystem::path executable;  // started again as the workers
    std::filesystem::path models;
    std::filesystem::path audio;

    // The item's stored audio: {id}.m4a when it exists, else {id}.mp3 when that exists, else
    // {id}.m4a all the same. Callers that need the file check for it themselves.
    std::filesystem::path audio_file(std::int64_t id) const;

    // Deletes {id}.m4a, .mp3, .wav and .part in this order, skipping missing ones; stops at the
    // first that cannot be deleted, under the context "удаление {path}".
    static Result<> remove_audio(const std::filesystem::path & audio, std::int64_t id);
};

}  // namespace orvel
