/*
 * Talks to a PulseAudio server: lists sources and sinks, records one source and tells when the
 * default sink changes. The library's event thread runs the callbacks with the loop's lock held; a
 * calling thread takes that lock, starts an operation and waits until a callback signals the loop.
 * Both sides share one heap-allocated state, whose address the callbacks carry. Recorded blocks, a
 * lost recording and a changed sink are therefore handed over on the event thread, and the
 * functions called there must not call back into the connection, which would take the lock again.
 */
#include "app/platform/pulse.h"

#include <pulse/pulseaudio.h>

#include <string>
#include <utility>

namespace orvel::pulse {

namespace {

// Holds the event thread's lock for one scope.
class Lock {
public:
    // For calling threads only: the library's callbacks already run with the lock held, and the
    // event thread must not take it itself.
    explicit Lock(pa_threaded_mainloop * loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock &) = delete;
    Lock & operator=(const Lock &) = delete;

private:
    pa_threaded_mainloop * loop_;
};

// The server's error codes as the user reads them; the library's own texts are English.
std::string described(int code) {
    switch (code) {
    case PA_ERR_ACCESS: return "нет доступа";
    case PA_ERR_CONNECTIONREFUSED: return "сервер не запущен или не принимает соединения";
    case PA_ERR_CONNECTIONTERMINATED: return "связь с сервером прервалась";
    case PA_ERR_TIMEOUT: return "сервер не ответил вовремя";
    case PA_ERR_AUTHKEY: return "нет ключа доступа к серверу";
    case PA_ERR_INVALIDSERVER: return "неверный адрес сервера";
    case PA_ERR_NOENTITY: return "устройство не найдено";
    case PA_ERR_KILLED: return "устройство отключено";
    case PA_ERR_BUSY: return "устройство занято";
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return "сервер этого не умеет";
    case PA_ERR_VERSION:
    case PA_ERR_PROTOCOL: return "сервер говорит на другой версии протокола";
    case PA_ERR_IO: return "ошибка ввода-вывода";
    default: return "ошибка сервера " + std::to_string(code);
    }
}

// The native-order format of the same width that we ask a source for; none for what we
// do not read. 24 bits in 32 come as 32 bits, which the server widens exactly.
std::optional<Sample> sample_of(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_U8: return Sample::u8;
    case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: return Sample::s16;
    case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: return Sample::s24;
    case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE: case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: return Sample::s32;
    case PA_SAMPLE_FLOAT32LE: case PA_SAMPLE_FLOAT32BE: return Sample::f32;
    default: return std::nullopt;
    }
}

// The reverse of sample_of, but in the machine's byte order: on a little-endian machine an S16BE
// source becomes s16 and is asked for as S16LE, and the server swaps the bytes.
pa_sample_format_t format_of(Sample sample) {
    switch (sample) {
    case Sample::u8: return PA_SAMPLE_U8;
    case Sample::s16: return PA_SAMPLE_S16NE;
    case Sample::s24: return PA_SAMPLE_S24NE;
    case Sample::s32: return PA_SAMPLE_S32NE;
    case Sample::f32: return PA_SAMPLE_FLOAT32NE;
    }
    // Reached only by a value outside the enumeration; record() then refuses it through
    // pa_sample_spec_valid.
    return PA_SAMPLE_INVALID;
}

// Runs inside the listing callback, where the strings of `info` live only for the call, so they
// are copied. A source whose format has no Sample is still listed, with its format's name but
// without a spec.
Source source_of(const pa_source_info & info) {
    Source out;
    out.name = info.name ? info.name : "";
    out.description = info.description ? info.description : "";
    out.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    const char * format = pa_sample_format_to_string(info.sample_spec.format);
    out.format = format ? format : "invalid";
    if (const auto sample = sample_of(info.sample_spec.format); sample && info.sample_spec.channels > 0)
        out.spec = Spec{*sample, info.sample_spec.rate, info.sample_spec.channels};
    return out;
}

Sink sink_of(const pa_sink_info & info) {
    return Sink{info.name ? info.name : "", info.monitor_source_name ? info.monitor_source_name : "", info.sample_spec.rate};
}

// The 0 means not waiting until the woken thread accepts the signal, so a callback returns at
// once. The waiter goes on when the event thread lets go of the lock.
void wake(pa_threaded_mainloop * loop) { pa_threaded_mainloop_signal(loop, 0); }

// Collects the answers to one query. The library gets this object's address, so it must stay in
// place until State::finish returns.
template <class Info, class Convert>
struct Listing {
    pa_threaded_mainloop * loop;
    Convert convert;
    std::vector<decltype(convert(std::declval<const Info &>()))> found;
    bool failed = false;

    static void callback(pa_context *, const Info * info, int eol, void * self) {
        auto & listing = *static_cast<Listing *>(self);
        // `eol` is 0 with an entry, positive after the last one and negative on an error. The
        // waiter is woken at the end or on an error, not for each entry.
        if (eol < 0) listing.failed = true;
        if (info) listing.found.push_back(listing.convert(*info));
        if (eol != 0) wake(listing.loop);
    }
};

template <class Info, class Convert>
Listing<Info, Convert> listing(pa_threaded_mainloop * loop, Convert convert) {
    return Listing<Info, Convert>{loop, convert, {}, false};
}

}  // namespace

// Everything the callbacks reach. Apart from the setup in open(), before the event thread starts,
// it is touched with the loop's lock held.
struct Connection::State {
    pa_threaded_mainloop * loop = nullptr;
    pa_context * context = nullptr;
    pa_stream * stream = nullptr;
    Data data;
    Lost lost;
    // The default sink being watched, and whether its change was told.
    std::optional<Sink> watched;
    std::function<void()> changed;
    // Never reset, so `changed` runs at most once in the life of a connection.
    bool told = false;
    // The recording is running: failures before that are the opening's errors, not losses.
    bool recording = false;

    // Takes down however much was set up, so an early return in open() can simply drop the state.
    ~State() {
        if (!loop) return;
        {
            const Lock lock(loop);
            if (stream) {
                // Callbacks are detached before disconnecting, which changes the state and would
                // otherwise call into an object being destroyed.
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
            }
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_set_subscribe_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
            }
        }
        // The lock must be free here: stopping joins the event thread, which needs the lock to
        // leave its loop.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Reads the context's last error, so it is called with the lock held and before another
    // request can replace that error.
    Error error(std::string_view what) const { return Error(std::string(what) + ": " + described(pa_context_errno(context))); }

    // Waits, with the lock held, for an operation whose callbacks signal the loop.
    bool finish(pa_operation * operation) const {
        // No operation means the request was not even sent; the reason is in the context's error.
        if (!operation) return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        // An operation can also end cancelled, when the connection breaks. Its own callback does
        // not run then; the context's state callback from open() wakes the wait.
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

    // The one object of that name, none when there is none; with the lock held.
    template <class Info, class Convert, class Get>
    auto by_name(Get get, const std::string & name, Convert convert, std::string_view what)
        -> Result<std::optional<decltype(convert(std::declval<const Info &>()))>> {
        // Uses the list form of the answer for a single object: one entry and the end mark when
        // the name is known.
        auto list = listing<Info>(loop, convert);
        const bool done = finish(get(context, name.c_str(), decltype(list)::callback, &list));
        // An unknown name ends the listing with an error of its own kind.
        if (list.found.empty() && (pa_context_errno(context) == PA_ERR_NOENTITY || (done && !list.failed))) return std::nullopt;
        if (!done || list.failed) return fail(error(what));
        return std::move(list.found.front());
    }

    void tell_changed() {
        if (told) return;
        told = true;
        changed();
    }

    // Change events come on the event thread, which must not wait: the server's answer and
    // then the sink's come as callbacks of their own.
    static void on_event(pa_context * context, pa_subscription_event_type_t, std::uint32_t, void * self) {
        // One change of the system can bring a burst of events; once the change is told, the later
        // ones start no more requests.
        if (static_cast<State *>(self)->told) return;
        // Dropping our reference does not cancel the request: the library keeps its own until the
        // answer has come.
        if (pa_operation * op = pa_context_get_server_info(context, on_server, self)) pa_operation_unref(op);
    }
    static void on_server(pa_context * context, const pa_server_info * info, void * self) {
        auto & state = *static_cast<State *>(self);
        if (!info || state.told) return;
        const std::string now = info->default_sink_name ? info->default_sink_name : "";
        // Another name is a change by itself. With the same name the sink may still have changed
        // its rate, which takes a second request.
        if (now != state.watched->name) return state.tell_changed();
        if (pa_operation * op = pa_context_get_sink_info_by_name(context, now.c_str(), on_sink, self)) pa_operation_unref(op);
    }
    static void on_sink(pa_context *, const pa_sink_info * info, int eol, void * self) {
        auto & state = *static_cast<State *>(self);
        // The end mark and errors are passed over. For a sink watched at 48000 Hz, an answer with
        // 44100 tells the change, while a new volume at the same rate does not.
        if (eol == 0 && info && info->sample_spec.rate != state.watched->rate) state.tell_changed();
    }
};


// Moving a connection moves only the pointer, so the State address given to the callbacks stays
// valid.
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection &&) noexcept = default;
Connection & Connection::operator=(Connection &&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open() {
    auto state = std::make_unique<State>();
    state->loop = pa_threaded_mainloop_new();
    if (!state->loop) return fail("звуковой сервер: нет памяти");
    pa_proplist * properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Orvel");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "orvel");
    state->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(state->loop), "Orvel", properties);
    // The context has its own copy of the properties.
    pa_proplist_free(properties);
    if (!state->context) return fail("звуковой сервер: нет памяти");
    // Stays set for the whole connection: it wakes the loop below and also any operation waiting
    // when the connection breaks.
    pa_context_set_state_callback(state->context, [](pa_context *, void * loop) { wake(static_cast<pa_threaded_mainloop *>(loop)); },
                                  state->loop);
    if (pa_threaded_mainloop_start(state->loop) < 0) return fail("звуковой сервер: поток событий не запустился");
    // Declared after `state`, so on a failed return it unlocks before the state's destructor locks
    // again.
    const Lock lock(state->loop);
    // The null server name means the user's default server; NOAUTOSPAWN keeps the library from
    // starting one when none runs.
    if (pa_context_connect(state->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(state->error("звуковой сервер недоступен"));
    for (;;) {
        const pa_context_state_t now = pa_context_get_state(state->context);
        if (now == PA_CONTEXT_READY) break;
        // Failed or terminated: no further state will come, so waiting on would never end.
        if (!PA_CONTEXT_IS_GOOD(now)) return fail(state->error("звуковой сервер недоступен"));
        pa_threaded_mainloop_wait(state->loop);
    }
    return Connection(std::move(state));
}

Result<std::vector<Source>> Connection::sources() {
    const Lock lock(state_->loop);
    auto list = listing<pa_source_info>(state_->loop, source_of);
    if (!state_->finish(pa_context_get_source_info_list(state_->context, decltype(list)::callback, &list)) || list.failed)
        return fail(state_->error("звуковой сервер не отдал список источников"));
    return std::move(list.found);
}

Result<std::optional<Source>> Connection::source(const std::string & name) {
    const Lock lock(state_->loop);
    return state_->by_name<pa_source_info>(pa_context_get_source_info_by_name, name, source_of, "звуковой сервер не отдал источник");
}

Result<std::optional<Sink>> Connection::sink(const std::string & name) {
    const Lock lock(state_->loop);
    return state_->by_name<pa_sink_info>(pa_context_get_sink_info_by_name, name, sink_of, "звуковой сервер не отдал устройство вывода");
}

Result<Server> Connection::server() {
    struct Query {
        pa_threaded_mainloop * loop;
        std::optional<Server> found;
    } query{state_->loop, std::nullopt};
    // Held until after `query` has been read. The wait inside finish() releases it meanwhile,
    // which lets the callback run.
    const Lock lock(state_->loop);
    const auto callback = [](pa_context *, const pa_server_info * info, void * self) {
        auto & q = *static_cast<Query *>(self);
        // A failed request calls back without info; `found` then stays empty and the caller gets
        // an error.
        if (info)
            q.found = Server{info->default_source_name ? info->default_source_name : "",
                             info->default_sink_name ? info->default_sink_name : ""};
        wake(q.loop);
    };
    if (!state_->finish(pa_context_get_server_info(state_->context, callback, &query)) || !query.found)
        return fail(state_->error("звуковой сервер не ответил"));
    return std::move(*query.found);
}

Result<> Connection::record(const std::string & source, const Spec & spec, Data data, Lost lost) {
    const Lock lock(state_->loop);
    if (state_->stream) return fail("звуковой сервер: запись уже идёт");
    const pa_sample_spec sample{format_of(spec.sample), spec.rate, static_cast<std::uint8_t>(spec.channels)};
    // Also refuses a rate or channel count the library does not support, before a stream is made.
    if (!pa_sample_spec_valid(&sample)) return fail("звуковой сервер: неверный формат записи");
    state_->stream = pa_stream_new(state_->context, "Запись", &sample, nullptr);
    if (!state_->stream) return fail(state_->error("звуковой сервер не открыл запись"));
    // Stored before the callbacks are set and the stream connects, since both can be called while
    // this method still waits for the stream to be ready.
    state_->data = std::move(data);
    state_->lost = std::move(lost);

    pa_stream_set_state_callback(
        state_->stream,
        [](pa_stream * stream, void * self) {
            auto & state = *static_cast<State *>(self);
            const pa_stream_state_t now = pa_stream_get_state(stream);
            if (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) {
                // Only once: the stream stays in its final state.
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                // Before `recording` is set, the waiting loop in record() reports the failure as
                // its own error, so a failed start does not call `lost` as well.
                if (state.recording) state.lost(described(pa_context_errno(state.context)));
            }
            // Wakes the wait in record(), which reads the stream's state again after each signal.
            wake(state.loop);
        },
        state_.get());
    pa_stream_set_read_callback(
        state_->stream,
        [](pa_stream * stream, std::size_t, void * self) {
            auto & state = *static_cast<State *>(self);
            while (pa_stream_readable_size(stream) > 0) {
                const void * bytes = nullptr;
                std::size_t size = 0;
                if (pa_stream_peek(stream, &bytes, &size) < 0) return;
                // Nothing is buffered, so no fragment was taken and there is none to drop.
                if (size == 0) return;
                // A hole (no bytes for a stretch) carries nothing to deliver.
                if (bytes) state.data(std::span(static_cast<const std::byte *>(bytes), size));
                // Holes are dropped too, or the next peek would return the same one again. The
                // bytes belong to the library and are gone after this call, so `data` must use or
                // copy them before it returns.
                pa_stream_drop(stream);
            }
        },
        state_.get());

    // Fragments of about 20 ms keep the blocks small for the meter and the live text.
    pa_buffer_attr buffer{};
    // All ones leave the choice to the server. The three lengths on the next line matter for
    // playback only.
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
    // At 48000 Hz, two channels and 16 bits, 20 ms are 960 frames of 4 bytes, so 3840 bytes.
    buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &sample));
    // ADJUST_LATENCY lets the server set the source's own latency to suit the fragment size;
    // DONT_MOVE forbids moving the recording to another source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(state_->stream, source.c_str(), &buffer, flags) < 0)
        return fail(state_->error("звуковой сервер не открыл запись"));
    for (;;) {
        const pa_stream_state_t now = pa_stream_get_state(state_->stream);
        if (now == PA_STREAM_READY) {
            // Set with the lock still held, so the state callback cannot see a later failure
            // before this flag.
            state_->recording = true;
            return {};
        }
        if (!PA_STREAM_IS_GOOD(now)) return fail(state_->error("звуковой сервер не открыл запись"));
        pa_threaded_mainloop_wait(state_->loop);
    }
}

Result<> Connection::watch_default_sink(const Sink & sink, std::function<void()> changed) {
    const Lock lock(state_->loop);
    // Must be set before subscribing, as on_server and on_sink read it without checking.
    state_->watched = sink;
    state_->changed = std::move(changed);
    pa_context_set_subscribe_callback(state_->context, State::on_event, state_.get());
    // SERVER events cover the choice of another default sink, SINK events a change in a sink
    // itself, such as its rate.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    const auto on_done = [](pa_context *, int, void * loop) { wake(static_cast<pa_threaded_mainloop *>(loop)); };
    if (!state_->finish(pa_context_subscribe(state_->context, mask, on_done, state_->loop)))
        return fail(state_->error("звуковой сервер не сообщает о смене устройства вывода"));
    return {};
}

}  // namespace orvel::pulse
