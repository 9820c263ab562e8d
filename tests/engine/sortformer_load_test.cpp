// The Sortformer diariser's file: keys and their checks, encoder and head
// tensors, the folded batch norm, the embedded form under a prefix, stream
// parameters with presets and the environment, and the extension.
#include "arch/sortformer/diarize_ops.h"
#include "base/family.h"
#include "blocks/sortformer/stream_params.h"
#include "log_lines.h"
#include "sortformer_fixture.h"
#include "support/scoped_env.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

namespace {

using namespace orvel::test;
namespace sf = transcribe::sortformer;

TEST(SortformerLoad, SyntheticFileServesDiarisationOnly) {
    LoadedSortformer m;
    ASSERT_TRUE(m.model);
    EXPECT_EQ(transcribe_model_roles(m.model.get()), uint32_t{TRANSCRIBE_ROLE_DIARIZE});
    EXPECT_EQ(m.model->variant, sf::k_default_variant);
    EXPECT_EQ(m.model->backend_name, "CPU");
    EXPECT_EQ(m.model->tokenizer(), nullptr);
    EXPECT_NE(m.model->features & 0x8, 0u);
    EXPECT_EQ(sf::k_diarize_ops.max_speakers(m.model.get()), 4);

    // The kind alone is not enough: it is accepted in the diarisation slot only, and another
    // family's kind is refused there.
    const uint32_t sfdr = TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R');
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE, sfdr));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_RUN, sfdr));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE,
                                                   TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D')));
    // The family function is called directly, to show that it answers false for a null model.
    EXPECT_FALSE(sf::accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_DIARIZE, sfdr));

    transcribe_session_params params;
    transcribe_session_params_init(&params);
    // The pointer starts as null so that the check after the refused call can tell that no session
    // was handed out.
    transcribe_session * session = nullptr;
    EXPECT_EQ(transcribe_session_init(m.model.get(), &params, &session), TRANSCRIBE_ERR_ROLE);
    EXPECT_EQ(session, nullptr);
}

// Normalising computes (x - mean) / sqrt(var + eps) * weight + bias, which the loader folds into x
// * scale + shift. With weight 2, variance 4, mean 1 and bias 0.5, scale is about 1 and shift
// about -0.5.
TEST(SortformerLoad, BatchNormIsFoldedPerChannel) {
    LoadedSortformer m;
    ASSERT_TRUE(m.model);
    const transcribe::fast_conformer::Block & b = m.get().encoder.blocks.at(0);
    // One value per encoder channel; the synthetic encoder is 16 wide.
    std::vector<float> scale(16), shift(16);
    ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, 16 * sizeof(float));
    ggml_backend_tensor_get(b.bn_shift, shift.data(), 0, 16 * sizeof(float));
    const std::string p = "enc.blocks.0.conv.bn.";
    const auto & g = m.writer.values(p + "weight"), & beta = m.writer.values(p + "bias");
    const auto & mu = m.writer.values(p + "running_mean"), & var = m.writer.values(p + "running_var");
    for (size_t c = 0; c < 16; ++c) {
        // The expected values are computed in double from what the writer stored, and 1e-5 has to
        // be the same epsilon the loader uses. The tolerance leaves room for the rounding to
        // float.
        const double want = g[c] / std::sqrt(double{var[c]} + 1e-5);
        EXPECT_NEAR(scale[c], want, 1e-6);
        EXPECT_NEAR(shift[c], beta[c] - mu[c] * want, 1e-6);
    }
}

// Header checks run on metadata-only loads, so no tensors are needed.
TEST(SortformerLoad, HeaderChecks) {
    // Builds an edit that sets one key. It captures by copy because the key string passed in is
    // gone by the time the edit runs.
    auto u32 = [](const std::string & key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const std::string p = "stt.sortformer.";
    // Each row edits a valid file and gives the log text expected, where an empty text means the
    // file loads. Values are written as uint32 but checked as int32, so 0x80000000 shows up as
    // -2147483648 and fails the lower bound. Zero heads must be caught before the divisibility
    // test, which would otherwise divide by zero.
    const std::vector<HeaderCase> cases = {
        {"as written", [](GgufWriter &) {}, ""},
        {"no pre_ln key", [&](GgufWriter & w) { w.remove(p + "transformer.pre_ln"); }, ""},
        {"pre_ln false", [&](GgufWriter & w) { w.boolean(p + "transformer.pre_ln", false); }, ""},
        {"pre_ln true", [&](GgufWriter & w) { w.boolean(p + "transformer.pre_ln", true); },
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"frame hop missing", [&](GgufWriter & w) { w.remove(p + "frame_hop"); },
         "sortformer: missing KV stt.sortformer.frame_hop"},
        {"front-end key missing", [](GgufWriter & w) { w.remove("stt.frontend.pre_emphasis"); },
         "sortformer: missing KV stt.frontend.pre_emphasis"},
        {"stream key missing", [&](GgufWriter & w) { w.remove(p + "stream.fifo_len"); },
         "sortformer: missing KV stt.sortformer.stream.fifo_len"},
        {"key of another type", [&](GgufWriter & w) { w.f32(p + "max_speakers", 4.0f); },
         "sortformer: KV stt.sortformer.max_speakers has the wrong type"},
        {"512 / 8 heads", [&](GgufWriter & w) { w.u32(p + "transformer.d_model", 512).u32(p + "transformer.n_heads", 8); },
         ""},
        {"512 / 7 heads", [&](GgufWriter & w) { w.u32(p + "transformer.d_model", 512).u32(p + "transformer.n_heads", 7); },
         "sortformer: tf_d_model 512 not divisible by tf_n_heads 7"},
        {"no head heads", u32(p + "transformer.n_heads", 0), "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"},
        {"frame hop 0", u32(p + "frame_hop", 0), "sortformer: frame_hop 0 must be at least 1"},
        {"hop 0", u32("stt.frontend.hop_length", 0), "sortformer: hop_length 0 must be at least 1"},
        {"no speakers", u32(p + "max_speakers", 0), "sortformer: max_speakers 0 must be at least 1"},
        {"width past int32", u32(p + "encoder.d_model", 0x80000000u), "sortformer: encoder.d_model -2147483648 must be at least 1"},
        {"encoder 16 / 3 heads", u32(p + "encoder.n_heads", 3), "sortformer: encoder d_model 16 not divisible by n_heads 3"},
        {"even kernel", u32(p + "encoder.conv_kernel", 4), "sortformer: encoder conv_kernel 4 must be odd"},
        {"window past FFT", u32("stt.frontend.win_length", 600), "n_fft 512 must be a power of two not below win_length 600"},
        {"FFT not a power of two", [](GgufWriter & w) { w.u32("stt.frontend.n_fft", 400); },
         "n_fft 400 must be a power of two"},
        {"subsampling 4", u32(p + "encoder.subsampling_factor", 4), "sortformer: encoder subsampling_factor 4 unsupported"},
        {"stream keys 0",
         [&](GgufWriter & w) {
             // Zeros are accepted for these keys because resolve_stream_params replaces them with
             // defaults, as ResolveStreamParams below checks. A missing key is still an error.
             w.u32(p + "stream.chunk_len", 0).u32(p + "stream.spkcache_len", 0).u32(p + "stream.fifo_len", 0);
             w.u32(p + "stream.spkcache_update_period", 0);
         },
         ""},
    };
    // The lambda writes the valid file that the edits start from.
    expect_header_cases([](GgufWriter & w) { write_sortformer(w, {}); }, cases);
}

TEST(SortformerLoad, VariantFromTheFile) {
    TempDir dir;
    GgufWriter w;
    write_sortformer(w, {});
    // Written after the synthetic keys, so this value takes the place of any variant they set.
    // SyntheticFileServesDiarisationOnly covers the default name.
    w.str("stt.variant", "diar_sortformer_custom");
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf"), model, true), TRANSCRIBE_OK);
    EXPECT_EQ(model->variant, "diar_sortformer_custom");
}

TEST(SortformerLoad, TensorFaults) {
    struct Case {
        const char * what;
        // The spec can leave a tensor out, and extra can then add one of the same name with
        // another shape. Both steps are needed for a shape fault, since a name may occur only once
        // in a file.
        SortformerSpec spec;
        std::function<void(GgufWriter &)> extra;
        const char * log;
    };
    // Only the last of four blocks is incomplete, so the check has to go through all of them and
    // name the right index.
    SortformerSpec deep;
    deep.enc_layers = 4;
    deep.omit = {"enc.blocks.3.conv.bn.running_var"};
    SortformerSpec half_bn;
    // The shape stays correct, so the type is the only thing to refuse.
    half_bn.types = {{"enc.blocks.0.conv.bn.running_mean", GGML_TYPE_F16}};
    SortformerSpec three_heads;
    // The head weight is 8 wide with one column per speaker; the replacement has 3 columns where
    // the file's keys ask for 4.
    three_heads.omit = {"diar.single_spk_head.weight"};
    SortformerSpec no_spk_head;
    // The bias should have one dimension. In the expected message, -1 stands for the second
    // dimension that is not wanted.
    no_spk_head.omit = {"diar.spk_head.bias"};
    SortformerSpec no_tf;
    no_tf.omit = {"tf.blocks.0.attn.k.bias"};
    SortformerSpec wide_bn;
    wide_bn.omit = {"enc.blocks.0.conv.bn.weight"};
    const std::vector<Case> cases = {
        {"missing running variance of block 3", deep, nullptr,
         "sortformer: missing conformer tensor enc.blocks.3.conv.bn.running_var"},
        {"half-precision batch norm", half_bn, nullptr, "enc.blocks.0.conv.bn.running_mean\" type mismatch"},
        {"batch norm of another length", wide_bn, [](GgufWriter & w) { w.tensor("enc.blocks.0.conv.bn.weight", {17}); },
         "enc.blocks.0.conv.bn.weight\" shape mismatch"},
        {"three speaker columns", three_heads, [](GgufWriter & w) { w.tensor("diar.single_spk_head.weight", {8, 3}); },
         "sortformer: tensor diar.single_spk_head.weight shape mismatch: have [8,3] want [8,4]"},
        {"bias of two rows", no_spk_head, [](GgufWriter & w) { w.tensor("diar.spk_head.bias", {4, 2}); },
         "sortformer: tensor diar.spk_head.bias shape mismatch: have [4,2] want [4,-1]"},
        {"missing transformer tensor", no_tf, nullptr, "sortformer: missing tensor tf.blocks.0.attn.k.bias"},
    };
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_sortformer(w, c.spec);
        // Rows that only omit a tensor or change its type have no extra step, and calling an empty
        // std::function would throw.
        if (c.extra) c.extra(w);
        // The capture must exist before the load, because the messages are written during it.
        LogLines log;
        ModelHolder model;
        // Every fault gives the same status, so only the log text shows that the intended check
        // refused the file.
        EXPECT_EQ(load_model(w.write(dir / "m.gguf"), model), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

// A diariser under "sortformer." inside a host file, beside unprefixed
// copies that are broken: only the prefixed names are bound.
TEST(SortformerLoad, EmbeddedDiariserBindsPrefixedNames) {
    TempDir dir;
    GgufWriter w;
    // The decoy says 3 speakers and the embedded model 4, so reading an unprefixed key by mistake
    // shows up in max_speakers.
    SortformerSpec decoy;
    decoy.max_speakers = 3;
    write_sortformer(w, decoy);
    // The host declares another architecture, so the embedded load cannot depend on that key
    // naming this family.
    w.str("general.architecture", "parakeet");
    SortformerSpec embedded;
    embedded.prefix = "sortformer.";
    // Four layers set the embedded encoder apart, and the block count is checked against them.
    embedded.enc_layers = 4;
    write_sortformer(w, embedded);
    const auto path = w.write(dir / "host.gguf");

    ggml_context * raw = nullptr;
    // With the first field true only metadata is read and tensors get no data. The call also
    // creates the tensor context and stores it in raw.
    gguf_context * gguf = gguf_init_from_file(path.c_str(), gguf_init_params{true, &raw});
    ASSERT_NE(gguf, nullptr);
    // The tensor context has its own owner because gguf_free does not release it.
    const ggml_context_ptr ctx(raw);
    sf::SortformerEmbedded out;
    EXPECT_EQ(sf::init_embedded_diarizer(gguf, ctx.get(), "sortformer.", out), TRANSCRIBE_OK);
    EXPECT_EQ(out.hparams.max_speakers, 4);
    ASSERT_EQ(out.encoder.blocks.size(), 4u);
    // The bound tensors' own names prove that the prefixed copies were taken and not the decoy's.
    EXPECT_STREQ(ggml_get_name(out.head.single_spk_head_w), "sortformer.diar.single_spk_head.weight");
    EXPECT_STREQ(ggml_get_name(out.encoder.blocks[3].conv_bn_var), "sortformer.enc.blocks.3.conv.bn.running_var");
    // Without either the file's keys or its tensors there is nothing to bind, and both cases are
    // refused as bad arguments.
    EXPECT_EQ(sf::init_embedded_diarizer(nullptr, ctx.get(), "sortformer.", out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sf::init_embedded_diarizer(gguf, nullptr, "sortformer.", out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    gguf_free(gguf);

    // The same file without the prefixed variance names it in full.
    GgufWriter again;
    // The omission is given without the prefix, while the log must show the full name with it,
    // since that is the name to look for in the host file.
    embedded.omit = {"enc.blocks.3.conv.bn.running_var"};
    write_sortformer(again, embedded);
    const auto broken = again.write(dir / "broken.gguf");
    // The old pointer already belongs to ctx, so it is cleared before the second file fills it.
    raw = nullptr;
    gguf = gguf_init_from_file(broken.c_str(), gguf_init_params{true, &raw});
    ASSERT_NE(gguf, nullptr);
    const ggml_context_ptr ctx2(raw);
    LogLines log;
    sf::SortformerEmbedded out2;
    EXPECT_EQ(sf::init_embedded_diarizer(gguf, ctx2.get(), "sortformer.", out2), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("sortformer: missing conformer tensor sortformer.enc.blocks.3.conv.bn.running_var")) << log.all();
    gguf_free(gguf);
}

TEST(SortformerStream, ResolveStreamParams) {
    sf::SortformerHParams hp;  // every stream key 0
    struct Geometry {
        int32_t chunk, left, right, fifo, cache, period;
        // The defaulted comparison lets one EXPECT_EQ check all six numbers.
        bool operator==(const Geometry &) const = default;
    };
    struct Case {
        int32_t preset;
        std::vector<std::pair<const char *, const char *>> env;
        Geometry want;
    };
    // The values that stand in when the file's stream keys are 0 and neither a preset nor a
    // variable applies.
    const Geometry file{188, 1, 1, 0, 188, 188};
    // Later sources win: file, then the preset argument, then the preset variable, then the single
    // variables. So preset 2 with "small" gives a chunk of 20, and LC "0" then changes only the
    // left context. A 0 from a variable is a real value, unlike a 0 in the file. Presets outside 1
    // to 3 and unknown names, "Small" with a capital included, fall back to the file. Numbers are
    // read from the front: " 12abc" gives 12, and "abc" is ignored.
    const std::vector<Case> cases = {
        {0, {}, file},
        {1, {}, {340, 1, 40, 40, 188, 300}},
        {2, {}, {124, 1, 1, 124, 188, 124}},
        {3, {}, {6, 1, 7, 188, 188, 144}},
        {4, {}, file},
        {-1, {}, file},
        {2, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}}, {20, 1, 1, 10, 24, 20}},
        {2, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}, {"TRANSCRIBE_SORTFORMER_STREAM_LC", "0"}},
         {20, 0, 1, 10, 24, 20}},
        {0, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small"}}, file},
        {0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc"}}, file},
        {0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", " 12abc"}}, {12, 1, 1, 0, 188, 188}},
        {0,
         {{"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "+5"},
          {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "30"},
          {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "7"},
          {"TRANSCRIBE_SORTFORMER_STREAM_RC", "-2"}},
         {188, 1, -2, 5, 30, 7}},
    };
    // All the variables are listed, not just those a row sets, so that values from the surrounding
    // shell do not change the results.
    const char * names[] = {"TRANSCRIBE_SORTFORMER_STREAM_PRESET",     "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN",
                            "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN",   "TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN",
                            "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "TRANSCRIBE_SORTFORMER_STREAM_RC",
                            "TRANSCRIBE_SORTFORMER_STREAM_LC"};
    for (const Case & c : cases) {
        // The guards live until the end of the iteration, which covers the resolve call and undoes
        // the settings before the next row.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char * name : names) {
            std::optional<std::string> value;
            // The names are compared by content, as equal literals need not share an address. A
            // variable the row does not mention stays an empty optional.
            for (const auto & [key, v] : c.env)
                if (std::strcmp(key, name) == 0) value = v;
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        }
        const sf::SortformerStreamParams p = sf::resolve_stream_params(hp, c.preset);
        const Geometry got{p.chunk_len, p.chunk_left_context, p.chunk_right_context, p.fifo_len, p.spkcache_len,
                           p.spkcache_update_period};
        EXPECT_EQ(got, c.want) << c.preset << " " << (c.env.empty() ? "-" : c.env.front().second);
        // A negative context is resolved as given and refused where it is used.
        EXPECT_EQ(sf::stream_params_usable(p), p.chunk_right_context >= 0);
        // These two are the same in every row, so neither the presets nor the variables used here
        // touch them.
        EXPECT_EQ(p.spkcache_sil_frames_per_spk, 3);
        EXPECT_EQ(p.max_index, 99999);
    }
}

TEST(SortformerStream, ExtensionInitAndValidation) {
    transcribe_sortformer_diarize_ext ext;
    // Filling the struct with a non-zero pattern shows that init writes the fields itself;
    // otherwise a reserved or preset of 0 could be there by chance.
    std::memset(&ext, 0xAB, sizeof ext);
    EXPECT_EQ(transcribe_sortformer_diarize_ext_init(&ext), &ext);
    EXPECT_EQ(transcribe_sortformer_diarize_ext_init(nullptr), nullptr);
    // The preset sits at offset 16 and takes 4 bytes, and padding brings the struct to 24. Callers
    // compile this layout in, so the numbers are fixed here.
    EXPECT_EQ(ext.struct_size, 24u);
    // The four letters S, F, D, R with the first in the lowest byte.
    EXPECT_EQ(ext.kind, 0x52444653u);
    EXPECT_EQ(ext.reserved, 0u);
    EXPECT_EQ(ext.preset, 0);
    EXPECT_EQ(offsetof(transcribe_sortformer_diarize_ext, preset), 16u);

    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    // The params hold a pointer to ext, so the edits in the loop below are seen without setting it
    // again.
    params.extension = &ext;
    struct Case {
        uint64_t size;
        uint32_t kind;
        int32_t preset;
        transcribe_status want;
    };
    // The kind is saved first because the loop overwrites ext.kind.
    const uint32_t sfdr = ext.kind, n3dd = TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D');
    // A size of 20 would reach the end of preset but is still refused, as it is short of the full
    // 24. Presets run from 0 to 3.
    const std::vector<Case> cases = {
        {24, sfdr, 3, TRANSCRIBE_OK},
        {24, sfdr, 0, TRANSCRIBE_OK},
        {20, sfdr, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        {8, sfdr, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        {24, n3dd, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {24, sfdr, 4, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {24, sfdr, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.preset = c.preset;
        EXPECT_EQ(sf::run_validate(&params), c.want) << c.size << " " << c.preset;
        // The preset is read only when size and kind are right, and is 0 otherwise. Its range is
        // not checked here: 4 and -1 come back unchanged, and refusing them is left to
        // run_validate.
        EXPECT_EQ(sf::extension_preset(&params), c.want == TRANSCRIBE_ERR_STRUCT_SIZE || c.kind != sfdr ? 0 : c.preset);
    }
}

}  // namespace
