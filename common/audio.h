// The audio every layer above the engine hands around: mono 32-bit float samples at 16 kHz.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::audio {

inline constexpr std::int64_t sample_rate = 16000;
inline constexpr std::int64_t samples_per_ms = sample_rate / 1000;

// Whole milliseconds that `samples` samples last.
constexpr std::int64_t duration_ms(std::size_t samples) { return static_cast<std::int64_t>(samples) / samples_per_ms; }

// The samples of `ms` milliseconds.
constexpr std::size_t samples_of(std::int64_t ms) { return static_cast<std::size_t>(ms * samples_per_ms); }

}  // namespace orvel::audio
