/*
 * Maps a run's language to an index on the prompt axis and spreads that index over the encoder
 * frames as a dense one-hot block. Lookups use two parallel lists, locales and their prompt
 * indices, where several locales may share one index. That sharing is what the alias search uses,
 * resolving the declared languages through the same lookup a run uses.
 */
#include "arch/parakeet/prompt.h"

#include <algorithm>
#include <set>

namespace transcribe::parakeet {

int32_t resolve_prompt_id(const ParakeetHParams & hp, const char * language) {
    if (!hp.prompts) return -1;
    if (language != nullptr && language[0] != '\0') {
        const auto it = std::find(hp.prompt_locales.begin(), hp.prompt_locales.end(), language);
        // A named language that is not in the list gives -1; it does not fall back to the
        // automatic prompt, which serves only a null or empty language.
        return it == hp.prompt_locales.end() ? -1 : hp.prompt_indices[static_cast<size_t>(it - hp.prompt_locales.begin())];
    }
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
}

bool fill_prompt_one_hot(std::vector<float> & out, int prompts, int frames, int utterances,
                         const std::vector<int32_t> & ids) {
    out.assign(static_cast<size_t>(std::max(utterances, 0)) * static_cast<size_t>(std::max(frames, 0)) *
                   static_cast<size_t>(std::max(prompts, 0)),
               0.0f);
    if (utterances < 1) return true;
    if (ids.empty()) return false;
    for (int b = 0; b < utterances; ++b) {
        const int32_t id = ids.size() > static_cast<size_t>(b) ? ids[static_cast<size_t>(b)] : ids.front();
        if (id < 0 || id >= prompts) return false;
        // With 10 frames and 128 prompts, utterance 1, frame 2, id 5 lands at (1 * 10 + 2) * 128 +
        // 5 = 1541.
        for (int t = 0; t < frames; ++t)
            out[(static_cast<size_t>(b) * static_cast<size_t>(frames) + static_cast<size_t>(t)) * static_cast<size_t>(prompts) +
                static_cast<size_t>(id)] = 1.0f;
    }
    return true;
}

std::vector<std::string> prompt_language_aliases(const ParakeetHParams & hp, const transcribe_capabilities & caps) {
    std::vector<std::string> aliases;
    if (!hp.prompts) return aliases;
    std::set<std::string> declared;
    std::set<int32_t> covered;
    for (int32_t i = 0; i < caps.n_languages && caps.languages != nullptr; ++i) {
        const char * language = caps.languages[i];
        if (language == nullptr) continue;
        declared.insert(language);
        if (const int32_t id = resolve_prompt_id(hp, language); id >= 0) covered.insert(id);
    }
    // The automatic prompt counts as covered even when no declared language resolves to it.
    if (hp.prompt_auto_id >= 0) covered.insert(hp.prompt_auto_id);
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i)
        if (covered.count(hp.prompt_indices[i]) != 0 && declared.count(hp.prompt_locales[i]) == 0)
            aliases.push_back(hp.prompt_locales[i]);
    return aliases;
}

}  // namespace transcribe::parakeet
