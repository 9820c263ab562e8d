// Writes each fuzz target's seeds with the test kit, in DIR/<target>: for the model loader
// small GGUF files of several shapes and types and the two legacy formats; for the readers of
// the application the records, lines and files their tests use.
#include "app/jobs/protocol.h"
#include "support/canary_model.h"
#include "support/canary_qwen_model.h"
#include "support/cohere_model.h"
#include "support/cohere_v2_model.h"
#include "support/ecapa_model.h"
#include "support/funasr_nano_model.h"
#include "support/gguf_writer.h"
#include "support/gigaam_model.h"
#include "support/granite5_ctc_model.h"
#include "support/granite_nar_model.h"
#include "support/granite_speech_model.h"
#include "support/medasr_model.h"
#include "support/moonshine_model.h"
#include "support/moonshine_streaming_model.h"
#include "support/moss_model.h"
#include "support/nemotron_model.h"
#include "support/parakeet_model.h"
#include "support/qwen3_asr_model.h"
#include "support/sava_model.h"
#include "support/sensevoice_model.h"
#include "support/silero_model.h"
#include "support/sortformer_model.h"
#include "support/tar_bytes.h"
#include "support/voxtral_model.h"
#include "support/voxtral_realtime_model.h"
#include "support/wav_bytes.h"
#include "support/whisper_bin_file.h"
#include "support/whisper_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using orvel::test::GgufWriter;
namespace fs = std::filesystem;

void raw(const fs::path & path, const std::string & bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// One seed file per text, named by its index.
void texts(const fs::path & dir, const std::vector<std::string> & seeds) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) raw(dir / std::to_string(i), seeds[i]);
}

void worker_lines(const fs::path & dir) {
    using namespace orvel;
    using namespace orvel::worker;
    const Segment spoken{1500, 3200, 1, "Да, \"так\""};
    const Segment anonymous{0, 40, std::nullopt, ""};
    texts(dir, {
                   serialize(Job{"/data/audio/12.wav", Quality::original, "/data/audio/12.m4a", "/data/models", Asr::v4}).value(),
                   R"(["/data/audio/12.wav","call","/data/audio/12.m4a","/data/models","multi"])",
                   serialize(Event{Audio{61000, {0, 255, 7}}}),
                   R"({"audio":[7,[]]})",
                   serialize(Event{Progress{0.05f}}),
                   serialize(Event{Done{{spoken, anonymous}}}),
                   R"({"done":[[0,10,null,"а"],{"text":"б","end":2,"start":1}]})",
                   serialize(Event{Failed{"не удалось: нет"}}),
                   R"({"failed":"\u0437\u0430"})",
               });
}

void live_lines(const fs::path & dir) {
    using namespace orvel;
    using namespace orvel::worker;
    const std::string job = serialize(LiveJob{"/data/models", Asr::multi, true}).value() + "\n";
    const std::vector<float> block(block_samples, 0.25f);
    texts(dir, {
                   job,
                   job + sample_bytes(block) + sample_bytes(block).substr(0, 100),
                   R"(["/m","v4",false])" "\r\n" + sample_bytes(block),
                   serialize(LiveEvent{Ready{}}),
                   serialize(LiveEvent{Heard{{{1500, 3200, 1, "Да"}}, {{0, 40, std::nullopt, ""}}}}),
               });
}

void records(const fs::path & dir) {
    texts(dir, {
                   orvel::segment_json({1500, 3200, 1, "Да, \"так\""}),
                   R"([0,10,null,"а"])",
                   R"({"id":3,"text":"Новый текст","speaker":1})",
                   R"({"id":3,"name":"Анна","into":0})",
                   R"("v4")",
                   R"("md")",
                   R"({"s":"т","b":true,"i":-5,"u":7,"u8":255,"f":0.5,"name":"two","list":[1,2],"maybe":null})",
                   R"(["т",false,1e3,0,0,1.5e-3,"one",[],"x"])",
                   // Commands' arguments.
                   R"({"title":"Встреча","model":"v4","microphone":null,"call":false})",
                   R"({"id":3,"query":"встреча"})",
                   R"({"paths":["/x/Встреча.final.mp3"],"model":"multi"})",
                   R"({"id":1,"kind":"audio"})",
                   R"({"number":18446744073709551615,"paused":true})",
                   R"({"id":2,"edits":[{"id":3,"text":"Здравствуйте","speaker":null}]})",
                   R"({"id":2,"edits":[{"id":0,"name":"Анна","into":1},{"id":1,"name":" "}]})",
                   R"({"id":1,"title":"a/b: c","format":"json"})",
               });
}

void wav_files(const fs::path & dir) {
    using orvel::test::wav_bytes;
    texts(dir, {wav_bytes(2, 96000, 0), wav_bytes(2, 6, 0), wav_bytes(2, 96002, 7), wav_bytes(1, 9600, 9600),
                std::string(30, 'R')});
}

void folder_settings(const fs::path & dir) {
    texts(dir, {
                   "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Моя \\\"музыка\\\"\"\n",
                   "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"/srv/music\"\n",
                   "Встреча: итоги / план?",
                   " ..Запись\x01\xC2\x85 ",
                   "srt",
               });
    std::string long_title;
    for (int i = 0; i < 120; ++i) long_title += "会";
    raw(dir / "long", long_title);
}

// Release archives: tar streams led by an even byte, which the target stamps and compresses,
// and an archive as it is, led by an odd one.
void archives(const fs::path & dir) {
    using orvel::test::Entry;
    using orvel::test::pax_record;
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + ".txt";
    const std::string nul_parent("..\0", 3);
    const std::vector<Entry> release{
        {"orvel", '0', "\x7f" "ELF", "", 0755}, {"./lib/", '5', "", "", 0750},  {"lib/libx.so.1", '0', "library"},
        {"lib/libx.so", '2', "", "libx.so.1"},   {"bin/orvel", '2', "", "../orvel"}, {"tool", '0', "x", "", 06777},
    };
    const auto stream = [](const std::vector<Entry> & entries) { return std::string(1, '\0') + orvel::test::tar(entries); };
    const auto repeated = [](const std::string & part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += part;
        return out;
    };
    const std::string whole = orvel::test::tar(release);
    texts(dir, {
                   stream(release),
                   // Long names: GNU's entries, and pax headers, one with the size of the entry after it.
                   stream({{"././@LongLink", 'L', deep + '\0'}, {"x", '0', "deep"}, {"././@LongLink", 'K', deep + '\0'},
                           {"l", '2'}}),
                   stream({{"PaxHeader", 'x', pax_record("path", deep) + pax_record("size", "3")},
                           {"x", '0', "abc"},
                           {"PaxHeader", 'x', pax_record("linkpath", "../b")},
                           {"c/l", '2'},
                           {"global", 'g', pax_record("comment", "x")}}),
                   // Links that stay inside one at a time but not through one another, and NULs.
                   stream({{"sub", '2', "", "."}, {"esc", '2', "", "sub/.."}, {"esc/EVIL/x", '2', "", "y"}}),
                   stream({{"PaxHeader", 'x', pax_record("linkpath", nul_parent)}, {"up", '2'}, {"up/EVIL2/x", '2', "", "y"}}),
                   stream({{"PaxHeader", 'x', pax_record("path", nul_parent)}, {"d", '5', "", "", 0755}}),
                   // Two gzip members.
                   "\1" + orvel::test::gzip(whole.substr(0, 1024)) + orvel::test::gzip(whole.substr(1024)),
                   // Paths past the bounds of depth and length: 30,000 folders (compressed, as
                   // it came), 65 levels, 4,096 bytes, and a link's target of 4,096 bytes.
                   "\1" + orvel::test::tar_gz({{"orvel", '0', "\x7f" "ELF", "", 0755},
                                               {"PaxHeader", 'x', pax_record("path", repeated("a/", 30'000))},
                                               {"a", '5'}}),
                   stream({{"PaxHeader", 'x', pax_record("path", repeated("l/", 64) + "f")}, {"f", '0', "x"}}),
                   stream({{"PaxHeader", 'x', pax_record("path", repeated(std::string(255, 'w') + "/", 15) +
                                                                     std::string(256, 'f'))},
                           {"f", '0', "x"}}),
                   stream({{"PaxHeader", 'x', pax_record("linkpath", repeated(std::string(255, 'w') + "/", 16))},
                           {"l", '2'}}),
                   // A link through a link to the user's documents, which do not hold what it names.
                   stream({{"a/b/c/s", '2', "", "../../.."}, {"t", '2', "", "a/b/c/s/../../documents/planted"}}),
                   // A link beneath a link, whose target read from its named folder stays inside.
                   stream({{"sub", '2', "", "."}, {"sub/up", '2', "", ".."}}),
                   // Links in a loop, which the system never follows to an end.
                   stream({{"loop", '2', "", "loop"}, {"a", '2', "", "b"}, {"b", '2', "", "a"}}),
                   // Links to links, and one to what does not exist yet, all inside.
                   stream({{"lib/libx.so.1.2", '0', "x"},
                           {"lib/libx.so.1", '2', "", "libx.so.1.2"},
                           {"lib/libx.so", '2', "", "libx.so.1"},
                           {"bin/orvel", '2', "", "../lib/./libx.so"},
                           {"help", '2', "", "share/missing/../index.html"}}),
               });
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    worker_lines(root / "worker_lines_fuzz");
    live_lines(root / "live_lines_fuzz");
    records(root / "records_fuzz");
    wav_files(root / "wav_repair_fuzz");
    folder_settings(root / "folder_settings_fuzz");
    archives(root / "archive_fuzz");
    const fs::path dir = root / "model_load_fuzz";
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
        // A Sortformer diariser with one conformer and one transformer block.
        orvel::test::SortformerSpec spec;
        spec.max_speakers = 2;
        spec.d_model = spec.d_ff = spec.tf_d_ff = 4;
        spec.n_heads = spec.tf_n_heads = 1;
        spec.sub_channels = 2;
        spec.tf_d_model = 4;
        spec.num_mels = 4;
        spec.n_fft = spec.win_length = 16;
        spec.hop_length = 8;
        orvel::test::write_sortformer(spec, dir / "sortformer.gguf");
    }
    {
        // Parakeet files of each head that load, small enough for the fuzzer's length limit.
        namespace parakeet = orvel::test::parakeet;
        parakeet::Spec spec = parakeet::tiny();
        spec.n_layers = 1;
        spec.d_model = spec.d_ff = 8;
        spec.conv_kernel = 3;
        spec.subsampling_channels = 2;
        spec.num_mels = 8;
        spec.pred_hidden = spec.joint_hidden = 4;
        spec.durations = {0, 1};
        spec.pieces = {"<unk>", "\u2581a", "b", "<en-US>"};
        parakeet::write(spec, dir / "parakeet_tdt.gguf");
        parakeet::Spec rnnt = spec;
        rnnt.head = "rnnt";
        rnnt.vad = true;
        rnnt.vad_hidden = 2;
        rnnt.length_masking = "kestrel";
        parakeet::write(rnnt, dir / "parakeet_rnnt_vad.gguf");
        parakeet::Spec ctc = spec;
        ctc.head = "ctc";
        ctc.style = "chunked_limited";
        ctc.att_left = 4;
        ctc.att_right = 1;
        ctc.n_prompts = 2;
        ctc.prompt_hidden = 4;
        ctc.locales = {"en-US", "de-DE"};
        ctc.indices = {0, 1};
        parakeet::write(ctc, dir / "parakeet_ctc_prompts.gguf");
    }
    {
        // A Granite Speech 5 CTC file with one halving and the injection after its one layer.
        orvel::test::granite5_ctc::Spec spec;
        spec.n_layers = spec.self_cond_layer = 1;
        spec.subsample_layers = {0};
        spec.hidden = spec.intermediate = 8;
        spec.n_heads = 1;
        spec.head_dim = 4;
        spec.output_dim = 5;
        spec.conv_kernel_size = 3;
        spec.conv_expansion = 1;
        spec.context_size = 2;
        spec.max_pos_emb = 1;
        spec.num_mels = 4;
        spec.n_fft = spec.win_length = 16;
        spec.hop_length = 8;
        orvel::test::granite5_ctc::write(spec, dir / "granite5_ctc.gguf");
    }
    {
        // A Cohere file with one layer on each side and the computed filterbank.
        orvel::test::cohere::Spec spec;
        spec.enc_layers = spec.dec_layers = 1;
        spec.d_model = spec.hidden = spec.d_ff = spec.inner = 8;
        spec.enc_heads = spec.dec_heads = 1;
        spec.sub_channels = 1;
        spec.max_seq_len = 16;
        spec.edits.omit.insert("frontend.mel_filterbank");
        orvel::test::cohere::write(spec, dir / "cohere.gguf");
    }
    {
        // A Canary file with one layer on each side, per-language vocabularies and the computed filterbank.
        orvel::test::canary::Spec spec;
        spec.enc_layers = spec.dec_layers = 1;
        spec.d_model = spec.hidden = spec.d_ff = spec.inner = 8;
        spec.enc_heads = spec.dec_heads = 1;
        spec.sub_channels = 1;
        spec.max_position = 16;
        spec.single_sp = false;
        spec.edits.omit.insert("frontend.mel_filterbank");
        orvel::test::canary::write(spec, dir / "canary.gguf");
    }
    {
        // A MedASR file with one layer.
        orvel::test::medasr::Spec spec;
        spec.n_layers = 1;
        spec.hidden = spec.intermediate = spec.sub_channels = spec.num_mels = 4;
        spec.n_heads = 1;
        spec.conv_kernel = 3;
        spec.vocab_size = 5;
        spec.max_pos_emb = 8;
        spec.n_fft = spec.win_length = 16;
        spec.hop_length = 8;
        orvel::test::medasr::write(spec, dir / "medasr.gguf");
    }
    {
        // A whole Cohere v2 file with its tokenizer and character map, within the length limit.
        GgufWriter w(7);
        orvel::test::cohere_v2::write(w, orvel::test::cohere_v2::tiny());
        w.write(dir / "cohere_v2.gguf");
    }
    {
        // A Qwen3-ASR file with one layer on each side; its vocabulary keeps it
        // above the fuzzer's length limit.
        orvel::test::Qwen3AsrSpec spec;
        spec.enc_layers = 1;
        spec.d_model = spec.ffn_dim = spec.num_mels = 4;
        spec.enc_heads = 1;
        spec.downsample_hidden = 1;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::write_qwen3_asr(spec, dir / "qwen3_asr.gguf");
    }
    {
        // A Granite Speech file with one layer in each part and one query slot triple per window.
        orvel::test::granite_speech::Spec spec;
        spec.enc_layers = spec.prj_layers = 1;
        spec.cat_hidden_layers = {};
        spec.enc_hidden = spec.prj_hidden = spec.prj_intermediate = 4;
        spec.enc_heads = spec.prj_heads = 1;
        spec.num_mels = spec.enc_classes = 4;
        spec.ff_mult = spec.conv_expansion = 1;
        spec.context_size = spec.max_pos_emb = 2;
        spec.window_size = 3;
        spec.downsample_rate = 1;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::granite_speech::write(spec, dir / "granite_speech.gguf");
    }
    {
        // A Granite Speech NAR file with one layer in each part and a BPE head of four classes.
        orvel::test::granite_nar::Spec spec;
        spec.enc_layers = spec.prj_layers = 1;
        spec.enc_hidden = spec.prj_hidden = 4;
        spec.enc_heads = spec.prj_heads = 1;
        spec.num_mels = spec.enc_classes = spec.bpe_classes = 4;
        spec.ff_mult = spec.conv_expansion = spec.prj_mlp_ratio = 1;
        spec.context_size = spec.max_pos_emb = 2;
        spec.block_size = 2;
        spec.downsample_rate = 1;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::granite_nar::write(spec, dir / "granite_nar.gguf");
    }
    {
        // A Voxtral Realtime file with one layer on each side.
        orvel::test::VoxtralRealtimeSpec spec;
        spec.enc_layers = 1;
        spec.d_model = spec.ffn_dim = spec.num_mels = 4;
        spec.enc_heads = 1;
        spec.enc_head_dim = 4;
        spec.ada_hidden = 2;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::write_voxtral_realtime(spec, dir / "voxtral_realtime.gguf");
    }
    {
        // A MOSS file with one layer on each side.
        orvel::test::MossSpec spec;
        spec.enc_layers = 1;
        spec.enc_heads = 1;
        spec.ffn_dim = spec.num_mels = 4;
        spec.max_positions = 8;
        spec.merge = 1;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::write_moss(spec, dir / "moss.gguf");
    }
    {
        // A Canary-Qwen file with one narrow layer on each side (the front
        // takes 128 mel bands, whatever the width).
        orvel::test::CanaryQwenSpec spec;
        orvel::test::parakeet::Spec & e = spec.encoder;
        e.n_layers = 1;
        e.d_model = e.d_ff = 4;
        e.n_heads = 1;
        e.conv_kernel = 3;
        e.subsampling_channels = 1;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::write_canary_qwen(spec, dir / "canary_qwen.gguf");
    }
    {
        // A FunASR-Nano file with the fewest blocks it takes.
        orvel::test::FunAsrNanoSpec spec;
        spec.enc_blocks = 2;
        spec.tp_blocks = spec.adaptor_blocks = 0;
        spec.d_model = spec.d_ff = spec.pre_ffn_dim = spec.block_ffn_dim = 4;
        spec.enc_heads = spec.adaptor_heads = spec.kernel_size = 1;
        spec.num_mels = 2;
        spec.lfr_m = 1;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::write_funasr_nano(spec, dir / "funasr_nano.gguf");
    }
    {
        // A Voxtral file with one layer on each side and a chunk of 8 frames.
        orvel::test::VoxtralSpec spec;
        spec.enc_layers = 1;
        spec.enc_heads = 1;
        spec.d_model = spec.ffn_dim = spec.num_mels = 4;
        spec.source_positions = 4;
        spec.downsample = 1;
        spec.chunk_samples = 1280;
        spec.chunk_frames = 8;
        spec.decoder.layers = 1;
        spec.decoder.hidden = spec.decoder.intermediate = 4;
        spec.decoder.heads = spec.decoder.kv_heads = 1;
        spec.decoder.head_dim = 4;
        orvel::test::write_voxtral(spec, dir / "voxtral.gguf");
    }
    {
        GgufWriter w(6);
        orvel::test::write_sava(w, {});
        w.write(dir / "sava.gguf");
    }
    {
        GgufWriter w(5);
        orvel::test::write_silero(w, orvel::test::tiny_silero());
        w.write(dir / "silero_vad.gguf");
    }
    {
        // A whole legacy file in float16, its small records first so that the
        // fuzzer's length limit still keeps several of them.
        std::vector<orvel::test::SileroRecord> records = orvel::test::silero_records();
        std::stable_sort(records.begin(), records.end(),
                         [](const auto & a, const auto & b) { return a.values.size() < b.values.size(); });
        for (auto & r : records) r.type = 1;
        raw(dir / "silero.bin", orvel::test::silero_legacy_bytes(records));
    }
    {
        // A whole language identifier, with a Q8_0 matrix widened at load.
        orvel::test::EcapaSpec spec;
        spec.channels = 16;  // fc.weight rows of 6 x 16, whole Q8_0 blocks
        spec.kernel_sizes = {3, 3, 3, 3, 1};
        spec.dilations = {1, 1, 2, 1, 1};
        spec.se_channels = spec.attention_channels = 2;
        spec.embedding_dim = 4;
        spec.classifier_hidden = 2;
        spec.num_mels = 4;
        spec.n_fft = spec.win_length = 16;
        spec.hop_length = 8;
        spec.codes = {"en", "ru"};
        spec.names = {"English", "Russian"};
        spec.types = {{"fc.weight", GGML_TYPE_Q8_0}};
        GgufWriter w(5);
        orvel::test::write_ecapa(w, spec);
        w.write(dir / "ecapa_tdnn.gguf");
    }
    {
        // A whole SenseVoice recogniser with a Q8_0 block matrix.
        orvel::test::SenseVoiceSpec spec;
        spec.n_blocks = 2;
        spec.tp_blocks = 1;
        spec.d_model = 32;
        spec.n_heads = 2;
        spec.d_ff = 8;
        spec.kernel_size = 3;
        spec.num_mels = 4;
        spec.lfr_m = spec.lfr_n = 2;
        spec.types = {{"enc.encoders.0.ffn.fc1.weight", GGML_TYPE_Q8_0}};
        GgufWriter w(6);
        orvel::test::write_sensevoice(w, spec);
        w.write(dir / "sensevoice.gguf");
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
        // The smallest legacy Whisper file that loads, one text piece kept; it is
        // still longer than the fuzzer's length limit.
        const whisper::Spec legacy = whisper::compact_legacy();
        whisper::write(legacy, dir / "whisper_legacy_twin.gguf");
        orvel::test::whisper_bin::Spec bin = whisper::legacy(legacy, dir / "whisper_legacy_twin.gguf");
        bin.tokens.resize(1);
        orvel::test::whisper_bin::write(bin, dir / "whisper_legacy.bin");
        fs::remove(dir / "whisper_legacy_twin.gguf");
    }
    // A Moonshine file of width 8 with one layer a side.
    orvel::test::moonshine::write(orvel::test::moonshine::compact(), dir / "moonshine.gguf");
    // A Moonshine streaming file of width 8 with one layer a side.
    orvel::test::moonshine_streaming::write(orvel::test::moonshine_streaming::compact(),
                                            dir / "moonshine_streaming.gguf");
    raw(dir / "whisper.bin", le32(0x67676D6C) + std::string(44, '\x01'));
    {
        // A whole legacy Whisper file (F32, F16 and Q4_0 tensors) within the fuzzer's length limit.
        orvel::test::whisper_bin::Spec spec = orvel::test::whisper_bin::small();
        spec.tensors[0].ne = {16};
        orvel::test::whisper_bin::write(spec, dir / "whisper_tensors.bin");
    }
    return 0;
}
