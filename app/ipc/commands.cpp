/*
 * Turns the text of a page's request into a reply. The text is parsed into a command name and an
 * argument object, and the name is looked up in a table of commands. A command then goes through
 * two steps: its reader turns the arguments into a Work, and running that Work gives the reply's
 * JSON. Both steps pass through one guard, so a bad argument, a returned failure and an exception
 * all end as an error reply. The command's `runs` value decides which thread does each step.
 */
#include "app/ipc/commands.h"

#include "app/ipc/arguments.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <vector>

namespace orvel::commands {

namespace {

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// A body that throws is a failure like any other, so the page gets its reply and the thread
// that ran it goes on serving.
template <class F>
Result<typename std::invoke_result_t<F>::value_type> contained(std::string_view name, F && body) {
    // A failure the body returns passes through unchanged; only exceptions get the command's name
    // added.
    try {
        return body();
    } catch (const std::exception & e) {
        return fail(Error(e.what()).context("команда " + std::string(name) + " прервалась"));
    } catch (...) {
        return fail(Error("команда " + std::string(name) + " прервалась"));
    }
}

Reply reply_of(const Result<Json> & out) {
    if (!out) return error_reply(out.error());
    return {true, out->text};
}

Reply run(std::string_view name, const Work & work) {
    return reply_of(contained(name, [&] { return work(); }));
}

const json::Value & empty_object() {
    static const json::Value empty{json::Value::Kind::object};
    return empty;
}

const Command builtin[] = {
    {"calls_supported", Runs::here, "boolean", with([](const Context &) { return true; })},
};

void write_argument(json::Writer & out, const Argument & argument) {
    out.begin_object().key("key").string(argument.key).key("type").string(argument.type);
    out.key("expected").string(argument.expected).key("names").begin_array();
    for (const std::string_view name : argument.names) out.string(name);
    out.end_array().key("item").string(argument.item).key("optional").boolean(argument.optional).end_object();
}

}  // namespace

Reply error_reply(const Error & error) {
    json::Writer out;
    out.string(error.message());
    return {false, out.text()};
}

Reply not_found(std::string_view name) { return error_reply(Error("Command " + std::string(name) + " not found")); }

Reading::Reading(std::vector<Argument> arguments, Reader read, std::string_view result)
    : arguments(std::move(arguments)), result(result), read(std::move(read)) {
    // The parameter hides the member of the same name and has been moved from by now, hence
    // `this->`. The keys keep the order of the arguments.
    for (const Argument & argument : this->arguments) keys.push_back({argument.key, argument.optional});
}

std::string describe(std::span<const Command> table) {
    std::string out = "[";
    for (const Command & command : table) {
        json::Writer line;
        line.begin_object().key("name").string(command.name).key("arguments").begin_array();
        for (const Argument & argument : command.reading.arguments) write_argument(line, argument);
        line.end_array().key("reply").string(command.reply).end_object();
        // A size of 1 means only the opening bracket is there, so the first command gets no comma
        // before it.
        out += (out.size() == 1 ? "\n  " : ",\n  ") + line.text();
    }
    return out + "\n]\n";
}

Result<Arguments> Arguments::read(std::string_view command, const json::Value & arguments,
                                  std::span<const json::Field> keys) {
    const json::Shape shape{command, keys, false, missing_key};
    auto record = json::Record::read(arguments, shape);
    if (!record) return failure(record);
    return Arguments(command, keys, std::move(*record));
}

std::span<const Command> table() {
    // Built on the first call and not changed afterwards, so spans and pointers into it stay good
    // until the process ends.
    static const std::vector<Command> all = [] {
        std::vector<Command> joined(std::begin(builtin), std::end(builtin));
        for (const auto part : {recording_commands(), library_commands(), editing_commands(), folder_commands(),
                                download_commands(), update_commands()}) {
            joined.insert(joined.end(), part.begin(), part.end());
        }
        return joined;
    }();
    return all;
}

bool Dispatcher::dispatch(std::string_view name, std::shared_ptr<const json::Value> arguments, Replier reply) const {
    const auto found = std::ranges::find(table_, name, &Command::name);
    // The replier has not been called here, so the caller still owes the page an answer.
    if (found == table_.end()) return false;
    const Command * command = &*found;
    if (command->runs == Runs::here) {
        // The page's arguments are not looked at: the reader gets an empty object and no keys, so
        // a command marked `here` cannot take any. Its reply is sent before dispatch returns.
        auto none = Arguments::read(command->name, empty_object(), {});
        auto work = contained(command->name, [&] { return command->reading.read(context_, *none); });
        reply(work ? run(command->name, *work) : error_reply(work.error()));
        return true;
    }
    // The task may outlive this call, so it owns a copy of the context and a share of the
    // arguments. The command and the executor are held by plain pointer and must outlast it.
    executor_.spawn([command, context = context_, arguments = std::move(arguments), reply = std::move(reply),
                     executor = &executor_]() mutable {
        auto work = contained(command->name, [&]() -> Result<Work> {
            auto read = Arguments::read(command->name, *arguments, command->reading.keys);
            if (!read) return failure(read);
            return command->reading.read(context, *read);
        });
        // Each path through the task replies once: here for unreadable arguments, below for work
        // done in place, or from the blocking call that takes the replier over.
        if (!work) return reply(error_reply(work.error()));
        if (command->runs == Runs::task) return reply(run(command->name, *work));
        executor->spawn_blocking([command, work = std::move(*work), reply = std::move(reply)] {
            reply(run(command->name, work));
        });
    });
    return true;
}

Result<Request> read_request(std::string_view body) {
    static constexpr json::Field fields[] = {{"cmd"}, {"args", true}};
    static constexpr json::Shape shape{"IPC request", fields, false};
    auto value = json::parse(body);
    if (!value) return failure(value, "invalid IPC request");
    auto record = json::Record::read(*value, shape);
    if (!record) return failure(record, "invalid IPC request");
    std::string name = record->get(0, json::read_string);
    // The numbers 0 and 1 are positions in `fields`, so reordering that list means changing them
    // too.
    auto arguments = record->maybe(1, [](const json::Value & args) -> Result<json::Value> {
        if (args.kind != json::Value::Kind::object) return fail(json::invalid_type(args, "a map"));
        return args;
    });
    // The name is used only if the whole record was accepted; the arguments are filled in after
    // that check.
    auto request = std::move(*record).result(Request{std::move(name), nullptr});
    if (!request) return failure(request, "invalid IPC request");
    // A request with only "cmd" gets an empty object, so `arguments` is not null in a request that
    // was read.
    request->arguments = std::make_shared<const json::Value>(arguments ? std::move(*arguments) : empty_object());
    return request;
}

}  // namespace orvel::commands
