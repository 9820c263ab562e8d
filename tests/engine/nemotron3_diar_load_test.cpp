// The Nemotron-3 diariser's file: keys and their checks, tensors, widening
// of matrices on the CPU, stream parameters, presets and the extension.
#include "arch/nemotron3_diar/diarize_ops.h"
#include "arch/nemotron3_diar/stream_params.h"
#include "base/family.h"
#include "log_lines.h"
#include "nemotron_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace orvel::test;
namespace n3 = transcribe::nemotron3_diar;

// Loads a whole synthetic model with three speakers, where the other tests here see four by
// default, so the count can only match if it was read from the file.
TEST(Nemotron3DiarLoad, SyntheticFileServesDiarisation) {
    NemotronSpec spec;
    spec.max_speakers = 3;
    LoadedNemotron m(spec);
    ASSERT_TRUE(m.model);
    EXPECT_EQ(transcribe_model_roles(m.model.get()), uint32_t{TRANSCRIBE_ROLE_DIARIZE});
    EXPECT_EQ(m.model->variant, n3::k_default_variant);
    EXPECT_EQ(m.model->backend_name, "CPU");
    EXPECT_EQ(m.model->tokenizer(), nullptr);
    EXPECT_EQ(n3::k_diarize_ops.max_speakers(m.model.get()), 3);
    EXPECT_EQ(m.get().sil_emb, m.writer.values("diar.sil_emb"));
    EXPECT_TRUE(m.get().use_flash_attn);

    // The kind tag alone is not enough: the same tag is refused in the run and stream slots,
    // another tag is refused in the diarize slot, and a null model gives false.
    const uint32_t n3dd = TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D');
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE, n3dd));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_RUN, n3dd));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, n3dd));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.model.get(), TRANSCRIBE_EXT_SLOT_DIARIZE,
                                                   TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R')));
    EXPECT_FALSE(n3::accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_DIARIZE, n3dd));
}

// Header checks run on metadata-only loads, so no tensors are needed.
TEST(Nemotron3DiarLoad, HeaderChecks) {
    // One edit to an otherwise valid file, the status the load must return and a piece of text to
    // find in the log. The text shows that the intended check refused the file, since the failing
    // rows share one error code.
    struct Case {
        const char * what;
        std::function<void(GgufWriter &)> edit;
        transcribe_status want;
        const char * log;
    };
    // Builds an edit that sets one integer key. The closure copies the pointer, not the
    // characters, so callers must pass string literals; the c_str of a temporary such as p plus a
    // suffix would dangle by the time the edit runs.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    const std::string p = "stt.nemotron3_diar.";
    // The geometry rows turn on two products that must equal the frame hop: 160 * 8 = 1280 on the
    // input side and output hop 160 * 8 = 1280 on the output side. An output hop of 320 gives
    // 2560, and a frame hop of 1600 matches neither. The lambdas hold p by reference, so p has to
    // outlive their calls.
    const std::vector<Case> cases = {
        {"as written", [](GgufWriter &) {}, TRANSCRIBE_OK, ""},
        {"unused key still required",
         [&](GgufWriter & w) { w.remove(p + "aosc.sil_threshold"); }, TRANSCRIBE_ERR_GGUF,
         "nemotron3_diar: missing KV stt.nemotron3_diar.aosc.sil_threshold"},
        {"front-end key", [](GgufWriter & w) { w.remove("stt.frontend.pre_emphasis"); }, TRANSCRIBE_ERR_GGUF,
         "missing KV stt.frontend.pre_emphasis"},
        {"wrong type", [&](GgufWriter & w) { w.f32(p + "max_speakers", 4.0f); }, TRANSCRIBE_ERR_GGUF,
         "max_speakers"},
        {"512 / 6 heads",
         [&](GgufWriter & w) {
             w.u32(p + "encoder.d_model", 512).u32(p + "encoder.n_heads", 6);
         },
         TRANSCRIBE_ERR_GGUF, "d_model 512 not divisible by n_heads 6"},
        {"512 / 8 heads",
         [&](GgufWriter & w) { w.u32(p + "encoder.d_model", 512).u32(p + "encoder.n_heads", 8); }, TRANSCRIBE_OK,
         ""},
        {"no heads", u32("stt.nemotron3_diar.encoder.n_heads", 0), TRANSCRIBE_ERR_GGUF, "not divisible"},
        {"subsampling", [&](GgufWriter & w) { w.str(p + "encoder.subsampling", "striding"); }, TRANSCRIBE_ERR_GGUF,
         "unsupported encoder config (subsampling=striding activation=gelu rotary_fraction=1)"},
        {"activation", [&](GgufWriter & w) { w.str(p + "encoder.activation", "relu"); }, TRANSCRIBE_ERR_GGUF,
         "activation=relu"},
        {"rotary fraction", [&](GgufWriter & w) { w.f32(p + "encoder.rotary_fraction", 0.5f); },
         TRANSCRIBE_ERR_GGUF, "rotary_fraction=0.5"},
        {"output hop 320", u32("stt.nemotron3_diar.output_hop", 320), TRANSCRIBE_ERR_GGUF,
         "inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=320 upsample=8)"},
        {"frame hop", u32("stt.nemotron3_diar.frame_hop", 1600), TRANSCRIBE_ERR_GGUF, "inconsistent frame geometry"},
        {"zero sub", u32("stt.nemotron3_diar.encoder.subsampling_factor", 0), TRANSCRIBE_ERR_GGUF,
         "inconsistent frame geometry"},
        {"zero hops",
         [&](GgufWriter & w) {
             // With all three hops at zero the products agree, since 0 * 8 = 0, so equality alone
             // would accept the file. The row demands that a zero hop is refused in its own right.
             w.u32("stt.frontend.hop_length", 0).u32(p + "frame_hop", 0).u32(p + "output_hop", 0);
         },
         TRANSCRIBE_ERR_GGUF, "inconsistent frame geometry (hop=0"},
        {"feat_in", u32("stt.nemotron3_diar.encoder.feat_in", 80), TRANSCRIBE_ERR_GGUF,
         "feat_in 80 differs from num_mels 16"},
    };
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_nemotron(w, {});
        // Edits come after the complete file has been described, because removing or replacing a
        // key needs it to be there first.
        c.edit(w);
        LogLines log;
        ModelHolder model;
        EXPECT_EQ(load_model(w.write(dir / "m.gguf").string(), model, true), c.want) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
        EXPECT_EQ(model != nullptr, c.want == TRANSCRIBE_OK) << c.what;
    }
}

TEST(Nemotron3DiarLoad, TensorFaults) {
    struct Case {
        const char * what;
        NemotronSpec spec;
        std::function<void(GgufWriter &)> extra;
        const char * log;
    };
    NemotronSpec no_block_tensor;
    no_block_tensor.omit = {"enc.blocks.1.ff.out.bias"};
    NemotronSpec f16_sil;
    f16_sil.types = {{"diar.sil_emb", GGML_TYPE_F16}};
    // The head is left out so that the misshapen case can write its own under the same name
    // without a duplicate. Its 5 then stands where the file's 4 speakers are expected.
    NemotronSpec no_head;
    no_head.omit = {"diar.single_spk_head.weight"};
    const std::vector<Case> cases = {
        {"missing block tensor", no_block_tensor, nullptr, "nemotron3_diar: missing tensor enc.blocks.1.ff.out.bias"},
        {"misshapen", no_head,
         [](GgufWriter & w) { w.tensor("diar.single_spk_head.weight", {16, 5}); },
         "nemotron3_diar: tensor diar.single_spk_head.weight shape mismatch: have [16,5,1] want [16,4,-1]"},
        {"half-precision silence embedding", f16_sil, nullptr, "diar.sil_emb must be F32"},
    };
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_nemotron(w, c.spec);
        if (c.extra) c.extra(w);
        LogLines log;
        ModelHolder model;
        EXPECT_EQ(load_model(w.write(dir / "m.gguf").string(), model), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

// Two environment switches decide whether half-precision matrices stay as stored. By default they
// become F32; the native switch at "1" keeps the attention and fc1 weights, and the F32 switch
// overrides it. The upsampling convolution is widened in each row of the table and the Q8_0 matrix
// in none.
TEST(Nemotron3DiarLoad, CpuWidensHalfPrecisionMatrices) {
    NemotronSpec spec;
    spec.types = {{"enc.blocks.0.attn.qkv.weight", GGML_TYPE_F16},
                  {"diar.fc1.weight", GGML_TYPE_BF16},
                  {"diar.upsample.conv.weight", GGML_TYPE_F16},
                  {"enc.blocks.1.ff.in.weight", GGML_TYPE_Q8_0}};
    struct Case {
        const char * native, * f32;
        ggml_type qkv, fc1, conv, q8;
    };
    // The last two rows pin how the F32 switch is read: "0" leaves it off, while "00" turns it on,
    // so the value is not parsed as a number.
    const std::vector<Case> cases = {
        {nullptr, nullptr, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_Q8_0},
        {"1", nullptr, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_F32, GGML_TYPE_Q8_0},
        {"0", nullptr, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_Q8_0},
        {"1", "0", GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_F32, GGML_TYPE_Q8_0},
        {"1", "00", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_Q8_0},
    };
    for (const Case & c : cases) {
        auto value = [](const char * v) { return v != nullptr ? std::optional<std::string>(v) : std::nullopt; };
        // Both variables must be in place before the model is loaded, since the types are chosen
        // then.
        const ScopedEnv native("TRANSCRIBE_NEMOTRON3_DIAR_NATIVE_BF16", value(c.native));
        const ScopedEnv f32("TRANSCRIBE_NEMOTRON3_DIAR_F32_WEIGHTS", value(c.f32));
        LoadedNemotron m(spec);
        ASSERT_TRUE(m.model);
        const n3::Nemotron3DiarWeights & w = m.get().weights;
        const std::string label = std::string(c.native ? c.native : "-") + "/" + (c.f32 ? c.f32 : "-");
        EXPECT_EQ(w.blocks[0].qkv_w->type, c.qkv) << label;
        EXPECT_EQ(w.fc1_w->type, c.fc1) << label;
        EXPECT_EQ(w.upsample_w->type, c.conv) << label;
        EXPECT_EQ(w.blocks[1].ff_in_w->type, c.q8) << label;
        // A widened copy holds the stored values.
        std::vector<float> conv(static_cast<size_t>(ggml_nelements(w.upsample_w)));
        // The read copies raw bytes into floats, which is right only for a tensor that is F32 by
        // now; the table expects that of the convolution in all rows.
        ggml_backend_tensor_get(w.upsample_w, conv.data(), 0, conv.size() * sizeof(float));
        const std::vector<float> & written = m.writer.values("diar.upsample.conv.weight");
        // Every 97th value is sampled. The tolerance allows for the trip through F16, whose
        // rounding error is at most about 0.0005 for magnitudes from 1 to 2 and just under 0.001
        // up to 4.
        for (size_t i = 0; i < conv.size(); i += 97) EXPECT_NEAR(conv[i], written[i], 1e-3f) << label;
    }
}

TEST(Nemotron3DiarLoad, PromotingATypeWithoutConversionFails) {
    LoadedNemotron m;
    // A shallow copy of the tensor header keeps the name, while its type can be changed without
    // touching the loaded model.
    ggml_tensor fake = *m.get().weights.fc1_w;
    fake.type = GGML_TYPE_I32;
    ggml_tensor * ref = &fake;
    n3::TensorStore store;
    LogLines log;
    // The list holds addresses of tensor pointers, so the function can point its caller at a
    // widened copy. I32 has no such path and must give an error; the empty list below is a plain
    // success.
    EXPECT_EQ(n3::promote_to_f32({&ref}, m.get().plan.primary, store), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("nemotron3_diar: cannot upcast diar.fc1.weight (i32)")) << log.all();
    EXPECT_EQ(n3::promote_to_f32({}, m.get().plan.primary, store), TRANSCRIBE_OK);
}

TEST(Nemotron3DiarStream, ResolveStreamParams) {
    // The geometry values differ from those of all presets below, so a result shows at once
    // whether it came from the file or from a preset.
    n3::Nemotron3DiarHParams hp;
    hp.chunk_len = 11;
    hp.chunk_right_context = 3;
    hp.fifo_len = 7;
    hp.spkcache_len = 50;
    hp.spkcache_update_period = 9;
    hp.spkcache_sil_frames_per_spk = 2;
    hp.pred_score_threshold = 0.3f;
    hp.scores_boost_latest = 0.1f;
    hp.strong_boost_rate = 0.6f;
    hp.weak_boost_rate = 1.2f;
    hp.min_pos_scores_rate = 0.4f;
    hp.max_index = 1234;
    struct Geometry {
        int32_t spkcache, fifo, chunk, right, period;
    };
    struct Case {
        int preset;
        const char * env;
        Geometry want;
    };
    const Geometry file{50, 7, 11, 3, 9};
    // The environment name wins over the numeric preset: 2 with "small" gives a cache of 24, not
    // 264. An empty name counts as unset, and a differently cased one is not recognised. Numbers
    // outside 1 to 4 fall back to the file's values.
    const std::vector<Case> cases = {
        {0, nullptr, file},
        {1, nullptr, {264, 40, 340, 40, 300}},
        {2, nullptr, {264, 264, 9, 4, 222}},
        {3, nullptr, {264, 264, 6, 2, 222}},
        {4, nullptr, {264, 264, 3, 1, 222}},
        {2, "small", {24, 10, 20, 2, 20}},
        {0, "ultra_low_latency", {264, 264, 3, 1, 222}},
        {0, "Low_Latency", file},
        {2, "", {264, 264, 9, 4, 222}},
        {5, nullptr, file},
        {-1, nullptr, file},
    };
    for (const Case & c : cases) {
        const ScopedEnv preset("TRANSCRIBE_NEMOTRON3_DIAR_PRESET",
                               c.env != nullptr ? std::optional<std::string>(c.env) : std::nullopt);
        const n3::StreamParams p = n3::resolve_stream_params(hp, c.preset);
        const std::string label = std::to_string(c.preset) + "/" + (c.env ? c.env : "-");
        EXPECT_EQ(p.spkcache_len, c.want.spkcache) << label;
        EXPECT_EQ(p.fifo_len, c.want.fifo) << label;
        EXPECT_EQ(p.chunk_len, c.want.chunk) << label;
        EXPECT_EQ(p.chunk_right_context, c.want.right) << label;
        EXPECT_EQ(p.spkcache_update_period, c.want.period) << label;
        // The presets never touch the rest.
        EXPECT_EQ(p.chunk_left_context, 0);
        EXPECT_EQ(p.spkcache_sil_frames_per_spk, 2);
        EXPECT_EQ(p.pred_score_threshold, 0.3f);
        EXPECT_EQ(p.scores_boost_latest, 0.1f);
        EXPECT_EQ(p.strong_boost_rate, 0.6f);
        EXPECT_EQ(p.weak_boost_rate, 1.2f);
        EXPECT_EQ(p.min_pos_scores_rate, 0.4f);
        EXPECT_EQ(p.max_index, 1234);
    }
}

TEST(Nemotron3DiarStream, ExtensionInitAndValidation) {
    transcribe_nemotron3_diar_diarize_ext ext;
    // The struct is filled with a non-zero pattern first, so a field that init leaves alone would
    // show up as 0xAB bytes instead of passing by luck.
    std::memset(&ext, 0xAB, sizeof ext);
    transcribe_nemotron3_diar_diarize_ext_init(&ext);
    transcribe_nemotron3_diar_diarize_ext_init(nullptr);
    EXPECT_EQ(ext.struct_size, 24u);
    EXPECT_EQ(ext.kind, TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D'));
    EXPECT_EQ(ext.reserved, 0u);
    EXPECT_EQ(ext.preset, 0);
    EXPECT_EQ(offsetof(transcribe_nemotron3_diar_diarize_ext, preset), 16u);

    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    params.extension = &ext;
    struct Case {
        uint64_t size;
        uint32_t kind;
        int32_t preset;
        transcribe_status want;
    };
    const uint32_t n3dd = ext.kind, sfdr = TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R');
    // A size of 20 is the smallest that covers the preset, which takes bytes 16 to 19. At 19 it is
    // cut off and the struct is refused, although its kind and preset are valid.
    const std::vector<Case> cases = {
        {24, n3dd, 0, TRANSCRIBE_OK}, {20, n3dd, 4, TRANSCRIBE_OK},
        {19, n3dd, 0, TRANSCRIBE_ERR_STRUCT_SIZE}, {8, n3dd, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        {24, sfdr, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {24, n3dd, 5, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {24, n3dd, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.preset = c.preset;
        EXPECT_EQ(n3::run_validate(&params), c.want) << c.size << " " << c.preset;
        // An unchecked stream start never reads a preset the extension does not cover.
        EXPECT_EQ(n3::extension_preset(&params), c.want == TRANSCRIBE_ERR_STRUCT_SIZE || c.kind != n3dd ? 0 : c.preset);
    }
}

}  // namespace
