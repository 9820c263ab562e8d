// The Silero voice-activity files: GGUF keys and their checks, tensors, the
// back end, and the legacy single-file format with its refusals.
#include "arch/silero_vad/silero_vad.h"
#include "model_kit.h"
#include "log_lines.h"
#include "support/silero_model.h"
#include "support/temp_dir.h"
#include "vad_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace {

using namespace orvel::test;
namespace sv = transcribe::silero_vad;

// The cast is to a reference, so a model of another architecture throws std::bad_cast instead of
// being read as the wrong type.
const sv::Model & silero(const ModelHolder & m) { return dynamic_cast<const sv::Model &>(*m); }

// The stream is a temporary that closes at the end of its statement, so the bytes are on file
// before the path is returned. A second file in the same directory needs its own name, or it
// replaces the first.
std::string write_bytes(const TempDir & dir, const std::string & bytes, const char * name = "m.bin") {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// Probabilities of a few frames of mixed audio.
std::vector<float> scores(const ModelHolder & m) {
    // A new session and a reset on every call mean that two models start from the same state, so
    // their results can be compared value for value.
    VadSession s = new_vad_session(m);
    vad_ops(m).reset(s.get());
    std::vector<float> pcm(20 * 512);
    // The multiplier runs from 1 to 7 with the sample index, which makes the signal jump about
    // while staying the same on every run.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(0.05f * static_cast<float>(i * (i % 7 + 1)));
    std::vector<float> out(20);
    // EXPECT is used because an ASSERT macro returns without a value and so does not compile in a
    // function that returns a vector.
    EXPECT_EQ(vad_ops(m).score(s.get(), pcm.data(), 20, out.data()), TRANSCRIBE_OK);
    return out;
}

TEST(SileroVadLoad, GgufServesVoiceActivityOnTheCpu) {
    TempDir dir;
    GgufWriter w;
    write_silero(w, {});
    ModelHolder m;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf").string(), m), TRANSCRIBE_OK);
    // Comparing the whole mask, not one bit, makes the test fail if the model also claims another
    // role.
    EXPECT_EQ(transcribe_model_roles(m.get()), uint32_t{TRANSCRIBE_ROLE_VAD});
    EXPECT_EQ(m->variant, "silero-vad-v6.2");
    EXPECT_EQ(m->backend_name, "CPU");
    EXPECT_TRUE(m->features & 0x8);
    EXPECT_EQ(m->tokenizer(), nullptr);
    const transcribe::ArchOps & ops = *m->ops;
    EXPECT_STREQ(ops.name, "silero_vad");
    // The null entries are part of the contract: this architecture offers no transcription
    // context, diarisation or turn detection, and no lookahead is declared further down.
    EXPECT_EQ(ops.init_context, nullptr);
    EXPECT_EQ(ops.diarize, nullptr);
    EXPECT_EQ(ops.turn, nullptr);
    EXPECT_EQ(vad_ops(m).frame_samples(m.get()), 512);
    EXPECT_EQ(vad_ops(m).lookahead_frames, nullptr);
    const sv::HParams & hp = silero(m).hparams;
    // The 129 frequency bins of a 256-point transform are padded to 136, the next multiple of 8.
    EXPECT_EQ(hp.n_freq_padded, 136);
    EXPECT_EQ(hp.stft_frames, 4);
    // Strides 1, 2, 2, 1 over four STFT frames leave 4 steps, then 3 / 2 + 1 = 2, then 1 / 2 + 1 =
    // 1, and 1 again. The recurrent cell needs that single last step.
    EXPECT_EQ(std::vector<int32_t>(hp.encoder_steps, hp.encoder_steps + 4), (std::vector<int32_t>{4, 2, 1, 1}));
    transcribe_session * session = nullptr;
    // A general session must be refused for a model that serves voice activity alone. Any failing
    // status will do here.
    EXPECT_NE(transcribe_session_init(m.get(), nullptr, &session), TRANSCRIBE_OK);

    GgufWriter named;
    write_silero(named, {});
    // A variant written in the file takes the place of the default name checked above.
    named.str("stt.variant", "mine");
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    // The first load left the choice of back end open; this one asks for it explicitly and must
    // end on the same one.
    params.backend = 1;
    transcribe_model * explicit_cpu = nullptr;
    ASSERT_EQ(transcribe_model_load_file(named.write(dir / "n.gguf").c_str(), &params, &explicit_cpu), TRANSCRIBE_OK);
    ModelHolder holder(explicit_cpu);
    EXPECT_EQ(holder->variant, "mine");
    EXPECT_EQ(holder->backend_name, "CPU");
}

TEST(SileroVadLoad, HyperParameterRules) {
    // The returned edit captures by value, so it stays valid after this helper returns. The key is
    // kept as a pointer, which works because the callers pass string literals.
    auto u32 = [](const char * key, uint32_t v) { return [=](GgufWriter & w) { w.u32(key, v); }; };
    auto strides = [](std::vector<int32_t> v) {
        return [=](GgufWriter & w) { w.i32s("stt.silero_vad.encoder_strides", v); };
    };
    // Every case starts from a full set of valid keys and changes one of them; an empty message
    // means the file must be accepted. Several cases sit just past a limit: hidden 4104 is the
    // next multiple of 8 after the accepted 4096, and reflect 576 equals context 64 plus frame
    // 512, the first value outside the range. With n_fft 1024 the channel count is wrong too,
    // since 1024 / 2 + 1 = 513, yet the expected message is the one about the frame length.
    expect_header_cases([](GgufWriter & w) { write_silero_keys(w, {}); }, {
        {"as written", [](GgufWriter &) {}, ""},
        {"last stride 2", strides({1, 2, 2, 2}), ""},
        {"no stride", strides({1, 1, 1, 1}), "silero_vad: invalid hparams: the encoder must end on a single time step"},
        {"zero stride", strides({1, 2, 0, 1}), "silero_vad: invalid hparams: encoder channels and strides must be positive"},
        {"five strides", strides({1, 2, 2, 1, 1}),
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"channels unsigned",
         [](GgufWriter & w) { w.u32s("stt.silero_vad.encoder_channels", {129, 128, 64, 64, 128}); },
         "KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"no channels", [](GgufWriter & w) { w.remove("stt.silero_vad.encoder_channels"); },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"hidden 100", u32("stt.silero_vad.lstm_hidden", 100), "silero_vad: invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"hidden 8", u32("stt.silero_vad.lstm_hidden", 8), ""},
        {"hidden 4096", u32("stt.silero_vad.lstm_hidden", 4096), ""},
        {"hidden 4104", u32("stt.silero_vad.lstm_hidden", 4104), "silero_vad: invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"8 kHz", u32("stt.frontend.sample_rate", 8000), "silero_vad: invalid hparams: stt.frontend.sample_rate must be 16000"},
        {"odd n_fft", u32("stt.frontend.n_fft", 255), "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"hop 0", u32("stt.frontend.hop_length", 0), "silero_vad: invalid hparams: n_fft must be even and positive"},
        {"hop past n_fft", u32("stt.frontend.hop_length", 257), "silero_vad: invalid hparams: n_fft must be even and positive"},
        {"frame 0", u32("stt.vad.frame_samples", 0),
         "silero_vad: invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"frame 16001", u32("stt.vad.frame_samples", 16001), "silero_vad: invalid hparams: 0 < frame_samples <= 16000"},
        {"context past frame", u32("stt.silero_vad.context_samples", 513),
         "silero_vad: invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"reflect = window", u32("stt.silero_vad.reflect_pad", 576), "silero_vad: invalid hparams: reflect_pad must be in [0, context + frame)"},
        {"huge reflect", u32("stt.silero_vad.reflect_pad", 0xffffffffu), "silero_vad: invalid hparams: reflect_pad must be in [0, context + frame)"},
        {"short frame", u32("stt.frontend.n_fft", 1024), "silero_vad: invalid hparams: padded frame shorter than n_fft"},
        {"channels[0]",
         [](GgufWriter & w) { w.i32s("stt.silero_vad.encoder_channels", {128, 128, 64, 64, 128}); },
         "silero_vad: invalid hparams: encoder_channels[0] must equal n_fft / 2 + 1"},
        {"zero channel", [](GgufWriter & w) { w.i32s("stt.silero_vad.encoder_channels", {129, 128, 0, 64, 128}); },
         "silero_vad: invalid hparams: encoder channels and strides must be positive"},
        {"missing key", [](GgufWriter & w) { w.remove("stt.vad.frame_samples"); },
         "silero_vad: required KV \"stt.vad.frame_samples\" missing or wrong type"},
        {"signed key", [](GgufWriter & w) { w.i32("stt.silero_vad.lstm_hidden", 128); },
         "required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
    });
}

TEST(SileroVadLoad, TensorFaults) {
    struct Case {
        const char * what;
        std::function<void(GgufWriter &)> edit;
        const char * log;
    };
    SileroSpec no_head;
    // The tensor is left out of the base file so that a case can add its own faulty version
    // without writing the name twice. The first case adds nothing and so tests the missing tensor.
    no_head.omit = {"head.bias"};
    const std::vector<Case> cases = {
        {"missing", [](GgufWriter &) {}, "silero_vad: missing tensor \"head.bias\""},
        {"two values", [](GgufWriter & w) { w.tensor("head.bias", {2}); }, "tensor \"head.bias\" shape mismatch"},
        {"half precision", [](GgufWriter & w) { w.tensor("head.bias", {1}, GGML_TYPE_F16); },
         "tensor \"head.bias\" type mismatch"},
    };
    // The directory, writer and log are new for each case, so a message logged by an earlier case
    // cannot satisfy a later one. The log must exist before the load it is to capture.
    for (const Case & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_silero(w, no_head);
        c.edit(w);
        LogLines log;
        ModelHolder m;
        EXPECT_EQ(load_model(w.write(dir / "m.gguf").string(), m), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

TEST(SileroVadLoad, LegacyFileInAnyOrderMatchesTheGguf) {
    TempDir dir;
    std::vector<SileroRecord> records = silero_records();
    records[9].type = 1;  // the recurrent weights as float16, widened at load
    GgufWriter w;
    // The GGUF file and the legacy file below come from the same records, type change included;
    // the exact comparison of scores depends on that.
    write_silero_from_records(w, records);
    ModelHolder gguf;
    ASSERT_EQ(load_model(w.write(dir / "m.gguf").string(), gguf), TRANSCRIBE_OK);
    const std::vector<float> want = scores(gguf);

    // With the order reversed, a loader that assigned tensors by position would mix them up, so
    // records have to be matched by name.
    std::reverse(records.begin(), records.end());
    ModelHolder legacy;
    ASSERT_EQ(load_model(write_bytes(dir, silero_legacy_bytes(records)), legacy), TRANSCRIBE_OK);
    EXPECT_EQ(legacy->variant, "silero-vad-v6.2.0");
    // These entries must read as they would for a GGUF file, although the source is the legacy
    // format with its numeric version.
    EXPECT_EQ(legacy->metadata.at("general.architecture"), "silero_vad");
    EXPECT_EQ(legacy->metadata.at("general.version"), "6.2.0");
    EXPECT_EQ(legacy->metadata.at("stt.variant"), "silero-vad-v6.2.0");
    EXPECT_EQ(transcribe_model_roles(legacy.get()), uint32_t{TRANSCRIBE_ROLE_VAD});
    EXPECT_EQ(legacy->backend_name, "CPU");
    // The records are held only between the header phase and the weights phase; a full load must
    // leave none behind.
    EXPECT_TRUE(silero(legacy).bin_records.empty());
    // The scores must be equal, not just close: with the same weights in place, the file format
    // may not change a single bit.
    EXPECT_EQ(scores(legacy), want);

    // The weights phase a second time finds no records left.
    LogLines log;
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    EXPECT_EQ(sv::load_from_bin_weights(&params, legacy.get()), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("silero_vad: invalid or unsupported Silero .bin"));

    ModelHolder v5;
    // The last argument asks for metadata alone, so the weights phase does not run and the 15
    // records stay in the model. The separate file name keeps this write off the file that the
    // first legacy model was loaded from.
    ASSERT_EQ(load_model(write_bytes(dir, silero_legacy_bytes(records, 5, 1, 2), "v5.bin"), v5, true), TRANSCRIBE_OK);
    EXPECT_EQ(v5->variant, "silero-vad-v5.1.2");
    EXPECT_EQ(v5->metadata.at("general.version"), "5.1.2");
    EXPECT_TRUE(v5->metadata_only);
    EXPECT_EQ(silero(v5).bin_records.size(), 15u);
}

// Whatever is wrong with a legacy file, the caller sees one status and one message, and gets no
// model. The table covers record contents, file length, version and architecture, and the loop at
// the end covers short headers.
TEST(SileroVadLoad, LegacyRefusals) {
    const std::vector<SileroRecord> good = silero_records();
    const std::string good_bytes = silero_legacy_bytes(good);
    struct Case {
        const char * what;
        std::string bytes;
    };
    // Works on a copy of the good records, so the fault of one case does not carry over to the
    // next.
    auto edited = [&](const std::function<void(std::vector<SileroRecord> &)> & edit) {
        std::vector<SileroRecord> r = good;
        edit(r);
        return silero_legacy_bytes(r);
    };
    constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::string wrong_architecture = good_bytes;
    // The frame length 512 is 0x0200, stored low byte first; changing the low byte from 0x00 to
    // 0x01 gives 0x0201 = 513.
    wrong_architecture[30] = 0x01;  // frame samples 513
    // Some values are chosen at a format limit. 70000 lies above 65504, the largest finite
    // float16, so it cannot be stored in that type. The header takes 106 bytes: a cut there leaves
    // no records at all, and a cut at 112 stops six bytes into the first record.
    const std::vector<Case> cases = {
        {"listed twice", edited([](auto & r) { r.push_back(r[3]); })},
        {"missing", edited([](auto & r) { r.pop_back(); })},
        {"unknown name", edited([](auto & r) { r[2].name = "_model.encoder.1.conv.weight"; })},
        {"empty name", edited([](auto & r) { r[2].name = ""; })},
        {"long name", edited([](auto & r) { r[2].name = std::string(129, 'x'); })},
        {"head bias with a dimension", edited([](auto & r) { r[13].dims = {1}; })},
        {"other dimensions", edited([](auto & r) { r[8].dims = {512, 128}; })},
        {"four dimensions", edited([](auto & r) { r[14].dims = {256, 1, 258, 1}; })},
        {"element type 2", edited([](auto & r) { r[1].type = 2; })},
        {"float16 infinity", edited([](auto & r) { r[0].type = 1, r[0].values[5] = inf; })},
        {"float16 NaN", edited([](auto & r) { r[14].type = 1, r[14].values.back() = nan; })},
        {"float32 NaN", edited([](auto & r) { r[11].values[0] = nan; })},
        {"float16 overflow", edited([](auto & r) { r[12].type = 1, r[12].values[0] = 70000.0f; })},
        {"trailing bytes", good_bytes + "x"},
        {"data past the end", good_bytes.substr(0, good_bytes.size() - 1)},
        {"version 6.2.1", silero_legacy_bytes(good, 6, 2, 1)},
        {"version 5.1.0", silero_legacy_bytes(good, 5, 1, 0)},
        {"architecture", wrong_architecture},
        {"header only", good_bytes.substr(0, 106)},
        {"cut in a record header", good_bytes.substr(0, 112)},
    };
    for (const Case & c : cases) {
        TempDir dir;
        LogLines log;
        ModelHolder m;
        EXPECT_EQ(load_model(write_bytes(dir, c.bytes), m), TRANSCRIBE_ERR_GGUF) << c.what;
        EXPECT_TRUE(log.has("silero_vad: invalid or unsupported Silero .bin")) << c.what << "\n" << log.all();
        // A refused file must also leave the holder empty, so a caller cannot go on with a
        // half-loaded model.
        EXPECT_EQ(m, nullptr) << c.what;
    }
    // Every cut inside the header.
    for (size_t n = 18; n < 106; ++n) {
        TempDir dir;
        LogLines log;
        ModelHolder m;
        EXPECT_EQ(load_model(write_bytes(dir, good_bytes.substr(0, n)), m), TRANSCRIBE_ERR_GGUF) << n;
    }
}

}  // namespace
