// SAVA's voice-activity and turn sessions: one stream each, stepped a chunk
// at a time; turn sessions also step in batches, one frame per session.
#pragma once

#include "arch/sava/step.h"
#include "base/internal.h"
#include "base/session.h"

#include <cstdint>

namespace transcribe::sava {

class VadSession : public transcribe_vad_session {
public:
    void on_scratch_released() override { stream.graph.release(); }
    Stream stream;
};

class TurnSession : public transcribe_turn_session {
public:
    void on_scratch_released() override {
        stream.graph.release();
        batch.release();
    }
    Stream stream;
    StepGraph batch;  // used while this session leads a group of a batched step
};

// Steps the stream by n frames in chunks of at most 64.
transcribe_status stream_step(SessionCore & core, Stream & stream, const Model & m, const float * pcm, int64_t n,
                              float * turn_out, float * speech_out);
// Writes the stream's dump trace, then empties it.
void stream_dump(Stream & stream);

}  // namespace transcribe::sava
