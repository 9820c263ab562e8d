#include "app/update/minisign.h"

#include "update_kit.h"

#include <gtest/gtest.h>

namespace {

using orvel::minisign::PublicKey;
using orvel::minisign::verify;
using orvel::test::bytes_of;

class Minisign : public testing::Test {
protected:
    Minisign() : key(PublicKey::parse(keys.configured()).value()) {}

    orvel::test::Keys keys;
    PublicKey key;
    const std::string archive = "the release archive";
};

TEST_F(Minisign, AcceptsThePrehashedSignatureOfTheNamedVersion) {
    const std::string signature = keys.sign(archive, "timestamp:1767196800 file:orvel.tar.gz version:1.2.0");
    auto checked = verify(bytes_of(archive), signature, key, "1.2.0");
    EXPECT_TRUE(checked) << checked.error().message();
}

TEST_F(Minisign, RefusesWhatTheKeyDidNotSignForThisVersion) {
    const orvel::test::Keys other;
    const std::string good = keys.sign(archive, "version:1.2.0");
    // The same signature file with its trusted comment edited: the global signature breaks.
    std::string edited = orvel::test::unbase64(good);
    edited.replace(edited.find("version:1.2.0"), 13, "version:1.2.1");
    struct Case {
        const char * name;
        std::string signature;
        std::string bytes;
        const char * error;
    };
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

TEST_F(Minisign, PublicKeyIsTheBase64OfAKeyFile) {
    EXPECT_EQ(keys.configured().size(), 152u);
    for (const std::string & bad : {std::string(""), std::string("not base64!"), orvel::test::base64("one line\n"),
                                  orvel::test::base64("untrusted comment: x\nRWQ=\n")}) {
        EXPECT_FALSE(PublicKey::parse(bad)) << bad;
    }
}

}  // namespace
