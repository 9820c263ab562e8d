// Recording and device commands: the recorder, the microphones and their check, the two
// permissions and the settings pages where they are granted.
#include "app/ipc/arguments.h"
#include "app/recording/computer.h"
#include "app/recording/microphone.h"

namespace orvel::commands {

namespace {

// Each body only hands the call on to the recorder, the microphone check or the system's
// permissions. The readers listed after a body fill its parameters in order, following the
// context. The reply type is written by hand and has to be kept in step with what the body
// returns.
const Command commands[] = {
    {"recording", Runs::task, "number | null", with([](const Context & c) { return c.app->recorder->current(); })},
    {"start_recording", Runs::pool, "number",
     with(
         [](const Context & c, std::string title, Asr model, std::optional<std::string> microphone, bool call) {
             // Even when the start then fails: the microphone belongs to the recording now.
             c.app->check->stop(std::nullopt);
             // The body owns its values, so they can be moved on. With no microphone named, the
             // empty optional is passed as it is.
             return c.app->recorder->start(std::move(title), model, std::move(microphone), call);
         },
         args::title, args::model, args::microphone, args::call)},
    {"stop_recording", Runs::pool, "void",
     with([](const Context & c, std::int64_t id) { return c.app->recorder->stop_one(id); }, args::id)},
    {"pause_recording", Runs::task, "void",
     with([](const Context & c, bool paused) { c.app->recorder->send(recording::Pause{paused}); }, args::paused)},
    {"switch_microphone", Runs::pool, "void",
     with([](const Context & c, std::optional<std::string> microphone) {
         return c.app->recorder->switch_microphone(std::move(microphone));
     }, args::microphone)},
    {"microphones", Runs::task, "Microphones", with([](const Context &) -> Result<Json> {
         auto found = microphone::list();
         if (!found) return failure(found);
         // The text is JSON already; wrapping it in Json sends it as written, while to_json does
         // not accept a bare string.
         return Json{microphone::serialize(*found)};
     })},
    {"check_microphone", Runs::pool, "number",
     with([](const Context & c, std::optional<std::string> microphone) {
         // The number in the reply is what `stop_microphone_check` takes to say which check it
         // means; `start_recording` names none.
         return c.app->check->start(std::move(microphone));
     }, args::microphone)},
    {"stop_microphone_check", Runs::task, "void",
     with([](const Context & c, std::uint64_t number) { c.app->check->stop(number); }, args::number)},
    {"microphone_allowed", Runs::pool, "boolean", with([](const Context &) { return microphone::allowed(); })},
    {"computer_allowed", Runs::pool, "boolean", with([](const Context &) { return computer::allowed(); })},
    {"open_computer_settings", Runs::task, "void",
     with([](const Context &) { return microphone::open_page(microphone::Page::computer); })},
    {"open_microphone_settings", Runs::task, "void",
     with([](const Context &) { return microphone::open_page(microphone::Page::microphone); })},
};

}  // namespace

// The table holds vectors and functions, so it is built during static initialisation; another
// file's static initialiser must not count on it being ready.
std::span<const Command> recording_commands() { return commands; }

}  // namespace orvel::commands
