// Test audio made at test time: Russian speech from espeak-ng brought to mono
// 32-bit float by sox, and raw sample files for reference scripts.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orvel::test {

// The text spoken in Russian, at the given sample rate, by an espeak-ng voice
// ("ru", or a variant such as "ru+f3").
std::vector<float> speak(const std::string & text, unsigned rate = 16000, const std::string & voice = "ru");

// Two Russian voices, 16 kHz: the second answers after the first, overlapping
// a little; padded or cut to the given length.
std::vector<float> dialogue(unsigned seconds);

// Raw little-endian samples, as numpy's tofile/fromfile see them.
void write_raw(const std::filesystem::path & path, std::span<const float> samples);
template <class T>
std::vector<T> read_raw(const std::filesystem::path & path);

// Runs a shell command; throws when it fails.
void run(const std::string & command);

}  // namespace orvel::test
