/*
 * Turns user text into token ids while refusing text that spells a control token, and shortens it
 * to a token budget. Both encoding paths go through encode_plain, which runs the check before the
 * tokenizer sees the text. The fitting gives terms priority over context: context loses its oldest
 * tokens first, and terms are dropped once they exceed the budget by themselves. No state is kept
 * between calls.
 */
#include "blocks/prompting.h"

#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace transcribe::prompting {

namespace {

// Longest span looked up, in bytes and with both brackets.
constexpr size_t max_span = 48;

struct ControlSpan {
    std::string span;
    int32_t id;
};

// Bracketed spans ("<...>", "[...]") that are pieces and read as control tokens.
std::optional<ControlSpan> find_control_span(const Tokenizer & tokenizer, const std::string & text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[' && text[i] != '<') {
            continue;
        }
        const size_t close = text.find(text[i] == '[' ? ']' : '>', i + 1);
        if (close == std::string::npos || close - i + 1 > max_span) {
            // Moves on by one character, not past the bracket, so an inner span is still found: in
            // "<a <|x|>" the first "<" gives no piece, the second gives "<|x|>".
            continue;
        }
        std::string span = text.substr(i, close - i + 1);
        const int32_t id = tokenizer.find(span);
        if (id < 0) {
            continue;
        }
        // Four characters are needed for two separate bars; in "<|>" both tests would hit the same
        // one.
        const bool barred = span.size() >= 4 && span[1] == '|' && span[span.size() - 2] == '|';
        // A piece without bars, such as a bracketed word, counts just when the tokenizer treats
        // its id as special.
        if (barred || id == tokenizer.bos_token_id || id == tokenizer.eos_token_id || tokenizer.is_control(id)) {
            return ControlSpan{std::move(span), id};
        }
    }
    return std::nullopt;
}

std::string terms_text(const std::vector<std::string> & terms, size_t k, const TermsFormat & format) {
    // No terms means no text at all, without the surrounding `before` and `after`. Otherwise k
    // must not exceed terms.size(): {"a", "b"} with "(", ", " and ")" gives "(a, b)".
    if (k == 0) {
        return {};
    }
    std::string out = format.before + terms[0];
    for (size_t j = 1; j < k; ++j) {
        out += format.between;
        out += terms[j];
    }
    return out + format.after;
}

}  // namespace

std::vector<std::string> terms(const transcribe_run_params * params) {
    std::vector<std::string> out;
    if (!params || !params->vocabulary || params->n_vocabulary <= 0) {
        return out;
    }
    for (int32_t j = 0; j < params->n_vocabulary; ++j) {
        const char * term = params->vocabulary[j];
        if (term && *term) {
            out.emplace_back(term);
        }
    }
    return out;
}

std::string strip(const std::string & text) {
    static constexpr char space[] = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    // A non-space character exists here, so the second search succeeds. For "  a b\n" first is 2
    // and last is 4, which keeps 3 characters.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

transcribe_status check_plain_text(const Tokenizer & tokenizer, const std::string & text, const char * label) {
    auto found = find_control_span(tokenizer, text);
    if (!found) {
        // Other spellings of a control piece (overlong UTF-8, full-width forms...)
        // count as the piece when the encoder would read them so.
        try {
            const std::string spelling = tokenizer.encoder_spelling(text);
            if (spelling != text) {
                found = find_control_span(tokenizer, spelling);
            }
        } catch (const std::invalid_argument &) {
            // Not text the encoder takes: encoding it fails on its own.
        }
    }
    if (!found) {
        return TRANSCRIBE_OK;
    }
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text", label,
            found->span.c_str(), found->id);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

transcribe_status encode_plain(const Tokenizer & tokenizer, const std::string & text, std::vector<int32_t> & ids,
                               const char * label) {
    // Any nonzero status is an error here, so this form relies on TRANSCRIBE_OK being 0.
    if (transcribe_status st = check_plain_text(tokenizer, text, label)) {
        return st;
    }
    // Comes after the check, so refused text leaves the caller's ids untouched.
    ids.clear();
    return text.empty() ? TRANSCRIBE_OK : tokenizer.encode(text, ids);
}

transcribe_status fit_terms_and_context(const Tokenizer & tokenizer, const std::vector<std::string> & terms,
                                        const TermsFormat & format, const std::string & context, int32_t budget,
                                        const char * label, FittedPrompt & out) {
    // Later error returns can leave ids here without n_terms and terms_text, so the result is to
    // be read just after TRANSCRIBE_OK.
    out = FittedPrompt{};
    const size_t n = terms.size();
    size_t k = n;
    if (n > 0) {
        // Encodes the full list first, which also checks every term, including those dropped
        // later. The format's own text is checked with it and must not spell a control token.
        if (transcribe_status st = encode_plain(tokenizer, terms_text(terms, n, format), out.term_ids, "vocabulary")) {
            return st;
        }
    }
    if (transcribe_status st = encode_plain(tokenizer, context, out.context_ids, "prompt")) {
        return st;
    }

    const size_t limit = static_cast<size_t>(std::max(budget, 0));
    const size_t g = out.context_ids.size();
    const size_t h = out.term_ids.size();
    size_t kept = g;
    if (g + h > limit) {
        // Terms take their share first. With limit 100, h = 30 and g = 90, the last 70 context
        // tokens stay and the first 20 go. Terms over the limit leave no context, even if the
        // shortened list has room to spare.
        kept = h > limit ? 0 : std::min(g, limit - h);
        out.context_ids.erase(out.context_ids.begin(), out.context_ids.end() - static_cast<std::ptrdiff_t>(kept));
    }
    if (h > limit) {
        // Re-encode the formatted text so separators and merges across terms count as they will appear.
        std::vector<int32_t> fitted;
        size_t lo = 0;
        if (n >= 2) {
            size_t hi = n;
            std::vector<int32_t> ids;
            // Binary search: lo terms are known to fit and hi terms are known not to. With n = 10
            // and room for 4 it tries 5, 2, 3, 4. It takes for granted that more terms do not need
            // fewer tokens; whatever it settles on has been measured to fit.
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                if (transcribe_status st = encode_plain(tokenizer, terms_text(terms, mid, format), ids, "vocabulary")) {
                    return st;
                }
                if (ids.size() > limit) {
                    hi = mid;
                } else {
                    lo = mid;
                    // Saved together with lo, so the ids belong to exactly the terms kept; a
                    // single term that is too long leaves both empty.
                    fitted = ids;
                }
            }
        }
        k = lo;
        out.term_ids = std::move(fitted);
    }

    if (k < n || kept < g) {
        char dropped_terms[96] = "";
        char dropped_context[96] = "";
        if (k < n) {
            snprintf(dropped_terms, sizeof dropped_terms, "dropped %zu of %zu vocabulary terms", n - k, n);
        }
        if (kept < g) {
            snprintf(dropped_context, sizeof dropped_context, "kept the last %zu of %zu context tokens", kept, g);
        }
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", label, dropped_terms,
                k < n && kept < g ? "; " : "", dropped_context, limit);
    }
    out.n_terms = k;
    // Rebuilt for the final k, so that the text matches term_ids after a cut.
    out.terms_text = terms_text(terms, k, format);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::prompting
