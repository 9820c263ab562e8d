// The legacy Whisper file reader on files the test kit writes: what a good
// file yields, every refusal with its status and text, and the streaming of
// tensor payloads into allocated tensors.
#include "base/backend.h"
#include "base/weights.h"
#include "base/whisper_bin.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "support/whisper_bin_file.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using orvel::test::LogLines;
using orvel::test::TempDir;
using namespace transcribe;
using namespace transcribe::bin_loader;
namespace kit = orvel::test::whisper_bin;

// Bytes before the vocabulary of a file with an n_mel x 201 filter bank.
uint64_t header_bytes(int n_mel) { return 4 + 11 * 4 + 8 + uint64_t(n_mel) * 201 * 4; }

// The stream is a temporary, so it flushes and closes at the end of its statement; a named stream
// still open here could leave the parser reading a file whose last bytes are missing. The
// directory is local to the call, so out.path names a place inside it, and tests that compare the
// path write their file themselves.
transcribe_status parse_bytes(const std::string & bytes, WhisperBinModel & out) {
    TempDir dir;
    std::ofstream(dir / "m.bin", std::ios::binary) << bytes;
    return parse_whisper_bin((dir / "m.bin").c_str(), out);
}

TEST(WhisperBin, ReadsAGeneratedFile) {
    kit::Spec spec = kit::small();
    TempDir dir;
    const auto path = kit::write(spec, dir / "tiny.bin");
    WhisperBinModel m;
    LogLines log;
    ASSERT_EQ(parse_whisper_bin(path.c_str(), m), TRANSCRIBE_OK) << log.all();
    // A good file must load without a word in the log, so a new warning in the parser fails here.
    EXPECT_TRUE(log.lines.empty());

    EXPECT_EQ(m.path, path.string());
    EXPECT_EQ(m.hparams.n_vocab, 51865);
    EXPECT_EQ(m.hparams.n_audio_state, 384);
    EXPECT_EQ(m.hparams.ftype, 1);
    EXPECT_TRUE(m.multilingual);
    EXPECT_EQ(m.n_languages, 99);
    ASSERT_EQ(m.n_mel, 80);
    ASSERT_EQ(m.n_fft, 201);
    // 80 x 201 is 16080 floats, the count that the filterbank_cut refusal quotes in its message.
    ASSERT_EQ(m.filters.size(), 80u * 201u);
    // The step of 997 checks 17 values, from index 0 to 15952, enough to catch a shifted or
    // reordered bank without comparing the whole of it.
    for (size_t i = 0; i < m.filters.size(); i += 997) EXPECT_EQ(m.filters[i], kit::filter_value(i));
    EXPECT_EQ(m.vocab, (std::vector<std::string>{"!", "", "hello"}));

    // F32 384 x 1, F16 8 x 3, Q4_0 64 x 2 (4 blocks of 18 bytes).
    const uint64_t nbytes[] = {1536, 48, 72};
    // From here the test keeps its own running position in the file. The filter bank ends at 4 +
    // 44 + 8 + 64320 = 64376, and the 22 bytes of vocabulary bring the first tensor header to
    // 64398.
    uint64_t at = header_bytes(80) + 4 + (4 + 1) + 4 + (4 + 5);  // the count, then each length and token
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(m.tensors.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const BinTensorEntry & e = m.tensors[k];
        const kit::Tensor & t = spec.tensors[k];
        // A tensor header is three 32-bit numbers (dimension count, name length, type), then four
        // bytes for each dimension, then the name without a terminator. For the first tensor that
        // is 12 + 8 + 18 bytes, so its payload starts at 64436.
        at += 12 + 4 * t.ne.size() + t.name.size();
        EXPECT_EQ(e.name, t.name);
        EXPECT_EQ(e.type, t.type);
        EXPECT_EQ(e.n_dims, 2);
        EXPECT_EQ(e.ne[0], t.ne[0]);
        EXPECT_EQ(e.ne[1], t.ne[1]);
        // Dimensions the file does not give are filled with 1, so that code multiplying the four
        // of them gets the right element count.
        EXPECT_EQ(e.ne[2], 1);
        EXPECT_EQ(e.ne[3], 1);
        // Offsets count from the start of the file and the payload follows its header with no
        // alignment padding; padding would make this sum fall behind.
        EXPECT_EQ(e.offset, at) << e.name;
        EXPECT_EQ(e.nbytes, nbytes[k]) << e.name;
        at += nbytes[k];
    }
    // The last payload ends exactly at the end of the file, which shows that the sum has covered
    // its whole length.
    EXPECT_EQ(at, std::filesystem::file_size(path));
}

// The language count and the multilingual flag are derived from n_vocab alone, since nothing else
// in the description changes between the rows.
TEST(WhisperBin, VocabularySizesAndLanguageCounts) {
    struct Row {
        int32_t n_vocab;
        bool multilingual;
        int32_t languages;
    };
    for (const Row & r : {Row{51864, false, 99}, Row{51865, true, 99}, Row{51866, true, 100}}) {
        kit::Spec spec = kit::small();
        // The token list is left as it was, far shorter than n_vocab, so this also shows that a
        // file may carry fewer tokens than its hparams declare.
        spec.hparams[0] = r.n_vocab;
        WhisperBinModel m;
        ASSERT_EQ(parse_bytes(kit::bytes(spec), m), TRANSCRIBE_OK) << r.n_vocab;
        EXPECT_EQ(m.multilingual, r.multilingual) << r.n_vocab;
        EXPECT_EQ(m.n_languages, r.languages) << r.n_vocab;
    }
    // Up to 64 tokens beyond n_vocab are kept, every one of them.
    kit::Spec spec = kit::small();
    // 51865 + 64 = 51929 is the largest count accepted; the vocab_count_65_over row of the
    // refusals takes the next one, 51930.
    spec.tokens.assign(51865 + 64, "t");
    // A last token unlike the others shows that reading reached the end of the list, which the
    // size alone would not prove.
    spec.tokens.back() = "last";
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(kit::bytes(spec), m), TRANSCRIBE_OK);
    ASSERT_EQ(m.vocab.size(), 51865u + 64u);
    EXPECT_EQ(m.vocab.back(), "last");
}

TEST(WhisperBin, AcceptsTheGeometriesOfEveryWhisperSize) {
    struct Row {
        const char * name;
        std::function<void(kit::Spec &)> edit;
    };
    // The hparams go by index: 0 vocabulary, 1 to 4 audio context, state, heads and layers, 5 to 8
    // the same for text, 9 mel bands, 10 ftype. The large_v3 row must also change the spec's own
    // n_mel, because the parser compares the filter bank's band count with the one in the hparams.
    // Several rows sit on the edge of a limit whose other side is in the refusals, such as a
    // context of 4096 here and 4097 there.
    const Row rows[] = {
        {"large_v3", [](kit::Spec & s) { s.hparams = {51866, 1500, 1280, 20, 32, 448, 1280, 20, 32, 128, 1}; s.n_mel = 128; }},
        {"english_only", [](kit::Spec & s) { s.hparams[0] = 51864; }},
        {"quantised_ftype", [](kit::Spec & s) { s.hparams[10] = 1030; }},
        {"one_layer_each", [](kit::Spec & s) { s.hparams[4] = s.hparams[8] = 1; }},
        {"contexts_at_4096", [](kit::Spec & s) { s.hparams[1] = s.hparams[5] = 4096; }},
        // The block test is on the whole element count: 33 x 32 is 33 blocks.
        {"q4_0_of_33_rows", [](kit::Spec & s) { s.tensors[2].ne = {33, 32}; }},
        {"one_dimension", [](kit::Spec & s) { s.tensors[0].ne = {384}; }},
        {"four_dimensions", [](kit::Spec & s) { s.tensors[0].ne = {2, 3, 4, 5}; }},
    };
    for (const Row & r : rows) {
        // A fresh description for each row, so that one edit does not carry over into the next.
        kit::Spec spec = kit::small();
        r.edit(spec);
        WhisperBinModel m;
        LogLines log;
        EXPECT_EQ(parse_bytes(kit::bytes(spec), m), TRANSCRIBE_OK) << r.name << "\n" << log.all();
    }
}

// One malformed file and the answer expected for it. Either edit may be left empty. A row pins the
// log text by the whole line or by a part; status 5 goes with hparams that fit no known geometry
// and status 4 with the other faults in the content.
struct Refusal {
    const char * name;
    std::function<void(kit::Spec &)> edit;     // of the file description
    std::function<void(std::string &)> bytes;  // then of the written bytes
    transcribe_status status;
    std::string line;  // the whole line, or
    std::string part;  // a part of it
};

// Cuts the file to its first n bytes. A value of n above the current size would pad with zero
// bytes instead, so offsets passed here must lie inside the file.
void keep(std::string & b, uint64_t n) { b.resize(n); }

// These constants are initialised in the order written, and the later ones use the earlier, so
// they must keep this order.
const kit::Spec kSmall = kit::small();
const uint64_t kVocabAt = header_bytes(80);
// 64398 for the small description. It repeats the token lengths by hand, so a change to the kit's
// tokens has to be made here and in ReadsAGeneratedFile as well.
const uint64_t kTensorsAt = kVocabAt + 4 + (4 + 1) + 4 + (4 + 5);
// The Q4_0 tensor comes last with 72 bytes, so its payload starts at this size less 72, which is
// the offset the truncation message must show.
const uint64_t kFileSize = kit::bytes(kSmall).size();
// The end of the geometry message. One row, n_mels_64, spells the message out in full and the
// others match this part.
const char * const kGeometry = "refusing to load as Whisper";

// The rows follow the order in which the file is laid out: magic, hparams, filter bank,
// vocabulary, tensor headers, payloads. A cut is placed just inside the field it is meant to
// break, so that the fields before it still read well and the message names the right one. For
// instance dims_cut keeps 12 + 6 bytes of a tensor header, one whole dimension and half of the
// second.
const std::vector<Refusal> & refusals() {
    // Some rows drop the tensors so that the vocabulary ends the file; in token_body_cut the byte
    // popped is then the last one of token 2. In size_beyond_64_bits the byte count is reported as
    // 2^64 - 1. With the payload at 64444, a plain sum of offset and size would wrap to 64443, a
    // place inside the file, so the bounds check must not add the two in 64 bits. In
    // size_beyond_the_file, 4 x (2^31 - 1)^2 still fits and is printed exactly.
    static const std::vector<Refusal> rows = {
        {"empty_file", {}, [](std::string & b) { b.clear(); }, 4, "whisper-bin: short read on magic"},
        {"only_magic", {}, [](std::string & b) { keep(b, 4); }, 4, "whisper-bin: short read on hparams"},
        {"bad_magic", [](kit::Spec & s) { s.magic = 0x46554747; }, {}, 4,
         "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        {"hparams_cut", {}, [](std::string & b) { keep(b, 4 + 10 * 4 + 2); }, 4, "whisper-bin: short read on hparams"},
        {"n_mels_64", [](kit::Spec & s) { s.hparams[9] = 64; }, {}, 5,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=4 n_text_layer=4 n_mels=64 "
         "n_vocab=51865) — refusing to load as Whisper"},
        {"n_vocab_51867", [](kit::Spec & s) { s.hparams[0] = 51867; }, {}, 5, "", kGeometry},
        {"n_audio_layer_65", [](kit::Spec & s) { s.hparams[4] = 65; }, {}, 5, "", kGeometry},
        {"n_text_layer_0", [](kit::Spec & s) { s.hparams[8] = 0; }, {}, 5, "", kGeometry},
        {"audio_state_not_a_multiple_of_heads", [](kit::Spec & s) { s.hparams[2] = 385; }, {}, 5, "", kGeometry},
        {"audio_heads_0", [](kit::Spec & s) { s.hparams[3] = 0; }, {}, 5, "", kGeometry},
        {"text_state_0", [](kit::Spec & s) { s.hparams[6] = 0; }, {}, 5, "", kGeometry},
        {"text_heads_negative", [](kit::Spec & s) { s.hparams[7] = -6; }, {}, 5, "", kGeometry},
        {"audio_ctx_4097", [](kit::Spec & s) { s.hparams[1] = 4097; }, {}, 5, "", kGeometry},
        {"text_ctx_0", [](kit::Spec & s) { s.hparams[5] = 0; }, {}, 5, "", kGeometry},
        {"ftype_31", [](kit::Spec & s) { s.hparams[10] = 31; }, {}, 5, "", kGeometry},
        {"ftype_negative", [](kit::Spec & s) { s.hparams[10] = -1; }, {}, 5, "", kGeometry},
        {"mel_dims_cut", {}, [](std::string & b) { keep(b, 4 + 44 + 6); }, 4,
         "whisper-bin: short read on mel filter dims"},
        {"n_mel_disagrees", [](kit::Spec & s) { s.n_mel = 128; }, {}, 4,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"n_fft_0", [](kit::Spec & s) { s.n_fft = 0; }, {}, 4, "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        {"n_fft_257", [](kit::Spec & s) { s.n_fft = 257; }, {}, 4,
         "whisper-bin: mel filter n_fft=257 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        {"filterbank_cut", {}, [](std::string & b) { keep(b, kVocabAt - 1); }, 4,
         "whisper-bin: short read on mel filterbank (16080 floats)"},
        {"vocab_count_cut", {}, [](std::string & b) { keep(b, kVocabAt + 3); }, 4,
         "whisper-bin: short read on vocab count"},
        {"vocab_count_0", [](kit::Spec & s) { s.vocab_count = 0; }, {}, 4,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
        {"vocab_count_65_over", [](kit::Spec & s) { s.vocab_count = 51865 + 65; }, {}, 4,
         "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
        {"token_length_cut", [](kit::Spec & s) { s.vocab_count = 4; s.tensors.clear(); }, {}, 4,
         "whisper-bin: short read on vocab token 3 length"},
        {"token_length_absurd", [](kit::Spec & s) { s.tokens[1] = std::string(1025, 'x'); }, {}, 4,
         "whisper-bin: vocab token 1 claims absurd length 1025"},
        {"token_body_cut", [](kit::Spec & s) { s.tensors.clear(); }, [](std::string & b) { b.pop_back(); }, 4,
         "whisper-bin: short read on vocab token 2 body"},
        {"no_tensors", [](kit::Spec & s) { s.tensors.clear(); }, {}, 4, "whisper-bin: file declares no tensors"},
        {"stray_bytes_after_tensors", {}, [](std::string & b) { b += std::string("\x01\x00", 2); }, 4,
         "whisper-bin: truncated tensor header (after 3 tensors)"},
        {"header_cut_after_n_dims", {}, [](std::string & b) { b += std::string("\x01\x00\x00\x00\x04\x00", 6); }, 4,
         "whisper-bin: truncated tensor header (after 3 tensors)"},
        {"n_dims_0", [](kit::Spec & s) { s.tensors[0].ne = {}; }, {}, 4, "whisper-bin: tensor n_dims=0 out of range"},
        {"n_dims_5", [](kit::Spec & s) { s.tensors[1].ne = {1, 1, 1, 1, 1}; }, {}, 4,
         "whisper-bin: tensor n_dims=5 out of range"},
        {"name_len_257", [](kit::Spec & s) { s.tensors[0].name.assign(257, 'n'); }, {}, 4,
         "whisper-bin: tensor name_len=257 out of range"},
        {"name_len_0", [](kit::Spec & s) { s.tensors[0].name.clear(); }, {}, 4,
         "whisper-bin: tensor name_len=0 out of range"},
        {"ttype_removed_4", [](kit::Spec & s) { s.tensors[0].type = 4; s.tensors[0].payload_bytes = 8; }, {}, 4,
         "whisper-bin: unknown ttype 4"},
        {"ttype_9", [](kit::Spec & s) { s.tensors[2].type = 9; s.tensors[2].payload_bytes = 8; }, {}, 4,
         "whisper-bin: unknown ttype 9"},
        {"dims_cut", [](kit::Spec & s) { s.tensors.resize(1); }, [](std::string & b) { keep(b, kTensorsAt + 12 + 6); },
         4, "whisper-bin: truncated tensor dims"},
        {"dim_0", [](kit::Spec & s) { s.tensors[1].ne = {8, 0}; }, {}, 4, "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"dim_negative", [](kit::Spec & s) { s.tensors[1].ne = {-8}; s.tensors[1].payload_bytes = 16; }, {}, 4,
         "whisper-bin: tensor dim ne[0]=-8 non-positive"},
        {"name_cut", [](kit::Spec & s) { s.tensors.resize(1); },
         [](std::string & b) { keep(b, kTensorsAt + 12 + 8 + 5); }, 4, "whisper-bin: truncated tensor name"},
        {"q4_0_of_33", [](kit::Spec & s) { s.tensors[2].ne = {33}; s.tensors[2].payload_bytes = 18; }, {}, 4,
         "whisper-bin: tensor \"encoder.blocks.0.attn.query.weight\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a "
         "multiple of block size)"},
        {"payload_one_byte_short", {}, [](std::string & b) { b.pop_back(); }, 4,
         "whisper-bin: tensor \"encoder.blocks.0.attn.query.weight\" payload runs past end of file (offset=" +
             std::to_string(kFileSize - 72) + " nbytes=72) — file is truncated"},
        // 2^31 - 1 in each of four dimensions is beyond 64 bits; in two, beyond the file.
        {"size_beyond_64_bits",
         [](kit::Spec & s) { s.tensors[0].ne.assign(4, INT32_MAX); s.tensors[0].payload_bytes = 0; }, {}, 4, "",
         "payload runs past end of file (offset=" + std::to_string(kTensorsAt + 12 + 16 + 18) +
             " nbytes=18446744073709551615)"},
        {"size_beyond_the_file",
         [](kit::Spec & s) { s.tensors[0].ne.assign(2, INT32_MAX); s.tensors[0].payload_bytes = 0; }, {}, 4, "",
         "nbytes=18446744056529682436) — file is truncated"},
    };
    return rows;
}

TEST(WhisperBin, RefusesMalformedFiles) {
    for (const Refusal & r : refusals()) {
        kit::Spec spec = kit::small();
        // An empty std::function throws when called, hence the test before each of the two edits.
        if (r.edit) r.edit(spec);
        std::string bytes = kit::bytes(spec);
        // Applied after the file has been built, so offsets computed from the small description
        // hold only in rows whose first edit leaves the bytes before the cut alone.
        if (r.bytes) r.bytes(bytes);
        WhisperBinModel m;
        LogLines log;
        EXPECT_EQ(parse_bytes(bytes, m), r.status) << r.name;
        // One refusal gives one line, with no second report from an outer level. The check is
        // fatal because the lines below index the first entry.
        ASSERT_EQ(log.lines.size(), 1u) << r.name << "\n" << log.all();
        EXPECT_EQ(log.levels[0], TRANSCRIBE_LOG_ERROR) << r.name;
        if (!r.line.empty()) {
            EXPECT_EQ(log.lines[0], r.line) << r.name;
        }
        // A row without a part leaves the string default-constructed; find then returns 0, and
        // this check passes without weakening the comparison above.
        EXPECT_NE(log.lines[0].find(r.part), std::string::npos) << r.name << ": " << log.lines[0];
    }
}

TEST(WhisperBin, PathsThatAreNotFiles) {
    WhisperBinModel m;
    // Leftover content shows that the output is cleared even when the path argument itself is
    // refused.
    m.vocab = {"stale"};
    EXPECT_EQ(parse_whisper_bin(nullptr, m), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(m.vocab.empty());
    TempDir dir;
    // Opened after the null call, so whether that call logs is left unchecked.
    LogLines log;
    // A missing file is told by its status alone, without a log line. The next check has to come
    // before the directory case, which writes to the same log.
    EXPECT_EQ(parse_whisper_bin((dir / "absent.bin").c_str(), m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.lines.empty());
    // A directory exists, so it passes as found and fails at opening, with a different status and
    // a message that names the path.
    EXPECT_EQ(parse_whisper_bin(dir.path().c_str(), m), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("whisper-bin: failed to open " + dir.path().string())) << log.all();
}

TEST(WhisperBin, TensorBytes) {
    struct Row {
        // A plain integer and not ggml_type, because the value comes from the file and may lie
        // outside the enumeration.
        int32_t type;
        // Four entries are needed in each row: the function gets a bare pointer and no length.
        std::vector<int64_t> ne;
        uint64_t bytes;
    };
    // A result of 0 stands for a type or shape that has no valid size. For block types the whole
    // element count is divided: 33 x 32 = 1056 elements make 33 blocks of 32, at 18 bytes each
    // 594, while 33 alone is no whole number of blocks. The types -1 and GGML_TYPE_COUNT lie just
    // outside the table on either side. The last row overflows and gives 0 here, although the
    // parser's message for such a tensor shows 2^64 - 1.
    const Row rows[] = {
        {GGML_TYPE_F32, {3, 5, 1, 1}, 60},
        {GGML_TYPE_F32, {4, 0, -3, 1}, 16},  // dimensions 1..3 below 2 count as 1
        {GGML_TYPE_F16, {7, 1, 1, 2}, 28},
        {GGML_TYPE_Q4_0, {33, 1, 1, 1}, 0},
        {GGML_TYPE_Q4_0, {33, 32, 1, 1}, 33 * 18},
        {GGML_TYPE_Q8_0, {32, 2, 1, 1}, 2 * 34},
        {GGML_TYPE_Q4_K, {256, 1, 1, 1}, 144},
        {4, {32, 1, 1, 1}, 0},  // a removed type
        {-1, {32, 1, 1, 1}, 0},
        {GGML_TYPE_COUNT, {32, 1, 1, 1}, 0},
        {GGML_TYPE_F32, {INT64_MAX, 2, 1, 1}, 0},
    };
    for (const Row & r : rows) EXPECT_EQ(tensor_nbytes(r.type, r.ne.data()), r.bytes) << r.type << " " << r.ne[0];
}

// The family's path: tensors declared from the directory, one copied buffer, then the payloads.
class WhisperBinStream : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may rely on the
    // model, the slots and the buffers being ready.
    void SetUp() override {
        path_ = kit::write(kit::small(), dir_ / "tiny.bin").string();
        ASSERT_EQ(parse_whisper_bin(path_.c_str(), model_), TRANSCRIBE_OK);
        // With no_alloc set, the context holds tensor descriptions and no data, so its size is
        // counted in tensor overheads; eight leave room to spare for three tensors.
        ctx_.reset(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
        for (const BinTensorEntry & e : model_.tensors) {
            ggml_tensor * t = ggml_new_tensor(ctx_.get(), static_cast<ggml_type>(e.type), e.n_dims, e.ne);
            ggml_set_name(t, e.name.c_str());
            // The slot keeps a raw pointer to a tensor owned by ctx_. It stays good when the
            // buffer is allocated below, since allocation fills in the same tensor object.
            slots_.push_back({t, e.offset, e.nbytes});
        }
        ASSERT_EQ(load_common::init_backends(1, nullptr, "test", plan_), TRANSCRIBE_OK);
        // Needs both the declared tensors and the plan from the line above, and must run before
        // streaming, which refuses a tensor that has no buffer.
        ASSERT_EQ(load_common::allocate_copied_weights(ctx_.get(), plan_, "whisper-bin", storage_), TRANSCRIBE_OK);
    }

    // Members are destroyed in reverse order, so the weight storage goes before the plan and the
    // tensor context, and this directory goes last. Keep that order when adding members.
    TempDir dir_;
    std::string path_;
    WhisperBinModel model_;
    ggml_context_ptr ctx_;
    std::vector<BinStreamSlot> slots_;
    BackendPlan plan_;
    load_common::WeightStorage storage_;
};

TEST_F(WhisperBinStream, FillsTensorsByteForByte) {
    ASSERT_EQ(stream_tensor_data_from_bin(path_.c_str(), slots_, "whisper"), TRANSCRIBE_OK);
    for (size_t k = 0; k < slots_.size(); ++k) {
        std::vector<uint8_t> got(slots_[k].nbytes);
        // Reads back through the back end's own call and not through the data pointer, so the
        // check does not assume that the tensor lies in host memory.
        ggml_backend_tensor_get(slots_[k].dst, got.data(), 0, got.size());
        size_t wrong = 0;
        // Mismatches are counted and reported once for each tensor, where a check inside the loop
        // could print 1536 failures. The expected byte depends on the tensor's index as well as
        // the position.
        for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != kit::payload_byte(k, i);
        EXPECT_EQ(wrong, 0u) << slots_[k].dst->name;
    }
    // Having nothing to fill is a success, not an error.
    EXPECT_EQ(stream_tensor_data_from_bin(path_.c_str(), {}, "whisper"), TRANSCRIBE_OK);
}

TEST_F(WhisperBinStream, RefusesSlotsItCannotFill) {
    // A context of its own that is given no buffer, so its tensor stays without memory for the
    // no_buffer row.
    ggml_context_ptr other(ggml_init(ggml_init_params{ggml_tensor_overhead(), nullptr, true}));
    // 384 floats are 1536 bytes, the size the slot claims, so the row gets past the size
    // comparison and reaches the buffer check.
    ggml_tensor * unallocated = ggml_new_tensor_1d(other.get(), GGML_TYPE_F32, 384);
    ggml_set_name(unallocated, "loose");
    const uint64_t size = std::filesystem::file_size(path_);
    struct Row {
        const char * name;
        BinStreamSlot slot;
        std::string message;
    };
    // The two offset rows fail at different steps. An offset of size + 1 is already refused at the
    // seek, while size - 1000 is a valid place from which only 1000 of the 1536 bytes can be read.
    const Row rows[] = {
        {"null_dst", {nullptr, 0, 4}, "whisper: stream slot has null dst tensor"},
        {"size_mismatch", {slots_[0].dst, slots_[0].offset, 1535},
         "whisper: tensor \"encoder.conv1.bias\" byte-size mismatch (.bin says 1535, ggml expects 1536)"},
        {"no_buffer", {unallocated, 0, 1536}, "whisper: tensor \"loose\" has no buffer to read into"},
        {"offset_past_the_end", {slots_[0].dst, size + 1, 1536},
         "whisper: seek failed for tensor \"encoder.conv1.bias\""},
        {"payload_past_the_end", {slots_[0].dst, size - 1000, 1536},
         "whisper: short read for tensor \"encoder.conv1.bias\""},
    };
    for (const Row & r : rows) {
        LogLines log;
        // A good slot comes first, so the bad one is met in the middle of the work: the call as a
        // whole must still fail, and with a message about the second slot.
        EXPECT_EQ(stream_tensor_data_from_bin(path_.c_str(), {slots_[1], r.slot}, "whisper"), TRANSCRIBE_ERR_GGUF)
            << r.name;
        ASSERT_EQ(log.lines.size(), 1u) << r.name << "\n" << log.all();
        EXPECT_EQ(log.lines[0], r.message) << r.name;
    }
    LogLines log;
    // The name is never written, so this reaches the failure to open the file a second time, after
    // parsing, with slots that are otherwise good.
    const std::string absent = (dir_ / "gone.bin").string();
    EXPECT_EQ(stream_tensor_data_from_bin(absent.c_str(), slots_, "whisper"), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("whisper: failed to reopen " + absent + " for tensor data")) << log.all();
}

}  // namespace
