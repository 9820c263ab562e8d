/*
 * Turns each update into one JSON object and hands it to the shell. The type held by the variant
 * picks the fields, and the "type" key tells the reader which kind arrived. States are checked
 * before they are emitted, so a request for attention goes out ahead of the event that shows the
 * trouble.
 */
#include "app/recording/announce.h"

#include <array>

namespace orvel::recording {

namespace {

// Indexed by the value of Live, so the order must follow the enum: Live::off is 2 and gives "off".
constexpr std::array<std::string_view, 3> live_names{"loading", "ready", "off"};

void write_state(json::Writer & out, const State & state) {
    out.key("type").string("state").key("id").integer(state.id).key("elapsedMs").integer(state.elapsed_ms);
    out.key("paused").boolean(state.paused).key("live").string(live_names[static_cast<std::size_t>(state.live)]);
    // The microphone's fields lie flat in the state object; the computer's signal has the same
    // keys, so it gets an object of its own.
    write_signal_fields(out, state.microphone);
    out.key("computer");
    if (state.computer) write_signal(out, *state.computer);
    else out.null();
}

void write_text(json::Writer & out, const Text & text) {
    out.key("type").string("text").key("id").integer(text.id).key("phrases");
    write(out, text.phrases);
    out.key("draft").begin_array();
    for (const Segment & segment : text.draft) write_segment(out, segment);
    out.end_array();
}

// A silent computer track does not count, nor do quiet, loud and overrun on either input.
bool trouble(const State & state) {
    const auto warning = state.microphone.warning;
    if (warning == InputWarning::missing || warning == InputWarning::silent) return true;
    return state.computer && state.computer->warning == InputWarning::missing;
}

}  // namespace

std::string serialize(const Update & update) {
    json::Writer out;
    out.begin_object();
    if (const auto * state = std::get_if<State>(&update)) {
        write_state(out, *state);
    } else if (const auto * text = std::get_if<Text>(&update)) {
        write_text(out, *text);
    } else if (const auto * switched = std::get_if<Switched>(&update)) {
        out.key("type").string("switched").key("microphone").string(switched->microphone);
    } else {
        const auto & stopped = std::get<Stopped>(update);
        out.key("type").string("stopped").key("id").integer(stopped.id).key("error");
        if (stopped.error) out.string(*stopped.error);
        else out.null();
    }
    out.end_object();
    return out.text();
}

Announce announcer(std::shared_ptr<Shell> shell) {
    // Shared, because copies of a std::function copy the lambda and must still keep one flag
    // between them.
    auto attention = std::make_shared<std::atomic<bool>>(false);
    return [shell = std::move(shell), attention](const Update & update) {
        if (const auto * state = std::get_if<State>(&update)) {
            if (!trouble(*state)) attention->store(false);
            else if (!attention->exchange(true)) shell->request_attention();
        }
        shell->emit("recording", serialize(update));
    };
}

}  // namespace orvel::recording
