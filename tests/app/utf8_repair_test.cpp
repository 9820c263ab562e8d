// One repair rule for ill-formed UTF-8 above the engine: every layer that turns outside bytes
// into text gives the same repaired text.
#include "app/library/search.h"
#include "app/jobs/protocol.h"
#include "binding/types.h"
#include "common/utf8.h"
#include "core/export.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

using orvel::Segment;

// Feeds each broken text and its repaired form through the same layer and expects equal results,
// so a layer with a rule of its own would show up.
TEST(Utf8Repair, EveryLayerRepairsAlike) {
    // A cut but so far valid sequence becomes one U+FFFD: E2 82 gives one, and so does F0 9F 98.
    // Bytes that cannot begin or continue a valid sequence are replaced singly: ED A0 80 gives
    // three, C0 AF two. The literals are split before A and b because a hex escape would swallow
    // those letters.
    const struct {
        const char * name;
        std::string text;
        std::string repaired;
    } cases[] = {
        {"a cut sequence before a letter", "да \xE2\x82" "A", "да \uFFFDA"},
        {"an encoded surrogate", "\xED\xA0\x80 нет", "\uFFFD\uFFFD\uFFFD нет"},
        {"an overlong slash", "a\xC0\xAF" "b", "a\uFFFD\uFFFDb"},
        {"a cut four-byte sequence", "смех \xF0\x9F\x98", "смех \uFFFD"},
    };
    namespace worker = orvel::worker;
    const auto segment = [](const std::string & text) { return std::vector<Segment>{{0, 10, 0, text}}; };
    for (const auto & c : cases) {
        EXPECT_EQ(orvel::utf8::repaired(c.text), c.repaired) << c.name;
        EXPECT_EQ(orvel::binding::from_engine_text(c.text.c_str()), c.repaired) << c.name;
        for (const orvel::Format format : {orvel::Format::txt, orvel::Format::srt, orvel::Format::json}) {
            // The broken text stands in all three text arguments, so each place a format writes is
            // covered.
            EXPECT_EQ(orvel::exports::render(format, c.text, segment(c.text), {{0, c.text}}),
                      orvel::exports::render(format, c.repaired, segment(c.repaired), {{0, c.repaired}}))
                << c.name << " as " << format.name();
        }
        EXPECT_EQ(orvel::search::fold(c.text), orvel::search::fold(c.repaired)) << c.name;
        EXPECT_EQ(orvel::text::chars(c.text), orvel::text::chars(c.repaired)) << c.name;
        EXPECT_EQ(worker::serialize(worker::Event{worker::Done{segment(c.text)}}),
                  worker::serialize(worker::Event{worker::Done{segment(c.repaired)}}))
            << c.name;
        EXPECT_EQ(worker::serialize(worker::Event{worker::Failed{c.text}}),
                  worker::serialize(worker::Event{worker::Failed{c.repaired}}))
            << c.name;
    }
}

}  // namespace
