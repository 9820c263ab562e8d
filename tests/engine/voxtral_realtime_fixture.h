// A synthetic Voxtral Realtime file loaded through the interface, with a
// session, the run parameters and a clip of a given length in audio tokens.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_lm_fixture.h"
#include "support/temp_dir.h"
#include "support/voxtral_realtime_model.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvel::test::voxtral_realtime {

struct Loaded : AudioLmLoaded<const transcribe::voxtral_realtime::Model, transcribe::voxtral_realtime::Session> {
    explicit Loaded(const VoxtralRealtimeSpec & spec = {}, int32_t precision = TRANSCRIBE_PRECISION_DEFAULT) {
        write_voxtral_realtime(writer, spec);
        open("v.gguf", precision);
    }
};

inline transcribe_run_params run_params(int32_t depth = -1) {
    transcribe_run_params p = default_run_params();
    p.family_option = depth;
    return p;
}

// A modulated tone whose padded buffer (with the offline delay of 30) gives
// `audio_tokens` audio tokens at the kit's 1280 samples per token.
inline std::vector<float> clip_for_tokens(int32_t audio_tokens) {
    // 32 + 30 + 11 padding tokens are added; the encoder's frames then give
    // one token fewer than the buffer's length in tokens.
    const int n = (audio_tokens - 73) * 1280;
    return modulated_tone(n > 0 ? n : 1);
}

}  // namespace orvel::test::voxtral_realtime
