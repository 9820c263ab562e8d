// The ECAPA-TDNN language identifier's file: keys and their checks, the label
// table, tensors, Q8_0 widening, streaming faults and the derived weight.
#include "ecapa_fixture.h"
#include "log_lines.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml-cpp.h>
#include <gguf.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::ecapa::Loaded;
namespace et = transcribe::ecapa_tdnn;

TEST(EcapaTdnnLoad, SyntheticFileServesLanguageId) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // Equality instead of a bit test: a model that also claimed some other role would fail here.
    EXPECT_EQ(transcribe_model_roles(m.model.get()), uint32_t{TRANSCRIBE_ROLE_LANGID});
    EXPECT_EQ(m.model->variant, "lang-id-voxlingua107-ecapa");
    // The mask picks out bit 3 alone, so the other feature bits may change without touching this
    // check.
    EXPECT_EQ(m.model->features & 0x8, 0x8u);
    EXPECT_EQ(m.model->backend_name, "CPU");
    EXPECT_EQ(m.model->tokenizer(), nullptr);
    // Compared by address: the model has to point at the et::arch table itself, not at an equal
    // copy of it.
    EXPECT_EQ(m.model->ops, &et::arch);
    EXPECT_EQ(m.model->ops->init_context, nullptr);
    EXPECT_EQ(m.get().hparams.n_labels, 3);
    const transcribe::LangidLabels * labels = m.ops().labels(m.model.get());
    // The returned table is the model's own member, not a copy, so a caller may use the pointer
    // only while the model lives.
    ASSERT_EQ(labels, &m.get().labels);
    EXPECT_EQ(labels->codes, (std::vector<std::string>{"en", "de", "ru"}));
    EXPECT_EQ(labels->names, (std::vector<std::string>{"English", "German", "Russian"}));
    // The index finds a label by its name in lower case as well as by its code: the stored name is
    // "English", the key is "english", and the value is the position in the codes.
    EXPECT_EQ(labels->index.at("english"), 0);
    EXPECT_EQ(labels->index.at("ru"), 2);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    // A language identifier has no capabilities to report, so the query is refused for its role
    // even though the struct was initialised correctly.
    EXPECT_EQ(transcribe_model_get_capabilities(m.model.get(), &caps), TRANSCRIBE_ERR_ROLE);

    // The same default file with one key set: a variant written in the file wins over the default
    // name checked above. The load stops at the header, which is enough to read the key.
    TempDir dir;
    GgufWriter w;
    write_ecapa(w, {});
    w.str("stt.variant", "lid-small");
    transcribe::ModelPtr named;
    ASSERT_EQ(load_model(w.write(dir / "v.gguf"), named, true), TRANSCRIBE_OK);
    EXPECT_EQ(named->variant, "lid-small");
    EXPECT_TRUE(named->metadata_only);
}

// Header checks run on metadata-only loads, so no tensors are needed.
TEST(EcapaTdnnLoad, HeaderChecks) {
    // Builds an edit that replaces one int32 array. Key and values are captured by copy because
    // the edit runs after this call has returned; the key is a bare pointer, so pass a string
    // literal.
    auto ints = [](const char * key, std::vector<int32_t> v) { return [=](GgufWriter & w) { w.i32s(key, v); }; };
    // Some edits below capture this prefix by reference, so it has to stay alive until
    // expect_header_cases has run them.
    const std::string e = "stt.ecapa_tdnn.";
    // Each case is an edit of the default header and the message it must cause, empty where the
    // load is accepted. To reach its own check a case has to satisfy the ones before it: channels
    // {12, 12, 12, 12, 36} keep 36 = 3 x 12, so what fails is that 8 does not divide 12. Likewise
    // 3000 fails against 3 x 1024 = 3072 while the block channels still agree with each other.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"production geometry",
         [&](GgufWriter & w) {
             // Passes the channel rules: 3 x 1024 = 3072, and 8 divides 1024. The tensors in the
             // file would not fit these sizes, which a metadata-only load does not look at.
             w.i32s(e + "channels", {1024, 1024, 1024, 1024, 3072});
         },
         ""},
        {"no aliases", [](GgufWriter & w) { w.remove("stt.langid.labels.aliases"); }, ""},
        {"scalar missing", [&](GgufWriter & w) { w.remove(e + "asp_eps"); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
        {"front-end string mistyped", [](GgufWriter & w) { w.u32("stt.frontend.pad_mode", 1); },
         "ecapa_tdnn: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
        {"array missing", [&](GgufWriter & w) { w.remove(e + "dilations"); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.dilations\" missing or not an int32 array"},
        {"array mistyped",
         [&](GgufWriter & w) {
             // Five entries, the right length, so only the element type can be what is refused.
             w.f32s(e + "kernel_sizes", {5, 3, 3, 3, 1});
         },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.kernel_sizes\" missing or not an int32 array"},
        {"array length", ints("stt.ecapa_tdnn.channels", {16, 16, 16, 48}),
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.channels\" has 4 entries, expected 5"},
        {"1 sample rate", [](GgufWriter & w) { w.u32("stt.frontend.sample_rate", 8000); },
         "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"2 dimensions", [](GgufWriter & w) { w.u32("stt.frontend.hop_length", 0); },
         "ecapa_tdnn: frontend dimensions must be positive (n_fft=64 hop_length=0 win_length=48 num_mels=8)"},
        {"3 window length", [](GgufWriter & w) { w.u32("stt.frontend.win_length", 128); },
         "ecapa_tdnn: frontend win_length (128) > n_fft (64)"},
        {"4 window", [](GgufWriter & w) { w.str("stt.frontend.window", "hann_periodic"); },
         "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
        {"4 normalisation", [](GgufWriter & w) { w.str("stt.frontend.normalize", "per_feature"); },
         "normalize=per_feature)"},
        {"5 even kernel", ints("stt.ecapa_tdnn.kernel_sizes", {5, 4, 3, 3, 1}),
         "ecapa_tdnn: stage 1 needs an odd kernel and positive dilation (k=4 d=2)"},
        {"5 zero dilation", ints("stt.ecapa_tdnn.dilations", {1, 2, 3, 0, 1}),
         "ecapa_tdnn: stage 3 needs an odd kernel and positive dilation (k=3 d=0)"},
        {"6 aggregation kernel", ints("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3}),
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"7 block channels", ints("stt.ecapa_tdnn.channels", {16, 16, 32, 16, 48}),
         "ecapa_tdnn: channels[2] = 32 differs from channels[0] = 16"},
        {"8 aggregation channels", ints("stt.ecapa_tdnn.channels", {1024, 1024, 1024, 1024, 3000}),
         "ecapa_tdnn: MFA channels 3000 must equal 3 x block channels 1024"},
        {"9 scale", [&](GgufWriter & w) { w.u32(e + "res2net_scale", 4); },
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 16)"},
        {"9 channels", ints("stt.ecapa_tdnn.channels", {12, 12, 12, 12, 36}),
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
        {"codes missing", [](GgufWriter & w) { w.remove("stt.langid.labels.codes"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"names mistyped",
         [](GgufWriter & w) {
             // Three entries, as many as there are codes, so the type is at fault and not the
             // count.
             w.i32s("stt.langid.labels.names", {1, 2, 3});
         },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases mistyped", [](GgufWriter & w) { w.u32("stt.langid.labels.aliases", 3); },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"label table",
         [](GgufWriter & w) {
             // Still three codes for three names; only the repeated "en" breaks the table.
             w.strs("stt.langid.labels.codes", {"en", "de", "en"});
         },
         "ecapa_tdnn: label table: duplicate code 'en'"},
    };
    expect_header_cases([](GgufWriter & w) { write_ecapa(w, {}); }, cases);
}

// Faults that show once tensors are bound, so these are full loads. Each case shapes the file
// through its spec, its edit or both, and must end in TRANSCRIBE_ERR_GGUF with a message naming
// the tensor concerned.
TEST(EcapaTdnnLoad, TensorFaults) {
    struct Case {
        const char * what;
        EcapaSpec spec;
        // Changes keys after the spec has been written, for files whose keys and tensors disagree;
        // null where the spec alone makes the fault.
        std::function<void(GgufWriter &)> edit;
        const char * log;
    };
    EcapaSpec q8_conv;
    // Q8_0 packs 32 values to a block and a row must be whole blocks. The mels are the
    // fastest-varying dimension of this weight, so the usual 8 could not be stored as Q8_0 at all;
    // with 32 the file is well formed and the load gets as far as the type check.
    q8_conv.num_mels = 32;
    q8_conv.types = {{"blk.0.conv.weight", GGML_TYPE_Q8_0}};
    EcapaSpec no_bank;
    // The message expects 264 values: 8 mels times the 64 / 2 + 1 = 33 bins of a 64-point
    // transform.
    no_bank.omit = {"frontend.mel_filterbank"};
    EcapaSpec no_shift;
    no_shift.omit = {"blk.2.res2.6.bn.shift"};
    const std::vector<Case> cases = {
        {"Q8_0 convolution", q8_conv, nullptr,
         "ecapa_tdnn: tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"labels and classifier disagree",
         {},
         [](GgufWriter & w) {
             // Codes and names grow together, so the label table itself is valid. Its four labels
             // then ask for four classifier rows where the file stores three.
             w.strs("stt.langid.labels.codes", {"en", "de", "ru", "fr"});
             w.strs("stt.langid.labels.names", {"English", "German", "Russian", "French"});
         },
         "ecapa_tdnn: tensor \"cls.out.weight\" shape mismatch: expected ne[1]=4, got 3"},
        {"filterbank missing", no_bank, nullptr,
         "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 264 f32 values)"},
        {"res2 tensor missing", no_shift, nullptr, "ecapa_tdnn: missing tensor \"blk.2.res2.6.bn.shift\""},
    };
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_ecapa(w, c.spec);
        // Has to come after write_ecapa, which sets the keys being replaced, and before w.write
        // puts the file on disk.
        if (c.edit) c.edit(w);
        LogLines log;
        transcribe::ModelPtr model;
        EXPECT_EQ(load_model(w.write(dir / "m.gguf"), model), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

// The streaming loop on its own: tensors declared from one file and read
// from another (or from the same file cut short after it was opened), as a
// file changed under a load would be.
TEST(EcapaTdnnLoad, StreamingFaults) {
    struct Case {
        const char * what;
        // The first edit shapes the file the tensors are created from, the second the file their
        // bytes are read from. A case that changes only one of them makes the two disagree.
        std::function<void(EcapaSpec &)> declared, stored;
        bool cut;
        const char * log;
    };
    // Returns an edit that stores one tensor in the given type; name and type are copied, since
    // the edit is run later.
    auto with = [](const char * name, ggml_type type) { return [=](EcapaSpec & s) { s.types[name] = type; }; };
    auto nothing = [](EcapaSpec &) {};
    const std::vector<Case> cases = {
        {"in the file", nothing, nothing, false, ""},
        {"not stored", nothing, [](EcapaSpec & s) { s.omit = {"cls.out.bias"}; }, false,
         "ecapa_tdnn: tensor \"cls.out.bias\" not in gguf data"},
        {"other type", nothing, with("fc.bias", GGML_TYPE_F16), false,
         "ecapa_tdnn: tensor \"fc.bias\" is f16 in the file but bound as f32"},
        {"other size", nothing, [](EcapaSpec & s) { s.classifier_hidden = 11; }, false,
         "ecapa_tdnn: tensor \"cls.l1.weight\" size mismatch"},
        {"other Q8_0 size", with("fc.weight", GGML_TYPE_F16),
         [](EcapaSpec & s) {
             // The declaring file has this weight as F16, the type a Q8_0 weight is widened to, so
             // the pair of types is accepted and the size gets compared. Changing the embedding
             // dimension alters the number of rows, not their length, so the rows remain whole
             // Q8_0 blocks.
             s.types["fc.weight"] = GGML_TYPE_Q8_0;
             s.embedding_dim = 13;
         },
         false, "ecapa_tdnn: Q8_0 tensor \"fc.weight\" size mismatch"},
        {"cut short", nothing, nothing, true, "ecapa_tdnn: short read for tensor \"cls.out.bias\" (12 bytes)"},
    };
    // Made once, outside the loop, so that it outlives the buffers allocated from it in each case.
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    for (const Case & c : cases) {
        TempDir dir;
        EcapaSpec declared_spec, stored_spec;
        c.declared(declared_spec);
        c.stored(stored_spec);
        const auto declared = write_ecapa(declared_spec, dir / "declared.gguf");
        const auto stored = write_ecapa(stored_spec, dir / "stored.gguf");
        ggml_context * tensors = nullptr;
        // With no_alloc set, the tensors get their names, types and shapes but no data. The ggml
        // context filled in here is not freed with the gguf context, hence the separate owner on
        // the next line.
        gguf_context_ptr declaring(gguf_init_from_file(declared.c_str(), gguf_init_params{true, &tensors}));
        ggml_context_ptr owner(tensors);
        // Gives every declared tensor memory for stream_weights to write into.
        ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(tensors, cpu.get()));
        // Only the header is read, before any cut: the offsets describe the whole file, as they
        // would for a file that shrinks during a load.
        gguf_context_ptr gguf(gguf_init_from_file(stored.c_str(), gguf_init_params{true, nullptr}));
        if (c.cut) {
            const int64_t last = gguf_find_tensor(gguf.get(), "cls.out.bias");
            // Ends the file 4 bytes into cls.out.bias. The tensor has three f32 values, 12 bytes,
            // so its read comes up short although its offset lies inside the file.
            std::filesystem::resize_file(
                stored, gguf_get_data_offset(gguf.get()) + gguf_get_tensor_offset(gguf.get(), last) + 4);
        }
        LogLines log;
        // Left empty, so no tensor counts as mapped and each has to be read from the file.
        const transcribe::load_common::WeightStorage nothing_mapped;
        // The status expected follows from the message: a case without one must succeed, the
        // others must fail with TRANSCRIBE_ERR_GGUF.
        EXPECT_EQ(et::stream_weights(stored.c_str(), gguf.get(), tensors, nothing_mapped),
                  *c.log == '\0' ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF)
            << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
    LogLines log;
    const transcribe::load_common::WeightStorage nothing_mapped;
    // Both contexts are null, so the failed open has to return before either is used.
    EXPECT_EQ(et::stream_weights("/nonexistent/lid.gguf", nullptr, nullptr, nothing_mapped), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("ecapa_tdnn: failed to reopen /nonexistent/lid.gguf for tensor data")) << log.all();
}

// The F16 values a Q8_0 tensor of the file dequantises to.
std::vector<ggml_fp16_t> dequantised_f16(const std::filesystem::path & path, const char * name) {
    ggml_context * data = nullptr;
    // With no_alloc false the tensor data is read into the ggml context too, so t->data below can
    // be used directly for as long as owner lives.
    gguf_context_ptr gguf(gguf_init_from_file(path.c_str(), gguf_init_params{false, &data}));
    ggml_context_ptr owner(data);
    const ggml_tensor * t = ggml_get_tensor(data, name);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    // The blocks of a Q8_0 tensor follow each other without gaps, so the whole tensor converts as
    // one long row.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(t->data, values.data(), ggml_nelements(t));
    std::vector<ggml_fp16_t> halves(values.size());
    // Going through float and then to half gives the values the loader is held to, bit for bit, in
    // the widening test.
    ggml_fp32_to_fp16_row(values.data(), halves.data(), ggml_nelements(t));
    return halves;
}

// 24 blocks convert on the calling thread, 528 on eight workers.
TEST(EcapaTdnnLoad, Q8_0WeightsWidenedToF16OnThreads) {
    // The embedding dimension is the number of rows of fc.weight. A row has 6 x 16 = 96 values, 3
    // blocks of 32, so 8 rows make 24 blocks and 176 rows make 528.
    for (const uint32_t embedding : {8u, 176u}) {
        EcapaSpec spec;
        spec.embedding_dim = embedding;
        spec.types = {{"fc.weight", GGML_TYPE_Q8_0}};
        TempDir dir;
        const auto path = write_ecapa(spec, dir / "q8.gguf");
        LogLines log;
        transcribe::ModelPtr model;
        ASSERT_EQ(load_model(path, model), TRANSCRIBE_OK) << log.all();
        // The cast to a reference throws if the model is of another type, so no null check is
        // needed.
        const auto & m = dynamic_cast<const et::Model &>(*model);
        bool info = false;
        // Level and full text must match on the same line; the right words logged at another level
        // do not count.
        for (const auto & [level, line] : log.leveled())
            info =
                info || (level == TRANSCRIBE_LOG_INFO && line == "ecapa_tdnn: 1 Q8_0 weights widened to F16 at load");
        EXPECT_TRUE(info) << log.all();
        const ggml_tensor * fc = m.weights.fc_weight;
        ASSERT_EQ(fc->type, GGML_TYPE_F16);
        // 96 values of 2 bytes: rows are packed as plain F16, with nothing left of the Q8_0 row
        // size.
        EXPECT_EQ(fc->nb[1], 2u * 6 * 16);
        // The bytes in the file are still Q8_0, so a widened weight cannot be a view of the file
        // and needs memory of its own.
        EXPECT_FALSE(m.storage.is_mapped(fc));
        std::vector<ggml_fp16_t> loaded(static_cast<size_t>(ggml_nelements(fc)));
        ggml_backend_tensor_get(fc, loaded.data(), 0, ggml_nbytes(fc));
        // Exact equality, not a tolerance: a block skipped or converted twice at the border
        // between two workers would show.
        EXPECT_EQ(loaded, dequantised_f16(path, "fc.weight")) << embedding;
    }
}

// Row o of the derived matrix holds tap t, mel m of the stored weight at
// column t * M + m; the rest of the 32-aligned row is zero.
TEST(EcapaTdnnLoad, FirstLayerRearrangedForIm2col) {
    // The derived matrix keeps the type of the stored weight, so both types are checked.
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        EcapaSpec spec;
        spec.types = {{"blk.0.conv.weight", type}};
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const ggml_tensor * im2col = m.get().weights.blk0_im2col;
        ASSERT_NE(im2col, nullptr);
        EXPECT_STREQ(im2col->name, "blk.0.conv.weight.im2col");
        EXPECT_EQ(im2col->type, type);
        // These two sizes are asserted before anything is read, because the buffers below are
        // sized by them.
        ASSERT_EQ(im2col->ne[0], 64);  // 5 taps x 8 mels, rounded up
        ASSERT_EQ(im2col->ne[1], 16);
        std::vector<float> got(64 * 16);
        if (type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(im2col, got.data(), 0, ggml_nbytes(im2col));
        } else {
            std::vector<ggml_fp16_t> half(got.size());
            ggml_backend_tensor_get(im2col, half.data(), 0, ggml_nbytes(im2col));
            ggml_fp16_to_fp32_row(half.data(), got.data(), static_cast<int64_t>(got.size()));
        }
        // The floats handed to the writer, before any rounding to the type in the file.
        const std::vector<float> & stored = m.writer.values("blk.0.conv.weight");
        for (int o = 0; o < 16; ++o) {
            for (int col = 0; col < 64; ++col) {
                // For o = 3 and col = 19, the mel is 19 % 8 = 3 and the tap 19 / 8 = 2, so the
                // stored index is 3 + 8 * (3 + 16 * 2) = 283. Columns 40 to 63 are the padding and
                // must be exactly zero in F32.
                const float want = col < 40 ? stored[static_cast<size_t>(col % 8 + 8 * (o + 16 * (col / 8)))] : 0.0f;
                // F32 values are only moved, so they must match exactly; F16 values were rounded
                // when the file was written.
                const float tolerance = type == GGML_TYPE_F32 ? 0.0f : 1e-3f;
                ASSERT_NEAR(got[static_cast<size_t>(o * 64 + col)], want, tolerance) << o << "," << col;
            }
        }
    }
}

}  // namespace
