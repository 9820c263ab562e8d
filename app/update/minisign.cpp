/*
 * Decodes minisign keys and signatures and checks an archive against them. Both files arrive
 * wrapped in Base64 and hold more Base64 on their own lines, so the path is base64, as_text,
 * lines, then base64 again on single rows. The rows are views into the first decoded buffer, which
 * must outlive them. verify looks for the version only after the global signature has confirmed
 * the comment that names it.
 */
#include "app/update/minisign.h"

#include "core/text.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvel::minisign {

namespace {

constexpr std::size_t hash_size = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// sodium_init returns 1 when the library is already set up, which counts as success. The static
// runs it once, even with several threads, and keeps a failure for good.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Result<std::vector<std::uint8_t>> base64(std::string_view text, std::string_view what) {
    if (text.empty()) return std::vector<std::uint8_t>();
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    const char * end = nullptr;
    // With an end pointer passed, libsodium stops at a foreign character without reporting an
    // error. The comparison with the end of the text is what refuses trailing characters, a line
    // break included.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail(std::string(what) + " не в Base64");
    }
    out.resize(length);
    return out;
}

// The lines of a minisign file, without their line breaks.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    // A final line break adds no empty row: "a\r\nb\n" gives "a" and "b". Blank lines in between
    // are kept, so rows keep their positions.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string_view as_text(const std::vector<std::uint8_t> & bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view configured) {
    if (!sodium_ready()) return fail("libsodium не запустился");
    auto file = base64(configured, "открытый ключ обновлений");
    if (!file) return failure(file);
    const auto rows = lines(as_text(*file));
    if (rows.size() < 2 || !rows[0].starts_with("untrusted comment:")) return fail("открытый ключ обновлений не в формате minisign");
    auto raw = base64(rows[1], "открытый ключ обновлений");
    if (!raw) return failure(raw);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("открытый ключ обновлений не в формате minisign");
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<> verify(std::span<const std::uint8_t> bytes, std::string_view signature, const PublicKey & key,
                std::string_view version) {
    if (!sodium_ready()) return fail("libsodium не запустился");
    auto file = base64(signature, "подпись");
    if (!file) return failure(file);
    const auto rows = lines(as_text(*file));
    constexpr std::string_view trusted = "trusted comment: ";
    if (rows.size() < 4 || !rows[0].starts_with("untrusted comment:") || !rows[2].starts_with(trusted)) {
        return fail("подпись не в формате minisign");
    }
    auto first = base64(rows[1], "подпись");
    if (!first) return failure(first);
    auto global = base64(rows[3], "подпись");
    if (!global) return failure(global);
    // 74 bytes are 2 of algorithm, 8 of key id and a 64-byte signature, which therefore starts at
    // offset 10.
    if (first->size() != 74 || global->size() != crypto_sign_BYTES) return fail("подпись не в формате minisign");
    if ((*first)[0] != 'E' || (*first)[1] != 'D') return fail("подпись сделана не по хешу архива");
    if (!std::equal(key.id.begin(), key.id.end(), first->begin() + 2)) return fail("подпись сделана другим ключом");

    std::array<std::uint8_t, hash_size> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    const std::uint8_t * signed_hash = first->data() + 10;
    if (crypto_sign_verify_detached(signed_hash, hash.data(), hash.size(), key.key.data()) != 0) {
        return fail("подпись не сходится с архивом");
    }
    const std::string_view comment = rows[2].substr(trusted.size());
    // The global signature covers the 64 signature bytes and then the comment without its prefix,
    // which ties the comment to this very archive.
    std::vector<std::uint8_t> covered(signed_hash, signed_hash + crypto_sign_BYTES);
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0) {
        return fail("доверенный комментарий подписи изменён");
    }
    constexpr std::string_view field = "version:";
    std::vector<std::string_view> named;
    for (const std::string_view word : text::words(comment)) {
        if (word.starts_with(field)) named.push_back(word.substr(field.size()));
    }
    // Compared as text. Two version fields are refused even when they agree, so the comment cannot
    // be read in two ways.
    if (named.size() != 1 || named[0] != version) {
        return fail("подпись сделана не для версии " + std::string(version));
    }
    return {};
}

}  // namespace orvel::minisign
