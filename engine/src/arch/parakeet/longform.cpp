/*
 * Splits a long recording at pauses in speech, transcribes the pieces in turn and joins their
 * results into one. run_longform drives it: pause_segments calls the Scanner block by block for
 * speech regions and cuts the pending audio whenever it exceeds the segment limit, then
 * run_one_shot_inner transcribes each piece and Merged collects what it left in the session. The
 * scan ends before the first piece starts. The longform helpers work on seconds and sample counts
 * alone and reach the model only through the scan callback.
 */
#include "arch/parakeet/longform.h"

#include "arch/parakeet/encode.h"
#include "arch/parakeet/encoder.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run.h"
#include "base/backend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <string>

namespace transcribe::parakeet {
namespace longform {
namespace {

// Slack in seconds for a pause of exactly the minimum length. As doubles, 0.3 - 0.1 gives
// 0.19999999999999998, which would fail a minimum of 0.2 without it.
constexpr double kPauseTolerance = 0.000001;

// A speech region overlaps (0, end).
bool speech_before(const std::vector<Region> & speech, double end) {
    // Regions that end at or before zero, or start exactly at end, do not count.
    return std::any_of(speech.begin(), speech.end(), [&](const Region & r) { return r.second > 0.0 && r.first < end; });
}

// Where to cut the pending window, in seconds from its start.
double cut_point(const std::vector<Region> & pauses, const Params & p) {
    const double lo = p.min_segment_seconds, hi = p.max_segment_seconds;
    // The latest pause lying wholly inside the limits wins, which makes the piece as long as
    // possible. With limits 10 and 30, pauses 12-14 and 28-33 give 13, because the second one ends
    // too late.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it)
        if (it->first >= lo && it->second <= hi) return (it->first + it->second) / 2.0;
    // Next best is a pause that sticks out of the limits but has its middle inside: 28-31 alone
    // gives 29.5.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        const double mid = (it->first + it->second) / 2.0;
        if (mid >= lo && mid <= hi) return mid;
    }
    // Without a usable pause the cut falls at the maximum length, even in the middle of speech.
    return hi;
}

}  // namespace

// Rounds to the nearest sample, as a product just under a whole number would lose one if
// truncated.
int64_t samples_of(double seconds, const Params & p) {
    return static_cast<int64_t>(std::nearbyint(seconds * p.sample_rate));
}

// A length of exactly the maximum still fits, matching the strict comparison that triggers cuts in
// pause_segments.
bool fits_one_segment(int64_t samples, const Params & p) { return samples <= samples_of(p.max_segment_seconds, p); }

std::vector<Region> speech_regions(const float * probabilities, int n, const Params & p) {
    std::vector<Region> regions;
    int start = -1;
    // The extra step at i == n counts as silence and closes a region still open at the last frame.
    for (int i = 0; i <= n; ++i) {
        const bool speech = i < n && probabilities[i] >= p.speech_threshold;
        if (speech && start < 0) start = i;
        if (speech || start < 0) continue;
        const Region r{start * p.frame_seconds, i * p.frame_seconds};
        if (!regions.empty() && r.first - regions.back().second < p.min_gap_seconds) {
            regions.back().second = r.second;
        } else {
            regions.push_back(r);
        }
        start = -1;
    }
    // Short regions go only after merging, so brief bursts separated by small gaps can survive
    // together as one longer region.
    std::erase_if(regions, [&](const Region & r) { return r.second - r.first < p.min_speech_seconds; });
    return regions;
}

// Returns the gaps between speech regions, including those before the first and after the last.
// Without speech, the whole span is one pause if it is long enough.
std::vector<Region> pauses_from_speech(std::vector<Region> speech, double total_seconds, const Params & p) {
    std::sort(speech.begin(), speech.end());
    const double minimum = p.min_pause_seconds - kPauseTolerance;
    std::vector<Region> pauses;
    double cursor = 0.0;
    for (const Region & r : speech) {
        if (r.first - cursor >= minimum) pauses.emplace_back(cursor, r.first);
        // The maximum keeps the cursor from moving back when a region lies inside an earlier one.
        cursor = std::max(cursor, r.second);
    }
    if (total_seconds - cursor >= minimum) pauses.emplace_back(cursor, total_seconds);
    return pauses;
}

// Fills out with pieces in time order, counted in samples from the start of the input. Stretches
// without speech are left out, so pieces need not touch, and a long input that is silent
// throughout yields none. A failing scan ends the run with its status.
transcribe_status pause_segments(int64_t n, const Params & p, const Scan & scan, std::vector<Segment> & out) {
    out.clear();
    if (n <= 0) return TRANSCRIBE_OK;
    if (fits_one_segment(n, p)) {
        out.push_back({0, n});
        return TRANSCRIBE_OK;
    }
    const int64_t block = samples_of(p.scan_block_seconds, p);
    const int64_t floor = std::max({samples_of(p.last_block_floor_seconds, p), samples_of(p.last_block_min_seconds, p),
                                    int64_t{4}});
    const int64_t longest = samples_of(p.max_segment_seconds, p);
    const double rate = p.sample_rate;
    // base is the first sample not yet cut off and pending the scanned samples after it. The
    // regions in speech are in seconds from base.
    int64_t base = 0, pending = 0, cuts = 0;
    std::vector<Region> speech, found;
    for (int64_t at = 0; at < n;) {
        const int64_t remaining = n - at;
        // Shortens the block before last so that the final one keeps at least floor samples. With
        // block 100, floor 20 and 110 remaining, it takes 90 and leaves 20. The length stays
        // positive as long as block is not smaller than floor.
        const int64_t length = remaining <= block ? remaining : std::min(remaining - floor, block);
        if (const transcribe_status st = scan(at, length, found); st != TRANSCRIBE_OK) return st;
        // Scan times start at the block, so they are shifted by the audio already pending. This
        // must happen before pending grows.
        for (const Region & r : found) speech.emplace_back(r.first + pending / rate, r.second + pending / rate);
        pending += length;
        at += length;
        // One block can require several cuts. With a 30 s limit, a 10 s minimum, 40 s pending and
        // speech at 0-18 and 20-40, the cut falls at 19, leaving 21 s pending and speech at 1-21.
        while (pending > longest) {
            double x = cut_point(pauses_from_speech(speech, pending / rate, p), p);
            int64_t cut = samples_of(x, p);
            if (cut < 1) {
                // A cut of no samples would never move on.
                x = p.max_segment_seconds;
                cut = longest;
            }
            // Taken from the rounded sample count, not from x, so that the shifted regions stay
            // aligned with the new base.
            const double kept = cut / rate;
            if (speech_before(speech, kept)) out.push_back({base, cut});
            std::vector<Region> rest;
            for (const Region & r : speech)
                if (r.second > kept) rest.emplace_back(std::max(r.first - kept, 0.0), r.second - kept);
            speech = std::move(rest);
            base += cut;
            pending -= cut;
            ++cuts;
        }
    }
    // A remainder that is too short or holds no speech is dropped.
    const bool drop = cuts > 0 && (pending < p.min_vad_samples || !speech_before(speech, pending / rate));
    if (!drop) out.push_back({base, pending});
    return TRANSCRIBE_OK;
}

}  // namespace longform

namespace {

// Room for tensor and graph descriptions only: the context is created with no_alloc, and the
// scheduler provides the tensor data.
constexpr size_t kVadGraphMeta = size_t{1} << 20;

// A stored float as the double its printed form names: 0.1 stays 0.1.
double widened(float v) {
    // Six significant digits hide the float's rounding error, and parsing them again gives the
    // nearest double.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return std::strtod(text, nullptr);
}

// Speech detector handed to pause_segments as its scan callback. It borrows the session, model and
// samples, which must outlive it. blocks counts the blocks that reach the model, and history
// gathers their frame probabilities for the debug dump.
struct Scanner {
    ParakeetSession & s;
    const ParakeetModel & m;
    const float * samples;
    int blocks = 0;
    std::vector<float> history;
    std::vector<float> mel;

    transcribe_status operator()(int64_t first, int64_t count, std::vector<longform::Region> & speech);
};

transcribe_status Scanner::operator()(int64_t first, int64_t count, std::vector<longform::Region> & speech) {
    const ParakeetHParams & hp = m.hparams;
    const double rate = hp.frontend.sample_rate;
    speech.clear();
    // Such a short block bypasses the model and is reported as speech from end to end, so its
    // audio is not lost as silence. It adds nothing to blocks or history.
    if (count < 320) {
        speech.emplace_back(0.0, count / rate);
        return TRANSCRIBE_OK;
    }
    if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const int index = blocks++;
    int n_mels = 0, frames = 0;
    if (const transcribe_status st = m.mel->compute(samples + first, static_cast<size_t>(count), mel, n_mels,
                                                    frames, 0, 0);
        st != TRANSCRIBE_OK)
        return st;
    ggml_context_ptr ctx(ggml_init(ggml_init_params{kVadGraphMeta, nullptr, true}));
    if (!ctx) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const VadBuild b = build_vad_graph(ctx.get(), m.weights, hp, frames, m.backend_name.c_str());
    if (b.graph == nullptr || b.prob == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (const transcribe_status st = ensure_scheduler(s, m, "parakeet run"); st != TRANSCRIBE_OK) return st;
    // The previous graph's allocation must be released first, and inputs can be written only once
    // the new graph has its buffers.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 1764, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
    const StageLengths lengths = pre_encode_stage_lengths(hp, count, frames);
    if (hp.length_masking) {
        fill_mask_rows(b.pre_masks.valid_s1, {lengths.s1});
        fill_mask_rows(b.pre_masks.valid_s2, {lengths.s2});
        fill_mask_rows(b.pre_masks.valid_s3, {lengths.s3});
        // The extents cover the whole block.
        fill_mask_rows(b.pre_masks.extent_s2, {INT32_MAX});
        fill_mask_rows(b.pre_masks.extent_s3, {INT32_MAX});
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, b.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    std::vector<float> probs(static_cast<size_t>(ggml_nelements(b.prob)));
    ggml_backend_tensor_get(b.prob, probs.data(), 0, probs.size() * sizeof(float));
    // Drops frames beyond the valid length. A negative length is raised to zero first, since the
    // cast to size_t would make it huge.
    probs.resize(std::min(probs.size(), static_cast<size_t>(std::max(lengths.s3, 0))));
    history.insert(history.end(), probs.begin(), probs.end());
    if (debug::enabled()) {
        const std::string prefix = "vad.b" + std::to_string(index) + ".";
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32((prefix + "mel").c_str(), mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "vad.mel");
        const std::pair<const char *, ggml_tensor *> stages[] = {
            {"pre_encode", b.pre_encode_out}, {"proj", b.proj}, {"ctx", b.ctx}, {"prob", b.prob}};
        for (const auto & [name, tensor] : stages)
            debug::dump_tensor((prefix + name).c_str(), tensor, ("vad." + std::string(name)).c_str());
    }
    speech = longform::speech_regions(probs.data(), static_cast<int>(probs.size()), longform_params(hp));
    // The last frame may reach past the audio: 13 frames of 0.08 s end at 1.04 s in a block of 1
    // s.
    for (longform::Region & r : speech) r.second = std::min(r.second, count / rate);
    return TRANSCRIBE_OK;
}

// Adds the piece's result to the merged one, its times offset by its start
// and clamped to its end.
struct Merged {
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string text, raw_text;

    void add(const transcribe_session & s, double start_ms, double end_ms) {
        const auto shift = [&](int64_t t) { return std::llround(std::min(end_ms, start_ms + static_cast<double>(t))); };
        // Counts before this piece is added, used as offsets for its indices. With 30 tokens
        // already merged, a first_token of 0 becomes 30.
        const auto S = static_cast<int32_t>(segments.size()), W = static_cast<int32_t>(words.size()),
                   T = static_cast<int32_t>(tokens.size());
        for (transcribe_session::TokenEntry t : s.tokens) {
            t.t0_ms = shift(t.t0_ms);
            t.t1_ms = shift(t.t1_ms);
            // Assigned rather than offset, so all tokens and words of a piece point to the first
            // segment it appends.
            t.seg_index = S;
            t.word_index += W;
            tokens.push_back(std::move(t));
        }
        for (transcribe_session::WordEntry w : s.words) {
            w.t0_ms = shift(w.t0_ms);
            w.t1_ms = shift(w.t1_ms);
            w.seg_index = S;
            w.first_token += T;
            words.push_back(std::move(w));
        }
        for (transcribe_session::SegmentEntry seg : s.segments) {
            seg.t0_ms = shift(seg.t0_ms);
            seg.t1_ms = shift(seg.t1_ms);
            seg.first_word += W;
            seg.first_token += T;
            segments.push_back(std::move(seg));
        }
        const auto join = [](std::string & into, const std::string & piece) {
            if (piece.empty()) return;
            if (!into.empty()) into += ' ';
            into += piece;
        };
        join(text, s.full_text);
        join(raw_text, s.raw_text);
    }
};

}  // namespace

longform::Params longform_params(const ParakeetHParams & hp) {
    longform::Params p;
    p.sample_rate = hp.frontend.sample_rate;
    // The cast comes first because integer division would give zero. A hop of 160 at 16000 Hz with
    // subsampling 8 gives 0.08 s per frame.
    p.frame_seconds = static_cast<double>(hp.frontend.hop_length) / hp.frontend.sample_rate * hp.subsampling_factor;
    p.speech_threshold = hp.vad_speech_threshold;
    p.min_speech_seconds = widened(hp.vad_min_speech_seconds);
    p.min_gap_seconds = widened(hp.vad_min_gap_seconds);
    p.max_segment_seconds = widened(hp.max_segment_seconds);
    p.min_segment_seconds = widened(hp.min_segment_seconds);
    p.min_pause_seconds = widened(hp.min_pause_seconds);
    p.scan_block_seconds = widened(hp.scan_block_seconds);
    return p;
}

transcribe_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n,
                               const transcribe_run_params * params) {
    const longform::Params lp = longform_params(m.hparams);
    const int64_t t0 = ggml_time_us();
    Scanner scanner{s, m, samples};
    std::vector<longform::Segment> pieces;
    // Passed by reference so that blocks and history are filled in this scanner, where they are
    // read below.
    if (const transcribe_status st = longform::pause_segments(n, lp, std::ref(scanner), pieces); st != TRANSCRIBE_OK)
        return st;
    const int64_t scan_us = ggml_time_us() - t0;
    log_msg(TRANSCRIBE_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scanner.blocks, pieces.size());
    if (debug::enabled()) {
        const int64_t history_shape[1] = {static_cast<int64_t>(scanner.history.size())};
        debug::dump_host_f32("vad.prob", scanner.history.data(), history_shape[0], history_shape, 1, "vad.prob");
        std::vector<float> table;
        for (const longform::Segment & piece : pieces) {
            table.push_back(static_cast<float>(piece.first));
            table.push_back(static_cast<float>(piece.count));
        }
        const int64_t shape[2] = {static_cast<int64_t>(pieces.size()), 2};
        debug::dump_host_f32("longform.segments", table.data(), static_cast<int64_t>(table.size()), shape, 2,
                             "longform.segments");
    }

    transcribe_run_params piece_params = params != nullptr ? *params : transcribe_run_params{};
    // Pieces always run with token times, and the granularity the caller asked for is applied once
    // to the merged result at the end.
    piece_params.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    Merged merged;
    // Scan time is reported as part of the encode time.
    int64_t mel_us = 0, encode_us = scan_us, decode_us = 0;
    const double rate = m.hparams.frontend.sample_rate;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (s.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "seg.%zu.", i);
        debug::push_name_prefix(prefix);
        const longform::Segment & piece = pieces[i];
        const transcribe_status st =
            run_one_shot_inner(s, m, samples + piece.first, static_cast<int>(piece.count), piece_params);
        // Popped before the status check, so a failed piece leaves no prefix behind.
        debug::pop_name_prefix();
        if (st != TRANSCRIBE_OK) return st;
        merged.add(s, static_cast<double>(piece.first) * 1000.0 / rate,
                   static_cast<double>(piece.first + piece.count) * 1000.0 / rate);
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
    }
    // Removes the last piece's own result before the merged one takes its place.
    s.clear_result();
    s.tokens = std::move(merged.tokens);
    s.words = std::move(merged.words);
    s.segments = std::move(merged.segments);
    s.full_text = std::move(merged.text);
    s.raw_text = std::move(merged.raw_text);
    s.mel_us = mel_us;
    s.encode_us = encode_us;
    s.decode_us = decode_us;
    if (!s.segments.empty()) apply_granularity(s, resolve_timestamps(m, params));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
