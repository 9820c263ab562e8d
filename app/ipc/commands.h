// The command dispatcher: the page calls the back end by command name with a JSON object of
// named arguments and gets exactly one reply, the result as JSON or the error's whole chain as
// one JSON string. Each command runs on the dispatcher's thread ("here"), in a task of the run
// time ("task"), or, when it may wait for long, on the run time's blocking pool ("pool"); the
// dispatcher itself only matches the name and starts the task, so it never waits for a body.
#pragma once

#include "app/desktop.h"
#include "app/threads/executor.h"
#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvel {

struct App;

namespace commands {

// One reply to the page: on success the result's JSON, on failure the error as a JSON string.
struct Reply {
    bool ok = true;
    std::string json;

    bool operator==(const Reply &) const = default;
};
// Takes the one reply of a call; called on whichever thread finished the body.
using Replier = std::function<void(Reply)>;

// The failure reply: the whole context chain, outermost first, joined by ": ".
Reply error_reply(const Error & error);
// What the shell answers for a name no command has.
Reply not_found(std::string_view name);

// A JSON text the body has written itself.
struct Json {
    std::string text;
};

// What a body receives from the shell, not from the page.
struct Context {
    std::shared_ptr<App> app;
    std::shared_ptr<Desktop> shell;
};

// A call's arguments, each read once by its key through the strict record reader: repeated
// keys are refused, a missing required key reads "command {name} missing required key {key}"
// and a value of the wrong type "invalid args `{key}` for command `{name}`: {cause}".
class Arguments {
public:
    static Result<Arguments> read(std::string_view command, const json::Value & arguments,
                                  std::span<const json::Field> keys);

    // The typed reads of json::Record, by the key's index; ask for the outcome once with result().
    template <class Read>
    auto get(std::size_t key, Read read) {
        return record_.get(key, keyed(key, std::move(read)));
    }
    template <class Read>
    auto maybe(std::size_t key, Read read) {
        return record_.maybe(key, keyed(key, std::move(read)));
    }
    template <class T>
    Result<T> result(T value) && {
        return std::move(record_).result(std::move(value));
    }

private:
    Arguments(std::string_view command, std::span<const json::Field> keys, json::Record record)
        : command_(command), keys_(keys), record_(std::move(record)) {}

    template <class Read>
    auto keyed(std::size_t key, Read read) {
        using R = std::invoke_result_t<Read, const json::Value &>;
        return [this, key, read = std::move(read)](const json::Value & value) -> R {
            R out = read(value);
            if (out) return out;
            return failure(out, "invalid args `" + std::string(keys_[key].name) + "` for command `" +
                                    std::string(command_) + "`");
        };
    }

    std::string_view command_;
    std::span<const json::Field> keys_;
    json::Record record_;
};

// A body's result turned into the reply's JSON: nothing is null; a bool, an integer and an
// optional integer as themselves; Json as written.
using Work = std::function<Result<Json>()>;

template <class T>
Json to_json(const T & value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return {value ? "true" : "false"};
    } else if constexpr (std::is_integral_v<T>) {
        return {std::to_string(value)};
    } else {
        static_assert(std::is_same_v<T, std::optional<typename T::value_type>>, "no JSON form for this result");
        if (!value) return {"null"};
        return to_json(*value);
    }
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Work from a body returning Result<T>, a plain value, or nothing.
template <class Body>
Work work(Body body) {
    return [body = std::move(body)]() mutable -> Result<Json> {
        using R = std::invoke_result_t<Body &>;
        if constexpr (std::is_void_v<R>) {
            body();
            return Json{"null"};
        } else if constexpr (!is_result<R>::value) {
            return to_json(body());
        } else {
            auto out = body();
            if (!out) return failure(out);
            if constexpr (std::is_void_v<typename R::value_type>) {
                return Json{"null"};
            } else {
                return to_json(*out);
            }
        }
    };
}

enum class Runs { here, task, pool };

// One argument as the page sees it, so that the page's declarations and the in-memory back end
// can be held to the table: the key, its type as the page declares it, and what its reader
// names in its errors.
struct Argument {
    std::string_view key;
    std::string_view type;
    std::string_view expected;
    // The texts an enumerated value takes, in the order of its members.
    std::vector<std::string_view> names = {};
    // What each item of a list is read as.
    std::string_view item = {};
    bool optional = false;
};

// An argument with its reader.
template <class Read>
struct Arg {
    Argument about;
    Read read;
};

using Reader = std::function<Result<Work>(const Context &, Arguments &)>;

// Reads the arguments (in the task) and returns the work, which then runs where the command's
// `runs` says. A command that runs here reads no arguments.
struct Reading {
    Reading(std::vector<Argument> arguments, Reader read, std::string_view result = {});

    std::vector<Argument> arguments;
    std::vector<json::Field> keys;
    // The page's type of what the body returns; empty for JSON the body writes itself.
    std::string_view result;
    Reader read;
};

// The page's type of a body's result, where the result's C++ type says it.
template <class T>
constexpr std::string_view page_type() {
    if constexpr (is_result<T>::value) {
        if constexpr (std::is_void_v<typename T::value_type>) {
            return "void";
        } else {
            return page_type<typename T::value_type>();
        }
    } else if constexpr (std::is_void_v<T>) {
        return "void";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
        return "number | null";
    } else {
        return {};
    }
}

struct Command {
    std::string_view name;
    Runs runs;
    // The page's type of the reply.
    std::string_view reply;
    Reading reading;
};

// The reading of a command whose arguments are read in order, each through its reader; the
// body then gets the context and the values: body(context, value0, value1, …).
template <class Body, class... R>
Reading with(Body body, Arg<R>... args) {
    using Returns = std::invoke_result_t<Body &, const Context &,
                                         typename std::invoke_result_t<R, const json::Value &>::value_type...>;
    Reader reading = [body, ... read = args.read](const Context & context, Arguments & arguments) -> Result<Work> {
        return [&]<std::size_t... key>(std::index_sequence<key...>) -> Result<Work> {
            // A braced list reads the keys in order, as Arguments asks.
            std::tuple values{arguments.get(key, read)...};
            return std::move(arguments).result(work([body, context, values = std::move(values)]() mutable {
                return std::apply([&](auto &... value) { return body(context, std::move(value)...); }, values);
            }));
        }(std::index_sequence_for<R...>{});
    };
    return Reading({std::move(args.about)...}, std::move(reading), page_type<Returns>());
}

// The table as the page's side checks it: a JSON array, one command to a line, of
// {"name", "arguments": [{"key", "type", "expected", "names", "item", "optional"}], "reply"}.
std::string describe(std::span<const Command> table);

// The commands this build carries: every table of the *_commands.cpp files.
std::span<const Command> table();

class Dispatcher {
public:
    Dispatcher(std::span<const Command> table, Context context, Executor & executor)
        : table_(table), context_(std::move(context)), executor_(executor) {}

    // Takes the call over when a command has exactly this name (byte for byte): its one
    // reply goes to `reply`. False for any other name; the caller answers with not_found().
    bool dispatch(std::string_view name, std::shared_ptr<const json::Value> arguments, Replier reply) const;

private:
    std::span<const Command> table_;
    Context context_;
    Executor & executor_;
};

// A call as the page posts it: {"cmd": name, "args": {…}}, the arguments optional.
struct Request {
    std::string name;
    std::shared_ptr<const json::Value> arguments;  // an object
};
Result<Request> read_request(std::string_view body);

}  // namespace commands
}  // namespace orvel
