/*
 * Builds the token ids the language model reads and the places among them where audio goes.
 * build_prompt_tokens sets the span from build_audio_span between prefix and suffix and shifts the
 * span's positions past the prefix. prompt_suffix can replace that suffix with one rebuilt from
 * the instruction text and the run's terms. max_audio_ms searches over the same span builder, so
 * its limit counts the marker digits too.
 */
#include "arch/moss/prompt.h"

#include "base/log.h"
#include "blocks/prompting.h"

#include <stdexcept>
#include <string>

namespace transcribe::moss {
namespace {

// Has to equal k_generation_reserve in moss.h, which run() holds the prompt to; otherwise
// max_audio_ms and that check would disagree.
constexpr int32_t kGenerationReserve = 256;

// A CJK lead byte (U+4000..U+9FFF) with room for its two trailing bytes.
bool chinese(const std::string & text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Where char is signed, a byte from 0x80 up would be negative without the cast and never
        // match.
        if (b >= 0xE4 && b <= 0xE9) return true;
    }
    return false;
}

// The tokenizer refuses malformed UTF-8 by throwing; a file's instruction is
// outside input.
transcribe_status encode_text(const Tokenizer & tok, const std::string & text, std::vector<int32_t> & ids) {
    try {
        return tok.encode(text, ids);
    } catch (const std::exception &) {
        return log_error(TRANSCRIBE_ERR_GGUF, "moss: stt.moss.prompt_instruction is not valid UTF-8");
    }
}

}  // namespace

void build_audio_span(const MossHParams & hp, int32_t n, std::vector<int32_t> & ids, std::vector<int64_t> & positions) {
    ids.clear();
    positions.clear();
    const auto emit = [&](int64_t k) {
        for (int64_t j = 0; j < k; ++j) {
            // Taken before the push, so it is the index the audio id is about to get.
            positions.push_back(static_cast<int64_t>(ids.size()));
            ids.push_back(hp.audio_token_id);
        }
    };
    if (n <= 0) return;
    const int32_t every = hp.time_marker_every_seconds;
    if (!hp.enable_time_marker || every < 1) return emit(n);
    const float tps = hp.audio_tokens_per_second;
    // Rounded down: 12.5 tokens per second with a marker every 5 s gives 62. A result above zero
    // also means tps is positive, so the division below is not by zero.
    const auto per = static_cast<int64_t>(tps * static_cast<float>(every));
    if (per <= 0) return emit(n);
    const auto seconds = static_cast<int64_t>(static_cast<float>(n) / tps);
    int64_t emitted = 0;
    // With 12.5 tokens per second, a marker every 2 s and n = 60, per is 25 and seconds is 4: 25
    // audio ids, digit 2, 25 audio ids, digit 4, then the last 10, making 62 ids and 60 positions.
    for (int64_t e = every; e <= seconds; e += every) {
        const int64_t g = e / every * per;
        if (g - emitted >= 1) {
            emit(g - emitted);
            emitted = g;
        }
        for (const char c : std::to_string(e)) ids.push_back(hp.digits[static_cast<size_t>(c - '0')]);
    }
    if (emitted < n) emit(n - emitted);
}

void build_prompt_tokens(const MossHParams & hp, int32_t n, std::vector<int32_t> & ids,
                         std::vector<int64_t> & positions, const std::vector<int32_t> * suffix) {
    ids = hp.prefix;
    positions.clear();
    std::vector<int32_t> span;
    std::vector<int64_t> at;
    build_audio_span(hp, n, span, at);
    ids.insert(ids.end(), span.begin(), span.end());
    for (const int64_t p : at) positions.push_back(p + static_cast<int64_t>(hp.prefix.size()));
    const std::vector<int32_t> & tail = suffix != nullptr ? *suffix : hp.suffix;
    ids.insert(ids.end(), tail.begin(), tail.end());
}

bool supports_hotwords(const MossHParams & hp, const Tokenizer & tok) {
    if (hp.instruction.empty() || !tok.has_encoder()) return false;
    std::vector<int32_t> ids;
    if (encode_text(tok, hp.instruction, ids) != TRANSCRIBE_OK) return false;
    std::vector<int32_t> whole = hp.instruction_head;
    whole.insert(whole.end(), ids.begin(), ids.end());
    whole.insert(whole.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return whole == hp.suffix;
}

transcribe_status prompt_suffix(const MossHParams & hp, const Tokenizer & tok, const transcribe_run_params * params,
                                int32_t budget, std::vector<int32_t> & suffix, int32_t & fitted) {
    const std::vector<std::string> terms = prompting::terms(params);
    // Set before the early returns, so a run without terms, or with none that fit, keeps the
    // stored suffix.
    suffix = hp.suffix;
    fitted = 0;
    if (terms.empty()) return TRANSCRIBE_OK;
    const prompting::TermsFormat format{chinese(hp.instruction) ? "\u70ed\u8bcd\u63d0\u793a\uff1a" : " Hotwords: ",
                                        ", ", ""};
    prompting::FittedPrompt fit;
    if (const transcribe_status st = prompting::fit_terms_and_context(tok, terms, format, "", budget, "moss run", fit);
        st != TRANSCRIBE_OK)
        return st;
    fitted = static_cast<int32_t>(fit.term_ids.size() + fit.context_ids.size());
    if (fit.n_terms == 0) return TRANSCRIBE_OK;
    std::vector<int32_t> ids;
    // Instruction and terms are encoded as one text, because a tokenizer may merge characters
    // across the join.
    if (const transcribe_status st = encode_text(tok, hp.instruction + fit.terms_text, ids); st != TRANSCRIBE_OK)
        return st;
    std::vector<int32_t> out = hp.instruction_head;
    out.insert(out.end(), ids.begin(), ids.end());
    out.insert(out.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    suffix = std::move(out);
    return TRANSCRIBE_OK;
}

int64_t max_audio_ms(const MossHParams & hp) {
    const int32_t hop = hp.frontend.mel.hop_length, rate = hp.frontend.mel.sample_rate;
    if (hp.dec_max_position_embeddings < 1 || hop < 1 || rate < 1) return 0;
    int64_t room = int64_t{hp.dec_max_position_embeddings} - static_cast<int64_t>(hp.prefix.size()) -
                   static_cast<int64_t>(hp.suffix.size());
    if (room <= kGenerationReserve) return 0;
    room -= kGenerationReserve;
    std::vector<int32_t> ids;
    std::vector<int64_t> positions;
    int64_t lo = 0, hi = room;
    // Finds the largest audio count whose span fits. The span has at least one id per audio token,
    // so room is a valid upper bound, and its length does not shrink as the count grows. mid
    // rounds up, so lo = 3, hi = 4 tries 4 and the loop cannot stall.
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        build_audio_span(hp, static_cast<int32_t>(mid), ids, positions);
        if (static_cast<int64_t>(ids.size()) > room) hi = mid - 1;
        else lo = mid;
    }
    // A hop of 160, a merge size of 4 and a rate of 16000 give 80 ms per token.
    const double ms_per_token = static_cast<double>(hop) * 2.0 * hp.merge_size * 1000.0 / rate;
    return static_cast<int64_t>(static_cast<double>(lo) * ms_per_token);
}

}  // namespace transcribe::moss
