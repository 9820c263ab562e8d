/*
 * Tests how Version parses and orders version texts. Accepted texts go through v and are compared
 * in pairs, while refused ones go straight to Version::parse for their message.
 */
#include "app/update/version.h"

#include <gtest/gtest.h>

namespace {

using orvel::update::Version;

// A text that does not parse is recorded as a failure and replaced by a default Version, so the
// test goes on.
Version v(const char * text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Version());
}

TEST(UpdateVersion, OrdersBySemanticVersionPrecedence) {
    // Each lower than the next, as semantic versioning ranks them.
    const char * rising[] = {"0.9.9",       "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",            "1.0.1",
                             "1.2.0",        "1.10.0",          "2.0.0"};
    // Neighbours are compared both ways. Numeric parts count as numbers: beta.2 comes before
    // beta.11, and 1.2.0 before 1.10.0.
    for (std::size_t i = 1; i < std::size(rising); ++i) {
        EXPECT_LT(v(rising[i - 1]), v(rising[i])) << rising[i - 1] << " < " << rising[i];
        EXPECT_GT(v(rising[i]), v(rising[i - 1])) << rising[i] << " > " << rising[i - 1];
    }
    // Build metadata has no part in the comparison.
    EXPECT_EQ(v("1.2.0+build.5"), v("1.2.0"));
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion) {
    for (const char * text : {"", "1", "1.2", "v1.2.0", "1.2.0.0", "01.2.0", "1.2.x", "1.2.0-", "1.2.0-01",
                              "1.2.0+", "1.2.0-a..b", " 1.2.0", "1.2.0 ", "-1.2.0"}) {
        auto parsed = Version::parse(text);
        ASSERT_FALSE(parsed) << '"' << text << '"';
        EXPECT_EQ(parsed.error().message(), "версия " + std::string(text) + " записана не по правилам");
    }
}

}  // namespace
