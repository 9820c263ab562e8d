// Recording and device commands: the recorder, the microphones and their check, the two
// permissions and the settings pages where they are granted.
#include "app/ipc/topics.h"
#include "app/recording/computer.h"
#include "app/recording/microphone.h"

namespace orvel::commands {

namespace {

constexpr json::Field start_keys[] = {{"title"}, {"model"}, {"microphone", true}, {"call"}};
constexpr json::Field id_key[] = {{"id"}};
constexpr json::Field paused_key[] = {{"paused"}};
constexpr json::Field microphone_key[] = {{"microphone", true}};
constexpr json::Field number_key[] = {{"number"}};

const auto microphone_id = or_none(json::read_string);

const Command commands[] = {
    {"recording", Runs::task, {}, with([](const Context & c) { return c.app->recorder->current(); })},
    {"start_recording", Runs::pool, start_keys,
     with(
         [](const Context & c, std::string title, Asr model, std::optional<std::string> microphone, bool call) {
             // Even when the start then fails: the microphone belongs to the recording now.
             c.app->check->stop(std::nullopt);
             return c.app->recorder->start(std::move(title), model, std::move(microphone), call);
         },
         json::read_string, read_asr, microphone_id, json::read_bool)},
    {"stop_recording", Runs::pool, id_key,
     with([](const Context & c, std::int64_t id) { return c.app->recorder->stop_one(id); }, json::read_i64)},
    {"pause_recording", Runs::task, paused_key,
     with([](const Context & c, bool paused) { c.app->recorder->send(recording::Pause{paused}); }, json::read_bool)},
    {"switch_microphone", Runs::pool, microphone_key,
     with([](const Context & c, std::optional<std::string> microphone) {
         return c.app->recorder->switch_microphone(std::move(microphone));
     }, microphone_id)},
    {"microphones", Runs::task, {}, with([](const Context &) -> Result<Json> {
         auto found = microphone::list();
         if (!found) return failure(found);
         return Json{microphone::serialize(*found)};
     })},
    {"check_microphone", Runs::pool, microphone_key,
     with([](const Context & c, std::optional<std::string> microphone) {
         return c.app->check->start(std::move(microphone));
     }, microphone_id)},
    {"stop_microphone_check", Runs::task, number_key,
     with([](const Context & c, std::uint64_t number) { c.app->check->stop(number); }, json::read_u64)},
    {"microphone_allowed", Runs::pool, {}, with([](const Context &) { return microphone::allowed(); })},
    {"computer_allowed", Runs::pool, {}, with([](const Context &) { return computer::allowed(); })},
    {"open_computer_settings", Runs::task, {},
     with([](const Context &) { return microphone::open_page(microphone::Page::computer); })},
    {"open_microphone_settings", Runs::task, {},
     with([](const Context &) { return microphone::open_page(microphone::Page::microphone); })},
};

}  // namespace

std::span<const Command> recording_commands() { return commands; }

}  // namespace orvel::commands
