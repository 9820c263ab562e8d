/*
 * Parses a call posted by the page and routes it by name, either to the shell's own commands,
 * answered at once through the window, or to the dispatcher, which may answer later. Replies leave
 * as a success flag and JSON text.
 */
#include "app/shell/bridge.h"

#include "app/config.h"
#include "app/shell/main_thread.h"

#include <array>

namespace orvel::shell {

namespace {

commands::Reply text(std::string_view value) {
    json::Writer out;
    out.string(value);
    return {true, out.text()};
}

// The answer of commands that succeed with nothing to tell.
const commands::Reply null{true, "null"};

}  // namespace

void Bridge::handle(std::string body, Respond respond) {
    const auto request = commands::read_request(body);
    if (!request) {
        const commands::Reply reply = commands::error_reply(request.error());
        return respond(reply.ok, reply.json);
    }
    // The prefix decides alone: an unknown "shell:" name ends in shell_command's not-found reply
    // and never reaches the dispatcher.
    if (request->name.starts_with("shell:")) {
        const commands::Reply reply = shell_command(*request);
        return respond(reply.ok, reply.json);
    }
    // Holds its own copy of `respond`, since the answer may come after handle has returned and the
    // not-found path below still needs the original.
    auto reply_on_main = [respond](commands::Reply reply) {
        on_main([respond, reply = std::move(reply)] { respond(reply.ok, reply.json); });
    };
    // With no dispatcher yet, or one that does not take the name, control falls through to the
    // not-found reply.
    if (dispatcher_ && dispatcher_->dispatch(request->name, request->arguments, reply_on_main)) return;
    const commands::Reply reply = commands::not_found(request->name);
    respond(reply.ok, reply.json);
}

commands::Reply Bridge::shell_command(const commands::Request & request) {
    const std::string_view name = request.name;
    if (name == "shell:version") return text(config::version);
    if (name == "shell:name") return text(config::product_name);
    if (name == "shell:start_drag") {
        window_.start_drag();
        return null;
    }
    if (name == "shell:toggle_maximize") {
        window_.toggle_maximize();
        return null;
    }
    if (name == "shell:request_attention") {
        window_.request_attention();
        return null;
    }
    if (name == "shell:set_theme") {
        static constexpr json::Field keys[] = {{"theme", true}};
        static constexpr std::array<std::string_view, 2> themes = {"light", "dark"};
        auto arguments = commands::Arguments::read(name, *request.arguments, keys);
        if (!arguments) return commands::error_reply(arguments.error());
        const auto theme = arguments->maybe(0, [](const json::Value & value) {
            return json::read_name(value, themes, "light or dark");
        });
        const auto chosen = std::move(*arguments).result(theme);
        if (!chosen) return commands::error_reply(chosen.error());
        // Two layers are opened here: the result, checked above, and the optional index within it.
        // Index 1 selects "dark"; an absent index passes nullopt to the window.
        window_.set_theme(*chosen ? std::optional(themes[**chosen]) : std::nullopt);
        return null;
    }
    return commands::not_found(name);
}

}  // namespace orvel::shell
