// Synthetic Cohere v2 files: every key of the family, the tensors for any
// number of subsampling stages and either bias setting, and a tokenizer with
// its CTC label map and a SentencePiece-style character map (a small
// double-array trie the writer builds).
#pragma once

#include "support/gguf_writer.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test::cohere_v2 {

// The special tokens every synthetic vocabulary starts with, by id.
enum Special : int32_t {
    kUnk = 0,
    kStart = 1,  // decoder start
    kEos = 2,
    kPad = 3,
    kPrefix = 4,   // the prompt opens with kPrefix, kStart
    kLangEn = 5,   // languages "en", "ja"
    kLangJa = 6,
    kLangAuto = 7,
    kStyleClean = 8,  // styles "clean" (the default), "verbatim"
    kStyleVerbatim = 9,
    kSpecials = 10,
};

struct Spec {
    // Encoder.
    uint32_t enc_layers = 2, enc_d_model = 16, enc_heads = 2, enc_head_dim = 8, enc_d_ff = 24, conv_kernel = 3;
    bool mlp_bias = true, attention_output_bias = true, conv_bias = true;
    uint32_t subsampling_factor = 8, subsampling_channels = 4, subsampling_kernel = 3, subsampling_stride = 2;
    uint32_t mel_bins = 16;
    // Decoder.
    uint32_t dec_layers = 2, dec_d_model = 16, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, dec_d_ff = 24;
    uint32_t max_length = 64;
    // Timestamp heads.
    uint32_t ctc_layer = 0, boundary_layer = 1, ctc_classes = 32, boundary_hidden = 8, boundary_kernel = 3;
    std::vector<int32_t> dilations = {1, 2};
    uint32_t mel_proj_kernel = 3;
    float penalty = 0.3f;
    // Chunker.
    float clip_s = 30.0f, overlap_s = 5.0f;
    uint32_t energy_window = 1600;
    // Front end.
    uint32_t n_fft = 512, win_length = 400, hop_length = 160;

    // Vocabulary: the specials, the 256 byte tokens when asked, "▁", the
    // characters, then every prefix of every word (with its merge).
    bool byte_tokens = true;
    std::vector<std::string> chars;  // empty: the default set
    uint32_t filler_tokens = 0;      // plain tokens "<t0>", "<t1>", ... after the words
    std::vector<std::string> words = {"\xE2\x96\x81Hello", "\xE2\x96\x81World", "\xE2\x96\x81hello",
                                      "\xE2\x96\x81world", "\xE2\x96\x81hi"};
    // Character map entries: bytes to their normalised form.
    std::vector<std::pair<std::string, std::string>> charsmap = {
        {"\xEF\xAC\x81", "fi"},          // U+FB01
        {"\xEF\xBC\xA1", "A"},           // U+FF21
        {"\xC2\xA0", " "},               // U+00A0
        {"e\xCC\x81", "\xC3\xA9"},       // e + U+0301 composed
    };

    std::vector<uint8_t> charsmap_raw;  // used as stored instead, when not empty
    std::vector<std::string> styles = {"clean", "verbatim"};  // ids kStyleClean, kStyleVerbatim in order

    // A scripted decoder: each chain is a trigger piece (such as "<|en|>")
    // followed by the pieces greedy decoding then yields, the last followed
    // by end-of-text. Attention adds nothing; the first feed-forward maps
    // each piece to its successor. Needs one decoder dimension per piece.
    std::vector<std::vector<std::string>> script;

    // Types: encoder block matrices, every other matrix, convolution kernels.
    ggml_type enc_block_type = GGML_TYPE_F32, matrix_type = GGML_TYPE_F32, conv_type = GGML_TYPE_F32;
    bool qkv_apart = false;  // q, v, k in the file: no packed attention
    float weight_scale = 0.2f;
    std::set<std::string> omit;  // tensors left out
};

// A whole file of a few kilobytes (one layer each, eight wide, no byte tokens).
Spec tiny();

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    std::vector<int32_t> labels;
    std::vector<std::string> merges;
};

// The tokens the description names, their types, their CTC labels and the merges.
Vocab vocab(const Spec & spec);
// The id of a piece, -1 when absent.
int32_t token_id(const Vocab & v, const std::string & piece);
// A precompiled character map: little-endian trie size, the double-array
// units (darts-clone layout), then the NUL-terminated replacements.
std::vector<uint8_t> charsmap_bytes(const std::vector<std::pair<std::string, std::string>> & entries);

// The hyper-parameter and tokenizer keys alone.
void write_keys(GgufWriter & w, const Spec & spec);
// The keys and every tensor.
void write(GgufWriter & w, const Spec & spec);
std::filesystem::path write_file(const Spec & spec, const std::filesystem::path & path);

}  // namespace orvel::test::cohere_v2
