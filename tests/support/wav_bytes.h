// WAV files as the recorder leaves them, for the queue's tests and the fuzzer's seeds.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::test {

// A 16-bit WAV at 48 kHz whose header claims `declared` data bytes and which holds `data`.
inline std::string wav_bytes(int channels, std::uint32_t data, std::uint32_t declared) {
    std::string out;
    auto le = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    const auto block = static_cast<std::uint32_t>(2 * channels);
    out += "RIFF";
    le(declared + 36, 4);
    out += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(static_cast<std::uint32_t>(channels), 2);
    le(48000, 4);
    le(48000 * block, 4);
    le(block, 2);
    le(16, 2);
    out += "data";
    le(declared, 4);
    out.append(data, '\0');
    return out;
}

}  // namespace orvel::test
