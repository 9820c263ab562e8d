// Writes the model-loading fuzzer's seed corpus with the test kit: small GGUF
// files of several shapes and types, and the two legacy formats.
#include "support/gigaam_model.h"
#include "support/gguf_writer.h"
#include "support/nemotron_model.h"
#include "support/whisper_bin_file.h"
#include "support/whisper_model.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using orvel::test::GgufWriter;
namespace fs = std::filesystem;

void raw(const fs::path & path, const std::string & bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);

    {
        GgufWriter w(1);
        w.str("general.architecture", "probe").str("stt.variant", "tiny").boolean("stt.capability.streaming", true);
        w.strs("general.languages", {"en", "ru"}).strs("stt.translation.pairs", {"en>de"}).u32("stt.n", 4);
        w.i32("stt.id", -1).f32("stt.eps", 1e-5f).i32s("stt.ints", {1, 2}).f32s("stt.floats", {0.5f});
        w.tensor("enc.w", {8, 4}).tensor("enc.b", {8}, GGML_TYPE_F16);
        w.write(dir / "probe.gguf");
    }
    {
        GgufWriter w(2);
        w.str("general.architecture", "gigaam").u32("general.alignment", 32).strs("tokenizer.vocab", {"a", "b", ""});
        w.tensor("q", {32, 2}, GGML_TYPE_Q8_0).tensor("k", {256}, GGML_TYPE_Q4_K, 1.0f).tensor("b16", {4, 2, 2}, GGML_TYPE_BF16);
        w.write(dir / "quantised.gguf");
    }
    {
        GgufWriter w(3);
        w.str("general.architecture", "probe").u8("a", 1).i8("b", -1).u16("c", 2).i16("d", -2).u64("e", 3);
        w.i64("f", -3).f64("g", 0.25).boolean("h", false);
        w.write(dir / "scalars.gguf");
    }
    {
        // GigaAM files that load, small enough for the fuzzer's length limit.
        namespace gigaam = orvel::test::gigaam;
        gigaam::Spec zap = gigaam::tiny_multilingual();
        zap.d_model = zap.feat_in = 8;
        zap.stages = {{1, 8, 1, 2, 2, 1, 3, 1}, {1, 8, 1, 2, 2, 1, 0, 2}};
        zap.frontend_channels = {1, 1, 2};
        zap.film_layers = {0, 1};
        zap.language_dim = 2;
        zap.fusion_width = 4;
        zap.pred_hidden = zap.joint_hidden = 4;
        zap.classes = 5;
        zap.n_fft = zap.win_length = 16;
        zap.hop_length = 8;
        gigaam::write(zap, dir / "gigaam_zapformer.gguf");
        gigaam::Spec conformer = gigaam::tiny_conformer();
        conformer.d_model = conformer.feat_in = conformer.d_ff = 8;
        conformer.n_layers = 1;
        conformer.conv_kernel = 3;
        conformer.classes = 5;
        conformer.n_fft = conformer.win_length = 16;
        conformer.hop_length = 8;
        gigaam::write(conformer, dir / "gigaam_conformer.gguf");
    }
    {
        // A whole diariser file, small enough for the fuzzer's length limit.
        orvel::test::NemotronSpec spec;
        spec.n_layers = 1;
        spec.d_model = 8;
        spec.n_heads = 2;
        spec.d_ff = 8;
        spec.head_d_model = 4;
        spec.max_speakers = 2;
        spec.num_mels = 4;
        spec.n_fft = 16;
        spec.win_length = 16;
        spec.hop_length = 4;
        spec.subsampling_factor = 2;
        spec.upsample_factor = 2;
        GgufWriter w(4);
        orvel::test::write_nemotron(w, spec);
        w.write(dir / "nemotron3_diar.gguf");
    }
    {
        // Whisper and Smart Turn files that load, small enough for the fuzzer's length limit.
        namespace whisper = orvel::test::whisper;
        GgufWriter w(5);
        whisper::add_metadata(w, whisper::compact());
        whisper::add_tensors(w, whisper::compact());
        w.write(dir / "whisper.gguf");
        GgufWriter t(6);
        whisper::add_turn_metadata(t, whisper::compact_turn());
        whisper::add_turn_tensors(t, whisper::compact_turn());
        t.write(dir / "smart_turn.gguf");
    }
    raw(dir / "silero.bin", le32(0x67676D6C) + le32(10) + "silero-16k" + std::string(32, '\0'));
    raw(dir / "whisper.bin", le32(0x67676D6C) + std::string(44, '\x01'));
    {
        // A whole legacy Whisper file (F32, F16 and Q4_0 tensors) within the fuzzer's length limit.
        orvel::test::whisper_bin::Spec spec = orvel::test::whisper_bin::small();
        spec.tensors[0].ne = {16};
        orvel::test::whisper_bin::write(spec, dir / "whisper_tensors.bin");
    }
    return 0;
}
