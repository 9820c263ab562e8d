#include "arch/granite_speech/run.h"

#include "arch/granite_speech/encoder.h"
#include "base/dump.h"
#include "base/log.h"

#include <chrono>

namespace transcribe::granite {
namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The stacked mel rows and the audio embeddings of the samples.
transcribe_status encode(GraniteSession & s, const GraniteModel & m, const float * samples, int n) {
    const int64_t t0 = now_us();
    int frames = 0;
    if (const transcribe_status st = compute_mel_encoder_input(*m.frontend, samples, n, s.n_threads, s.features, frames);
        st != TRANSCRIBE_OK)
        return log_error(st, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
    s.mel_us = now_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {frames, m.hparams.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    return encode_audio(s, m, frames);
}

}  // namespace

transcribe_status run(transcribe_session * session, const float * samples, int n, const transcribe_run_params *) {
    auto * s = dynamic_cast<GraniteSession *>(session);
    if (s == nullptr || samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const GraniteModel *>(s->model);
    if (m == nullptr || !m->runnable())
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    debug::init();
    if (const transcribe_status st = encode(*s, *m, samples, n); st != TRANSCRIBE_OK) return st;
    return log_error(TRANSCRIBE_ERR_NOT_IMPLEMENTED, "granite run: the decoder is not built yet");
}

}  // namespace transcribe::granite
