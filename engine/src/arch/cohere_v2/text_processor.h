// Cohere v2's own tokenizer: byte-fallback BPE behind a precompiled
// SentencePiece character map applied per grapheme cluster, a word-start
// mark U+2581 for every space and in front of every piece, and special
// tokens matched in the raw text before normalisation. Read from the model
// file; the engine's shared tokenizer is not used.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <gguf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace transcribe::cohere_v2 {

class TextProcessor {
public:
    struct MergeRule {
        uint64_t key = ~uint64_t{0};  // left << 32 | right; all ones: empty
        uint32_t rank = 0;
        int32_t merged = -1;
    };
    struct AddedNode {
        std::vector<std::pair<uint8_t, int32_t>> children;
        int32_t id = -1;
    };

    // TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF with "cohere_v2: tokenizer: <reason>" logged.
    transcribe_status load(const gguf_context * ctx);

    // One piece of plain text: the character map per grapheme cluster, then
    // the mark in front and for every space; empty stays empty.
    std::string normalize(std::string_view text) const;
    std::vector<int32_t> encode(std::string_view text) const;
    // Appends the ids of one normalised piece.
    void bpe(std::string_view piece, std::vector<int32_t> & out) const;
    // Display text: special tokens dropped, surrounding whitespace stripped.
    std::string decode(const int32_t * ids, size_t count) const;
    // Every valid id, special ones included, without the strip.
    std::string tokens_to_string(const int32_t * ids, size_t count) const;

    size_t size() const { return tokens.size(); }
    const std::string & piece(int32_t id) const { return tokens[static_cast<size_t>(id)]; }
    bool is_special(int32_t id) const;

    std::vector<std::string> tokens;
    std::vector<int32_t> token_types;
    std::vector<int32_t> token_to_label;
    std::unordered_map<std::string, int32_t> token_ids;
    std::unordered_map<uint32_t, int32_t> char_ids;
    std::array<int32_t, 128> ascii_ids{};
    std::vector<MergeRule> merges;
    int32_t merge_shift = 64;
    std::array<int32_t, 256> byte_ids{};
    std::vector<AddedNode> added_trie;
    std::vector<uint8_t> charsmap;
    std::vector<uint32_t> charsmap_units;
    std::array<bool, 256> charsmap_first_byte{};
    size_t charsmap_strings = 0;
    int32_t unk_id = 0;

private:
    // The replacement of the shortest prefix of `bytes` that the map holds.
    bool map_prefix(std::string_view bytes, std::string_view & replacement) const;
    const MergeRule * find_merge(int32_t left, int32_t right) const;
    std::string decode_pieces(const int32_t * ids, size_t count, bool keep_special) const;
    transcribe_status build_merges(const std::vector<std::string> & rules);
    transcribe_status read_charsmap();
};

}  // namespace transcribe::cohere_v2
