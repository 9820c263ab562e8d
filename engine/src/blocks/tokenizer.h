// The text tokenizer embedded in a model: token ids back to UTF-8 text, and
// text to ids for prompts and vocabulary boosting. Three kinds of vocabulary:
// SentencePiece ("unigram", "bpe"), GPT-2 byte-level BPE ("gpt2", with
// merges) and raw byte strings ("char", and decode-only legacy vocabularies).
//
// Filled once while its model loads, read-only afterwards: every const member
// may then run on any number of threads at once.
#pragma once

#include "base/internal.h"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace transcribe {

enum class TokenizerKind : int32_t {
    sentencepiece = 0,
    byte_level = 1,
    raw = 2,
};

// What the tokenizer.ggml.* keys hold, as plain values. Empty scores or
// token types mean the key was absent; merges are "A B" texts.
struct TokenizerVocab {
    std::string model;
    std::string pre = "qwen2";
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::vector<std::string> merges;
};

class Tokenizer {
public:
    struct DecodeOnlySpecials {
        int32_t unknown = -1;
        int32_t bos = -1;
        int32_t eos = -1;
        int32_t blank = -1;
    };

    static constexpr int32_t type_unknown = 2;
    static constexpr int32_t type_control = 3;

    std::string model_type;
    std::string pre;
    TokenizerKind vocab_kind = TokenizerKind::sentencepiece;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    // Lowest id of each piece.
    std::unordered_map<std::string, int32_t> piece_ids;
    std::unordered_map<std::string, int32_t> special_ids;
    // "A" 0x1F "B" -> index of the merge "A B".
    std::unordered_map<std::string, int32_t> merge_ranks;
    int32_t unknown_token_id = -1;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t blank_token_id = -1;

    // From the tokenizer.ggml.* keys: TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context,
    // TRANSCRIBE_ERR_NOT_IMPLEMENTED for an unknown model string, TRANSCRIBE_ERR_GGUF for missing or mistyped keys,
    // length mismatches and malformed merges. A failure leaves the tokenizer partly filled.
    transcribe_status load(const gguf_context * ctx);
    // The vocabulary part of load, from plain values (the four ids are left as they are).
    transcribe_status load_vocab(TokenizerVocab vocab);
    // A vocabulary of raw byte strings for decoding; TRANSCRIBE_ERR_INVALID_ARGUMENT for an empty list.
    transcribe_status load_decode_only_raw_bytes(std::vector<std::string> list, DecodeOnlySpecials specials);
    void add_special_piece(const std::string & piece, int32_t id);

    // The piece of an id, or an empty string for an id out of range.
    const std::string & token(int32_t id) const;
    bool is_control(int32_t id) const;
    bool is_unknown(int32_t id) const;
    // Ids that recognisers drop from decoded text.
    bool is_strippable_special(int32_t id) const;
    int32_t find(const std::string & piece) const;
    bool has_encoder() const;

    // Ids out of range are skipped; specials are decoded like other pieces.
    std::string decode(const int32_t * ids, int32_t n) const;
    // Byte-level BPE or raw-byte encoding. Malformed UTF-8 raises std::invalid_argument.
    transcribe_status encode(const std::string & text, std::vector<int32_t> & ids) const;
    // SentencePiece encoding with the ids [id_begin, id_end) (a negative end: all).
    transcribe_status encode_sentencepiece_bpe(const std::string & text, std::vector<int32_t> & ids, int32_t id_begin,
                                               int32_t id_end, bool collapse_spaces) const;

    // The text as this tokenizer's encoder spells it before merging pieces:
    // SentencePiece normalisation with spaces as word markers, or for the
    // other kinds the shortest UTF-8 of its code points (overlong forms fold).
    // Raises std::invalid_argument where encode would.
    std::string encoder_spelling(const std::string & text) const;
};

}  // namespace transcribe
