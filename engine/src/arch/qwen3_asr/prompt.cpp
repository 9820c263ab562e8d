/*
 * Builds the token sequence the decoder is prompted with and takes the generated tokens apart
 * again. The caller encodes an optional language hint and the system text first, and both are then
 * laid out with the chat frame and one placeholder per audio vector. The hint uses the same
 * "language <name>" and tag form that the reader looks for in the output, so the two directions
 * share their constants and the language table. The functions keep no state between calls.
 */
#include "arch/qwen3_asr/prompt.h"

#include "base/log.h"
#include "blocks/prompting.h"

#include <cstring>

namespace transcribe::qwen3_asr {

namespace {

// Used in two ways: as a single vocabulary entry when a hint is written, and as plain text when
// the decoded output is searched.
constexpr const char * kTag = "<asr_text>";
// The trailing space belongs to the marker: it separates the name when writing, and its length is
// skipped when reading.
constexpr const char * kLanguage = "language ";

}  // namespace

// Searched by code to write a hint and by name to read an announcement. The length is also part of
// the declaration in the header, so a new language changes both.
const std::pair<const char *, const char *> k_qwen3_asr_language_names[30] = {
    {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

// The code must not be NULL, since it goes straight to strcmp; run calls this only for a non-empty
// string. For "en" the result is the ids of "language English" followed by the tag id.
transcribe_status encode_language_prefix(const Tokenizer & tok, const char * code, std::vector<int32_t> & out) {
    out.clear();
    const char * name = nullptr;
    // Matching is exact, so "EN" or "en-US" is not found. The codes in the table are distinct, so
    // running on after a match changes nothing.
    for (const auto & [c, n] : k_qwen3_asr_language_names)
        if (std::strcmp(c, code) == 0) name = n;
    if (name == nullptr)
        return log_error(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"%s\"",
                         code);
    if (!tok.has_encoder())
        return log_error(TRANSCRIBE_ERR_GGUF,
                         "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    // Looked up before encoding, so a vocabulary without the tag returns with the output still
    // empty. The id is appended directly rather than encoded as part of the text.
    const int32_t tag = tok.find(kTag);
    if (tag < 0) return log_error(TRANSCRIBE_ERR_GGUF, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    if (const transcribe_status st = tok.encode(std::string(kLanguage) + name, out); st != TRANSCRIBE_OK) return st;
    out.push_back(tag);
    return TRANSCRIBE_OK;
}

transcribe_status encode_system_context(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                                        std::vector<int32_t> & out) {
    out.clear();
    if (params == nullptr) return TRANSCRIBE_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt != nullptr ? params->prompt : "";
    // Terms and context are encoded to separate id lists, so the space between them has to be part
    // of the context. Terms "foo" and "bar" with context "notes" read "foo bar notes"; without
    // terms no space is added.
    if (!terms.empty() && !context.empty()) context = " " + context;
    prompting::FittedPrompt fitted;
    const prompting::TermsFormat format{"", " ", ""};
    if (const transcribe_status st = prompting::fit_terms_and_context(tok, terms, format, context, std::max(budget, 0),
                                                                      "qwen3_asr run", fitted);
        st != TRANSCRIBE_OK)
        return st;
    out = std::move(fitted.term_ids);
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return TRANSCRIBE_OK;
}

// The frame takes 3 tokens before the system text, 6 between it and the audio, and 6 after the
// audio. These 15 are k_fixed_prompt_tokens, so a change to the frame must change that constant
// too.
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & chat, int32_t n_audio,
                         const std::vector<int32_t> & system, const std::vector<int32_t> * hint,
                         std::vector<int32_t> & ids, std::vector<int64_t> & audio_positions) {
    ids.clear();
    audio_positions.clear();
    ids.insert(ids.end(), {chat.im_start, chat.system, chat.newline});
    ids.insert(ids.end(), system.begin(), system.end());
    ids.insert(ids.end(), {chat.im_end, chat.newline, chat.im_start, chat.user, chat.newline, hp.audio_start_token_id});
    for (int32_t i = 0; i < n_audio; ++i) {
        // The index is taken before the placeholder is pushed, so it is the placeholder's own.
        // With 4 system tokens the first one is 3 + 4 + 6 = 13.
        audio_positions.push_back(static_cast<int64_t>(ids.size()));
        ids.push_back(hp.audio_token_id);
    }
    ids.insert(ids.end(), {hp.audio_end_token_id, chat.im_end, chat.newline, chat.im_start, chat.assistant,
                           chat.newline});
    // The hint comes last, inside the opened assistant message, so the model continues after the
    // tag as if it had announced the language itself.
    if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

ResultText read_result_text(const Tokenizer & tok, std::vector<int32_t> ids, int32_t eos, bool hinted) {
    if (!ids.empty() && ids.back() == eos) ids.pop_back();
    ResultText out;
    out.raw = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    const size_t tag = out.raw.find(kTag);
    // Without a tag the whole text is the transcript and the language stays empty. A hinted prompt
    // already ends with the tag, so its output need not repeat it.
    if (tag == std::string::npos) {
        out.transcript = out.raw;
        return out;
    }
    const size_t announced = out.raw.find(kLanguage);
    // An announcement counts only before the tag; the same words later belong to the transcript.
    // With a hint the caller chose the language, so none is reported as detected.
    if (!hinted && announced != std::string::npos && announced < tag) {
        // For "language English<asr_text>hello" the marker is at 0 and the tag at 16, so 16 - 0 -
        // 9 = 7 characters from index 9 give "English". The marker contains no "<", so the tag
        // cannot start inside it and the length cannot go below zero.
        std::string name = out.raw.substr(announced + std::strlen(kLanguage), tag - announced - std::strlen(kLanguage));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
        // A name outside the table leaves the language empty, but the transcript is still split
        // off below.
        for (const auto & [code, listed] : k_qwen3_asr_language_names)
            if (name == listed) out.language = code;
    }
    out.transcript = out.raw.substr(tag + std::strlen(kTag));
    return out;
}

}  // namespace transcribe::qwen3_asr
