/*
 * Builds the token ids of the decoder's prompt around a gap for the audio. The hotword text is
 * fitted first and comes back as a string, which the builder joins to the instruction before it
 * reserves the placeholder ids and records where they start. The text on both sides of the gap
 * goes through one encoder that cuts at the chat markers, so that a marker becomes a single id
 * instead of ordinary text tokens.
 */
#include "arch/funasr_nano/prompt.h"

#include <algorithm>

namespace transcribe::funasr_nano {
namespace {

constexpr const char * kHotwordPreamble =
    "\u8bf7\u7ed3\u5408\u4e0a\u4e0b\u6587\u4fe1\u606f\uff0c\u66f4\u52a0\u51c6\u786e\u5730\u5b8c\u6210\u8bed\u97f3"
    "\u8f6c\u5199\u4efb\u52a1\u3002\u5982\u679c\u6ca1\u6709\u76f8\u5173\u4fe1\u606f\uff0c\u6211\u4eec\u4f1a\u7559"
    "\u7a7a\u3002\n\n\n**\u4e0a\u4e0b\u6587\u4fe1\u606f\uff1a**\n\n\n\u70ed\u8bcd\u5217\u8868\uff1a[";
constexpr const char * kHeader = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char * kCloser = "<|im_end|>\n<|im_start|>assistant\n";
constexpr const char * kTranscribeInto = "\u8bed\u97f3\u8f6c\u5199\u6210";  // followed by the language
constexpr const char * kTranscribe = "\u8bed\u97f3\u8f6c\u5199";
constexpr const char * kNoItn = "\uff0c\u4e0d\u8fdb\u884c\u6587\u672c\u89c4\u6574";
constexpr const char * kColon = "\uff1a";
constexpr const char * kImStart = "<|im_start|>";
constexpr const char * kImEnd = "<|im_end|>";

}  // namespace

bool resolve_use_itn(const FunAsrNanoModel & model, const transcribe_run_params * params) {
    if (params != nullptr && params->itn == TRANSCRIBE_TOGGLE_OFF) return false;
    if (params != nullptr && params->itn == TRANSCRIBE_TOGGLE_ON) return true;
    return model.variant == k_itn_variant;
}

transcribe_status fit_hotwords(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                               const char * tag, prompting::FittedPrompt & out) {
    // The three strings open, separate and close the list. A negative budget, which the run passes
    // when the audio and the reserve exceed the context, is raised to zero.
    const prompting::TermsFormat format{kHotwordPreamble, ", ", "]\n"};
    return prompting::fit_terms_and_context(tok, prompting::terms(params), format, "", std::max(budget, 0), tag, out);
}

transcribe_status encode_with_chat_specials(const Tokenizer & tok, const ChatTokens & chat, const std::string & text,
                                            std::vector<int32_t> & ids) {
    const std::string start = kImStart, end = kImEnd;
    size_t from = 0;
    while (from < text.size()) {
        const size_t at_start = text.find(start, from), at_end = text.find(end, from);
        // npos is the largest size_t, so the minimum is the nearer marker, or npos when neither is
        // left. The closer shows the walk: the id of im_end, the ids of a newline, the id of
        // im_start, then the ids of "assistant" and its newline.
        const size_t marker = std::min(at_start, at_end);
        const size_t stop = marker == std::string::npos ? text.size() : marker;
        if (stop > from) {
            std::vector<int32_t> piece;
            if (const transcribe_status st = tok.encode(text.substr(from, stop - from), piece); st != TRANSCRIBE_OK)
                return st;
            ids.insert(ids.end(), piece.begin(), piece.end());
        }
        if (marker == std::string::npos) break;
        const bool is_end = at_end < at_start;
        ids.push_back(is_end ? chat.im_end : chat.im_start);
        from = marker + (is_end ? end.size() : start.size());
    }
    return TRANSCRIBE_OK;
}

transcribe_status build_funasr_nano_prompt(const Tokenizer & tok, const ChatTokens & chat, const std::string & hotwords,
                                           const char * language, bool use_itn, int32_t n_audio,
                                           std::vector<int32_t> & ids, int32_t & audio_offset) {
    ids.clear();
    audio_offset = 0;
    std::string user = hotwords;
    if (language != nullptr && *language != '\0') {
        user += kTranscribeInto;
        user += language;
    } else {
        user += kTranscribe;
    }
    if (!use_itn) user += kNoItn;
    user += kColon;
    // Header and user text are encoded as one string, so the tokenizer sees the stretch after the
    // last marker unbroken. The audio offset is the size of ids at this point, hence this order.
    if (const transcribe_status st = encode_with_chat_specials(tok, chat, kHeader + user, ids); st != TRANSCRIBE_OK)
        return st;
    audio_offset = static_cast<int32_t>(ids.size());
    // Each placeholder keeps a position for one audio row, so n_audio has to equal the number of
    // rows spliced in later.
    ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
    return encode_with_chat_specials(tok, chat, kCloser, ids);
}

}  // namespace transcribe::funasr_nano
