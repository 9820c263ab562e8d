// Where the workers' executable, the model files and every item's audio files lie, and the
// life cycle of those audio files around a job.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel {

// The data directory named in MURMO_DATA_DIR; empty counts as unset, as XDG has it for its own
// variables.
std::optional<std::filesystem::path> named_data_dir();

struct Paths {
    std::filesystem::path executable;  // started again as the workers
    std::filesystem::path models;
    std::filesystem::path audio;

    // {audio}/{id}{extension}.
    std::filesystem::path item_file(std::int64_t id, std::string_view extension) const;
    // The copy a job makes of the item's audio: {id}.m4a.
    std::filesystem::path copy_path(std::int64_t id) const { return item_file(id, ".m4a"); }
    // A recording's uncompressed capture: {id}.wav.
    std::filesystem::path recording(std::int64_t id) const { return item_file(id, ".wav"); }

    // The item's stored audio: {id}.m4a when it exists, else {id}.mp3 when that exists, else
    // {id}.m4a all the same. Callers that need the file check for it themselves.
    std::filesystem::path audio_file(std::int64_t id) const;

    // After a job, however it ended: the copy it left unfinished goes.
    void drop_unfinished_copy(std::int64_t id) const;
    // A recording's transcript is stored: once the copy exists, the capture goes.
    void drop_copied_recording(std::int64_t id) const;
    // The item after its job: when it was deleted meanwhile all its files go, else once the
    // copy exists an older {id}.mp3 goes. Removal errors are left to the next clean-up.
    void settle(std::int64_t id, bool deleted) const;

    // Deletes {id}.m4a, .mp3, .wav and .part in this order, skipping missing ones; stops at the
    // first that cannot be deleted, under the context "удаление {path}".
    static Result<> remove_audio(const std::filesystem::path & audio, std::int64_t id);

    // Whether something is at the path; a path that cannot be looked at counts as absent.
    static bool present(const std::filesystem::path & path);
};

}  // namespace orvel
