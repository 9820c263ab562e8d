/*
 * Turns a run's vocabulary terms into token phrases and builds the session's phrase-boost
 * automaton from them. Each term that can be encoded is added as given and, if it starts with an
 * ASCII letter, once more with that letter's case flipped. The terms are kept beside the automaton
 * as its cache key, so the two must change together.
 */
#include "arch/parakeet/vocabulary.h"

#include "base/log.h"
#include "blocks/prompting.h"

#include <algorithm>

namespace transcribe::parakeet {
namespace {

// The two failures differ in reach: unwritable drops one term, failed gives up on the whole list.
enum class Encoded { ok, unwritable, failed };

Encoded encode_term(const Tokenizer & tok, const std::string & term, std::vector<int32_t> & ids) {
    if (tok.encode_sentencepiece_bpe(term, ids, 0, -1, true) != TRANSCRIBE_OK) return Encoded::failed;
    const bool unwritable = std::any_of(ids.begin(), ids.end(), [&](int32_t id) { return tok.is_unknown(id); });
    return unwritable ? Encoded::unwritable : Encoded::ok;
}

// The term stripped, with the ASCII case of its first letter flipped; empty
// when it does not start with an ASCII letter.
std::string case_variant(const std::string & term) {
    std::string v = prompting::strip(term);
    if (v.empty()) return v;
    char & c = v.front();
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
    } else {
        v.clear();
    }
    return v;
}

}  // namespace

const PhraseBoost * vocabulary_boost(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params) {
    const std::vector<std::string> terms = prompting::terms(&params);
    if (terms.empty() || m.hparams.head_kind == HEAD_CTC) return nullptr;
    // More than one node means that the automaton holds something besides its root; an empty one
    // is built anew on each call.
    if (terms == s.boost_terms && s.boost.nodes.size() > 1) return &s.boost;

    const Tokenizer & tok = *m.tokenizer();
    std::vector<std::vector<int32_t>> phrases;
    for (const std::string & term : terms) {
        std::vector<int32_t> ids;
        const Encoded encoded = encode_term(tok, term, ids);
        if (encoded == Encoded::failed) {
            log_msg(TRANSCRIBE_LOG_WARN, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
            // Returning before the build leaves the cached automaton and its terms matching each
            // other.
            return nullptr;
        }
        if (encoded == Encoded::unwritable) {
            log_msg(TRANSCRIBE_LOG_WARN, "parakeet: vocabulary term '%s' has characters the model cannot write; skipped",
                    term.c_str());
            continue;
        }
        phrases.push_back(std::move(ids));
        const std::string variant = case_variant(term);
        if (variant.empty()) continue;
        std::vector<int32_t> variant_ids;
        // A variant that cannot be encoded is left out silently, since the term itself is already
        // in.
        if (encode_term(tok, variant, variant_ids) == Encoded::ok) phrases.push_back(std::move(variant_ids));
    }
    s.boost.build(phrases, kBoostWeight);
    s.boost_terms = terms;
    return s.boost.nodes.size() >= 2 ? &s.boost : nullptr;
}

}  // namespace transcribe::parakeet
