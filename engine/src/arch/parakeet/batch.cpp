/*
 * Transcribes several clips in one call, sharing a single encoder pass where it can. run_batch
 * checks its arguments, then either hands the whole batch to run_batch_serial or computes the mel
 * features in parallel. run_batch_encode pads those features to the longest clip, encodes them
 * together and decodes each slice over its own valid frames. The route is chosen for the batch as
 * a whole: one clip that is too long, or that yields no features, sends every clip down the serial
 * path.
 */
#include "arch/parakeet/encode.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/batch_masks.h"
#include "blocks/batch_run.h"
#include "blocks/clip_length.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

namespace transcribe::parakeet {
namespace {

// One padded encoder pass over every utterance, then each decoded on its slice.
transcribe_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m,
                                   const std::vector<std::vector<float>> & features, const std::vector<int32_t> & frames,
                                   const int * samples, int mels, int longest, int64_t mel_us,
                                   const transcribe_run_params & params) {
    const int count = static_cast<int>(features.size());
    pack_pad_channel_major(s.features, features, frames, mels, longest);
    EncodeJob job;
    job.hp = &m.hparams;
    job.utterances = count;
    job.frames = longest;
    job.mel_frames = frames;
    job.samples.assign(samples, samples + count);
    // Shorter clips are padded up to `longest`, and the masks keep that padding apart from real
    // frames. With length_masking off, frames of 300, 300 need no masks, while 300, 250 turn them
    // on for the whole batch.
    job.masks = m.hparams.length_masking ||
                std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != longest; });
    job.language = params.language;
    job.who = "parakeet run_batch";
    job.batch = true;
    Encoded out;
    if (const transcribe_status st = encode_features(s, m, job, out); st != TRANSCRIBE_OK) return st;

    // Slices lie one after another at the padded length. With 100 output frames of width 512 the
    // stride is 51200 floats, so clip 2 starts at float 102400 however few of its frames are
    // valid.
    const size_t stride = static_cast<size_t>(out.frames) * static_cast<size_t>(out.width);
    const char * dump_name = out.prompted && out.final_out != nullptr ? "dec.enc_out_prompted" : nullptr;
    if (dump_name != nullptr && debug::enabled()) {
        std::vector<float> unprompted(static_cast<size_t>(ggml_nelements(out.final_out)));
        ggml_backend_tensor_get(out.final_out, unprompted.data(), 0, unprompted.size() * sizeof(float));
        for (int i = 0; i < count; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            // The shape counts valid frames only, so the padding at the end of each stride stays
            // out of the dump.
            const int64_t shape[2] = {out.valid[static_cast<size_t>(i)], out.width};
            debug::dump_host_f32(name.c_str(), unprompted.data() + static_cast<size_t>(i) * stride, shape[0] * shape[1],
                                 shape, 2, "decoder.enc_out");
        }
    }
    return decode_batch_slices(s, count, s.encoder_output.data(), stride, s.encode_us, mel_us,
                               [&](int i, const float * slice) {
                                   // The end time comes from the clip's own sample count, since
                                   // the slice length reflects the longest clip in the batch.
                                   const int64_t end_ms = clip_ms(samples[i], m.hparams.frontend.sample_rate);
                                   return decode_and_populate(s, m, params, slice, out.valid[static_cast<size_t>(i)],
                                                              out.width, i, dump_name, end_ms);
                               });
}

}  // namespace

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int * n, int count,
                            const transcribe_run_params * params) {
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (s == nullptr || samples == nullptr || n == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const ParakeetModel *>(s->model);
    if (m == nullptr || count < 1 || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    if (params != nullptr) p = *params;
    if (p.diarize == TRANSCRIBE_TOGGLE_ON && m->diarizer_embedded)
        log_msg(TRANSCRIBE_LOG_WARN,
                "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded single-speaker "
                "(use transcribe_run for multitalker)");

    const longform::Params lp = longform_params(m->hparams);
    const auto needs_long_form = [&](int samples_n) { return m->hparams.has_vad && !longform::fits_one_segment(samples_n, lp); };
    // The route is picked again for each clip, so a single long clip brings the batch here while
    // the short ones still run in one shot.
    const auto serial = [&] {
        return run_batch_serial(*s, samples, n, count, [&](const float * pcm, int len) {
            return needs_long_form(len) ? run_longform(*s, *m, pcm, len, &p) : run_one_shot_inner(*s, *m, pcm, len, p);
        });
    };
    // The limit stays 0 without offline_hparams and is then never compared, because the test in
    // the loop checks offline_hparams first.
    const int64_t limit = m->offline_hparams ? full_attention_limit_samples(m->hparams, full_attention_limit_seconds()) : 0;
    for (int i = 0; i < count; ++i) {
        // Null and empty clips are passed over here; the mel pass below returns false for them,
        // which also ends in serial().
        if (samples[i] == nullptr || n[i] < 1) continue;
        if (needs_long_form(n[i]) || (m->offline_hparams && n[i] > limit)) return serial();
    }

    std::vector<std::vector<float>> features(static_cast<size_t>(count));
    std::vector<int32_t> frames(static_cast<size_t>(count), 0), mels(static_cast<size_t>(count), 0);
    const int64_t t0 = ggml_time_us();
    // Each worker writes only element i of vectors that were sized beforehand, so nothing
    // reallocates and no lock is needed.
    const bool all = parallel_for_all(count, s->n_threads, [&](int i) {
        if (samples[i] == nullptr || n[i] < 1) return false;
        int n_mels = 0, n_frames = 0;
        if (m->mel->compute(samples[i], static_cast<size_t>(n[i]), features[static_cast<size_t>(i)], n_mels, n_frames, 0,
                            0) != TRANSCRIBE_OK ||
            n_frames <= 0)
            return false;
        if (!m->hparams.length_masking)
            n_frames = m->mel->drop_nemo_padding_frame(features[static_cast<size_t>(i)], n_frames, static_cast<size_t>(n[i]));
        frames[static_cast<size_t>(i)] = n_frames;
        mels[static_cast<size_t>(i)] = n_mels;
        return true;
    });
    // Elapsed time of the parallel pass as a whole, not the sum over clips.
    const int64_t mel_us = ggml_time_us() - t0;
    // One failed clip discards the features of all of them; serial() starts again from the
    // samples.
    if (!all) return serial();
    return run_batch_encode(*s, *m, features, frames, n, *std::max_element(mels.begin(), mels.end()),
                            *std::max_element(frames.begin(), frames.end()), mel_us, p);
}

}  // namespace transcribe::parakeet
