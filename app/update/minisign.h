// minisign signatures, checked with libsodium. A public key is Ed25519 with an 8-byte key id;
// a signature file holds an untrusted comment, the Ed25519 signature of the BLAKE2b-512 hash
// of the signed bytes (the prehashed "ED" form; the older form over the raw bytes is refused),
// a trusted comment, and a global signature over the first signature followed by the trusted
// comment. Our release rule on top: the trusted comment names the version it was signed for
// as one field "version:X" among its blank-separated fields, and X must be the announced one.
#pragma once

#include "core/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvel::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};

    // The Base64 form of a public key file (its comment line and its key line), as the
    // configuration holds it.
    static Result<PublicKey> parse(std::string_view configured);
};

// Checks `bytes` against `signature`, the Base64 form of a signature file (as a manifest
// carries it), made by `key` for `version`.
Result<> verify(std::span<const std::uint8_t> bytes, std::string_view signature, const PublicKey & key,
                std::string_view version);

}  // namespace orvel::minisign
