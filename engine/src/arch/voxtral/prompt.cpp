/*
 * Builds the token ids the language model is prefilled with, in one of two layouts that share an
 * opening. instruct_instruction settles the layout: false means the transcription prompt, true the
 * instruction prompt around the text it filled in. Both builders run open_prompt first and
 * close_prompt last, so that prefix, audio run and suffix together cover the ids.
 */
#include "arch/voxtral/prompt.h"

#include "base/log.h"
#include "blocks/prompting.h"

#include <algorithm>
#include <cstring>

namespace transcribe::voxtral {

// The extern declaration in the header gives this const array external linkage; without it the
// array would be local to this unit.
const std::pair<const char *, const char *> k_lang_names[8] = {
    {"en", "English"}, {"fr", "French"}, {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"}, {"hi", "Hindi"},
};

namespace {

// bos, "[INST]", "[BEGIN_AUDIO]" and the audio run.
void open_prompt(const VoxtralModel & m, int32_t n_audio, Prompt & out) {
    const PromptSpecials & sp = m.specials;
    out.ids = {sp.bos, sp.inst, sp.begin_audio};
    out.prefix = static_cast<int32_t>(out.ids.size());
    out.ids.insert(out.ids.end(), static_cast<size_t>(std::max(n_audio, 0)), m.hparams.audio_token_id);
}

// Needs the n_audio given to open_prompt and must follow the last push, since the suffix is
// whatever comes after the run: 383 ids with 375 audio tokens leave 383 - 375 - 3 = 5.
void close_prompt(int32_t n_audio, Prompt & out) {
    out.suffix = static_cast<int32_t>(out.ids.size()) - n_audio - out.prefix;
}

const char * language_name(const char * code) {
    if (code == nullptr || *code == '\0') return "English";
    for (const auto & [c, name] : k_lang_names)
        if (std::strcmp(c, code) == 0) return name;
    // The caller's own pointer comes back here, so this result lives no longer than code does.
    return code;
}

}  // namespace

bool instruct_instruction(const transcribe_run_params * params, std::string & out) {
    out.clear();
    if (params == nullptr) return false;
    if (params->task == TRANSCRIBE_TASK_INSTRUCT) {
        // Only a null prompt falls back to transcription; an empty one still counts as an
        // instruction.
        if (params->prompt == nullptr) return false;
        out = params->prompt;
        return true;
    }
    if (params->task != TRANSCRIBE_TASK_TRANSLATE) return false;
    out = std::string("Translate this to ") + language_name(params->target_language) + ".";
    return true;
}

transcribe_status build_transcription_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                             Prompt & out) {
    open_prompt(m, n_audio, out);
    out.ids.push_back(m.specials.inst_end);
    if (language != nullptr && *language != '\0') {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> ids;
        if (const transcribe_status st = m.tokenizer_.encode(text, ids); st != TRANSCRIBE_OK)
            return log_error(st, "voxtral: failed to encode \"%s\"", text.c_str());
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    }
    out.ids.push_back(m.specials.transcribe);
    close_prompt(n_audio, out);
    return TRANSCRIBE_OK;
}

transcribe_status build_instruct_prompt(const VoxtralModel & m, const std::string & instruction, int32_t n_audio,
                                        Prompt & out) {
    open_prompt(m, n_audio, out);
    std::vector<int32_t> ids;
    if (const transcribe_status st = prompting::encode_plain(m.tokenizer_, instruction, ids, "prompt");
        st != TRANSCRIBE_OK)
        return log_error(st, "voxtral: failed to encode instruction text");
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.ids.push_back(m.specials.inst_end);
    close_prompt(n_audio, out);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
