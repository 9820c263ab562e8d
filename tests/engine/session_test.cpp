// Recognition sessions over a small test family: creation, the run's
// validation, advisories and prompting rules, exception containment, the
// scratch release and the counted accessors.
#include "base/family.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/params.h"
#include "base/session.h"
#include "log_lines.h"
#include "tiny_vocab.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvel::test::LogLines;

// What the test family does and saw; reset by the fixture.
struct Family {
    // Returned by echo_init after the session has been created, so a refusal comes with a session
    // to dispose of.
    transcribe_status init_status = TRANSCRIBE_OK;
    bool init_throws = false;
    std::function<void()> run_throws;  // called inside the run when set
    transcribe_status validate_status = TRANSCRIBE_OK;
    int runs = 0;
    // Raised and lowered by the session's constructor and destructor; back at 0 means that nothing
    // leaked.
    int sessions_alive = 0;
    int scratch_released = 0;
    int models_freed = 0;
    transcribe_session_params init_params{};
    // A shallow copy of the parameters the family was given: its strings still belong to the
    // caller.
    transcribe_run_params seen{};
};
// The family's hooks are plain functions that take no test object, so their switches and counters
// sit in a global.
Family g;

struct EchoSession : transcribe_session {
    EchoSession() { ++g.sessions_alive; }
    ~EchoSession() override { --g.sessions_alive; }
    void on_scratch_released() override { ++g.scratch_released; }
};

struct EchoModel : transcribe_model {
    ~EchoModel() override { ++g.models_freed; }
    // Null until a case fills vocab, so prompt texts can be tried with and without a tokenizer.
    const transcribe::Tokenizer * tokenizer() const override { return vocab ? &*vocab : nullptr; }
    std::optional<transcribe::Tokenizer> vocab;
};

// The session reaches *out before the throw or the refusal, which leaves the caller with a live
// object on both failure paths; InitChecksItsArguments counts sessions to see that it is freed.
transcribe_status echo_init(transcribe_model * model, const transcribe_session_params * params,
                            transcribe_session ** out) {
    g.init_params = *params;
    auto * session = new EchoSession;
    session->model = model;
    session->n_threads = params->n_threads;
    *out = session;
    if (g.init_throws) throw std::runtime_error("init failed");
    return g.init_status;
}

// Two tokens, one word, one segment of speaker 2 and one speaker segment.
transcribe_status echo_run(transcribe_session * session, const float *, int n, const transcribe_run_params * params) {
    ++g.runs;
    g.seen = *params;
    // A small context stands for the graph's scratch memory. It is made before the throw, so that
    // its release can be seen after a failed run as well.
    session->graph_ctx.reset(ggml_init({1024, nullptr, true}));
    if (g.run_throws) g.run_throws();
    session->tokens = {{7, "при", 0.9f, 0, 40, 0, 0}, {8, "вет", 0.8f, 40, 80, 0, 0}};
    session->words = {{"привет", 0, 80, 0, 0, 2}};
    session->segments = {{"привет", 0, 80, 0, 1, 0, 2, 2}};
    session->speaker_segments = {{0, 80, 2, 0.75f}};
    session->full_text = "привет";
    session->raw_text = "при вет";
    session->detected_language = "ru";
    session->timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    session->has_result = true;
    // Times are in microseconds and the accessors report milliseconds, so 1500 becomes 1.5.
    // encode_us takes the sample count, so 1600 samples show as 1.6 ms and prove that the length
    // arrived.
    session->mel_us = 1500;
    session->encode_us = n;
    session->decode_us = 250;
    return TRANSCRIBE_OK;
}

transcribe_status echo_validate(const transcribe_session *, const transcribe_run_params *) { return g.validate_status; }

// Slot and kind both have to match, so an extension of another kind is refused even in the run
// slot.
bool echo_accepts(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
}

// Built by a lambda called on the spot, which lets the table be const and names only the hooks it
// fills in. It lives at namespace scope because the models keep a pointer to it.
const transcribe::ArchOps kEcho = [] {
    transcribe::ArchOps ops{"echo"};
    ops.init_context = echo_init;
    ops.run = echo_run;
    ops.accepts_ext_kind = echo_accepts;
    ops.run_validate = echo_validate;
    return ops;
}();

// Bits 4 to 11. The fixture starts with all of them on, and a case switches off the one it needs
// absent.
constexpr uint64_t kAllFeatures = 0xFF0;

struct SessionFree {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};

class Sessions : public ::testing::Test {
protected:
    // RunValidationTable calls this again for each case. No session may be alive then, because
    // resetting g would put its count at 0 and the later destructor would take it to -1.
    void SetUp() override {
        g = Family{};
        model_.reset(new EchoModel);
        model().ops = &kEcho;
        model().variant = "tiny";
        model().caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
        model().features = kAllFeatures;
        model().load_us = 12000;
        // Session creation refuses a model without the recognition role, so the roles have to be
        // settled before a test opens one.
        ASSERT_EQ(transcribe::resolve_roles(model_.get()), TRANSCRIBE_OK);
        transcribe_run_params_init(&params_);
    }

    EchoModel & model() { return static_cast<EchoModel &>(*model_); }

    std::unique_ptr<transcribe_session, SessionFree> open() {
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(model_.get(), nullptr, &s), TRANSCRIBE_OK);
        return std::unique_ptr<transcribe_session, SessionFree>(s);
    }

    // 1600 is the length of audio_; the two have to change together.
    transcribe_status run(transcribe_session * s) { return transcribe_run(s, audio_.data(), 1600, &params_); }

    transcribe::ModelPtr model_;
    transcribe_run_params params_;
    std::vector<float> audio_ = std::vector<float>(1600, 0.25f);
};

TEST_F(Sessions, InitChecksItsArguments) {
    struct Case {
        const char * name;
        std::function<void(transcribe_model &, transcribe_session_params &)> change;
        transcribe_status want;
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto &, auto &) {}, TRANSCRIBE_OK},
        {"no recognition role", [](auto & m, auto &) { m.roles = TRANSCRIBE_ROLE_VAD; }, TRANSCRIBE_ERR_ROLE},
        {"size 12", [](auto &, auto & p) { p.struct_size = 12; }, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"n_threads -1", [](auto &, auto & p) { p.n_threads = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"precision 3", [](auto &, auto & p) { p.precision = 3; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"precision -1", [](auto &, auto & p) { p.precision = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"n_ctx -1", [](auto &, auto & p) { p.n_ctx = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"n_ctx -1 past the size",
         [](auto &, auto & p) {
             // The value is bad but the declared size ends at precision, before n_ctx, so the
             // field counts as absent and must not be judged.
             p.n_ctx = -1;
             p.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_session_params, precision);
         },
         TRANSCRIBE_OK},
        {"family refuses", [](auto &, auto &) { g.init_status = TRANSCRIBE_ERR_UNSUPPORTED_VARIANT; },
         TRANSCRIBE_ERR_UNSUPPORTED_VARIANT},
        {"family throws", [](auto &, auto &) { g.init_throws = true; }, TRANSCRIBE_ERR_BACKEND},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Reset first, because the last two rows set their switch in g when change is called. The
        // role below is put back because one row takes it away.
        g = Family{};
        model().roles = TRANSCRIBE_ROLE_ASR;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 3;
        c.change(model(), params);
        // A value that is neither null nor a session and is not to be followed: it shows whether a
        // refusal sets the output to null.
        transcribe_session * s = reinterpret_cast<transcribe_session *>(0x1);
        EXPECT_EQ(transcribe_session_init(model_.get(), &params, &s), c.want);
        EXPECT_EQ(s != nullptr, c.want == TRANSCRIBE_OK);
        if (s != nullptr) {
            EXPECT_EQ(s->n_threads, 3);
            EXPECT_EQ(g.init_params.struct_size, params.struct_size) << "the family gets the caller's structure";
        }
        transcribe_session_free(s);
        EXPECT_EQ(g.sessions_alive, 0) << "a refused session is freed";
    }
}

TEST_F(Sessions, InitRefusesMissingPiecesAndMetadataOnlyModels) {
    EXPECT_EQ(transcribe_session_init(model_.get(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe_session * s = reinterpret_cast<transcribe_session *>(0x1);
    // Even with no model the output is cleared, which the marker above makes visible.
    EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);

    LogLines log;
    model().metadata_only = true;
    EXPECT_EQ(transcribe_session_init(model_.get(), nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "transcribe_session_init: the model was loaded with metadata_only (no weights); load it "
                              "again without it to run");
    // Put back so that the next call gets past this check and reaches the one for the init hook.
    model().metadata_only = false;

    transcribe::ArchOps no_init = kEcho;
    no_init.init_context = nullptr;
    model().ops = &no_init;
    EXPECT_EQ(transcribe_session_init(model_.get(), nullptr, &s), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // no_init dies with this function, while the fixture frees the model later, so the model must
    // not keep pointing at it.
    model().ops = &kEcho;
}

TEST_F(Sessions, FreshSessionHasEmptyResults) {
    auto s = open();
    EXPECT_STREQ(transcribe_full_text(s.get()), "");
    EXPECT_STREQ(transcribe_full_text(nullptr), "");
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), 0);
    EXPECT_FALSE(transcribe_was_truncated(nullptr));
    transcribe_token token;
    transcribe_token_init(&token);
    // A value other than 0, so the next lines show that an index without a token clears the
    // structure and still returns OK.
    token.id = 99;
    EXPECT_EQ(transcribe_get_token(s.get(), 0, &token), TRANSCRIBE_OK);
    EXPECT_EQ(token.id, 0);
}

TEST_F(Sessions, RunFillsTheResultAndReleasesTheScratch) {
    auto s = open();
    ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);
    // The run created this context, so null here means it was released, exactly once by the count
    // below, before the call returned.
    EXPECT_EQ(s->graph_ctx, nullptr);
    EXPECT_EQ(g.scratch_released, 1);
    // The texts are read after the release, so they must not live in the scratch.
    EXPECT_STREQ(transcribe_full_text(s.get()), "привет");
    EXPECT_STREQ(transcribe_raw_text(s.get()), "при вет");
    EXPECT_STREQ(transcribe_detected_language(s.get()), "ru");
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(transcribe_n_tokens(s.get()), 2);
    EXPECT_EQ(transcribe_n_words(s.get()), 1);
    EXPECT_EQ(transcribe_n_segments(s.get()), 1);
    EXPECT_EQ(transcribe_n_speaker_segments(s.get()), 1);

    transcribe_token token;
    transcribe_token_init(&token);
    ASSERT_EQ(transcribe_get_token(s.get(), 1, &token), TRANSCRIBE_OK);
    EXPECT_EQ(token.id, 8);
    EXPECT_FLOAT_EQ(token.p, 0.8f);
    EXPECT_EQ(token.t0_ms, 40);
    EXPECT_EQ(token.t1_ms, 80);
    EXPECT_STREQ(token.text, "вет");

    transcribe_segment segment;
    transcribe_segment_init(&segment);
    ASSERT_EQ(transcribe_get_segment(s.get(), 0, &segment), TRANSCRIBE_OK);
    EXPECT_EQ(segment.speaker_id, 2);
    EXPECT_EQ(segment.n_tokens, 2);
    EXPECT_STREQ(segment.text, "привет");

    transcribe_speaker_segment speaker;
    transcribe_speaker_segment_init(&speaker);
    ASSERT_EQ(transcribe_get_speaker_segment(s.get(), 0, &speaker), TRANSCRIBE_OK);
    EXPECT_EQ(speaker.speaker_id, 2);
    EXPECT_FLOAT_EQ(speaker.score, 0.75f);

    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(s.get(), &timings), TRANSCRIBE_OK);
    EXPECT_FLOAT_EQ(timings.load_ms, 12.0f);
    EXPECT_FLOAT_EQ(timings.mel_ms, 1.5f);
    EXPECT_FLOAT_EQ(timings.encode_ms, 1.6f);
    EXPECT_FLOAT_EQ(timings.decode_ms, 0.25f);
    EXPECT_EQ(transcribe_get_timings(nullptr, &timings), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // One byte short of the end of decode_ms: all the fields up to it are required.
    timings.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_timings, decode_ms) - 1;
    EXPECT_EQ(transcribe_get_timings(s.get(), &timings), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST_F(Sessions, AccessorsZeroOutOfRangeAndRespectTheCallersSize) {
    auto s = open();
    ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);
    // There is one word, so 0 is the only good index; these are one below, one above and far
    // beyond.
    for (int index : {-1, 1, 1000}) {
        SCOPED_TRACE(index);
        transcribe_word word;
        transcribe_word_init(&word);
        // Filled with junk first, since a structure that was zero already would hide an accessor
        // that writes nothing.
        word.t1_ms = 5;
        word.text = "x";
        ASSERT_EQ(transcribe_get_word(s.get(), index, &word), TRANSCRIBE_OK);
        EXPECT_EQ(word.struct_size, sizeof(transcribe_word));
        EXPECT_EQ(word.t1_ms, 0);
        EXPECT_EQ(word.text, nullptr);
    }
    transcribe_word word;
    transcribe_word_init(&word);
    EXPECT_EQ(transcribe_get_word(nullptr, 0, &word), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_get_word(s.get(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    word.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_word, text) - 1;
    EXPECT_EQ(transcribe_get_word(s.get(), 0, &word), TRANSCRIBE_ERR_STRUCT_SIZE);

    // A caller whose structure ends at text: nothing is written past it.
    struct {
        transcribe_segment segment;
        int32_t after;
    } shorter;
    // A known byte pattern over the whole structure, so a write past the declared size can be told
    // from fields left alone. struct_size has to be set after it, or the pattern would overwrite
    // it.
    std::memset(&shorter, 0x5A, sizeof shorter);
    shorter.segment.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_segment, text);
    // Pins the layout: a field added or resized before the end of text changes this number for
    // callers already built.
    ASSERT_EQ(shorter.segment.struct_size, 48u);
    const int32_t untouched = shorter.segment.speaker_id;
    ASSERT_EQ(transcribe_get_segment(s.get(), 0, &shorter.segment), TRANSCRIBE_OK);
    EXPECT_STREQ(shorter.segment.text, "привет");
    EXPECT_EQ(shorter.segment.speaker_id, untouched);
    EXPECT_EQ(shorter.segment.struct_size, 48u);
}

TEST_F(Sessions, NonFiniteAudioIsRefusedFirstAndKeepsThePreviousResult) {
    auto s = open();
    ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);
    s->results.resize(2);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // One bad sample in the middle of 1600, so checking just the ends of the buffer would not
        // find it.
        audio_[700] = bad;
        EXPECT_EQ(run(s.get()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(transcribe_run(nullptr, audio_.data(), 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(s->results.size(), 2u) << "refused before the batch results are touched";
    EXPECT_EQ(g.runs, 1);
    EXPECT_STREQ(transcribe_full_text(s.get()), "привет");
    EXPECT_EQ(transcribe_run(s.get(), nullptr, 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(s.get(), audio_.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(Sessions, RunValidationTable) {
    // Two entries are announced and the second is null, so the whole list has to be walked.
    const char * const two_terms[] = {"Orvel", nullptr};
    const transcribe_ext_header whisper_ext{sizeof(transcribe_ext_header), TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N'), 0};
    const transcribe_ext_header other_ext{sizeof(transcribe_ext_header), TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R'), 0};
    // The kind is the accepted one, but the header claims 8 bytes, less than its own size, so it
    // is the size that gets it refused.
    const transcribe_ext_header short_ext{8, TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N'), 0};
    using Change = std::function<void(EchoModel &, transcribe_session &, transcribe_run_params &)>;
    struct Case {
        const char * name;
        Change change;
        transcribe_status want;
        const char * error;  // the logged error, when there is one
    };
    // Wanted statuses are written as numbers, so renumbering the codes breaks the table. A row
    // with an error text also expects that this is the single line logged; for the others the log
    // is not looked at.
    const std::vector<Case> cases = {
        {"task 3", [](auto &, auto &, auto & p) { p.task = 3; }, 1, nullptr},
        {"timestamps 5", [](auto &, auto &, auto & p) { p.timestamps = 5; }, 1, nullptr},
        {"pnc -1", [](auto &, auto &, auto & p) { p.pnc = -1; }, 1, nullptr},
        {"transcript_style 3", [](auto &, auto &, auto & p) { p.transcript_style = 3; }, 1, nullptr},
        {"TOKEN on a WORD model",
         [](auto & m, auto &, auto & p) {
             // TOKEN is finer than the WORD this model offers, so it is refused, while AUTO on the
             // same model runs.
             m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_WORD;
             p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
         },
         12, nullptr},
        {"AUTO on a WORD model", [](auto & m, auto &, auto &) { m.caps.timestamp_granularity = 3; }, 0, nullptr},
        {"NONE on a NONE model",
         [](auto & m, auto &, auto & p) { m.caps.timestamp_granularity = p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE; }, 0,
         nullptr},
        {"NONE on an AUTO model",
         [](auto & m, auto &, auto & p) {
             m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_AUTO;
             p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
         },
         12, nullptr},
        {"language EN",
         [](auto & m, auto &, auto & p) {
             // Codes are compared with their case, so EN does not match en.
             m.set_languages({"en", "ru"});
             p.language = "EN";
         },
         10, nullptr},
        {"language ru",
         [](auto & m, auto &, auto & p) {
             m.set_languages({"en", "ru"});
             p.language = "ru";
         },
         0, nullptr},
        {"target outside the list, no source",
         [](auto & m, auto &, auto & p) {
             // No source language is given, so the refusal has to come from the target list alone.
             m.caps.translate = true;
             m.set_translate_target_languages({"de"});
             p.task = TRANSCRIBE_TASK_TRANSLATE;
             p.target_language = "fr";
         },
         10, nullptr},
        {"pair not allowed",
         [](auto & m, auto &, auto & p) {
             // de is a target of the one pair, but from en; with ru as the source the combination
             // ru>de is not on the list.
             m.caps.translate = true;
             m.set_translation_pairs({"en>de"});
             p.task = TRANSCRIBE_TASK_TRANSLATE;
             p.language = "ru";
             p.target_language = "de";
         },
         10, nullptr},
        {"translate without the ability", [](auto &, auto &, auto & p) { p.task = TRANSCRIBE_TASK_TRANSLATE; }, 11,
         nullptr},
        {"negative n_vocabulary", [](auto &, auto &, auto & p) { p.n_vocabulary = -1; }, 1,
         "transcribe_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary NULL", [](auto &, auto &, auto & p) { p.n_vocabulary = 2; }, 1,
         "transcribe_run: vocabulary is NULL or n_vocabulary is negative"},
        {"NULL term",
         [&](auto &, auto &, auto & p) {
             p.vocabulary = two_terms;
             p.n_vocabulary = 2;
         },
         1, "transcribe_run: vocabulary has a NULL entry"},
        {"prefix without the feature",
         [](auto & m, auto &, auto & p) {
             // Just this bit is cleared, and the text is not empty; an empty prefix is let
             // through, as the advisory test shows.
             m.features &= ~TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
             p.prefix = "Итак,";
         },
         1, "transcribe_run: this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)"},
        {"instruct without the feature",
         [](auto & m, auto &, auto & p) {
             m.features &= ~TRANSCRIBE_FEATURE_INSTRUCT;
             // No prompt is set either, so the feature has to be checked before the prompt: the
             // status is 11 and not 1.
             p.task = TRANSCRIBE_TASK_INSTRUCT;
         },
         11, "transcribe_run: this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)"},
        {"instruct without a prompt",
         [](auto &, auto &, auto & p) {
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "";
         },
         1, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with a target",
         [](auto &, auto &, auto & p) {
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "Summarise";
             p.target_language = "de";
         },
         1, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT does not take a target_language"},
        {"instruct with WORD timestamps and a prefix",
         [](auto &, auto &, auto & p) {
             // Two things are wrong here, the timestamps and the prefix. The expected text fixes
             // the order, timestamps first; the next row drops them and gets to the prefix.
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "Summarise";
             p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
             p.prefix = "So";
         },
         1, "transcribe_run: TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with a prefix",
         [](auto &, auto &, auto & p) {
             p.task = TRANSCRIBE_TASK_INSTRUCT;
             p.prompt = "Summarise";
             p.prefix = "So";
         },
         1, "transcribe_run: a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT"},
        {"a control token in the prompt",
         [](auto & m, auto &, auto & p) {
             // The third piece has id 2, the number in the message. It is found inside the text
             // although an ordinary letter comes before it.
             m.vocab = orvel::test::sentencepiece({"<unk>", "a", "<|ru|>"});
             p.prompt = "a<|ru|>";
         },
         1, "prompt contains the control token \"<|ru|>\" (id 2); control tokens are not accepted in prompting text"},
        {"plain prompt with a tokenizer",
         [](auto & m, auto &, auto & p) {
             m.vocab = orvel::test::sentencepiece({"<unk>", "a", "<|ru|>"});
             // Looks much like the token but lacks the bars, so it is ordinary text and must pass.
             p.prompt = "a <ru>";
         },
         0, nullptr},
        {"params too short", [](auto &, auto &, auto & p) { p.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_run_params, family_option) - 1; },
         14, nullptr},
        {"open stream", [](auto &, auto & s, auto &) { s.stream_open = 1; }, 1, nullptr},
        {"extension with a short header", [&](auto &, auto &, auto & p) { p.extension = &short_ext; }, 14, nullptr},
        {"extension of another kind", [&](auto &, auto &, auto & p) { p.extension = &other_ext; }, 1, nullptr},
        {"extension of the family's kind", [&](auto &, auto &, auto & p) { p.extension = &whisper_ext; }, 0, nullptr},
        {"family validation", [](auto &, auto &, auto &) { g.validate_status = TRANSCRIBE_ERR_AUDIO_TOO_LONG; }, 17,
         nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A new model and default parameters for each row, because the rows edit both and the
        // fixture sets up only once per test.
        SetUp();
        auto s = open();
        // This first run is the earlier result that a refused one has to leave in place, and it
        // makes the count 1 before the change.
        ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);
        c.change(model(), *s, params_);
        LogLines log;
        EXPECT_EQ(run(s.get()), c.want);
        if (c.error != nullptr) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_ERROR);
            EXPECT_NE(log.lines[0].find(c.error), std::string::npos) << log.lines[0];
        }
        EXPECT_EQ(g.runs, c.want == TRANSCRIBE_OK ? 2 : 1);
        EXPECT_STREQ(transcribe_full_text(s.get()), "привет") << "a refused run keeps the previous result";
        // The open-stream row set this by hand; it is cleared before the session is freed at the
        // end of the pass.
        s->stream_open = 0;
    }
}

TEST_F(Sessions, AdvisoriesAndPromptPreparationNeverFailTheRun) {
    const char * const terms[] = {"Orvel", "GigaAM"};
    // With no features the unsupported requests below get a warning each and the run goes on. The
    // empty prefix is the exception: it counts as none and gives no message.
    model().features = 0;
    params_.pnc = TRANSCRIBE_TOGGLE_ON;
    params_.itn = TRANSCRIBE_TOGGLE_OFF;
    params_.diarize = TRANSCRIBE_TOGGLE_ON;
    params_.transcript_style = TRANSCRIBE_STYLE_VERBATIM;
    params_.vocabulary = terms;
    params_.n_vocabulary = 2;
    params_.prompt = "о встрече";
    params_.prefix = "";
    const transcribe_run_params before = params_;
    auto s = open();
    LogLines log;
    ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);

    const std::string tail = "; output will use the model's default behavior. Use transcribe_model_supports(model, ";
    const std::vector<std::string> want = {
        "transcribe_run: caller requested pnc=ON but model 'echo' (variant 'tiny') does not support pnc control" +
            tail + "TRANSCRIBE_FEATURE_PNC) to pre-check.",
        "transcribe_run: caller requested itn=OFF but model 'echo' (variant 'tiny') does not support itn control" +
            tail + "TRANSCRIBE_FEATURE_ITN) to pre-check.",
        "transcribe_run: caller requested diarize=ON but model 'echo' (variant 'tiny') does not support diarization "
        "control" + tail + "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check.",
        "transcribe_run: caller requested transcript_style=VERBATIM but model 'echo' (variant 'tiny') does not support "
        "transcript style control" + tail + "TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE) to pre-check.",
        "transcribe_run: model 'echo' does not support vocabulary; ignoring 2 term(s). Use "
        "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
        "transcribe_run: model 'echo' has no context-prompt slot; ignoring prompt. Use transcribe_model_supports(model, "
        "TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or TRANSCRIBE_TASK_INSTRUCT on models with "
        "TRANSCRIBE_FEATURE_INSTRUCT.",
    };
    EXPECT_EQ(log.lines, want);
    for (transcribe_log_level level : log.levels) EXPECT_EQ(level, TRANSCRIBE_LOG_WARN);

    // What the model cannot use is taken out of the family's copy, count included, and the empty
    // prefix arrives as null. The pnc switch stays as requested, although it was warned about.
    EXPECT_EQ(g.seen.vocabulary, nullptr);
    EXPECT_EQ(g.seen.n_vocabulary, 0);
    EXPECT_EQ(g.seen.prompt, nullptr);
    EXPECT_EQ(g.seen.prefix, nullptr);
    EXPECT_EQ(g.seen.pnc, TRANSCRIBE_TOGGLE_ON);
    EXPECT_EQ(std::memcmp(&params_, &before, sizeof params_), 0) << "the caller's structure is never written";

    // With the features, the texts reach the family and nothing is logged.
    model().features = kAllFeatures;
    model().variant.clear();
    log.lines.clear();
    log.levels.clear();
    ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(g.seen.n_vocabulary, 2);
    EXPECT_STREQ(g.seen.prompt, "о встрече");
}

TEST_F(Sessions, NullParametersRunWithTheDefaults) {
    auto s = open();
    ASSERT_EQ(transcribe_run(s.get(), audio_.data(), 1600, nullptr), TRANSCRIBE_OK);
    // Instead of the null pointer the family gets a full structure with the defaults filled in.
    EXPECT_EQ(g.seen.struct_size, sizeof(transcribe_run_params));
    EXPECT_EQ(g.seen.timestamps, TRANSCRIBE_TIMESTAMPS_AUTO);
    EXPECT_EQ(g.seen.family_option, -1);
}

TEST_F(Sessions, FamilyExceptionsAreContainedAndTheSessionStaysUsable) {
    struct Case {
        std::function<void()> thrower;
        transcribe_status want;
        const char * message;
    };
    // The int is not a std::exception, so a catch for that type alone would let it out; bad_alloc
    // is one, so it has to be told apart before the general case.
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, TRANSCRIBE_ERR_OUT_OF_MEMORY, "transcribe_run: out of memory"},
        {[] { throw std::runtime_error("boom"); }, TRANSCRIBE_ERR_BACKEND, "transcribe_run: caught backend exception: boom"},
        {[] { throw 1; }, TRANSCRIBE_ERR_BACKEND, "transcribe_run: caught unknown backend exception"},
    };
    // One session serves all three cases, so each failure has to leave it ready for the run that
    // follows.
    auto s = open();
    int released = 0;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        g.run_throws = c.thrower;
        LogLines log;
        EXPECT_EQ(run(s.get()), c.want);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.message});
        EXPECT_EQ(s->graph_ctx, nullptr);
        // Both a failed run and a good one release the scratch once, so the count reaches 6 after
        // three cases.
        EXPECT_EQ(g.scratch_released, ++released);
        g.run_throws = nullptr;
        EXPECT_EQ(run(s.get()), TRANSCRIBE_OK);
        EXPECT_EQ(g.scratch_released, ++released);
        EXPECT_STREQ(transcribe_full_text(s.get()), "привет");
    }
}

TEST_F(Sessions, ARefusedRunKeepsTheEarlierTimings) {
    auto s = open();
    ASSERT_EQ(run(s.get()), TRANSCRIBE_OK);
    params_.task = 7;
    // The refusal must come before the timers are reset, so the 1500 microseconds of the first run
    // are still there.
    EXPECT_EQ(run(s.get()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    ASSERT_EQ(transcribe_get_timings(s.get(), &timings), TRANSCRIBE_OK);
    EXPECT_FLOAT_EQ(timings.mel_ms, 1.5f);
}

TEST_F(Sessions, ASessionThatOwnsItsModelFreesIt) {
    transcribe_session * s = nullptr;
    ASSERT_EQ(transcribe_session_init(model_.get(), nullptr, &s), TRANSCRIBE_OK);
    s->owns_model = true;
    // The session now owns the model, so the fixture gives up its pointer; otherwise the model
    // would be freed twice. model() must not be used after this.
    model_.release();
    transcribe_session_free(s);
    EXPECT_EQ(g.sessions_alive, 0);
    EXPECT_EQ(g.models_freed, 1);
    transcribe_session_free(nullptr);
}

}  // namespace
