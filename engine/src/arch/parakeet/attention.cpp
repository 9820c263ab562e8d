/*
 * Chooses how the encoder's self-attention is laid out for a given context and length, and fills
 * the masks and relative position table that go with it. plan_attention picks between dense forms,
 * whose chunked masks are frames x frames, and windowed forms, where each chunk of queries sees
 * one fixed-width window of keys. The mask functions write 0 where a query may look and minus
 * infinity elsewhere, into a buffer the caller has sized.
 */
#include "arch/parakeet/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::parakeet {
namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();
constexpr double kLogTenThousand = 9.2103405;

// Rounds up: 33 frames in chunks of 16 make 3 blocks.
int64_t blocks_of(int64_t frames, int32_t chunk) { return (frames + chunk - 1) / chunk; }

// The table covers every offset between two frames: 10 frames give 19 rows, with offset 0 at row
// 9.
AttentionPlan dense(AttentionForm form, int32_t left, int32_t right, int64_t frames) {
    AttentionPlan p;
    p.form = form;
    p.positions = 2 * frames - 1;
    p.centre = frames - 1;
    p.block_left = left;
    p.block_right = right;
    p.chunked_mask = true;
    return p;
}

AttentionPlan windowed(AttentionForm form, int32_t chunk, int32_t chunk_left, int32_t width, int32_t left,
                       int32_t right) {
    AttentionPlan p;
    p.form = form;
    p.chunk = chunk;
    p.chunk_left = chunk_left;
    p.width = width;
    // The last query of a chunk and the first key of its window are chunk + chunk_left - 1 apart,
    // which is the centre row. Chunk 4 with chunk_left 8 and width 12 gives 15 rows for offsets 11
    // down to -3.
    p.positions = int64_t{width} + chunk - 1;
    p.centre = int64_t{chunk} + chunk_left - 1;
    p.block_left = left;
    p.block_right = right;
    return p;
}

}  // namespace

int64_t AttentionPlan::mask_values(int64_t frames) const {
    if (windowed()) return int64_t{width} * chunk * blocks_of(frames, chunk);
    return chunked_mask ? frames * frames : 0;
}

// The chunk doubles with the span and stops at 256: a span of 127 gives 16, 128 gives 32, 1024
// gives 256.
int32_t local_window_chunk(int64_t span) {
    if (span < 128) return 16;
    if (span < 256) return 32;
    if (span < 512) return 64;
    if (span <= 1023) return 128;
    return 256;
}

AttentionPlan plan_attention(int32_t style, int32_t left, int32_t right, int64_t frames, bool rc_override) {
    if (style == ATT_CHUNKED_LIMITED) {
        const int32_t chunk = std::max(right, 0) + 1;
        if (left >= 0 && right >= 0) {
            // The left context is cut to whole chunks: left 10 and right 3 give chunk 4,
            // chunk_left 8 and width 12, so the windowed form starts above 144 frames.
            const int32_t chunk_left = left / chunk * chunk, width = chunk_left + chunk;
            if (frames > 12 * int64_t{width})
                return windowed(AttentionForm::windowed_chunked, chunk, chunk_left, width, left, right);
        }
        return dense(AttentionForm::chunked_full, left, right, frames);
    }
    if (style == ATT_CHUNKED_LIMITED_RC && rc_override) return dense(AttentionForm::chunked_rc, left, right, frames);

    AttentionPlan p;
    p.positions = 2 * frames - 1;
    p.centre = frames - 1;
    if (left < 0 || right < 0) {
        p.form = AttentionForm::full;
        if (left >= 0 || right >= 0) {
            // One side limited: the other reaches every frame, and the table
            // is read from the row of the left edge.
            const int32_t reach = static_cast<int32_t>(std::min<int64_t>(frames - 1, std::numeric_limits<int32_t>::max()));
            // Left 5 and right -1 over 100 frames give block_left 5, block_right 99 and centre 5.
            p.block_left = left < 0 ? reach : std::min(left, reach);
            p.block_right = right < 0 ? reach : std::min(right, reach);
            p.centre = p.block_left;
        }
        return p;
    }
    if (std::min(left, right) >= frames - 1) {
        p.form = AttentionForm::covered;
        p.full_attention = true;
        return p;
    }
    // Widened before the sum, which could overflow 32 bits.
    const int64_t span = int64_t{left} + right;
    const int32_t chunk = local_window_chunk(span);
    // Left 128 and right 128 make a span of 256 and a chunk of 64: up to 320 frames stay local,
    // and 321 go to windows 320 wide.
    if (right > left || frames <= span + chunk) {
        p.form = AttentionForm::local;
        p.positions = span + 1;
        p.centre = left;
        p.block_left = left;
        p.block_right = right;
        return p;
    }
    return windowed(AttentionForm::windowed_local, chunk, left, static_cast<int32_t>(span + chunk), left, right);
}

void compute_local_window_mask(float * mask, int64_t frames, int64_t frames_for_blocks, int32_t chunk, int32_t left,
                               int32_t right) {
    const int64_t width = int64_t{left} + right + chunk, blocks = blocks_of(frames_for_blocks, chunk);
    std::fill(mask, mask + width * chunk * blocks, kMasked);
    for (int64_t b = 0; b < blocks; ++b)
        for (int64_t j = 0; j < chunk; ++j) {
            float * row = mask + (b * chunk + j) * width;
            const int64_t q = b * chunk + j;
            if (q >= frames) {
                // Padding rows keep one open cell, because a softmax over nothing but minus
                // infinity gives NaN.
                row[0] = 0.0f;
                continue;
            }
            // Window cell r holds key b * chunk - left + r, so the open cells run from q - left to
            // q + right. With left 2, right 1, chunk 4, b 1 and j 1, q is 5 and cells 1 to 4 are
            // keys 3 to 6.
            for (int64_t r = j; r <= std::min(j + left + right, width - 1); ++r) {
                const int64_t k = b * chunk - left + r;
                if (k >= 0 && k < frames) row[r] = 0.0f;
            }
        }
}

// left_chunks must not be negative here, since it sets the width. All queries of a chunk share the
// same open keys: with chunk 4 and left_chunks 2, block 1 has cells 0 to 3 before the first frame,
// still masked, and cells 4 to 11 on frames 0 to 7.
void compute_chunked_limited_window_mask(float * mask, int64_t frames, int64_t frames_for_blocks, int32_t chunk,
                                         int32_t left_chunks) {
    const int64_t width = int64_t{chunk} * (left_chunks + 1), blocks = blocks_of(frames_for_blocks, chunk);
    std::fill(mask, mask + width * chunk * blocks, kMasked);
    for (int64_t b = 0; b < blocks; ++b)
        for (int64_t j = 0; j < chunk; ++j) {
            float * row = mask + (b * chunk + j) * width;
            if (b * chunk + j >= frames) {
                row[0] = 0.0f;
                continue;
            }
            for (int64_t r = 0; r < width; ++r) {
                const int64_t k = (b - left_chunks) * chunk + r;
                if (k >= 0 && k < frames) row[r] = 0.0f;
            }
        }
}

void compute_chunked_limited_mask(float * mask, int64_t frames, int32_t chunk, int32_t left_chunks) {
    std::fill(mask, mask + frames * frames, kMasked);
    for (int64_t i = 0; i < frames; ++i) {
        const int64_t k = i / chunk;
        // A negative left_chunks means no limit. With chunk 4 and left_chunks 1, frame 9 lies in
        // chunk 2 and sees from frame 4 to the end of its own chunk.
        const int64_t first = left_chunks < 0 ? 0 : std::max<int64_t>(k - left_chunks, 0) * chunk;
        const int64_t end = std::min((k + 1) * chunk, frames);
        std::fill(mask + i * frames + first, mask + i * frames + end, 0.0f);
    }
}

void compute_chunked_limited_with_rc_mask(float * mask, int64_t frames, int32_t left, int32_t chunk, int32_t right,
                                          int64_t valid) {
    std::fill(mask, mask + frames * frames, kMasked);
    for (int64_t i = 0; i < std::min(valid, frames); ++i) {
        // left and right count frames from the chunk's edges, not from the query: with chunk 4,
        // left 6 and right 2, frame 9 has h 8 and sees frames 2 to 13, less whatever lies past
        // valid.
        const int64_t h = i / chunk * chunk;
        const int64_t first = std::max<int64_t>(h - left, 0);
        const int64_t last = std::min({h + chunk - 1 + right, frames - 1, valid - 1});
        for (int64_t j = first; j <= last; ++j) mask[i * frames + j] = 0.0f;
    }
}

// Uses the chunk size of plan_attention, right + 1, and the two must agree: left 70 and right 13
// give 5 chunks. The -1 is the no-limit value of compute_chunked_limited_mask.
int32_t chunked_left_chunks(int32_t left, int32_t right) {
    if (left < 0) return -1;
    return left / (std::max(right, 0) + 1);
}

void relative_positions(std::vector<float> & out, int d, int64_t rows, int64_t centre) {
    out.assign(static_cast<size_t>(d) * static_cast<size_t>(rows), 0.0f);
    const int half = d / 2;
    std::vector<double> inv(static_cast<size_t>(half));
    // Frequencies fall from 1 towards 1/10000: for d 4 they are 1 and about 0.01.
    for (int i = 0; i < half; ++i) inv[static_cast<size_t>(i)] = std::exp(-kLogTenThousand * 2.0 * i / d);
    for (int64_t r = 0; r < rows; ++r) {
        float * row = out.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
        // Offsets run downwards, so row centre is position 0, with sines of 0 and cosines of 1.
        const double pos = static_cast<double>(centre - r);
        for (int i = 0; i < half; ++i) {
            const double angle = pos * inv[static_cast<size_t>(i)];
            row[2 * i] = static_cast<float>(std::sin(angle));
            row[2 * i + 1] = static_cast<float>(std::cos(angle));
        }
    }
}

StageLengths pre_encode_stage_lengths(const ParakeetHParams & hp, int64_t samples, int32_t mel_frames) {
    StageLengths s;
    s.mel = hp.length_masking ? static_cast<int32_t>(samples / std::max(hp.frontend.hop_length, 1)) : mel_frames;
    // c decides the rounding of each halving: 100 mel frames give 51, 26 and 14 with c 0, but 50,
    // 25 and 13 with c 1.
    const int32_t c = hp.att_context_style == ATT_CHUNKED_LIMITED ? 0 : 1;
    s.s1 = (s.mel - c) / 2 + 1;
    s.s2 = (s.s1 - c) / 2 + 1;
    s.s3 = (s.s2 - c) / 2 + 1;
    return s;
}

}  // namespace transcribe::parakeet
