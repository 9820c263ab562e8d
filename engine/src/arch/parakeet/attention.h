// How the Parakeet encoder's self-attention sees its frames: the form a
// context window takes for T encoder frames, the masks each form reads, the
// relative-position table, and the valid lengths after subsampling. Pure
// functions of their arguments; the masks are filled into caller arrays,
// 0 where attention is allowed and -inf elsewhere.
#pragma once

#include "arch/parakeet/hparams.h"
#include "base/internal.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

enum class AttentionForm : int32_t {
    full,              // every key, or a one-sided window
    covered,           // a declared window that covers the whole input
    local,             // a window scored on a table of left + right + 1 positions
    windowed_local,    // the window computed block by block
    windowed_chunked,  // chunked limited, block by block
    chunked_full,      // chunked limited, one T x T mask
    chunked_rc,        // chunked limited with right context, one T x T mask
};

struct AttentionPlan {
    AttentionForm form = AttentionForm::full;
    int32_t chunk = 0;        // C: queries per block (0 unless block-windowed)
    int32_t chunk_left = 0;   // u: keys of a block start u frames before it
    int32_t width = 0;        // o: keys per block
    int64_t positions = 0;    // L: rows of the relative-position table
    int64_t centre = 0;       // the table row of relative position 0
    int32_t block_left = -1;  // the window handed to the blocks (-1: none on that side)
    int32_t block_right = -1;
    bool chunked_mask = false;  // a T x T mask is added to the scores
    bool full_attention = false;

    bool windowed() const { return chunk > 0; }
    bool has_mask() const { return windowed() || chunked_mask; }
    // Floats of the mask of one utterance: o * C * ceil(T / C), or T * T.
    int64_t mask_values(int64_t frames) const;
};

// The block size of a local window over `span` = left + right frames.
int32_t local_window_chunk(int64_t span);

// The form for T encoder frames; `rc_override` is buffered streaming's full
// mask for the chunked-limited-with-right-context style.
AttentionPlan plan_attention(int32_t style, int32_t left, int32_t right, int64_t frames, bool rc_override);

// Block-windowed masks, ceil(frames_for_blocks / C) blocks of C rows; queries
// from `frames` on are padding and allow only their first column.
void compute_local_window_mask(float * mask, int64_t frames, int64_t frames_for_blocks, int32_t chunk, int32_t left,
                               int32_t right);
// Left chunks f: a query sees its own chunk and the f before it.
void compute_chunked_limited_window_mask(float * mask, int64_t frames, int64_t frames_for_blocks, int32_t chunk,
                                         int32_t left_chunks);
// T x T: query i of chunk k sees the keys of chunks max(k - f, 0) .. k; a
// negative f means every earlier chunk.
void compute_chunked_limited_mask(float * mask, int64_t frames, int32_t chunk, int32_t left_chunks);
// T x T with right context; rows and keys from `valid` on are all masked.
void compute_chunked_limited_with_rc_mask(float * mask, int64_t frames, int32_t left, int32_t chunk, int32_t right,
                                          int64_t valid);

// Left chunks of the chunked-limited masks: left / (right + 1), or -1 (all)
// for an unlimited left context.
int32_t chunked_left_chunks(int32_t left, int32_t right);

// The sinusoidal relative positions [d, L]: row r holds position centre - r,
// sin at even and cos at odd columns (an odd last column stays 0).
void relative_positions(std::vector<float> & out, int d, int64_t rows, int64_t centre);

// The mel length used and the valid lengths after the three stride-2 stages.
struct StageLengths {
    int32_t mel = 0, s1 = 0, s2 = 0, s3 = 0;
};
StageLengths pre_encode_stage_lengths(const ParakeetHParams & hp, int64_t samples, int32_t mel_frames);

}  // namespace transcribe::parakeet
