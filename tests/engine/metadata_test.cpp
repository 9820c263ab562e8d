// Typed readers of GGUF metadata, the shared capability and language readers,
// and the model's language checks.
#include "base/loader.h"
#include "base/metadata.h"
#include "log_lines.h"
#include "raw_gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

namespace {

using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::TempDir;
using namespace transcribe;

// Writes small GGUF files, parses them back and checks what the metadata readers make of them.
// This helper turns a writer into a parsed context without loading tensor data; the readers then
// work on that context, whose directory object is already gone. The tests climb from single
// readers that report read, absent or wrong type, through readers that return a status and log a
// line, to a chained reader that stops at its first failure, and end with the capability flags and
// the model's language rules. Outputs are usually seeded with a marker value to show whether a
// failed read touched them.
gguf_context_ptr open(GgufWriter & w) {
    TempDir dir;
    const auto path = w.write(dir / "m.gguf");
    return gguf_context_ptr(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
}

TEST(Readers, ScalarsAndTokenIds) {
    GgufWriter w;
    w.u32("id.u32", 4000000000u).i32("id.i32", -5).f32("id.f32", 1.5f).str("s", "текст").boolean("b", true);
    const auto g = open(w);
    ASSERT_TRUE(g);

    int32_t id = 7;
    EXPECT_EQ(read_token_id_kv(g.get(), "id.u32", id), KV_READ);
    // The value does not fit a signed 32-bit integer and keeps its bits instead of being refused:
    // 4000000000 - 2^32 = -294967296.
    EXPECT_EQ(id, static_cast<int32_t>(4000000000u));
    EXPECT_EQ(read_token_id_kv(g.get(), "id.i32", id), KV_READ);
    EXPECT_EQ(id, -5);
    id = 7;
    EXPECT_EQ(read_token_id_kv(g.get(), "id.f32", id), KV_WRONG_TYPE);
    EXPECT_EQ(read_token_id_kv(g.get(), "absent", id), KV_ABSENT);
    // Neither the wrong type nor the missing key wrote anything, so a caller may set its default
    // before reading.
    EXPECT_EQ(id, 7);

    std::string s = "kept";
    EXPECT_EQ(read_string_kv(g.get(), "b", s), KV_WRONG_TYPE);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(read_string_kv(g.get(), "s", s), KV_READ);
    EXPECT_EQ(s, "текст");
    bool b = false;
    EXPECT_EQ(read_bool_kv(g.get(), "b", b), KV_READ);
    EXPECT_TRUE(b);
    uint32_t u = 0;
    // The plain reader takes the exact type only, unlike the token id reader above, which accepts
    // both signed and unsigned.
    EXPECT_EQ(read_uint32_kv(g.get(), "id.i32", u), KV_WRONG_TYPE);
    float f = 0;
    EXPECT_EQ(read_float32_kv(g.get(), "id.f32", f), KV_READ);
    EXPECT_EQ(f, 1.5f);
    // A null context counts as a file without the key, not as an error.
    EXPECT_EQ(read_float32_kv(nullptr, "id.f32", f), KV_ABSENT);
}

TEST(Readers, Arrays) {
    GgufWriter w;
    w.strs("names", {"a", "", "я"}).i32s("ints", {3, -4}).u32s("unsigned", {1});
    const auto g = open(w);
    ASSERT_TRUE(g);

    // The old entry shows that a read replaces the vector instead of appending to it. The empty
    // string in the middle must survive as an element of its own.
    std::vector<std::string> names = {"old"};
    EXPECT_EQ(read_string_array_kv(g.get(), "names", names), KV_READ);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "", "я"}));
    std::vector<int32_t> ints;
    EXPECT_EQ(read_int32_array_kv(g.get(), "ints", ints), KV_READ);
    EXPECT_EQ(ints, (std::vector<int32_t>{3, -4}));

    // A wrong element type or a scalar leaves the output alone.
    ints = {42};
    // The element type decides, not the value: 1 would fit a signed integer, yet an unsigned array
    // is refused.
    EXPECT_EQ(read_int32_array_kv(g.get(), "unsigned", ints), KV_WRONG_TYPE);
    EXPECT_EQ(read_int32_array_kv(g.get(), "names", ints), KV_WRONG_TYPE);
    EXPECT_EQ(ints, std::vector<int32_t>{42});
    EXPECT_EQ(read_string_array_kv(g.get(), "ints", names), KV_WRONG_TYPE);
    EXPECT_EQ(names.size(), 3u);
}

TEST(Readers, EmptyArrayIsReadAsEmpty) {
    // ggml's writer cannot write an empty array cleanly: build it by bytes.
    TempDir dir;
    // One key and no tensors. After the key come the array type, the element type and a 64-bit
    // length of 0, with no elements to follow.
    const std::string bytes = orvel::test::Raw()
                                  .header(0, 1)
                                  .str("floats")
                                  .put<int32_t>(GGUF_TYPE_ARRAY)
                                  .put<int32_t>(GGUF_TYPE_FLOAT32)
                                  .put<uint64_t>(0)
                                  .bytes;
    const auto path = (dir / "empty.gguf").string();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the parser opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    const gguf_context_ptr g(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
    ASSERT_TRUE(g);
    std::vector<float> floats = {9.0f};
    // An empty array counts as read and clears the old content. Code that needs at least one
    // element has to check for that itself.
    EXPECT_EQ(read_float32_array_kv(g.get(), "floats", floats), KV_READ);
    EXPECT_TRUE(floats.empty());
}

TEST(Readers, StatusReadersAndTheirMessages) {
    GgufWriter w;
    w.u32("n", 80).i32("i", -3).f32("f", 0.5f).str("s", "x");
    const auto g = open(w);
    ASSERT_TRUE(g);

    int32_t n = 0;
    float f = 0;
    std::string s;
    // Starts as true so that the default of false, applied below for the absent key, is visible.
    bool b = true;
    int32_t i = 0;
    // The key is stored unsigned but delivered in a signed integer.
    EXPECT_EQ(read_required_u32_kv(g.get(), "n", "fam", n), TRANSCRIBE_OK);
    EXPECT_EQ(n, 80);
    EXPECT_EQ(read_required_f32_kv(g.get(), "f", "fam", f), TRANSCRIBE_OK);
    EXPECT_EQ(read_required_string_kv(g.get(), "s", "fam", s), TRANSCRIBE_OK);
    EXPECT_EQ(read_optional_bool_kv(g.get(), "absent", "fam", false, b), TRANSCRIBE_OK);
    EXPECT_FALSE(b);
    EXPECT_EQ(read_optional_int32_kv(g.get(), "absent", "fam", 12, i), TRANSCRIBE_OK);
    EXPECT_EQ(i, 12);
    // A key that is present wins over the default of 12, negative values included.
    EXPECT_EQ(read_optional_int32_kv(g.get(), "i", "fam", 12, i), TRANSCRIBE_OK);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(read_optional_string_kv(g.get(), "absent", "fam", "dflt", s), TRANSCRIBE_OK);
    EXPECT_EQ(s, "dflt");

    // The readers are stored as closures over the local variables and run in the loop further
    // down, so they see the values those variables have by then.
    struct Case { std::function<transcribe_status()> read; std::string message; };
    const std::vector<Case> cases = {
        {[&] { return read_required_u32_kv(g.get(), "i", "fam", n); }, "fam: required KV \"i\" missing or wrong type"},
        {[&] { return read_required_f32_kv(g.get(), "nope", "fam", f); }, "fam: required KV \"nope\" missing or wrong type"},
        {[&] { return read_required_string_kv(g.get(), "n", "fam", s); }, "fam: required KV \"n\" missing or wrong type"},
        {[&] { return read_optional_bool_kv(g.get(), "s", "fam", true, b); }, "fam: optional KV \"s\" has wrong type"},
        {[&] { return read_optional_int32_kv(g.get(), "n", "fam", 1, i); }, "fam: optional KV \"n\" has wrong type"},
        {[&] { return read_optional_string_kv(g.get(), "f", "fam", "d", s); }, "fam: optional KV \"f\" has wrong type"},
    };
    // Set after the cases are built but before they run. The wrongly typed optional read has a
    // default of 1 and a stored 80; the 99 must outlast both.
    i = 99;
    for (const auto & c : cases) {
        LogLines log;
        EXPECT_EQ(c.read(), TRANSCRIBE_ERR_GGUF) << c.message;
        // One failure logs exactly one line; the check also guards the access to the first line
        // below.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], c.message);
    }
    EXPECT_EQ(i, 99);
}

// The chained reader: the first failure is the one logged and returned, and
// nothing after it is read or checked.
TEST(Readers, ChainStopsAtTheFirstFailure) {
    GgufWriter w;
    w.u32("n", 80).f32("f", 0.5f).str("s", "x").i32s("ints", {3, 4}).f32s("floats", {1.5f});
    const auto g = open(w);
    ASSERT_TRUE(g);
    struct Fields {
        // The marker -1 tells a skipped read from one that stored 80.
        int32_t later = -1;  // read last by every case
        float f = 0;
        std::string s;
        std::vector<int32_t> ints;
        std::vector<float> floats;
        FrontendParams fe;
    };
    struct Case {
        const char * what;
        // The two wordings differ for required scalars: the shared one merges missing and wrong
        // type in one sentence, the plain one tells them apart. A wrongly typed optional key reads
        // the same here under the plain choice as in the status readers.
        KvReader::Texts texts;
        std::function<void(KvReader &, Fields &)> first;
        transcribe_status want;
        std::string message;  // empty: nothing logged
    };
    using T = KvReader::Texts;
    // Two failing cases aim at the very field that is read last. The optional one has a default of
    // 1, so applying that default despite the wrong type would leave 1 there instead of -1. The
    // failed check shows that a status from the caller's own function passes through unchanged and
    // unlogged.
    const std::vector<Case> cases = {
        {"all read", T::shared, [](KvReader & r, Fields & f) { r.f32s("floats", f.floats); }, TRANSCRIBE_OK, ""},
        {"shared missing", T::shared, [](KvReader & r, Fields & f) { r.u32("absent", f.later); }, TRANSCRIBE_ERR_GGUF,
         "fam: required KV \"absent\" missing or wrong type"},
        {"plain missing", T::plain, [](KvReader & r, Fields & f) { r.str("absent", f.s); }, TRANSCRIBE_ERR_GGUF,
         "fam: missing KV absent"},
        {"plain wrong type", T::plain, [](KvReader & r, Fields & f) { r.f32("s", f.f); }, TRANSCRIBE_ERR_GGUF,
         "fam: KV s has the wrong type"},
        {"optional wrong type", T::plain, [](KvReader & r, Fields & f) { r.i32("s", 1, f.later); }, TRANSCRIBE_ERR_GGUF,
         "fam: optional KV \"s\" has wrong type"},
        {"missing array", T::shared, [](KvReader & r, Fields & f) { r.i32s("absent", f.ints); }, TRANSCRIBE_ERR_GGUF,
         "fam: required i32 array KV \"absent\" is missing, empty, or not an i32 array"},
        {"array of another type", T::shared, [](KvReader & r, Fields & f) { r.f32s("ints", f.floats); },
         TRANSCRIBE_ERR_GGUF, "fam: required f32 array KV \"ints\" is missing, empty, or not an f32 array"},
        {"failed check", T::shared, [](KvReader & r, Fields &) { r.then([] { return TRANSCRIBE_ERR_NOT_IMPLEMENTED; }); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED, ""},
        {"front end", T::plain, [](KvReader & r, Fields & f) { r.frontend(f.fe); }, TRANSCRIBE_ERR_GGUF,
         "fam: missing KV stt.frontend.num_mels"},
    };
    for (const Case & c : cases) {
        LogLines log;
        Fields fields;
        // A failure stays with its reader, so each case needs a new one.
        KvReader reader(g.get(), "fam", c.texts);
        c.first(reader, fields);
        // This key exists and has the right type, so the read can fail to store 80 only because an
        // earlier step in the chain failed.
        reader.u32("n", fields.later);
        EXPECT_EQ(reader.status(), c.want) << c.what;
        EXPECT_EQ(fields.later, c.want == TRANSCRIBE_OK ? 80 : -1) << c.what;
        // Comparing the whole log also rules out a second line from the skipped read.
        EXPECT_EQ(log.all(), c.message.empty() ? "" : c.message + "\n") << c.what;
    }
}

// The shared front-end keys, in their order: the first one missing is named.
TEST(Readers, FrontendKeys) {
    // The order matters: the loop below expects the reader to ask for the keys in just this
    // sequence. A new required key belongs here and in the helper that writes a complete set.
    const char * keys[] = {"stt.frontend.num_mels", "stt.frontend.sample_rate", "stt.frontend.n_fft",
                           "stt.frontend.win_length", "stt.frontend.hop_length", "stt.frontend.window",
                           "stt.frontend.normalize", "stt.frontend.dither", "stt.frontend.pre_emphasis"};
    auto complete = [](GgufWriter & w) {
        w.u32("stt.frontend.num_mels", 80).u32("stt.frontend.sample_rate", 16000).u32("stt.frontend.n_fft", 512);
        w.u32("stt.frontend.win_length", 400).u32("stt.frontend.hop_length", 160);
        w.str("stt.frontend.window", "hann").str("stt.frontend.normalize", "per_feature");
        w.f32("stt.frontend.dither", 1e-5f).f32("stt.frontend.pre_emphasis", 0.97f);
    };
    GgufWriter w;
    complete(w);
    FrontendParams fe;
    // The parsed context is a temporary that lives until the end of this statement, which is long
    // enough for the whole chain. A reader kept in a variable would outlast it.
    ASSERT_EQ(KvReader(open(w).get(), "fam").frontend(fe).status(), TRANSCRIBE_OK);
    EXPECT_EQ(fe.num_mels, 80);
    EXPECT_EQ(fe.sample_rate, 16000);
    EXPECT_EQ(fe.n_fft, 512);
    EXPECT_EQ(fe.win_length, 400);
    EXPECT_EQ(fe.hop_length, 160);
    EXPECT_EQ(fe.window, "hann");
    EXPECT_EQ(fe.normalize, "per_feature");
    // Exact comparison is fine because the value is stored and read as the same 32-bit float.
    EXPECT_EQ(fe.dither, 1e-5f);
    EXPECT_EQ(fe.pre_emphasis, 0.97f);
    for (size_t k = 0; k < std::size(keys); ++k) {
        GgufWriter missing;
        complete(missing);
        // Removes key k and those after it, so the reported name proves the order. With k = 2 the
        // first two keys remain and the message must name n_fft, although six later ones are
        // missing as well.
        for (size_t later = k; later < std::size(keys); ++later) missing.remove(keys[later]);
        LogLines log;
        FrontendParams partial;
        EXPECT_EQ(KvReader(open(missing).get(), "fam", KvReader::Texts::plain).frontend(partial).status(),
                  TRANSCRIBE_ERR_GGUF);
        EXPECT_EQ(log.all(), std::string("fam: missing KV ") + keys[k] + "\n");
    }
}

TEST(Readers, CapabilityFlags) {
    GgufWriter good;
    good.boolean("stt.capability.streaming", true).boolean("stt.capability.translate", false);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    // Both flags start as true: the file's explicit false must overwrite one, while the other has
    // no key and must stay.
    caps.lang_detect = true;
    caps.translate = true;
    ASSERT_EQ(read_capability_kv(open(good).get(), caps), TRANSCRIBE_OK);
    EXPECT_TRUE(caps.streaming);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(caps.lang_detect);  // absent: unchanged

    GgufWriter bad;
    // An integer 1 is not taken for true; the type has to be boolean.
    bad.i32("stt.capability.streaming", 1);
    LogLines log;
    EXPECT_EQ(read_capability_kv(open(bad).get(), caps), TRANSCRIBE_ERR_GGUF);
    // This reader reports by status alone, so a caller that wants a message has to log it.
    EXPECT_TRUE(log.lines.empty());
    // Here a null context is an invalid argument, while the scalar readers treat it as an absent
    // key.
    EXPECT_EQ(read_capability_kv(nullptr, caps), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Languages, ListsAliasesAndPairs) {
    GgufWriter w;
    w.strs("general.languages", {"en", "ru"}).strs("stt.translation.target_languages", {"de"});
    w.strs("stt.translation.pairs", {"en>de"});
    transcribe_model model;
    ASSERT_EQ(read_languages_kv(open(w).get(), model), TRANSCRIBE_OK);
    // An alias is accepted as a language code but is not listed: the count below stays 2.
    model.set_language_aliases({"auto"});
    ASSERT_EQ(model.caps.n_languages, 2);
    EXPECT_STREQ(model.caps.languages[0], "en");
    ASSERT_EQ(model.caps.n_translate_targets, 1);
    EXPECT_STREQ(model.caps.translate_targets[0], "de");

    for (const char * code : {"en", "ru", "auto"}) EXPECT_TRUE(model.accepts_language(code)) << code;
    // Codes must match whole and in case. The list tries a prefix and an extension of the alias,
    // and a code known only as a translation target.
    for (const char * code : {"EN", "", "de", "au", "autox"}) EXPECT_FALSE(model.accepts_language(code)) << code;
    EXPECT_FALSE(model.accepts_language(nullptr));

    EXPECT_TRUE(model.allows_translation_pair("en", "de"));
    EXPECT_FALSE(model.allows_translation_pair("en", "fr"));
    // The pair is checked as a whole, so a known target does not make up for an empty or null
    // source.
    EXPECT_FALSE(model.allows_translation_pair("", "de"));
    EXPECT_FALSE(model.allows_translation_pair(nullptr, "de"));

    // A model that declares no languages or pairs restricts nothing, and even a null code passes.
    // Once a list exists, null is refused, as above.
    transcribe_model open_model;
    EXPECT_TRUE(open_model.accepts_language("xx"));
    EXPECT_TRUE(open_model.accepts_language(nullptr));
    EXPECT_TRUE(open_model.allows_translation_pair("en", "fr"));
    // Clearing the list resets the exposed pointer to null and lifts the restriction, even though
    // the alias was set earlier.
    model.set_languages({});
    EXPECT_EQ(model.caps.languages, nullptr);
    EXPECT_TRUE(model.accepts_language("xx"));

    GgufWriter bad;
    // A key of the wrong type fails the load of the languages instead of being treated as absent,
    // which would have allowed any pair.
    bad.i32s("stt.translation.pairs", {1});
    EXPECT_EQ(read_languages_kv(open(bad).get(), model), TRANSCRIBE_ERR_GGUF);
}

}  // namespace
