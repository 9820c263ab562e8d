#include "binding/diarize.h"

#include "binding/types.h"


namespace orvel::binding {

Result<DiarizeSession> Model::diarize_session() const {
    transcribe_diarize_session_params params;
    transcribe_diarize_session_params_init(&params);
    params.n_threads = 0;
    transcribe_diarize_session * raw = nullptr;
    const transcribe_status status = transcribe_diarize_session_init(inner_->raw(), &params, &raw);
    if (status != 0) return std::unexpected(error_for_status(status, "diarize session init"));
    return DiarizeSession(*this, raw);
}

Result<std::vector<SpeakerSegment>> DiarizeSession::run(std::span<const float> samples,
                                                        const DiarizeExtension & extension) {
    auto count = engine_length(samples.size());
    if (!count) return std::unexpected(std::move(count.error()));
    const DiarizeExtRaw raw_extension = materialize(extension);
    transcribe_diarize_params params;
    transcribe_diarize_params_init(&params);
    params.extension = raw_extension.get();

    // The segments are read back under the guard too: they belong to this run.
    auto result = model_.inner().with_compute(
        "a stream is active on this model; finish or drop it before diarize run()",
        [&]() -> Result<std::vector<SpeakerSegment>> {
            const transcribe_status status = transcribe_diarize_run(raw_.get(), samples.data(), *count, &params);
            if (status != 0) return std::unexpected(error_for_status(status, "diarize run"));
            std::vector<SpeakerSegment> segments;
            const int n = transcribe_diarize_n_segments(raw_.get());
            for (int i = 0; i < n; ++i) {
                transcribe_speaker_segment segment;
                transcribe_speaker_segment_init(&segment);
                transcribe_diarize_get_segment(raw_.get(), i, &segment);
                segments.push_back(from_raw(segment));
            }
            return segments;
        });
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*result);
}

}  // namespace orvel::binding
