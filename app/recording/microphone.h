// The microphones: the sound server's sources (monitors of its sinks are what the computer
// plays, not microphones), their names, opening one as a Capture of mono float blocks, the
// permission and the system's sound settings.
#pragma once

#include "app/recording/input.h"
#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::microphone {

struct Microphone {
    std::string id;  // "pulse:" and the source's name
    std::string name;

    bool operator==(const Microphone &) const = default;
};

struct Microphones {
    std::optional<std::string> default_name;  // the name of the default microphone
    std::vector<Microphone> items;
};

// {"id":…,"name":…}; {"default":…,"items":[…]}
std::string serialize(const Microphones & microphones);

Result<Microphones> list();

// The Opener of microphones: the device's own format, rate and channels, down-mixed to mono
// on the device's thread. A stream the server ends is reported as lost.
Result<Capture> open(std::optional<std::string> id, DataCallback callback);

// Opens the named source, a sink's monitor too, as `open` opens a microphone.
Result<Capture> open_source(const std::string & name, DataCallback callback);

// Samples of device buffers in the machine's byte order; i24 is packed in three bytes.
enum class SampleFormat : std::uint8_t { i8, i16, i24, i32, u8, u16, u32, f32, f64 };

std::size_t sample_bytes(SampleFormat format);

// Per frame of `channels` samples the mean of its first one or two as floats: a signed
// n-bit v gives v / 2^(n−1), an unsigned one (v − 2^(n−1)) / 2^(n−1); floats as they are.
// A trailing partial frame is left out.
std::vector<float> mono(std::span<const std::byte> buffer, SampleFormat format, unsigned channels);

// Always granted here: the sound server asks no permission.
bool allowed();

// The two settings pages the front end offers; both are the desktop's sound settings here.
enum class Page : std::uint8_t { microphone, computer };

// Starts the desktop's sound settings without waiting for them; "не удалось открыть
// настройки системы" when none can be started.
Result<> open_page(Page page);

}  // namespace orvel::microphone
