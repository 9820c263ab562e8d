// A stand-in for the engine's model, session and diarisation functions, linked
// in place of the real engine. Tests describe model files by path; the fake
// answers through the engine's C interface and counts what it was asked.
#pragma once

#include "transcribe.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::test::fake {

struct Token {
    std::string text;
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
};

struct SpeakerSegment {
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
    std::int32_t speaker_id = 0;  // from 1, as the engine numbers them
};

// What one recognition run leaves in its session.
struct RunOutput {
    transcribe_status status = 0;
    std::string text;
    std::string raw_text;
    std::string language;
    std::int32_t timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    std::vector<Token> tokens;
    std::vector<SpeakerSegment> speaker_segments;
    bool truncated = false;
    float decode_ms = 0;
};

struct DiarizeOutput {
    transcribe_status status = 0;
    std::vector<SpeakerSegment> segments;
};

struct DeviceSpec {
    std::string name = "CPU";
    std::string backend = "cpu";
    std::int32_t type = TRANSCRIBE_DEVICE_CPU;
    std::uint64_t memory_total = 0;
    std::uint64_t memory_free = 0;
};

struct ModelSpec {
    std::uint32_t roles = TRANSCRIBE_ROLE_ASR;
    std::int32_t timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
    std::vector<std::string> languages;
    std::int32_t min_samples = 1;  // the capability; runs on fewer samples are not refused
    std::optional<DeviceSpec> device = DeviceSpec{};
    int loads_allowed = -1;  // further loads fail with status 7; -1: no limit
    std::function<RunOutput(std::span<const float> samples, const transcribe_run_params & params)> run;
    std::function<DiarizeOutput(std::span<const float> samples, const transcribe_diarize_params & params)> diarize;
};

struct Counters {
    int loads = 0;  // calls of transcribe_model_load_file, failed ones included
    int runs = 0;   // calls of transcribe_run and transcribe_diarize_run
    int live_models = 0;
    int live_sessions = 0;
    int most_runs_on_one_model = 0;  // the most runs seen at once on any single loaded model
    int most_runs_at_once = 0;       // the most runs seen at once over all models
};

// Forgets every model file and zeroes the counters; loaded models stay valid.
void reset();
void set_version(std::string version);
void add_model(const std::string & path, ModelSpec spec);
Counters counters();

}  // namespace orvel::test::fake
