/*
 * Implements the transcribe C interface with in-memory objects whose results come from a ModelSpec
 * registered per path. add_model stores a spec under a path, transcribe_model_load_file turns it
 * into a model, sessions are opened on that model, and a run calls the spec's callback and keeps
 * its output for the accessors to read. One State, guarded by a mutex, holds the registered files,
 * the version and the counters that tests read through counters(). Callbacks run outside that
 * mutex, so runs can overlap and the overlap can be measured. A model must outlive its sessions,
 * and pointers handed out by accessors point into the model or session they came from.
 */
#include "fake_engine.h"

#include "base/params.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

using namespace orvel::test::fake;

namespace {

// The fake's own objects behind the interface's opaque handles. The handle types themselves
// (transcribe_model and the rest) stay undefined here: the real engine defines them, and one
// program must never hold two definitions of one type.
struct Device {
    DeviceSpec spec;
};

struct Model {
    // Shared with the registry, so a loaded model keeps its spec and its strings when reset()
    // clears the files or add_model replaces the path.
    std::shared_ptr<const ModelSpec> spec;
    // A copy for each load: two loads of one path give two different device handles, each ending
    // with its model.
    std::optional<Device> device;
    // Each entry is the c_str() of a string inside spec, so it stays valid as long as spec is
    // held.
    std::vector<const char *> languages;  // the capability record points here
    // Atomic because RunScope changes it outside the state mutex, from whichever thread is
    // running.
    std::atomic<int> runs_inside{0};
};

// The model is borrowed, not owned. open_session builds this type and DiarizeSession with the same
// braces, so both need the model pointer first and one result member after it.
struct Session {
    Model * model;
    RunOutput output;
};

struct DiarizeSession {
    Model * model;
    std::vector<SpeakerSegment> segments;
};

// Each handle type and the object it stands for.
template <class Handle> struct Behind;
// The primary template has no definition, so using object() on a handle type without a line here
// fails to compile.
template <> struct Behind<transcribe_device> { using type = Device; };
template <> struct Behind<transcribe_model> { using type = Model; };
template <> struct Behind<transcribe_session> { using type = Session; };
template <> struct Behind<transcribe_diarize_session> { using type = DiarizeSession; };

// Turns a handle back into its object and carries const over: a const handle gives a const object.
// A null handle gives a null pointer, which is why callers test the result rather than the handle.
template <class Handle>
auto * object(Handle * h) {
    using Object = typename Behind<std::remove_const_t<Handle>>::type;
    return reinterpret_cast<std::conditional_t<std::is_const_v<Handle>, const Object, Object> *>(h);
}

// The reverse of object(). Handle can't be deduced and is named by the caller, while Object
// follows from the argument.
template <class Handle, class Object>
Handle * handle(Object * o) {
    return reinterpret_cast<Handle *>(o);
}

// Every member below the mutex is read and written with it held.
struct State {
    std::mutex mutex;
    std::string version = "0.6.0";
    std::map<std::string, std::shared_ptr<const ModelSpec>> files;
    std::map<std::string, int> loads_of;
    Counters counters;
    int runs_inside = 0;
};

// Built on first use and kept for the life of the program, so what one test registers is still
// there for the next until reset() is called.
State & state() {
    static State s;
    return s;
}

// Counts a run as inside the engine on its model for as long as it lives.
class RunScope {
public:
    explicit RunScope(Model * model) : model_(model) {
        // The value after the increment is this run's own view of the overlap: with two runs on
        // one model, the second sees 2. Two runs on two different models give 1 each here but 2
        // for most_runs_at_once.
        const int on_model = ++model_->runs_inside;
        std::lock_guard lock(state().mutex);
        Counters & c = state().counters;
        ++c.runs;
        c.most_runs_on_one_model = std::max(c.most_runs_on_one_model, on_model);
        c.most_runs_at_once = std::max(c.most_runs_at_once, ++state().runs_inside);
    }
    ~RunScope() {
        // Undoes both increments of the constructor on every way out of a run. The peaks and the
        // run total stay as they are.
        --model_->runs_inside;
        std::lock_guard lock(state().mutex);
        --state().runs_inside;
    }
    // A copy would decrement twice for one increment, leaving the running counts too low.
    RunScope(const RunScope &) = delete;
    RunScope & operator=(const RunScope &) = delete;

private:
    Model * model_;
};

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex can't be locked
// twice by one thread.
void count_live(int Counters::*field, int delta) {
    std::lock_guard lock(state().mutex);
    state().counters.*field += delta;
}

transcribe_speaker_segment raw_segment(const SpeakerSegment & s) {
    transcribe_speaker_segment raw;
    transcribe_speaker_segment_init(&raw);
    raw.t0_ms = s.t0_ms;
    raw.t1_ms = s.t1_ms;
    raw.speaker_id = s.speaker_id;
    // The score is NaN for every segment, so comparing it with == is false even against itself;
    // test it with isnan.
    raw.score = __builtin_nanf("");
    return raw;
}

// The engine's accessor rules: 1 for no record, 14 below the minimum, zeros out of range.
template <class Raw, class Build>
transcribe_status get_record(bool in_range, Raw * out, Build build) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    Raw value;
    transcribe::StructRule<Raw>::init(&value);
    // The builders dereference the session without a check of their own. Their callers fold the
    // null test into in_range, so skipping build here is what keeps a null session or a bad index
    // away from them.
    if (in_range) build(value);
    return transcribe::copy_out(value, out);
}

// A session of either kind, refused for a model without `role`.
template <class Handle, class Params>
transcribe_status open_session(transcribe_model * model_handle, const Params * params, uint32_t role, Handle ** out) {
    Model * model = object(model_handle);
    if (model == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // The copy is thrown away: copying in serves to reject bad parameters. This comes before the
    // role test, so a call with both problems reports the parameter error.
    if (params != nullptr) {
        Params copy;
        if (const auto status = transcribe::copy_in(params, copy); status != 0) return status;
    }
    if ((model->spec->roles & role) == 0) return TRANSCRIBE_ERR_ROLE;
    // Counted after the last check, so a refused open leaves live_sessions unchanged.
    // close_session takes the count back.
    count_live(&Counters::live_sessions, 1);
    *out = handle<Handle>(new typename Behind<Handle>::type{model, {}});
    return TRANSCRIBE_OK;
}

template <class Handle>
void close_session(Handle * session) {
    if (session == nullptr) return;
    count_live(&Counters::live_sessions, -1);
    delete object(session);
}

// The argument checks of a run, and the caller's parameters over the defaults.
template <class Session, class Params>
transcribe_status check_run(Session * session, const float * samples, int n, const Params * params, Params & copy) {
    // Null samples are accepted with a length of 0: (null, 0) passes, while (null, 160) and
    // (samples, -1) are refused.
    if (session == nullptr || (samples == nullptr && n > 0) || n < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe::StructRule<Params>::init(&copy);
    return params == nullptr ? TRANSCRIBE_OK : transcribe::copy_in(params, copy);
}

}  // namespace

namespace orvel::test::fake {

void reset() {
    std::lock_guard lock(state().mutex);
    state().files.clear();
    state().loads_of.clear();
    // Live counts survive the reset because their objects do. With one model still loaded, zeroing
    // live_models would make its later free bring the count to -1 instead of 0. The version and
    // the number of runs in progress are left alone too.
    const Counters old = state().counters;
    state().counters = Counters{};
    state().counters.live_models = old.live_models;
    state().counters.live_sessions = old.live_sessions;
}

// Replaces the string that transcribe_version points into, so callers must fetch the version again
// afterwards.
void set_version(std::string version) {
    std::lock_guard lock(state().mutex);
    state().version = std::move(version);
}

void add_model(const std::string & path, ModelSpec spec) {
    std::lock_guard lock(state().mutex);
    // Replacing a path affects later loads; models already loaded keep the old spec. The path's
    // load count carries on: after two loads, a new spec with loads_allowed 1 refuses the next
    // load, as 3 > 1.
    state().files[path] = std::make_shared<const ModelSpec>(std::move(spec));
}

Counters counters() {
    std::lock_guard lock(state().mutex);
    return state().counters;
}

}  // namespace orvel::test::fake

extern "C" {

const char * transcribe_version(void) {
    std::lock_guard lock(state().mutex);
    return state().version.c_str();
}

transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_load_params * params,
                                             transcribe_model ** out) {
    if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (params != nullptr) {
        transcribe_model_load_params copy;
        if (const auto status = transcribe::copy_in(params, copy); status != 0) return status;
    }
    std::lock_guard lock(state().mutex);
    // Counts attempts that pass the argument checks, including those for unknown paths and those
    // refused below.
    ++state().counters.loads;
    const auto file = state().files.find(path);
    if (file == state().files.end()) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    const int loads = ++state().loads_of[path];
    // A negative loads_allowed means no limit and 0 refuses every load. With 2, the third load and
    // those after it report out of memory, since refused loads count as well.
    if (file->second->loads_allowed >= 0 && loads > file->second->loads_allowed) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    auto * model = new Model{file->second, std::nullopt, {}, {}};
    if (file->second->device) model->device = Device{*file->second->device};
    for (const auto & language : file->second->languages) model->languages.push_back(language.c_str());
    // Incremented directly because the mutex is already held here; count_live would lock it again.
    ++state().counters.live_models;
    *out = handle<transcribe_model>(model);
    return TRANSCRIBE_OK;
}

void transcribe_model_free(transcribe_model * model_handle) {
    auto * model = object(model_handle);
    if (model == nullptr) return;
    // Sessions still open on the model are not closed here, so free them first.
    count_live(&Counters::live_models, -1);
    delete model;
}

uint32_t transcribe_model_roles(const transcribe_model * model_handle) {
    auto * model = object(model_handle);
    return model == nullptr ? 0 : model->spec->roles;
}

transcribe_device * transcribe_model_device(const transcribe_model * model_handle) {
    auto * model = object(model_handle);
    if (model == nullptr || !model->device) return nullptr;
    // The interface returns a mutable handle from a const model, hence the cast. The handle points
    // inside the model and must not be used after the model is freed.
    return handle<transcribe_device>(const_cast<Device *>(&*model->device));
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model * model_handle, transcribe_capabilities * out) {
    auto * model = object(model_handle);
    if (model == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if ((model->spec->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE;
    transcribe_capabilities value;
    transcribe_capabilities_init(&value);
    value.sample_rate = 16000;
    value.n_languages = static_cast<int32_t>(model->languages.size());
    // Points at the model's own array, valid until the model is freed. An empty list is reported
    // as null with a count of 0.
    value.languages = model->languages.empty() ? nullptr : model->languages.data();
    value.timestamp_granularity = model->spec->timestamp_granularity;
    value.min_samples = model->spec->min_samples;
    return transcribe::copy_out(value, out);
}

transcribe_status transcribe_device_get_info(transcribe_device * device_handle, transcribe_device_info * out) {
    auto * device = object(device_handle);
    if (device == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_device_info value;
    transcribe_device_info_init(&value);
    value.name = device->spec.name.c_str();
    value.description = device->spec.name.c_str();
    value.backend = device->spec.backend.c_str();
    value.memory_total = device->spec.memory_total;
    value.memory_free = device->spec.memory_free;
    value.type = device->spec.type;
    return transcribe::copy_out(value, out);
}

transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out) {
    return open_session(model, params, TRANSCRIBE_ROLE_ASR, out);
}

void transcribe_session_free(transcribe_session * session) { close_session(session); }

transcribe_status transcribe_run(transcribe_session * session_handle, const float * samples, int n,
                                 const transcribe_run_params * params) {
    auto * session = object(session_handle);
    transcribe_run_params copy;
    if (const auto status = check_run(session, samples, n, params, copy); status != 0) return status;
    // Clears the last result once the arguments are accepted, so a spec without a callback leaves
    // an empty output. A call refused above keeps the previous result readable.
    session->output = {};
    // Opened after the checks, so refused calls don't count as runs, and held until the callback
    // has returned.
    RunScope scope(session->model);
    // The whole output is stored whatever its status, so text and tokens from a failed or
    // truncated run can still be read.
    if (session->model->spec->run) session->output = session->model->spec->run({samples, size_t(n)}, copy);
    return session->output.status;
}

bool transcribe_was_truncated(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session != nullptr && session->output.truncated;
}

// The pointer is valid until the next accepted run on this session or until the session is freed;
// the same holds for the raw text and the language.
const char * transcribe_full_text(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? "" : session->output.text.c_str();
}

const char * transcribe_raw_text(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? "" : session->output.raw_text.c_str();
}

const char * transcribe_detected_language(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? "" : session->output.language.c_str();
}

int transcribe_returned_timestamp_kind(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? 0 : session->output.timestamp_kind;
}

// Fixed at 0, and the segment and word getters agree by treating every index as out of range.
int transcribe_n_segments(const transcribe_session *) { return 0; }
int transcribe_n_words(const transcribe_session *) { return 0; }

int transcribe_n_tokens(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? 0 : static_cast<int>(session->output.tokens.size());
}

int transcribe_n_speaker_segments(const transcribe_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? 0 : static_cast<int>(session->output.speaker_segments.size());
}

transcribe_status transcribe_get_segment(const transcribe_session *, int, transcribe_segment * out) {
    return get_record(false, out, [](transcribe_segment &) {});
}

transcribe_status transcribe_get_word(const transcribe_session *, int, transcribe_word * out) {
    return get_record(false, out, [](transcribe_word &) {});
}

transcribe_status transcribe_get_token(const transcribe_session * session_handle, int index, transcribe_token * out) {
    auto * session = object(session_handle);
    // With three tokens, index 2 is filled in, while -1 and 3 give the record's initial values and
    // no error of their own.
    const bool in_range = session != nullptr && index >= 0 && index < transcribe_n_tokens(session_handle);
    return get_record(in_range, out, [&](transcribe_token & raw) {
        const Token & token = session->output.tokens[index];
        // The id is the token's position in the output, not a vocabulary id, and the probability
        // is fixed at 1.
        raw.id = index;
        raw.p = 1.0f;
        raw.t0_ms = token.t0_ms;
        raw.t1_ms = token.t1_ms;
        raw.text = token.text.c_str();
    });
}

transcribe_status transcribe_get_speaker_segment(const transcribe_session * session_handle, int index,
                                                 transcribe_speaker_segment * out) {
    auto * session = object(session_handle);
    const bool in_range = session != nullptr && index >= 0 && index < transcribe_n_speaker_segments(session_handle);
    return get_record(in_range, out, [&](transcribe_speaker_segment & raw) {
        raw = raw_segment(session->output.speaker_segments[index]);
    });
}

transcribe_status transcribe_get_timings(const transcribe_session * session_handle, transcribe_timings * out) {
    auto * session = object(session_handle);
    if (session == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_timings value;
    transcribe_timings_init(&value);
    value.decode_ms = session->output.decode_ms;
    return transcribe::copy_out(value, out);
}

transcribe_status transcribe_diarize_session_init(transcribe_model * model,
                                                  const transcribe_diarize_session_params * params,
                                                  transcribe_diarize_session ** out) {
    return open_session(model, params, TRANSCRIBE_ROLE_DIARIZE, out);
}

void transcribe_diarize_session_free(transcribe_diarize_session * session) { close_session(session); }

transcribe_status transcribe_diarize_run(transcribe_diarize_session * session_handle, const float * samples, int n,
                                         const transcribe_diarize_params * params) {
    auto * session = object(session_handle);
    transcribe_diarize_params copy;
    if (const auto status = check_run(session, samples, n, params, copy); status != 0) return status;
    session->segments.clear();
    RunScope scope(session->model);
    DiarizeOutput output;
    if (session->model->spec->diarize) output = session->model->spec->diarize({samples, size_t(n)}, copy);
    // Unlike transcribe_run, a failed run keeps no result: the segments were cleared above and
    // stay empty unless the status is 0.
    if (output.status == 0) session->segments = std::move(output.segments);
    return output.status;
}

int transcribe_diarize_n_segments(const transcribe_diarize_session * session_handle) {
    auto * session = object(session_handle);
    return session == nullptr ? 0 : static_cast<int>(session->segments.size());
}

// Reads what the last diarize run stored, under the same range rule as the getters for
// transcription sessions.
transcribe_status transcribe_diarize_get_segment(const transcribe_diarize_session * session_handle, int index,
                                                 transcribe_speaker_segment * out) {
    auto * session = object(session_handle);
    const bool in_range = session != nullptr && index >= 0 && index < transcribe_diarize_n_segments(session_handle);
    return get_record(in_range, out, [&](transcribe_speaker_segment & raw) { raw = raw_segment(session->segments[index]); });
}

}  // extern "C"
