/*
 * Builds the token lists that go before and after the audio positions. build_granite_affixes first
 * has granite_instruction settle the wording for the task, the target language and the keywords
 * that fit the token budget, then tokenizes it in the role form or the USER/ASSISTANT form. The
 * flag Instruction::plain links the two steps: it decides whether a transcription takes keywords
 * and whether a transcript prefix is accepted.
 */
#include "arch/granite_speech/prompt.h"

#include "base/log.h"
#include "blocks/prompting.h"

#include <array>
#include <cctype>

namespace transcribe::granite {
namespace {

constexpr const char * kBaseVariant = "granite-speech-4.1-2b";
constexpr const char * kPlusVariant = "granite-speech-4.1-2b-plus";
constexpr const char * kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr const char * kSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
// parse_granite_word_timestamps reads the tag form requested here, so the two must change
// together. The leading space matters: this text directly follows the audio positions and is
// tokenized with it.
constexpr const char * kWordsInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
// split_speaker_turns looks for exactly this bracketed form; a tag spelled otherwise would stay in
// the transcript as text.
constexpr const char * kSpeakersInstruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char * kPlusKeywordsInstruction = " Can you transcribe the speech into a written format?";

struct Target {
    // Rows with fewer than five spellings end in null pointers, which target_name has to skip.
    // Spellings are in lower case because the request is lowered before the comparison.
    std::array<const char *, 5> codes;
    const char * name;
};
constexpr Target kTargets[] = {
    {{"de", "ger", "deu", "german"}, "German"},
    {{"fr", "fra", "fre", "french"}, "French"},
    {{"es", "spa", "spanish"}, "Spanish"},
    {{"pt", "por", "portuguese"}, "Portuguese"},
    {{"ja", "jpn", "japanese"}, "Japanese"},
    {{"it", "ita", "italian"}, "Italian"},
    {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
    {{"en", "eng", "english"}, "English"},
};

// Matches the whole string: "ZH-CN" is lowered to "zh-cn" and gives "Mandarin", while "pt-br"
// equals no entry and gives nullptr. The argument must not be null, since a std::string is built
// from it.
const char * target_name(const char * requested) {
    std::string lower(requested);
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char & c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Target & t : kTargets)
        for (const char * code : t.codes)
            if (code != nullptr && lower == code) return t.name;
    return nullptr;
}

const char * default_instruction(const std::string & variant) {
    if (variant == kBaseVariant) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == kPlusVariant) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// granite_predicted_tokens and finalize_granite_result test the same conditions. If they drift
// apart, the prompt asks for tags that the output budget or the parser does not expect.
bool word_timestamps(const transcribe_model & m, const transcribe_run_params * p) {
    return p != nullptr && m.caps.timestamp_granularity == TRANSCRIBE_TIMESTAMPS_WORD &&
           p->task == TRANSCRIBE_TASK_TRANSCRIBE && p->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
}

void append(std::vector<int32_t> & ids, const std::vector<int32_t> & more) { ids.insert(ids.end(), more.begin(), more.end()); }

}  // namespace

transcribe_status granite_instruction(const GraniteModel & m, const transcribe_run_params * p, int32_t budget,
                                      Instruction & out) {
    out = Instruction{default_instruction(m.variant)};
    const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
    if (translate) {
        if (p->target_language == nullptr || *p->target_language == '\0')
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite: translate task requires --target-language");
        const char * name = target_name(p->target_language);
        if (name == nullptr)
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite: target_language '%s' is not advertised",
                             p->target_language);
        out.text = std::string("translate the speech to ") + name + ".";
        out.plain = false;
    } else if (p != nullptr && p->task == TRANSCRIBE_TASK_TRANSCRIBE && word_timestamps(m, p)) {
        // Each tagged form has an instruction of its own and only one is sent, so the pair is
        // refused instead of one being dropped silently.
        if (diarize_requested(&m, p))
            return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or "
                             "the other");
        out.text = kWordsInstruction;
        out.plain = false;
    } else if (diarize_requested(&m, p)) {
        // Also reached when word times were requested from a model whose capabilities lack them,
        // since word_timestamps is then false.
        out.text = kSpeakersInstruction;
        out.plain = false;
    } else if (p != nullptr && p->task != TRANSCRIBE_TASK_TRANSCRIBE) {
        out.plain = false;  // a task of its own keeps the default instruction
    }

    const std::vector<std::string> terms = prompting::terms(p);
    if (terms.empty()) return TRANSCRIBE_OK;
    // Unsupported keywords do not fail the request: the instruction chosen above is returned
    // without them.
    if (translate && m.variant != kBaseVariant) {
        log_msg(TRANSCRIBE_LOG_WARN, "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                terms.size());
        return TRANSCRIBE_OK;
    }
    // A translation clears plain too, so the task is tested as well; otherwise the base variant
    // would lose its keywords here when translating.
    if (p->task == TRANSCRIBE_TASK_TRANSCRIBE && !out.plain) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                "attribution); ignoring %zu term(s)",
                terms.size());
        return TRANSCRIBE_OK;
    }
    prompting::FittedPrompt fitted;
    const prompting::TermsFormat format{" Keywords: ", ", ", ""};
    if (const transcribe_status s = prompting::fit_terms_and_context(m.tokenizer_, terms, format, "", budget, "granite", fitted);
        s != TRANSCRIBE_OK)
        return s;
    if (fitted.n_terms == 0) return TRANSCRIBE_OK;
    // The replacement must come before the terms are appended, or it would erase them.
    if (!translate && m.variant == kPlusVariant) out.text = kPlusKeywordsInstruction;
    out.text += fitted.terms_text;
    out.fitted_tokens = static_cast<int32_t>(fitted.term_ids.size() + fitted.context_ids.size());
    return TRANSCRIBE_OK;
}

transcribe_status build_granite_affixes(const GraniteModel & m, const transcribe_run_params * p, int32_t budget,
                                        std::vector<int32_t> & prefix, std::vector<int32_t> & suffix,
                                        int32_t * fitted) {
    prefix.clear();
    suffix.clear();
    Instruction instruction;
    if (const transcribe_status s = granite_instruction(m, p, budget, instruction); s != TRANSCRIBE_OK) return s;
    // Reported before the checks that follow, so it can be set even when the call fails.
    if (fitted != nullptr) *fitted = instruction.fitted_tokens;
    const char * transcript = p != nullptr && p->prefix != nullptr && *p->prefix != '\0' ? p->prefix : nullptr;
    if (transcript != nullptr && !instruction.plain)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                         "granite: a transcript prefix is supported in plain transcription only (not word timestamps "
                         "or speaker attribution)");
    const Tokenizer & tok = m.tokenizer_;
    const ChatTokens & chat = m.chat;
    transcribe_status encoded = TRANSCRIBE_OK;
    // After a failure nothing more is encoded and the first status is kept, so one check after a
    // series of calls is enough.
    const auto add = [&](std::vector<int32_t> & ids, const std::string & text) {
        std::vector<int32_t> more;
        if (encoded == TRANSCRIBE_OK) encoded = tok.encode(text, more);
        append(ids, more);
    };
    // The template must mention the role marker and the ids must be real ones, since they are
    // pushed into the prompt directly instead of being encoded from text.
    const bool roles = m.chat_template.find("<|start_of_role|>") != std::string::npos && chat.start_of_role >= 0 &&
                       chat.end_of_role >= 0;
    if (roles) {
        const auto role = [&](std::vector<int32_t> & ids, const char * name) {
            ids.push_back(chat.start_of_role);
            add(ids, name);
            ids.push_back(chat.end_of_role);
        };
        const auto close = [&](std::vector<int32_t> & ids) {
            ids.push_back(chat.end_of_text);
            add(ids, "\n");
        };
        // The user turn is opened at the end of the prefix and closed in the suffix, so the audio
        // and then the instruction lie inside it. The suffix ends with the assistant role, where
        // the model starts to write.
        role(prefix, "system");
        add(prefix, m.variant == kPlusVariant ? kPlusSystem : kSystem);
        close(prefix);
        role(prefix, "user");
        add(suffix, instruction.text);
        close(suffix);
        role(suffix, "assistant");
        if (encoded != TRANSCRIBE_OK) return encoded;
    } else {
        add(prefix, "USER: ");
        if (encoded != TRANSCRIBE_OK) return log_error(encoded, "granite: tokenize(prefix) failed");
        add(suffix, instruction.text + "\n ASSISTANT:");
        if (encoded != TRANSCRIBE_OK) return log_error(encoded, "granite: tokenize(suffix) failed");
    }
    // The run puts the prefix in front of the decoded text in either form, so
    // both forms hand it to the model after the assistant's turn begins.
    if (transcript == nullptr) return TRANSCRIBE_OK;
    // The keyword budget does not count these tokens; run checks the finished lists against the
    // context afterwards.
    std::vector<int32_t> ids;
    if (const transcribe_status s = prompting::encode_plain(tok, transcript, ids, "prefix"); s != TRANSCRIBE_OK) return s;
    append(suffix, ids);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
