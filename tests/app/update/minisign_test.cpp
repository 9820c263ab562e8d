/*
 * Checks signature verification and public key parsing against key pairs and signatures that the
 * minisign program makes while the tests run. The fixture creates one key pair and parses its
 * public half; the tests sign a short archive text and pass the signature to verify together with
 * version 1.2.0. The key test assembles key files by hand and gives the same values to
 * PublicKey::parse and to the CMake script of the build, so that a key the build lets through is
 * also one the program can read.
 */
#include "app/update/minisign.h"

#include "update_kit.h"

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using orvel::minisign::PublicKey;
using orvel::minisign::verify;
using orvel::test::bytes_of;

class Minisign : public testing::Test {
protected:
    // Members are initialised in the order of their declaration, so keys has to stay above key:
    // the public key is read from the files that keys has just made.
    Minisign() : key(PublicKey::parse(keys.configured()).value()) {}

    orvel::test::Keys keys;
    PublicKey key;
    const std::string archive = "the release archive";
};

TEST_F(Minisign, AcceptsThePrehashedSignatureOfTheNamedVersion) {
    // The trusted comment is a list of fields separated by spaces; the version has to be found
    // behind the timestamp and file fields.
    const std::string signature = keys.sign(archive, "timestamp:1767196800 file:orvel.tar.gz version:1.2.0");
    auto checked = verify(bytes_of(archive), signature, key, "1.2.0");
    EXPECT_TRUE(checked) << checked.error().message();
}

TEST_F(Minisign, RefusesWhatTheKeyDidNotSignForThisVersion) {
    const orvel::test::Keys other;
    const std::string good = keys.sign(archive, "version:1.2.0");
    // The same signature file with its trusted comment edited: the global signature breaks.
    std::string edited = orvel::test::unbase64(good);
    // Both texts have 13 characters, so only the last digit differs and the rest of the signature
    // file keeps its bytes.
    edited.replace(edited.find("version:1.2.0"), 13, "version:1.2.1");
    struct Case {
        const char * name;
        std::string signature;
        std::string bytes;
        const char * error;
    };
    // Each row is checked with the fixture's key for version 1.2.0, and the expected message tells
    // which check refused it. The version has to be a whole field and the only one of its kind:
    // "file:orvel-version:1.2.0" merely contains the text, and "version:1.2.0 version:1.1.0" is
    // refused although one of the two matches.
    const Case cases[] = {
        {"other bytes", good, archive + "!", "подпись не сходится с архивом"},
        {"other key", other.sign(archive, "version:1.2.0"), archive, "подпись сделана другим ключом"},
        {"other version", keys.sign(archive, "version:1.1.9"), archive, "подпись сделана не для версии 1.2.0"},
        {"no version", keys.sign(archive, "timestamp:1"), archive, "подпись сделана не для версии 1.2.0"},
        {"two versions", keys.sign(archive, "version:1.2.0 version:1.1.0"), archive,
         "подпись сделана не для версии 1.2.0"},
        {"version as part of a field", keys.sign(archive, "file:orvel-version:1.2.0"), archive,
         "подпись сделана не для версии 1.2.0"},
        {"edited trusted comment", orvel::test::base64(edited), archive, "доверенный комментарий подписи изменён"},
        {"legacy form", keys.sign(archive, "version:1.2.0", true), archive, "подпись сделана не по хешу архива"},
        {"not Base64", "%%%", archive, "подпись не в Base64"},
        {"not a signature file", orvel::test::base64("hello\n"), archive, "подпись не в формате minisign"},
    };
    for (const Case & c : cases) {
        auto checked = verify(bytes_of(c.bytes), c.signature, key, "1.2.0");
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
}

// A public key file as minisign writes it: the key id in its comment is the hexadecimal of
// a little-endian number without leading zeros.
std::string key_file(const std::array<std::uint8_t, 8> & id, const std::array<std::uint8_t, 32> & key) {
    std::uint64_t number = 0;
    // Runs from the last byte to the first, so id[7] ends up as the highest byte. An id ending in
    // 0x7b, 0x0f gives F7B76BA5B8BE76C, 15 digits, because the leading zero is not printed.
    for (std::size_t i = id.size(); i-- > 0;) number = number << 8 | id[i];
    // Room for the 16 digits of a 64-bit number and the terminating NUL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%" PRIX64, number);
    std::string raw = "Ed";
    raw.append(id.begin(), id.end());
    raw.append(key.begin(), key.end());
    return "untrusted comment: minisign public key " + std::string(hex) + "\n" + orvel::test::base64(raw) + "\n";
}

// Whether the build's check of the configured key lets `value` through.
bool build_takes(const std::string & value) {
    // The single quotes keep spaces and signs such as '!' from the shell, so value itself must not
    // contain one. CMake needs the definition ahead of -P for the script to see it. Only the exit
    // status counts; the output is dropped.
    const std::string command = std::string(ORVEL_CMAKE_COMMAND) + " -DORVEL_UPDATE_PUBKEY='" + value + "' -P '" +
                                ORVEL_SOURCE_DIR + "/app/update/public_key.cmake' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST_F(Minisign, PublicKeyIsTheBase64OfAKeyFileWhateverTheLengthOfItsId) {
    std::array<std::uint8_t, 32> raw_key;
    // Gives 1, 8, 15 up to 218: 32 different bytes that all fit, so a shifted or reordered key
    // would not compare equal.
    for (std::size_t i = 0; i < raw_key.size(); ++i) raw_key[i] = static_cast<std::uint8_t>(7 * i + 1);
    struct Case {
        const char * name;
        std::array<std::uint8_t, 8> id;
        std::size_t length;
    };
    // The file is 39 characters of comment, the id digits, 56 characters of Base64 for the 42 key
    // bytes and two newlines. With 16 digits that is 113 bytes, hence 152 in Base64; with 14
    // digits it is 111, a multiple of three, hence 148 without padding. Shorter ids thus change
    // both length and padding.
    const Case cases[] = {
        {"an id of 16 digits", {0x6c, 0xe7, 0x8b, 0x5b, 0xba, 0x76, 0x7b, 0xaf}, 152},
        {"an id of 15 digits", {0x6c, 0xe7, 0x8b, 0x5b, 0xba, 0x76, 0x7b, 0x0f}, 152},
        {"an id of 14 digits", {0x6c, 0xe7, 0x8b, 0x5b, 0xba, 0x76, 0x7b, 0x00}, 148},
        {"an id of 12 digits", {0x6c, 0xe7, 0x8b, 0x5b, 0xba, 0x76, 0x00, 0x00}, 148},
    };
    for (const Case & c : cases) {
        const std::string configured = orvel::test::base64(key_file(c.id, raw_key));
        EXPECT_EQ(configured.size(), c.length) << c.name;
        auto parsed = PublicKey::parse(configured);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
        EXPECT_EQ(parsed->id, c.id) << c.name;
        EXPECT_EQ(parsed->key, raw_key) << c.name;
        EXPECT_TRUE(build_takes(configured)) << c.name;
    }
    EXPECT_TRUE(build_takes(keys.configured())) << "minisign's own key file";
    EXPECT_TRUE(build_takes("")) << "no key: the build checks no updates";

    // Two letters of tag, 8 bytes of id and 32 of key make 42 bytes; the bad values below include
    // one that is a byte short and one with the tag in the wrong case.
    std::string raw = "Ed" + std::string(40, 'k');
    const std::string key_line = orvel::test::base64(raw);
    for (const std::string & bad :
         {std::string("not base64!"), orvel::test::base64("one line\n"), orvel::test::base64("untrusted comment: x\nRWQ=\n"),
          orvel::test::base64("untrusted comment: x\n" + orvel::test::base64("Ed" + std::string(39, 'k')) + "\n"),
          orvel::test::base64("untrusted comment: x\n" + orvel::test::base64("eD" + std::string(40, 'k')) + "\n"),
          orvel::test::base64("trusted comment: x\n" + key_line + "\n"), orvel::test::base64(key_line + "\n")}) {
        EXPECT_FALSE(PublicKey::parse(bad)) << bad;
        EXPECT_FALSE(build_takes(bad)) << bad;
    }
    EXPECT_FALSE(PublicKey::parse(""));
    // Line ends of CR LF are accepted by the parser and by the build alike.
    EXPECT_TRUE(PublicKey::parse(orvel::test::base64("untrusted comment: x\r\n" + key_line + "\r\n")));
    EXPECT_TRUE(build_takes(orvel::test::base64("untrusted comment: x\r\n" + key_line + "\r\n")));
}

}  // namespace
