/*
 * Splits a transcript into words and gives each the label sequence the CTC alignment looks for.
 * map_to_ctc_labels encodes the transcript, groups the tokens into words and decodes each group
 * for its display text. It then normalises that text with normalize_ctc_text and encodes it again,
 * so the labels come from the tokens of the normalised form.
 */
#include "arch/cohere_v2/ctc_text.h"

#include "arch/cohere_v2/codepoints.h"
#include "arch/cohere_v2/unicode17.h"

#include <algorithm>

namespace transcribe::cohere_v2 {
namespace {

bool no_space_code(std::string_view language) { return language == "ja" || language == "zh"; }

bool decimal_digit(uint32_t cp) { return (cp >= '0' && cp <= '9') || ucd::is_digit(cp); }

}  // namespace

std::string normalize_ctc_text(std::string_view text, bool language_aware, std::string_view language) {
    const bool no_space = !language_aware || no_space_code(language);
    const std::vector<uint32_t> cps = nfkc_cps(to_cps(text));
    std::vector<uint32_t> out;
    out.reserve(cps.size());
    bool in_space_run = false;
    for (size_t i = 0; i < cps.size(); ++i) {
        const uint32_t c = cps[i];
        if (is_whitespace(c)) {
            // Leading whitespace writes nothing, and a run writes one space; a trailing one is
            // removed by py_strip.
            if (!no_space && !out.empty() && !in_space_run) {
                out.push_back(' ');
                in_space_run = true;
            }
            continue;
        }
        in_space_run = false;
        if (c < 0x80) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
                continue;
            }
            if (c < 0x20 || c == 0x7F) continue;
        }
        switch (ucd::major_category(c)) {
            case 'C':
                break;
            case 'P':
            case 'S':
                // With spaces in use, "3.5" keeps its point and "end." loses it. U+066B, the
                // Arabic decimal separator, is written as a plain point.
                if ((c == '.' || c == 0x066B) &&
                    (no_space || (i > 0 && i + 1 < cps.size() && decimal_digit(cps[i - 1]) && decimal_digit(cps[i + 1]))))
                    out.push_back('.');
                break;
            default:
                casefold_append(out, c);
        }
    }
    std::string result = py_strip(from_cps(out));
    if (no_space) std::erase(result, ' ');
    return result;
}

void map_to_ctc_labels(const TextProcessor & text, std::string_view transcript, std::string_view language,
                       std::vector<CtcWord> & words, bool & foreign) {
    words.clear();
    foreign = false;
    const std::vector<int32_t> ids = text.encode(transcript);
    const bool no_space = no_space_code(language);
    std::vector<std::vector<int32_t>> groups;
    for (const int32_t id : ids) {
        // The three bytes are U+2581, which marks a word start in SentencePiece vocabularies. The
        // first token opens a group even without it, so groups.back() always exists.
        const bool starts = text.piece(id).rfind("\xE2\x96\x81", 0) == 0;
        if (no_space || starts || groups.empty()) groups.emplace_back();
        groups.back().push_back(id);
    }
    for (const std::vector<int32_t> & group : groups) {
        CtcWord word;
        word.text = text.tokens_to_string(group.data(), group.size());
        const std::string normalised = normalize_ctc_text(word.text, true, language);
        if (!normalised.empty()) {
            for (const int32_t id : text.encode(normalised)) {
                const int32_t label = text.token_to_label[static_cast<size_t>(id)];
                // A token of label -2 contributes no label but flags the whole transcript; other
                // negative labels are skipped silently.
                if (label >= 0) word.labels.push_back(label);
                else if (label == -2) foreign = true;
            }
        }
        // A word without labels, such as lone punctuation, is still kept, so the word list covers
        // the whole transcript.
        words.push_back(std::move(word));
    }
}

}  // namespace transcribe::cohere_v2
