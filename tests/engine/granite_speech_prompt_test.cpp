// The Granite Speech prompt (instructions by task and variant, keywords, the
// role and plain forms, the transcript prefix) and the tags read back out of
// a transcript (word end times, speaker turns).
#include "arch/granite_speech/prompt.h"
#include "arch/granite_speech/transcript.h"
#include "granite_speech_fixture.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_speech::Spec;
namespace gs = transcribe::granite;

// A model of the variant with word times and speaker tags, header only.
ModelHolder header_model(const std::string & variant, bool role_pieces = true,
                         const std::function<void(GgufWriter &)> & edit = nullptr) {
    // All four capabilities are switched on, so what the prompt code refuses or drops depends on
    // the request and the variant and not on a missing key.
    Spec spec;
    spec.variant = variant;
    spec.word_timestamps = spec.speaker_diarization = spec.vocabulary = spec.transcript_prefix = true;
    spec.role_pieces = role_pieces;
    // Has to match the flag above, otherwise the file would describe role pieces that its
    // vocabulary lacks, or the reverse.
    spec.tokens = granite_speech::vocab(role_pieces);
    TempDir dir;
    GgufWriter w;
    granite_speech::write(w, spec);
    // Runs after the default keys are written, so an edit can put its own value over one of them,
    // as the chat template case does.
    if (edit) edit(w);
    ModelHolder model;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. The directory goes away on return, so callers work with what the load has read.
    EXPECT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
    return model;
}

// The reference form of the cast throws std::bad_cast when the loaded model is of another family,
// so a test stops there instead of reading the wrong type.
const gs::GraniteModel & granite(const ModelHolder & m) { return dynamic_cast<const gs::GraniteModel &>(*m); }

// Turns ids back into text so that prompts can be compared as strings; control pieces appear by
// name, as in "<|end_of_role|>".
std::string text_of(const gs::GraniteModel & m, const std::vector<int32_t> & ids) {
    return m.tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

TEST(GraniteSpeechPrompt, InstructionByRequest) {
    // The cases hold pointers to these three models, so they must stay in scope until the loop has
    // ended.
    const ModelHolder plain = header_model(""), base = header_model("granite-speech-4.1-2b"),
                      plus = header_model("granite-speech-4.1-2b-plus");
    const char * terms[] = {"a", "b"};
    struct Case {
        const char * what;
        const ModelHolder * model;
        int32_t task, timestamps, diarize;
        const char * target;
        int32_t n_terms, budget;
        transcribe_status status;
        const char * instruction;
        const char * log;
    };
    // Shared by two rows: keywords given along with word times are dropped with a message, and the
    // instruction stays exactly the same.
    const char * words = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time "
                         "in centiseconds, e.g. hello [T:45] world [T:82]";
    // Spaces and capitals are part of the expectation. The plus variant starts with a space and
    // "can", which becomes "Can" once keywords follow; with a budget of 0 the keywords do not fit
    // and the whole text falls back to the lower case form. Target languages match regardless of
    // case ("DE") and with a region ("zh-CN"). Unusable keywords only cause a message, while a bad
    // target or speakers combined with word times fail the call.
    const Case cases[] = {
        {"default", &plain, 0, 1, 0, nullptr, 0, 100, 0, "can you transcribe the speech into a written format?", ""},
        {"base variant", &base, 0, 1, 0, nullptr, 0, 100, 0,
         "transcribe the speech with proper punctuation and capitalization.", ""},
        {"plus variant", &plus, 0, 1, 0, nullptr, 0, 100, 0, " can you transcribe the speech into a written format?", ""},
        {"target DE", &plain, 1, 1, 0, "DE", 0, 100, 0, "translate the speech to German.", ""},
        {"target zh-CN", &plain, 1, 1, 0, "zh-CN", 0, 100, 0, "translate the speech to Mandarin.", ""},
        {"target sv", &plain, 1, 1, 0, "sv", 0, 100, 1, nullptr, "granite: target_language 'sv' is not advertised"},
        {"no target", &plain, 1, 1, 0, nullptr, 0, 100, 1, nullptr,
         "granite: translate task requires --target-language"},
        {"empty target", &plain, 1, 1, 0, "", 0, 100, 1, nullptr, "granite: translate task requires --target-language"},
        {"word times", &plain, 0, 3, 0, nullptr, 0, 100, 0, words, ""},
        {"speakers", &plain, 0, 1, 2, nullptr, 0, 100, 0,
         " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
         "before speaker turns.",
         ""},
        {"speakers with word times", &plain, 0, 3, 2, nullptr, 0, 100, 1, nullptr,
         "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
        {"keywords", &plain, 0, 1, 0, nullptr, 2, 100, 0,
         "can you transcribe the speech into a written format? Keywords: a, b", ""},
        {"plus keywords", &plus, 0, 1, 0, nullptr, 2, 100, 0,
         " Can you transcribe the speech into a written format? Keywords: a, b", ""},
        {"keywords with word times", &plain, 0, 3, 0, nullptr, 2, 100, 0, words,
         "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); "
         "ignoring 2 term(s)"},
        {"keywords in translation", &base, 1, 1, 0, "fr", 2, 100, 0, "translate the speech to French. Keywords: a, b",
         ""},
        {"keywords in translation elsewhere", &plus, 1, 1, 0, "fr", 2, 100, 0, "translate the speech to French.",
         "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"},
        {"no room for keywords", &plus, 0, 1, 0, nullptr, 2, 0, 0,
         " can you transcribe the speech into a written format?", ""},
    };
    for (const Case & c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.target_language = c.target;
        p.vocabulary = c.n_terms > 0 ? terms : nullptr;
        p.n_vocabulary = c.n_terms;
        LogLines log;
        gs::Instruction out;
        EXPECT_EQ(gs::granite_instruction(granite(*c.model), &p, c.budget, out), c.status) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        // Refused requests have no expected text, so the output is left unchecked for them.
        if (c.instruction != nullptr) {
            EXPECT_EQ(out.text, c.instruction) << c.what;
        }
    }
    // Null parameters stand for a default request, which has to come out as plain transcription.
    gs::Instruction out;
    ASSERT_EQ(gs::granite_instruction(granite(plain), nullptr, 100, out), TRANSCRIBE_OK);
    EXPECT_TRUE(out.plain);
}

TEST(GraniteSpeechPrompt, RoleAndPlainForms) {
    // Both strings begin by closing the turn before them. The prompt is split inside the user
    // turn: the first part ends with the user marker and the second begins with the instruction.
    const std::string tail = "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";
    const std::string user = "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>";
    struct Case {
        const char * what;
        ModelHolder model;
        const char * prefix;
        std::string before, after;
    };
    // The role form needs both the role pieces in the vocabulary and a chat template that uses
    // them; lacking either one, the prompt falls back to "USER: " and "ASSISTANT:". In both forms
    // the transcript prefix comes last, directly after the assistant marker with no space between,
    // so that the decoder continues from it.
    const Case cases[] = {
        {"role form", header_model(""), nullptr,
         "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are "
         "professional, accurate, and safe." + user,
         "can you transcribe the speech into a written format?" + tail},
        {"plus system text", header_model("granite-speech-4.1-2b-plus"), nullptr,
         "<|start_of_role|>system<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, "
         "2024.\nYou are Granite, developed by IBM. You are a helpful AI assistant" + user,
         " can you transcribe the speech into a written format?" + tail},
        {"transcript prefix", header_model(""), "Hello", "",
         "can you transcribe the speech into a written format?" + tail + "Hello"},
        {"no role pieces", header_model("", false), nullptr, "USER: ",
         "can you transcribe the speech into a written format?\n ASSISTANT:"},
        {"template without roles",
         header_model("", true, [](GgufWriter & w) { w.str("tokenizer.chat_template", "{{ messages }}"); }), nullptr,
         "USER: ", "can you transcribe the speech into a written format?\n ASSISTANT:"},
        {"plain form with a prefix", header_model("", false), "Hello", "USER: ",
         "can you transcribe the speech into a written format?\n ASSISTANT:Hello"},
    };
    for (const Case & c : cases) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.prefix = c.prefix;
        std::vector<int32_t> before, after;
        ASSERT_EQ(gs::build_granite_affixes(granite(c.model), &p, 100, before, after), TRANSCRIBE_OK) << c.what;
        // An empty string here means that the first part is not compared, not that it should be
        // empty. Only the prefix case uses this.
        if (!c.before.empty()) {
            EXPECT_EQ(text_of(granite(c.model), before), c.before) << c.what;
        }
        EXPECT_EQ(text_of(granite(c.model), after), c.after) << c.what;
    }
    // A prefix is for plain transcription only.
    const ModelHolder m = header_model("");
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = "Hello";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    std::vector<int32_t> before, after;
    LogLines log;
    // The prompt builder refuses the combination by itself, even when it is called directly.
    // RunValidate in the load test meets the same message through transcribe_run.
    EXPECT_EQ(gs::build_granite_affixes(granite(m), &p, 100, before, after), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("granite: a transcript prefix is supported in plain transcription only")) << log.all();
}

// Holds just the compared fields of a word entry, in milliseconds, with an equality so that whole
// lists can be checked at once.
struct Word {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Word &) const = default;
};

// A tag closes the word before it and gives its end in centiseconds, so [T:45] is 450 ms. Each
// word starts where the last tag ended, and a last word without a tag runs to the duration, but
// never ends before it starts: with 300 ms of audio, "world" after [T:45] becomes 450 to 450.
TEST(GraniteSpeechTranscript, WordTimeTags) {
    struct Case {
        const char * text;
        int64_t duration;
        std::string joined;
        std::vector<Word> words;
    };
    // Tag numbers wrap at 1000: after 998, a 3 is read as 1003 and gives 10030 ms. A tag with no
    // word, or with just "_", adds no word but still moves the start, so b begins at 200. Spaces
    // around the number are allowed; an empty, split or unclosed tag stays in the text, and text
    // without a valid tag remains one word, spaces included.
    const Case cases[] = {
        {"hello [T:45] world [T:82]", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
        {"hello [T:45] world", 300, "hello world", {{"hello", 0, 450}, {"world", 450, 450}}},
        {"hello [T:45] world", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 1000}}},
        {"a [T:998] b [T:3] c [T:5]", 0, "a b c", {{"a", 0, 9980}, {"b", 9980, 10030}, {"c", 10030, 10050}}},
        {"a [T:10][T:20] b [T:30]", 0, "a b", {{"a", 0, 100}, {"b", 200, 300}}},
        {"_ [T:10]  [T:20] b [T:30]", 0, "b", {{"b", 200, 300}}},
        {"x [T: 12 ] y", 500, "x y", {{"x", 0, 120}, {"y", 120, 500}}},
        {"x [T:] y [T:1 2] z", 700, "x [T:] y [T:1 2] z", {{"x [T:] y [T:1 2] z", 0, 700}}},
        {"x [T:12", 700, "x [T:12", {{"x [T:12", 0, 700}}},
        {"", 700, "", {}},
        {" \t\n", 700, "", {}},
    };
    for (const Case & c : cases) {
        std::vector<transcribe_session::WordEntry> words;
        std::vector<transcribe_session::SegmentEntry> segments;
        EXPECT_EQ(gs::parse_granite_word_timestamps(c.text, c.duration, words, segments), c.joined) << c.text;
        std::vector<Word> got;
        for (const auto & w : words) got.push_back({w.text, w.t0_ms, w.t1_ms});
        EXPECT_EQ(got, c.words) << c.text;
        // All words go into a single segment, and text with no words gives none. The assertion is
        // fatal because segments[0] is read below.
        ASSERT_EQ(segments.size(), c.words.empty() ? 0u : 1u) << c.text;
        if (c.words.empty()) continue;
        EXPECT_EQ(segments[0].text, c.joined);
        EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
        EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
    }
}

// Text is cut at each speaker tag, and the tags are left out of the joined text. Speaker 0 marks
// words before the first tag and is not listed among the speakers.
TEST(GraniteSpeechTranscript, SpeakerTurns) {
    struct Turn {
        std::string text;
        int32_t speaker;
        bool operator==(const Turn &) const = default;
    };
    struct Case {
        const char * text;
        bool found;
        std::string joined;
        std::vector<Turn> turns;
        std::vector<int32_t> speakers;
    };
    // The colon after a tag is optional and only one is removed, so "::" leaves ": there". A tag
    // at the very end still opens a turn, with empty text and no extra space in the joined string.
    // Speakers are listed in order of appearance, 3 before 1. Ids must lie between 1 and
    // 2147483647; zero, a larger number or a missing bracket is not a tag.
    const Case cases[] = {
        {"[Speaker 1]: Hi. [Speaker 2]: Hello.", true, "Hi. Hello.", {{"Hi.", 1}, {"Hello.", 2}}, {1, 2}},
        {"So. [Speaker 1]: Hi.", true, "So. Hi.", {{"So.", 0}, {"Hi.", 1}}, {1}},
        {"[Speaker 3]Hi [Speaker 1]:: there", true, "Hi : there", {{"Hi", 3}, {": there", 1}}, {3, 1}},
        {"Hi. [Speaker 1]:", true, "Hi.", {{"Hi.", 0}, {"", 1}}, {1}},
        {"[Speaker 0]: Hi.", false, "", {}, {}},
        {"[Speaker 2147483648]: Hi. [Speaker 1", false, "", {}, {}},
        {"[Speaker 2147483647]: Hi.", true, "Hi.", {{"Hi.", 2147483647}}, {2147483647}},
    };
    for (const Case & c : cases) {
        // Starts with one segment, as the split expects an existing result to replace. With tags
        // present that entry must give way to the turns, with none left over.
        std::vector<transcribe_session::SegmentEntry> segments(1);
        std::vector<transcribe::SpeakerSegmentEntry> speakers;
        // A marker value: when no tag is found, the function must return false and leave both this
        // string and the segment list as they were.
        std::string joined = "untouched";
        ASSERT_EQ(gs::split_speaker_turns(c.text, segments, speakers, joined), c.found) << c.text;
        if (!c.found) {
            EXPECT_EQ(joined, "untouched");
            EXPECT_EQ(segments.size(), 1u);
            continue;
        }
        EXPECT_EQ(joined, c.joined) << c.text;
        std::vector<Turn> got;
        for (const auto & s : segments) got.push_back({s.text, s.speaker_id});
        EXPECT_EQ(got, c.turns) << c.text;
        std::vector<int32_t> ids;
        for (const auto & s : speakers) {
            ids.push_back(s.speaker_id);
            // The tags carry no confidence, which is reported as NaN. It needs isnan, since NaN
            // compares unequal even to itself.
            EXPECT_TRUE(std::isnan(s.score));
        }
        EXPECT_EQ(ids, c.speakers) << c.text;
    }
}

}  // namespace
