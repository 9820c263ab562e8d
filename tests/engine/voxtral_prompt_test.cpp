// The Voxtral prompts: the transcription layout with and without a language,
// the instruction a run's task gives, and the instruction layout.
#include "arch/voxtral/prompt.h"
#include "voxtral_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral::Loaded;
using orvel::test::voxtral::run_params;
namespace vx = transcribe::voxtral;

// Compares the prompt builders' token ids with lists put together by hand from the fixture's
// vocabulary, and the text chosen for a task with plain strings. The layout tests load a synthetic
// model, call a builder and check the ids along with the prefix and suffix counts, which mark off
// the run of audio pads between them. The instruction test needs no model, since it passes run
// parameters straight in.
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(VoxtralPrompt, TranscriptionLayout) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const LmVocab v = voxtral_vocab();
    // Four pads match the 4 given to the builder below, and the three ids in front of them are the
    // prefix of 3.
    const std::vector<int32_t> open = concat({v.id("<s>"), v.id("[INST]"), v.id("[BEGIN_AUDIO]")},
                                             std::vector<int32_t>(4, v.id("[AUDIO]")));
    struct Case {
        const char * language;
        std::vector<int32_t> tail;
    };
    // For "en" the tail is [/INST], the three ids of "lang:en" and [TRANSCRIBE], so the suffix is
    // 5; with no language it is 2.
    for (const Case & c : {Case{nullptr, {v.id("[/INST]"), v.id("[TRANSCRIBE]")}},
                           Case{"", {v.id("[/INST]"), v.id("[TRANSCRIBE]")}},
                           Case{"en", concat(concat({v.id("[/INST]")}, v.encode("lang:en")), {v.id("[TRANSCRIBE]")})}}) {
        vx::Prompt p;
        ASSERT_EQ(vx::build_transcription_prompt(m.get(), c.language, 4, p), TRANSCRIBE_OK);
        EXPECT_EQ(p.ids, concat(open, c.tail)) << (c.language != nullptr ? c.language : "(none)");
        EXPECT_EQ(p.prefix, 3);
        EXPECT_EQ(p.suffix, static_cast<int32_t>(c.tail.size()));
    }
    EXPECT_EQ(v.encode("lang:en").size(), 3u);  // "lang", ":", "en"
}

TEST(VoxtralPrompt, InstructionOfTheTask) {
    struct Case {
        int32_t task;
        const char * target;
        const char * prompt;
        bool instructed;
        const char * text;
    };
    const Case cases[] = {
        {TRANSCRIBE_TASK_TRANSCRIBE, "de", "context", false, ""},
        {TRANSCRIBE_TASK_TRANSLATE, "pt", nullptr, true, "Translate this to Portuguese."},
        {TRANSCRIBE_TASK_TRANSLATE, "de", nullptr, true, "Translate this to German."},
        {TRANSCRIBE_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {TRANSCRIBE_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {TRANSCRIBE_TASK_TRANSLATE, "sv", nullptr, true, "Translate this to sv."},
        {TRANSCRIBE_TASK_INSTRUCT, nullptr, "What is said", true, "What is said"},
        {TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, false, ""},
    };
    for (const Case & c : cases) {
        transcribe_run_params p = run_params();
        p.task = c.task;
        p.target_language = c.target;
        p.prompt = c.prompt;
        // Starts non-empty so that the cases returning false also show that the text is cleared
        // rather than left as it came.
        std::string text = "stale";
        EXPECT_EQ(vx::instruct_instruction(&p, text), c.instructed) << c.task << " " << (c.target ? c.target : "-");
        EXPECT_EQ(text, c.text);
    }
    // Null parameters give no instruction; just the return value is checked here.
    std::string text;
    EXPECT_FALSE(vx::instruct_instruction(nullptr, text));
}

TEST(VoxtralPrompt, InstructionLayout) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const LmVocab v = voxtral_vocab();
    vx::Prompt p;
    ASSERT_EQ(vx::build_instruct_prompt(m.get(), "Translate this to Portuguese.", 2, p), TRANSCRIBE_OK);
    const std::vector<int32_t> want =
        concat(concat({v.id("<s>"), v.id("[INST]"), v.id("[BEGIN_AUDIO]"), v.id("[AUDIO]"), v.id("[AUDIO]")},
                      v.encode("Translate this to Portuguese.")),
               {v.id("[/INST]")});
    EXPECT_EQ(p.ids, want);
    EXPECT_EQ(p.prefix, 3);
    // The 5 is the three opening ids plus two audio pads, so the suffix counts the instruction's
    // ids as well as the closing [/INST].
    EXPECT_EQ(p.suffix, static_cast<int32_t>(want.size()) - 5);
    // A control piece inside the instruction is refused.
    EXPECT_EQ(vx::build_instruct_prompt(m.get(), "say [INST] twice", 2, p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
