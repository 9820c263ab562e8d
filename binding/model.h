// A loaded engine model, shared by its handles and the sessions made from it.
#pragma once

#include "binding/backend.h"
#include "binding/error.h"
#include "binding/result.h"
#include "transcribe.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvel::binding {

class Session;
class DiarizeSession;

// Load options; everything in the application loads with the defaults.
struct ModelOptions {
    transcribe_backend_request backend = 0;  // automatic
    transcribe_device * device = nullptr;
    bool no_mmap = false;
    bool metadata_only = false;
};

struct SessionOptions {
    std::int32_t threads = 0;         // 0: the engine's default
    std::int32_t context_length = 0;  // 0: the family's default
    std::uint8_t mode = 0;            // 0..2
};

struct Capabilities {
    std::int32_t sample_rate = 0;
    std::vector<std::string> languages;
    TimestampKind timestamp_granularity = TimestampKind::None;
    bool language_detection = false;
    bool translation = false;
    bool streaming = false;
    std::int64_t max_audio_ms = 0;  // 0: no limit
    std::vector<std::string> translation_targets;
    std::int32_t min_samples = 1;  // a run on fewer samples is refused
};

class ModelInner {
public:
    explicit ModelInner(transcribe_model * raw) : raw_(raw) {}
    ~ModelInner() { transcribe_model_free(raw_); }
    ModelInner(const ModelInner &) = delete;
    ModelInner & operator=(const ModelInner &) = delete;

    transcribe_model * raw() const { return raw_; }

    // The busy guard: one engine run at a time on this model, refused while a stream is active.
    template <class Call>
    Result<std::invoke_result_t<Call &>> with_compute(std::string_view busy, Call && call) {
        std::lock_guard lock(mutex_);
        if (stream_active_) return std::unexpected(Error(ErrorKind::Busy, std::string(busy)));
        return call();
    }

private:
    std::mutex mutex_;
    bool stream_active_ = false;  // nothing sets it yet; runs respect it
    transcribe_model * raw_;
};

class Model {
public:
    static Result<Model> load(const std::filesystem::path & path, const ModelOptions & options = {});

    Result<Capabilities> capabilities() const;
    std::uint32_t roles() const;
    Result<Device> device() const;

    Result<Session> session_with(const SessionOptions & options) const;
    Result<DiarizeSession> diarize_session() const;

    ModelInner & inner() const { return *inner_; }

private:
    explicit Model(std::shared_ptr<ModelInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ModelInner> inner_;
};

}  // namespace orvel::binding
