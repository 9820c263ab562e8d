// One encoder pass of a Parakeet session: log-mel features of one or more
// utterances (already in the session, zero-padded to one length) through the
// encoder graph, with every host-side input filled, into the session's host
// encoder output.
#pragma once

#include "arch/parakeet/parakeet.h"
#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

struct MultitalkerPass;

struct EncodeJob {
    const ParakeetHParams * hp = nullptr;  // the attention variant in use
    int utterances = 1;
    int frames = 0;                    // mel frames of each utterance as packed
    std::vector<int32_t> mel_frames;  // each utterance's own
    std::vector<int64_t> samples;     // each utterance's sample count
    bool masks = false;               // padding masks: length masking, or unequal lengths
    const char * language = nullptr;  // picks the prompt
    const char * who = "parakeet run";  // opens the failure messages
    bool batch = false;                 // the batch run's pass: its messages, no stage dumps
    const MultitalkerPass * pass = nullptr;  // speaker-kernel conditioning of one speaker
    std::vector<int32_t> kept;               // its encoder frames that reach the decoder
};

struct Encoded {
    int frames = 0;  // T', encoder frames of each utterance
    int width = 0;   // d
    std::vector<int32_t> valid;  // each utterance's valid encoder frames
    bool prompted = false;       // the output went through the prompt layer
    // The output before the prompt layer: a graph tensor, valid until the
    // session's next pass or scratch release.
    ggml_tensor * final_out = nullptr;
};

// TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_ERR_OUT_OF_MEMORY,
// TRANSCRIBE_ERR_BACKEND or TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE (logged) when the graph cannot be built, allocated,
// filled or computed. s.encoder_output holds utterances x T' x d floats.
transcribe_status encode_features(ParakeetSession & s, const ParakeetModel & m, const EncodeJob & job, Encoded & out);

// The session's scheduler over the model's back ends, made on first use: TRANSCRIBE_OK or TRANSCRIBE_ERR_BACKEND.
transcribe_status ensure_scheduler(ParakeetSession & s, const ParakeetModel & m, const char * who);

// The attention compute type of a session's precision.
uint32_t compute_type(const ParakeetSession & s);

}  // namespace transcribe::parakeet
