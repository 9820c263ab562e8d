// The tokenizer on small vocabularies built in the tests: loading from GGUF
// keys, decoding of every kind, byte-level and raw byte-pair encoding,
// SentencePiece encoding.
#include "blocks/tokenizer.h"
#include "blocks/unicode.h"
#include "log_lines.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "tiny_vocab.h"

#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using transcribe::Tokenizer;
using transcribe::TokenizerKind;
using transcribe::TokenizerVocab;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Ids = std::vector<int32_t>;
using orvel::test::byte_level;
using orvel::test::mapped;
using orvel::test::sentencepiece;

// Ids of byte-level pieces written in plain text.
Ids pieces(const Tokenizer & t, const std::vector<std::string> & plain) {
    // find gives -1 for a text that is not a piece, so a wrong expectation in a test shows up as
    // -1 in the expected ids instead of failing here.
    Ids out;
    for (const auto & p : plain) out.push_back(t.find(mapped(p)));
    return out;
}

Ids encoded(const Tokenizer & t, const std::string & text) {
    // The -7 is a stale entry that encode must clear. Without it, an encode that appended to its
    // output would pass unnoticed; with it, even the empty text has to come back as an empty list.
    Ids ids{-7};
    EXPECT_EQ(t.encode(text, ids), TRANSCRIBE_OK) << text;
    return ids;
}

// The defaults take the whole vocabulary: begin 0 with end -1 sets no upper bound on the ids.
// Tests of sub-vocabularies pass a half-open range instead.
Ids sp_encoded(const Tokenizer & t, const std::string & text, bool collapse = true, int32_t begin = 0,
               int32_t end = -1) {
    Ids ids{-7};
    EXPECT_EQ(t.encode_sentencepiece_bpe(text, ids, begin, end, collapse), TRANSCRIBE_OK) << text;
    return ids;
}

// The position in this list is the merge's rank. " t" + "he" at rank 2 can apply only after ranks
// 0 and 1 have built its two halves, and the pair \xD0 \x9F joins the two bytes of one Cyrillic
// letter.
const Pairs english = {{" ", "t"}, {"h", "e"}, {" t", "he"}, {"i", "n"}, {"\xD0", "\x9F"}, {" ", " "}};

TEST(TokenizerByteLevel, MergesByRank) {
    const Tokenizer t = byte_level(english);
    // Traced: " ", t, h, e becomes " t", h, e by rank 0, then " t", "he" by rank 1, then " the" by
    // rank 2.
    EXPECT_EQ(encoded(t, " the"), pieces(t, {" the"}));
    // Without a leading space "t" and "he" have no merge between them, and " " with "in" has none
    // either, so four pieces remain.
    EXPECT_EQ(encoded(t, "the in"), pieces(t, {"t", "he", " ", "in"}));
    EXPECT_EQ(encoded(t, "\xD0\x9F"), pieces(t, {"\xD0\x9F"}));
    // The smaller rank wins where two merges compete for a symbol.
    EXPECT_EQ(encoded(byte_level({{"a", "b"}, {"b", "c"}}), "abc"), pieces(byte_level({{"a", "b"}}), {"ab", "c"}));
    // The same two merges in reverse order: b + c now has rank 0 and takes the b before a + b can.
    const Tokenizer bc_first = byte_level({{"b", "c"}, {"a", "b"}});
    EXPECT_EQ(encoded(bc_first, "abc"), pieces(bc_first, {"a", "bc"}));
    EXPECT_EQ(encoded(t, ""), Ids{});
}

TEST(TokenizerByteLevel, RoundTripsText) {
    const Tokenizer t = byte_level(english);
    // The texts cover two-, three- and four-byte characters, mixed white space and control bytes.
    // The last one gives its length, 3 + 1 + 4 = 8, because a string built from the bare literal
    // would end at the NUL.
    const std::vector<std::string> texts = {
        "Hello, the world!\n", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x94 2024",
        "\xF0\x9F\x98\x80 ok", "a   b\t\tc  ", "'s 'LL\r\n", std::string("nul\0byte", 8)};
    for (const std::string & text : texts) {
        const Ids ids = encoded(t, text);
        EXPECT_EQ(t.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
    }
}

TEST(TokenizerByteLevel, PretokenizerByName) {
    // qwen2 keeps two spaces together before a word, gpt2 gives one space per word.
    EXPECT_EQ(encoded(byte_level(english), "a   b"), pieces(byte_level(english), {"a", "  ", " ", "b"}));
    // The words are "a", " ", " ", " b". Merges work inside one word, so the " " + " " merge finds
    // no pair here, whereas qwen2 hands it "  " as one word. The expected ids may come from the
    // qwen2 tokenizer because the name changes the splitting, not the vocabulary.
    EXPECT_EQ(encoded(byte_level(english, "gpt2"), "a   b"), pieces(byte_level(english), {"a", " ", " ", " ", "b"}));
    // Granite splits this into "123" and "4", but the list has no merge of digits, so each digit
    // keeps its own id.
    EXPECT_EQ(encoded(byte_level(english, "granite"), "1234"), pieces(byte_level(english), {"1", "2", "3", "4"}));

    orvel::test::LogLines log;
    // An empty name acts as qwen2 without a warning; an unknown name, below, acts the same but
    // warns.
    EXPECT_EQ(encoded(byte_level(english, ""), "a   b"), encoded(byte_level(english), "a   b"));
    EXPECT_TRUE(log.lines.empty());
    const Tokenizer odd = byte_level(english, "llama-bpe");
    EXPECT_EQ(encoded(odd, "a   b"), encoded(byte_level(english), "a   b"));
    // A second encode on the same tokenizer, for its log line alone: the warning is given per
    // call, not once per tokenizer, hence two equal entries below.
    encoded(odd, "x");
    const std::string warning = "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2";
    EXPECT_EQ(log.leveled(), (std::vector<std::pair<transcribe_log_level, std::string>>{
                               {TRANSCRIBE_LOG_WARN, warning}, {TRANSCRIBE_LOG_WARN, warning}}));
}

TEST(TokenizerByteLevel, FallbackAndFailures) {
    // A merge whose result is not a piece falls back to its characters.
    TokenizerVocab v;
    v.model = "gpt2";
    v.pieces = {"x", "y", "z"};
    // The merge is valid and joins x and y, but "xy" has no id. Encoding then writes the ids of x
    // and y, so the text is still covered: 0, 1, then 2 for z.
    v.merges = {"x y"};
    Tokenizer t;
    ASSERT_EQ(t.load_vocab(v), TRANSCRIBE_OK);
    EXPECT_EQ(encoded(t, "xyz"), (Ids{0, 1, 2}));

    orvel::test::LogLines log;
    Ids ids;
    // The fallback needs a piece for each character. "w" has none, so the call fails rather than
    // dropping it.
    EXPECT_EQ(t.encode("xw", ids), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(log.lines, std::vector<std::string>{"tokenizer.encode: byte-fallback piece not in vocab (\"w\")"});
    // Text that ends in the middle of a character is reported by an exception, not by a status, so
    // callers of encode have two failure paths to handle.
    EXPECT_THROW(t.encode("x\xC3", ids), std::invalid_argument);

    // Loading without merges succeeds and replaces the earlier vocabulary's encoder. The lack is
    // reported by has_encoder and, at the time of use, by encode.
    v.merges.clear();
    ASSERT_EQ(t.load_vocab(v), TRANSCRIBE_OK);
    EXPECT_FALSE(t.has_encoder());
    EXPECT_EQ(t.encode("x", ids), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(log.lines.back(),
              "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
}

TEST(TokenizerRaw, EncodesByPieceIds) {
    Tokenizer t;
    // No merges are given: the piece list itself drives the merging. Of the second list, entry 1
    // is read back below as the bos id and entry 3 as the blank id.
    ASSERT_EQ(t.load_decode_only_raw_bytes({"a", "b", "ab", "abc", "c", " ", "bc"}, {0, 1, 2, 3}), TRANSCRIBE_OK);
    EXPECT_EQ(t.vocab_kind, TokenizerKind::raw);
    EXPECT_TRUE(t.has_encoder());
    EXPECT_EQ(t.bos_token_id, 1);
    EXPECT_EQ(t.blank_token_id, 3);
    // The rank of a pair is the id of the joined piece: "ab" (2) before "bc" (6).
    EXPECT_EQ(encoded(t, "abc cab"), (Ids{3, 5, 4, 2}));
    // In "abc", a + b gives "ab" (2), then "ab" + c gives "abc" (3). In " cab" the "ab" is joined
    // too, but neither " c" nor "cab" is a piece, so the ids are 5, 4, 2.
    const Ids ids = encoded(t, "abc cab");
    EXPECT_EQ(t.decode(ids.data(), 4), "abc cab");

    orvel::test::LogLines log;
    Ids out;
    // "ab" is merged and written first, then "z", byte 0x7A, turns out to have no piece. A caller
    // must look at the status before using the ids.
    EXPECT_EQ(t.encode("abz", out), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(out, (Ids{2}));  // what was emitted before the failure stays
    EXPECT_EQ(log.lines, std::vector<std::string>{"tokenizer.encode: byte 0x7A not in vocab"});

    // A refused load must leave the tokenizer as it was, here with its seven pieces.
    EXPECT_EQ(t.load_decode_only_raw_bytes({}, {}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(t.pieces.size(), 7u);  // unchanged

    // A "char" vocabulary keeps the qwen2 default name, which raw encoding refuses.
    TokenizerVocab v;
    v.model = "char";
    v.pieces = {"a"};
    ASSERT_EQ(t.load_vocab(v), TRANSCRIBE_OK);
    // True here although encode refuses just below: has_encoder tells that the vocabulary can be
    // encoded, not that the pretokenizer's name is accepted.
    EXPECT_TRUE(t.has_encoder());
    EXPECT_EQ(t.encode("a", out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines.back(), "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");
}

TEST(TokenizerDecode, EveryKind) {
    // The literals are cut after \x81 because a hex escape takes in all hex digits that follow,
    // and "a" and "b" are hex digits. The three bytes are U+2581, the mark that stands for a
    // space.
    const Tokenizer sp = sentencepiece({"<unk>", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b", "<0x0A>", "<0xZZ>", "<0x0a>",
                                        "\xE2\x96\x81" "a" "\xE2\x96\x81" "b"});
    auto decode = [](const Tokenizer & t, Ids ids) { return t.decode(ids.data(), static_cast<int32_t>(ids.size())); };
    // Each mark becomes a space, the one at the start included, so the decoded text begins with a
    // space. Trimming is left to the caller.
    EXPECT_EQ(decode(sp, {1, 2}), " a b");
    EXPECT_EQ(decode(sp, {6}), " a b");
    // Pieces of the form <0xHH> stand for one byte, with hex digits in either case; both of these
    // are a line feed.
    EXPECT_EQ(decode(sp, {3, 5}), "\n\n");
    // Z is not a hex digit, so the piece is ordinary text and is copied as it stands.
    EXPECT_EQ(decode(sp, {4}), "<0xZZ>");
    // Ids below zero or past the end are skipped and the rest is still decoded.
    EXPECT_EQ(decode(sp, {-5, 1, 1000000}), " a");
    EXPECT_EQ(decode(sp, {0}), "<unk>");  // specials are the caller's to filter
    EXPECT_EQ(sp.decode(nullptr, 3), "");
    EXPECT_EQ(sp.decode(Ids{1}.data(), 0), "");
    EXPECT_EQ(sp.token(-1), "");
    // Seven pieces have ids 0 to 6, so 7 is the first id outside. Unlike decode, token returns the
    // stored text with its mark, as the next check shows.
    EXPECT_EQ(sp.token(7), "");
    EXPECT_EQ(sp.token(1), "\xE2\x96\x81" "a");

    // Byte-level pieces map back to bytes; characters outside the map are copied.
    const Tokenizer bl = byte_level({});
    // With no merges each byte is a piece of its own, so one letter is spread over two ids.
    // Decoding has to map back byte by byte; neither piece alone is valid UTF-8.
    const Ids mixed = {bl.find(mapped("\xD0")), bl.find(mapped("\x9F")), bl.find(mapped(" "))};
    EXPECT_EQ(decode(bl, mixed), "\xD0\x9F ");
}

TEST(TokenizerSpecials, LookupsAndTypes) {
    TokenizerVocab v;
    // "bpe" selects the SentencePiece kind here, while the byte-level vocabularies use "gpt2".
    v.model = "bpe";
    v.pieces = {"<unk>", "<s>", "a", "a", "[X]", "<pad>"};
    // One type per piece: 2 marks the unknown piece and 3 a control piece, as the checks below
    // read them.
    v.token_types = {2, 3, 1, 1, 1, 5};
    v.scores = {0, 0, 0, 0, 0, 0};
    Tokenizer t;
    ASSERT_EQ(t.load_vocab(v), TRANSCRIBE_OK);
    EXPECT_EQ(t.vocab_kind, TokenizerKind::sentencepiece);
    // has_encoder speaks for encode, which this kind does not offer; encode_sentencepiece_bpe
    // works on it all the same.
    EXPECT_FALSE(t.has_encoder());
    EXPECT_EQ(t.find("a"), 2);  // the lowest id of a repeated piece
    EXPECT_EQ(t.find("<|x|>"), -1);
    t.add_special_piece("<|x|>", 40);
    // A text added again takes the newer id, the reverse of the rule for repeated pieces in a
    // vocabulary, where the lowest id stays. Ids 40 and 41 lie past the six loaded pieces, so an
    // added id need not be one of theirs.
    t.add_special_piece("<|x|>", 41);
    EXPECT_EQ(t.find("<|x|>"), 41);
    EXPECT_TRUE(t.is_control(1));
    EXPECT_FALSE(t.is_control(0));
    EXPECT_TRUE(t.is_unknown(0));
    EXPECT_FALSE(t.is_control(-1));
    // Id 6 is one past the last piece. The type queries answer false outside the range, so they
    // take unchecked ids.
    EXPECT_FALSE(t.is_control(6));
    EXPECT_TRUE(t.is_strippable_special(0));
    EXPECT_TRUE(t.is_strippable_special(1));
    EXPECT_FALSE(t.is_strippable_special(2));
    EXPECT_FALSE(t.is_strippable_special(5));  // type 5 is an ordinary piece
    // Piece 4 has the ordinary type 1. It becomes strippable through this field alone, so the
    // field counts beside the types.
    t.unknown_token_id = 4;
    EXPECT_TRUE(t.is_strippable_special(4));
    EXPECT_FALSE(t.is_strippable_special(-1));
    // Without types, the text "<unk>" alone marks it.
    const Tokenizer plain = sentencepiece({"a", "<unk>"});
    EXPECT_TRUE(plain.is_strippable_special(1));
    EXPECT_FALSE(plain.is_strippable_special(0));

    // Plain-vector load failures.
    TokenizerVocab bad = v;
    bad.model = "wordpiece";
    EXPECT_EQ(Tokenizer().load_vocab(bad), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    bad = v;
    // Five scores for six pieces. Each case starts again from the valid copy, so a single thing is
    // wrong at a time.
    bad.scores.pop_back();
    EXPECT_EQ(Tokenizer().load_vocab(bad), TRANSCRIBE_ERR_GGUF);
    bad = v;
    bad.token_types.push_back(1);
    EXPECT_EQ(Tokenizer().load_vocab(bad), TRANSCRIBE_ERR_GGUF);
    bad = v;
    // All three lists are emptied together; otherwise the lengths would differ and the case would
    // not reach the rule that a vocabulary needs pieces.
    bad.pieces.clear();
    bad.scores.clear();
    bad.token_types.clear();
    EXPECT_EQ(Tokenizer().load_vocab(bad), TRANSCRIBE_ERR_GGUF);
}

TEST(TokenizerMerges, MalformedAndDuplicate) {
    TokenizerVocab v;
    v.model = "gpt2";
    v.pieces = {"a", "b", "ab"};
    // A repeated merge keeps its first rank and adds no entry.
    v.merges = {"a b", "a b"};
    Tokenizer t;
    ASSERT_EQ(t.load_vocab(v), TRANSCRIBE_OK);
    EXPECT_EQ(t.merge_ranks.size(), 1u);
    // The key is the two halves with byte 0x1F between them. The literal is cut because "b" would
    // otherwise be read as part of the escape.
    EXPECT_EQ(t.merge_ranks.at("a\x1F" "b"), 0);

    // In " ab" the space is the first byte and so belongs to the left half; no separator follows
    // it. The other two contain no space at all.
    for (const std::string merge : {" ab", "ab", ""}) {
        orvel::test::LogLines log;
        // The valid merge in front puts the malformed one at index 1, which the message counts
        // from zero.
        v.merges = {"a b", merge};
        EXPECT_EQ(Tokenizer().load_vocab(v), TRANSCRIBE_ERR_GGUF) << merge;
        EXPECT_EQ(log.lines,
                  std::vector<std::string>{"tokenizer.load: merge 1 has no space separator: \"" + merge + "\""});
    }
    // The first space after the first byte splits.
    v.merges = {"  x y"};
    ASSERT_EQ(t.load_vocab(v), TRANSCRIBE_OK);
    // Byte 0 is part of the left half and the space at byte 1 separates, which gives " " and "x
    // y". The load accepts this although neither joined nor separate texts are pieces.
    EXPECT_EQ(t.merge_ranks.count(" \x1Fx y"), 1u);
}

const std::string marker = "\xE2\x96\x81";

TEST(TokenizerSentencePiece, NormalisesAndMergesById) {
    // The id serves as the merge rank, lower first. ".." (10) has to be there for "..." (7) to be
    // reachable, since joining goes pair by pair.
    const Tokenizer t = sentencepiece(
        {"<unk>", marker, "a", "b", marker + "a", marker + "b", "ab", "...", "ff", ".", ".."});
    EXPECT_EQ(sp_encoded(t, "ab"), (Ids{4, 3}));  // "▁a" (4) merges before "ab" (6)
    // With collapse on, a run of spaces counts as one and those at both ends go, leaving one mark
    // before each word.
    EXPECT_EQ(sp_encoded(t, "  a   b  "), (Ids{4, 5}));
    EXPECT_EQ(sp_encoded(t, "a\tb", false), (Ids{4, 5}));  // marker, a, marker, b
    // With collapse off, each tab gives its own mark: the second joins b as "▁b" (5), and the
    // first stays alone as 1.
    EXPECT_EQ(sp_encoded(t, "a\t\tb", false), (Ids{4, 1, 5}));
    EXPECT_EQ(sp_encoded(t, "\xEF\xBD\x81\xC2\xA0\xEF\xBD\x82"), (Ids{4, 5}));  // full-width a, no-break space, b
    EXPECT_EQ(sp_encoded(t, "\xE2\x80\xA6\xEF\xAC\x80"), (Ids{1, 7, 8}));        // ellipsis, ligature ff
    EXPECT_EQ(sp_encoded(t, "   "), Ids{});
    EXPECT_EQ(sp_encoded(t, "zz\xD0\x96"), (Ids{1, 0}));  // unknown symbols in a row give one id
    // A known piece ends a run of unknown symbols, so the two z give separate unknown ids.
    EXPECT_EQ(sp_encoded(t, "z a z"), (Ids{1, 0, 4, 1, 0}));
    // Malformed UTF-8 gives the unknown id here, while encode on a byte-level vocabulary throws.
    EXPECT_EQ(sp_encoded(t, "\xFF\x80\x80"), (Ids{1, 0}));  // any bytes are taken

    Ids ids;
    EXPECT_EQ(t.encode("a", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // The two entry points are exclusive: each refuses the vocabulary kind of the other.
    EXPECT_EQ(byte_level({}).encode_sentencepiece_bpe("a", ids, 0, -1, true), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(TokenizerSentencePiece, IdRangesAndUnknowns) {
    // Two sub-vocabularies: ids 0..3 and 4..7; control and empty pieces never match.
    Tokenizer t = sentencepiece({"<unk>", marker, "a", marker + "a", "x", marker, "a", "", "<c>"},
                                {2, 1, 1, 1, 1, 1, 1, 1, 3});
    // The end is exclusive: ids 0 to 3 take part, and the mark and "a" merge into id 3.
    EXPECT_EQ(sp_encoded(t, "a", true, 0, 4), (Ids{3}));
    // Text that spells a control piece must not produce its id. It is read as plain characters,
    // which have no pieces here.
    EXPECT_EQ(sp_encoded(t, "<c>", true, 0, -1), (Ids{1, 0}));

    Ids ids;
    // Both symbols of "a" have ids in 4..7, yet the call fails: an unknown id must be known
    // beforehand, and "<unk>" at 0 is outside the range.
    EXPECT_EQ(t.encode_sentencepiece_bpe("a", ids, 4, 8, true), TRANSCRIBE_ERR_GGUF);  // no unknown id at all
    t.unknown_token_id = 0;
    EXPECT_EQ(sp_encoded(t, "a", true, 5, 9), (Ids{5, 6}));
    // The id set by hand is used although 0 is outside 4..7; q becomes 0. "▁a" exists only in the
    // first sub-vocabulary, so the mark and "a" stay apart as 5 and 6.
    EXPECT_EQ(sp_encoded(t, "aq", true, 4, 8), (Ids{5, 6, 0}));
    EXPECT_EQ(sp_encoded(t, "", true, 4, 8), Ids{});
}

// Every reading member is safe on many threads at once, cold tables included.
TEST(TokenizerThreads, EightThreadsEncodeAlike) {
    const Tokenizer bl = byte_level(english);
    const Tokenizer sp = sentencepiece({"<unk>", marker, "a", "b", marker + "a", marker + "b", "ab"});
    const std::vector<std::string> texts = {"the in the", "\xD0\x9F\xD1\x80\xD0\xB8 the \xF0\x9F\x98\x80", "a   b\n\tc",
                                            "it's 'LL 12345"};
    auto run = [&] {
        std::vector<Ids> out;
        for (int round = 0; round < 20; ++round) {
            for (const auto & text : texts) {
                Ids ids;
                EXPECT_EQ(bl.encode(text, ids), TRANSCRIBE_OK);
                out.push_back(ids);
                const std::string text_back = bl.decode(ids.data(), static_cast<int32_t>(ids.size()));
                // A list with one element, the decoded length, not a list of that many ids. It
                // puts the decode result into the comparison; the pretokenizer's word count below
                // goes in the same way.
                out.emplace_back(1, static_cast<int32_t>(text_back.size()));
                EXPECT_EQ(sp.encode_sentencepiece_bpe(text, ids, 0, -1, true), TRANSCRIBE_OK);
                out.push_back(ids);
                out.emplace_back(1, static_cast<int32_t>(transcribe::unicode::pretokenize_tekken(text).size()));
            }
        }
        return out;
    };
    // Sized before the threads start: each one writes its own element through a reference, so no
    // lock is needed and nothing may resize the vector meanwhile.
    std::vector<std::vector<Ids>> results(8);
    std::vector<std::thread> threads;
    for (auto & r : results) threads.emplace_back([&r, &run] { r = run(); });
    for (auto & th : threads) th.join();
    // Computed after the joins on purpose of order: a run before the threads would fill any lazily
    // built tables and they would no longer start cold.
    const auto expected = run();
    for (const auto & r : results) EXPECT_EQ(r, expected);
}

// --- loading from the tokenizer.ggml.* keys of a written file ---

using orvel::test::GgufWriter;

struct Loaded {
    transcribe_status status;
    Tokenizer tokenizer;
};

// The directory and the gguf context are released on return, so tests using the result rely on
// load having kept no pointer into them.
Loaded load_written(const GgufWriter & w) {
    orvel::test::TempDir dir;
    const auto path = w.write(dir / "vocab.gguf");
    // no_alloc is true and no ggml context is asked for: the keys are read without tensor data.
    gguf_init_params params{true, nullptr};
    gguf_context_ptr ctx(gguf_init_from_file(path.c_str(), params));
    // EXPECT, because ASSERT needs a function that returns void. If the file did not open, load
    // gets a null context and returns an error status.
    EXPECT_NE(ctx, nullptr);
    Loaded out{TRANSCRIBE_OK, {}};
    out.status = out.tokenizer.load(ctx.get());
    return out;
}

// A small valid "gpt2" vocabulary; each case changes one key.
void gpt2_keys(GgufWriter & w) {
    // \xC4\xA0 is U+0120, the byte-level form of a space. Piece 4 is " ab" and has the control
    // type.
    w.str("tokenizer.ggml.model", "gpt2")
        .strs("tokenizer.ggml.tokens", {"a", "b", "ab", "\xC4\xA0", "\xC4\xA0" "ab"})
        .f32s("tokenizer.ggml.scores", {0, 0, 0, 0, 0})
        .i32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 3})
        .strs("tokenizer.ggml.merges", {"a b", "\xC4\xA0 ab"});
}

TEST(TokenizerLoad, FromGgufKeys) {
    GgufWriter w;
    gpt2_keys(w);
    // Ids are accepted as u32 and as i32; the failure cases show that a float is refused.
    w.u32("tokenizer.ggml.bos_token_id", 3).i32("tokenizer.ggml.eos_token_id", 4);
    const Loaded got = load_written(w);
    ASSERT_EQ(got.status, TRANSCRIBE_OK);
    const Tokenizer & t = got.tokenizer;
    EXPECT_EQ(t.model_type, "gpt2");
    EXPECT_EQ(t.pre, "qwen2");  // absent key
    EXPECT_EQ(t.vocab_kind, TokenizerKind::byte_level);
    EXPECT_EQ(t.bos_token_id, 3);
    EXPECT_EQ(t.eos_token_id, 4);
    EXPECT_EQ(t.unknown_token_id, -1);
    EXPECT_EQ(t.blank_token_id, -1);
    EXPECT_TRUE(t.is_control(4));
    EXPECT_TRUE(t.has_encoder());
    // "ab" is joined by merge 0, and in " ab" merge 1 then adds the space. The control type of
    // piece 4 does not keep a byte-level encode from producing it.
    EXPECT_EQ(encoded(t, "ab ab"), (Ids{2, 4}));

    GgufWriter empty_pre;
    gpt2_keys(empty_pre);
    // A key that is present but empty is kept as empty; the default name fills in for an absent
    // key alone.
    empty_pre.str("tokenizer.ggml.pre", "");
    EXPECT_EQ(load_written(empty_pre).tokenizer.pre, "");
}

TEST(TokenizerLoad, Failures) {
    struct Case {
        const char * what;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*change)(GgufWriter &);
        transcribe_status status;
    };
    // The two wordpiece cases fix the order of checks: the model is judged before the tokens, so
    // an unsupported one is reported as such even without them.
    const std::vector<Case> cases = {
        {"missing model", [](GgufWriter & w) { w.remove("tokenizer.ggml.model"); }, TRANSCRIBE_ERR_GGUF},
        {"model of another type", [](GgufWriter & w) { w.u32("tokenizer.ggml.model", 1); }, TRANSCRIBE_ERR_GGUF},
        {"wordpiece", [](GgufWriter & w) { w.str("tokenizer.ggml.model", "wordpiece"); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED},
        {"wordpiece without tokens",
         [](GgufWriter & w) { w.str("tokenizer.ggml.model", "wordpiece").remove("tokenizer.ggml.tokens"); },
         TRANSCRIBE_ERR_NOT_IMPLEMENTED},
        {"pre of another type", [](GgufWriter & w) { w.i32("tokenizer.ggml.pre", 2); }, TRANSCRIBE_ERR_GGUF},
        {"missing tokens", [](GgufWriter & w) { w.remove("tokenizer.ggml.tokens"); }, TRANSCRIBE_ERR_GGUF},
        {"empty tokens", [](GgufWriter & w) { w.strs("tokenizer.ggml.tokens", {}); }, TRANSCRIBE_ERR_GGUF},
        {"scores length", [](GgufWriter & w) { w.f32s("tokenizer.ggml.scores", {0, 0}); }, TRANSCRIBE_ERR_GGUF},
        {"scores as int32", [](GgufWriter & w) { w.i32s("tokenizer.ggml.scores", {0, 0, 0, 0, 0}); },
         TRANSCRIBE_ERR_GGUF},
        {"types length", [](GgufWriter & w) { w.i32s("tokenizer.ggml.token_type", {1}); }, TRANSCRIBE_ERR_GGUF},
        {"types as uint32", [](GgufWriter & w) { w.u32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 1}); },
         TRANSCRIBE_ERR_GGUF},
        {"merges as a string", [](GgufWriter & w) { w.str("tokenizer.ggml.merges", "a b"); }, TRANSCRIBE_ERR_GGUF},
        {"id as float", [](GgufWriter & w) { w.f32("tokenizer.ggml.blank_token_id", 1.0f); }, TRANSCRIBE_ERR_GGUF},
        {"no scores, types or merges",
         [](GgufWriter & w) {
             // These three keys are optional for loading; without merges the tokenizer can still
             // decode.
             w.remove("tokenizer.ggml.scores").remove("tokenizer.ggml.token_type").remove("tokenizer.ggml.merges");
         },
         TRANSCRIBE_OK},
    };
    for (const Case & c : cases) {
        GgufWriter w;
        gpt2_keys(w);
        // The change comes after the valid keys, so a case that writes a key again relies on the
        // writer replacing the earlier value and type.
        c.change(w);
        EXPECT_EQ(load_written(w).status, c.status) << c.what;
    }

    orvel::test::LogLines log;
    GgufWriter w;
    gpt2_keys(w);
    w.strs("tokenizer.ggml.merges", {"a b", "ab"});
    EXPECT_EQ(load_written(w).status, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(log.lines, std::vector<std::string>{"tokenizer.load: merge 1 has no space separator: \"ab\""});
    EXPECT_EQ(Tokenizer().load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(TokenizerLoad, SentencePieceFileDecodes) {
    GgufWriter w;
    w.str("tokenizer.ggml.model", "unigram")
        .strs("tokenizer.ggml.tokens", {"<unk>", "<0x0A>", "\xE2\x96\x81" "a\xE2\x96\x81" "b"})
        .u32("tokenizer.ggml.unknown_token_id", 0);
    const Loaded got = load_written(w);
    ASSERT_EQ(got.status, TRANSCRIBE_OK);
    EXPECT_EQ(got.tokenizer.vocab_kind, TokenizerKind::sentencepiece);
    EXPECT_FALSE(got.tokenizer.has_encoder());
    // The byte piece 1 gives a line feed on both sides of piece 2, whose inner mark also becomes a
    // space: "\n" + " a b" + "\n".
    const Ids ids = {1, 2, 1};
    EXPECT_EQ(got.tokenizer.decode(ids.data(), 3), "\n a b\n");
    EXPECT_EQ(got.tokenizer.unknown_token_id, 0);
}

}  // namespace
