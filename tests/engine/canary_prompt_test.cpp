// Canary prompts from the run parameters: both formats as one table of
// cases, the language and pair checks, the transcript prefix in the target
// language's vocabulary, and the run-parameter check of the prefix's length.
#include "arch/canary/prompt.h"
#include "arch/canary/run.h"
#include "log_lines.h"
#include "model_kit.h"
#include "support/canary_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::canary;
namespace ca = transcribe::canary;
using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::TempDir;
// Each test writes a small synthetic GGUF, loads it, and runs the Canary prompt code against ids
// and messages known in advance. The table test needs only a loaded header: it calls make_prompt
// and compares status, token ids and log text. The lookup test calls the language and pair helpers
// on the loaded hparams. The last test needs a session, so it goes through Loaded and calls
// run_validate, whose prompt-length limit depends on the session's context.
constexpr synth::Ids ids = synth::kIds;

// Starts from the tiny spec and changes two fields. In the canary2 rows below, single_sp true goes
// with a leading marker id and one shared vocabulary; false goes with no marker and a separate
// vocabulary per language.
synth::Spec format(const char * prompt_format, bool single_sp) {
    synth::Spec s = synth::tiny();
    s.prompt_format = prompt_format;
    s.single_sp = single_sp;
    return s;
}

// The edit runs after the metadata is added, so it can remove a key or replace its value. No
// tensors are added here, hence the header-only load. EXPECT is used because ASSERT macros can't
// appear in a function that returns a value; the table test therefore checks the result for null
// itself.
transcribe::ModelPtr header(const synth::Spec & spec, const std::function<void(GgufWriter &)> & edit = {}) {
    TempDir dir;
    GgufWriter w;
    synth::add_metadata(w, spec);
    if (edit) edit(w);
    transcribe::ModelPtr model;
    EXPECT_EQ(orvel::test::load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
    return model;
}

// The rows fill this by position, so the field order is part of the tables: {1, "en", "de", 0,
// "hallo welt"} is task, language, target, pnc, prefix. Moving a field would change the meaning of
// the rows, and trailing fields left out keep the defaults here.
struct Params {
    int32_t task = TRANSCRIBE_TASK_TRANSCRIBE;
    const char * language = nullptr;
    const char * target = nullptr;
    int32_t pnc = TRANSCRIBE_TOGGLE_DEFAULT;
    const char * prefix = nullptr;
};

// Initialises first, so that fields Params does not carry hold the library's defaults. The strings
// are handed on as pointers, so the caller's text must outlive the returned struct; the literals
// do, and so does long_prefix further down.
transcribe_run_params run_params(const Params & p) {
    transcribe_run_params r;
    transcribe_run_params_init(&r);
    r.task = p.task;
    r.language = p.language;
    r.target_language = p.target;
    r.pnc = p.pnc;
    r.prefix = p.prefix;
    return r;
}

TEST(CanaryPrompt, Table) {
    // With this id gone, a translate run still succeeds: its row expects the transcribe token in
    // the task slot while the target slot stays de.
    const auto no_translate = [](GgufWriter & w) { w.remove("stt.canary.special.translate_id"); };
    // Leaves a single direction. The rows using it show that en to de passes, de to en is refused,
    // and the list is not consulted when the task is to transcribe.
    const auto only_en_de = [](GgufWriter & w) { w.strs("stt.translation.pairs", {"en>de"}); };
    const auto no_emotion = [](GgufWriter & w) {
        std::vector<std::string> pieces = synth::pieces(synth::tiny());
        // The piece is renamed in place, not erased, so the token count and the id of every other
        // piece stay the same and only the lookup by text can fail.
        pieces[static_cast<size_t>(ids.emo)] = "<|emo:neutral|>";
        w.strs("tokenizer.ggml.tokens", pieces);
    };
    const std::vector<int32_t> canary2_tail = {ids.startofcontext, ids.startoftranscript, ids.emo};
    // Spells out the canary2 layout: optional marker, three opening ids, source, target, four
    // switches, then the prefix. That is 9 ids without marker or prefix, and 10 with the marker.
    // There is no task token, so a translation shows only as a target differing from the source.
    const auto canary2 = [&](bool marker, int32_t source, int32_t target, std::vector<int32_t> prefix) {
        std::vector<int32_t> p = marker ? std::vector<int32_t>{ids.marker} : std::vector<int32_t>{};
        p.insert(p.end(), canary2_tail.begin(), canary2_tail.end());
        p.insert(p.end(), {source, target, ids.pnc, ids.noitn, ids.notimestamp, ids.nodiarize});
        p.insert(p.end(), prefix.begin(), prefix.end());
        return p;
    };
    const struct {
        const char * what;
        synth::Spec spec;
        std::function<void(GgufWriter &)> edit;
        // When true the call gets a null pointer and the row's params are ignored, which is a
        // different path from passing default parameters.
        bool no_params;
        Params params;
        transcribe_status status;
        std::vector<int32_t> prompt;
        const char * log;
    } cases[] = {
        {"no parameters", synth::tiny(), {}, true, {}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.en, ids.transcribe, ids.en, ids.pnc}, ""},
        {"transcribe en", synth::tiny(), {}, false, {0, "en"}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.en, ids.transcribe, ids.en, ids.pnc}, ""},
        {"no punctuation", synth::tiny(), {}, false, {0, "de", nullptr, TRANSCRIBE_TOGGLE_OFF}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.de, ids.transcribe, ids.de, ids.nopnc}, ""},
        {"translate without a target", synth::tiny(), {}, false, {1, "en"}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.en, ids.translate, ids.en, ids.pnc}, ""},
        {"translate en to de", synth::tiny(), {}, false, {1, "en", "de"}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.en, ids.translate, ids.de, ids.pnc}, ""},
        {"no translate token", synth::tiny(), no_translate, false, {1, "en", "de"}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.en, ids.transcribe, ids.de, ids.pnc}, ""},
        {"listed pair", synth::tiny(), only_en_de, false, {1, "en", "de"}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.en, ids.translate, ids.de, ids.pnc}, ""},
        {"unlisted pair", synth::tiny(), only_en_de, false, {1, "de", "en"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {},
         "canary run: translation pair 'de>en' is not advertised"},
        {"pairs unchecked when transcribing", synth::tiny(), only_en_de, false, {0, "de", "en"}, TRANSCRIBE_OK,
         {ids.startoftranscript, ids.de, ids.transcribe, ids.de, ids.pnc}, ""},
        {"codes compare exactly", synth::tiny(), {}, false, {0, "EN"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {},
         "canary run: source language 'EN' has no token id (model supports 2 langs)"},
        {"unknown target", synth::tiny(), {}, false, {1, "en", "fr"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {},
         "canary run: target language 'fr' has no token id (model supports 2 langs)"},
        {"canary2, one vocabulary", format("canary2", true), {}, true, {}, TRANSCRIBE_OK,
         canary2(true, ids.en, ids.en, {}), ""},
        {"canary2 translates by its languages", format("canary2", false), {}, false, {1, "en", "de"}, TRANSCRIBE_OK,
         canary2(false, ids.en, ids.de, {}), ""},
        {"canary2 prefix, one vocabulary", format("canary2", true), {}, false, {0, "en", nullptr, 0, "hello world"},
         TRANSCRIBE_OK, canary2(true, ids.en, ids.en, {ids.word(0), ids.word(1)}), ""},
        // The prefix is spelt in the target language's own ids.
        {"canary2 prefix in the target's vocabulary", format("canary2", false), {},
         false, {1, "en", "de", 0, "hallo welt"}, TRANSCRIBE_OK,
         canary2(false, ids.en, ids.de, {ids.german(0), ids.german(1)}), ""},
        {"canary2 without the emotion piece", format("canary2", true), no_emotion, true, {},
         TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, "canary run: failed to build prompt for format='canary2'"},
    };
    for (const auto & c : cases) {
        // A fresh model per row keeps one row's edit from reaching the next.
        const transcribe::ModelPtr model = header(c.spec, c.edit);
        ASSERT_NE(model, nullptr) << c.what;
        const transcribe_run_params params = run_params(c.params);
        LogLines log;
        ca::Prompt prompt;
        // The cast is to a reference, so a header loaded as some other model type throws
        // std::bad_cast instead of yielding a null pointer.
        EXPECT_EQ(ca::make_prompt(dynamic_cast<const ca::CanaryModel &>(*model), c.no_params ? nullptr : &params, 1024,
                                  prompt),
                  c.status)
            << c.what;
        // Refused rows list an empty prompt, so a call that returns the right error but leaves ids
        // behind still fails its row.
        EXPECT_EQ(prompt.size() == 0 ? std::vector<int32_t>{} : prompt, c.prompt) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

// Both lookups must match whole codes: "e" begins "en" and "en>d" begins "en>de", yet neither may
// be accepted. A null code gives -1.
TEST(CanaryPrompt, LanguageLookupsAndPairs) {
    const transcribe::ModelPtr model = header(synth::tiny(), [](GgufWriter & w) { w.strs("stt.translation.pairs", {"en>de"}); });
    const ca::CanaryHParams & hp = dynamic_cast<const ca::CanaryModel &>(*model).hparams;
    EXPECT_EQ(ca::find_language_id(hp, "de"), ids.de);
    EXPECT_EQ(ca::find_language_id(hp, nullptr), -1);
    EXPECT_EQ(ca::find_language_id(hp, "e"), -1);
    EXPECT_TRUE(ca::translation_pair_allowed(hp, "en", "de"));
    EXPECT_FALSE(ca::translation_pair_allowed(hp, "en", ""));
    EXPECT_FALSE(ca::translation_pair_allowed(hp, "en", "d"));
    // Works on a copy, since the model's own hparams are const here. With the list emptied, de to
    // en is allowed, so no list means no restriction.
    ca::CanaryHParams open = hp;
    open.translation_pairs.clear();
    EXPECT_TRUE(ca::translation_pair_allowed(open, "de", "en"));
}

// A full load with a session, for the checks the engine's run entry makes first.
struct Loaded {
    Loaded(const synth::Spec & spec, int n_ctx) {
        TempDir dir;
        synth::write(spec, dir / "m.gguf");
        EXPECT_EQ(orvel::test::load_model(dir / "m.gguf", model), TRANSCRIBE_OK);
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_ctx = n_ctx;
        transcribe_session * s = nullptr;
        EXPECT_EQ(transcribe_session_init(model.get(), &params, &s), TRANSCRIBE_OK);
        session.reset(s);
    }
    // Declared before the session on purpose: members are destroyed in reverse order, so the
    // session goes before the model it was made from.
    transcribe::ModelPtr model;
    orvel::test::SessionPtr session;
};

TEST(CanaryPrompt, RunValidateChecksThePrefix) {
    synth::Spec spec = format("canary2", false);
    // Sets the limit the first cases meet, as their session is opened with n_ctx 0 and the
    // expected message speaks of a 1024-token context.
    spec.max_position = 1024;
    Loaded f(spec, 0);
    std::string long_prefix;
    // Joins 1020 words by single spaces, none at the front, each counting as one token. With the 9
    // fixed ids of the markerless layout that makes 1029, over the limit of 1024.
    for (int i = 0; i < 1020; ++i) long_prefix += i == 0 ? "hello" : " hello";
    const struct {
        const char * what;
        Params params;
        transcribe_status status;
        const char * log;
    } cases[] = {
        {"no prefix", {}, TRANSCRIBE_OK, ""},
        {"fits", {0, "en", nullptr, 0, "hello world"}, TRANSCRIBE_OK, ""},
        {"9 + 1020 over 1024", {0, "en", nullptr, 0, long_prefix.c_str()}, TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "canary run: a 1029-token decoder prompt does not fit the 1024-token decoder context; shorten the transcript "
         "prefix or raise transcribe_session_params.n_ctx"},
        {"no sub-vocabulary", {0, "fr", nullptr, 0, "bonjour"}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: no tokenizer for prefix language 'fr'"},
    };
    for (const auto & c : cases) {
        const transcribe_run_params params = run_params(c.params);
        LogLines log;
        EXPECT_EQ(ca::run_validate(f.session.get(), &params), c.status) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    // A session context below max_position is the limit.
    Loaded tight(spec, 12);
    // Four words on top of 9 fixed ids give 13, one more than the session's 12, though far below
    // the model's 1024.
    const transcribe_run_params params = run_params({0, "en", nullptr, 0, "hello world this is"});
    LogLines log;
    EXPECT_EQ(ca::run_validate(tight.session.get(), &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("canary run: a 13-token decoder prompt does not fit the 12-token decoder context"));
}

}  // namespace
