// A small JSON reader and writer for records whose exact bytes matter: the writer keeps
// keys in the order they are written and prints 32-bit floats in their shortest form; the
// reader keeps keys in written order with repeats, numbers as written, and the line and
// column of every value, so typed readers can report where a record went wrong.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvel::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Member;

struct Value {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;             // a string's content, or a number as written
    std::vector<Value> items;     // an array's elements
    std::vector<Member> members;  // an object's keys in written order, repeats kept
    Position end;                 // the value's last character

    // A number written without fraction or exponent.
    bool integral() const;
};

struct Member {
    std::string key;
    Position key_end;
    Value value;
};

// Exactly one value, with JSON white space allowed around it. Strings must be valid UTF-8.
Result<Value> parse(std::string_view text);

// "{message} at line {} column {}".
Error error_at(Position where, std::string_view message);

// "invalid type: {what the value is}, expected {expected}" at the value.
Error invalid_type(const Value & value, std::string_view expected);

Result<std::string> read_string(const Value & value);
Result<bool> read_bool(const Value & value);
Result<std::int64_t> read_i64(const Value & value);
Result<std::uint32_t> read_u32(const Value & value);
Result<std::uint8_t> read_u8(const Value & value);
// Any number, integral or not, rounded once to the nearest float.
Result<float> read_f32(const Value & value);

// "unknown variant `{name}`, expected one of `a`, `b`" at the position.
Error unknown_variant(Position where, std::string_view name, std::span<const std::string_view> names);

// The index of a string among the names; any other text is an unknown variant.
Result<std::size_t> read_name(const Value & value, std::span<const std::string_view> names,
                              std::string_view expected);

struct Field {
    std::string_view name;
    bool optional = false;
};

// A kind of record: its name in messages (e.g. "struct Job"), its fields, and the forms it is
// read from. The one reader of every record, so every record refuses alike.
struct Shape {
    std::string_view name;
    std::span<const Field> fields;
    // Also read from an array of exactly the values in field order; named arguments, as a
    // command's, say no.
    bool arrays = true;
    // The whole text of a missing required key, for readers whose callers expect their own (a
    // command's arguments); "missing field `{key}`" at the record's end when unset.
    std::string (*missing)(std::string_view name, std::string_view key) = nullptr;
};

// A record's values, each found once. From an object by key: any order, other keys skipped,
// a repeated field refused ("duplicate field `{key}`"), a missing required field refused; a
// missing optional field is null. From an array (where the shape allows): exactly the values
// in field order, any other length refused ("invalid length {n}, expected {name} with
// {fields} elements").
//
// The typed reads keep the first error, so a reader reads every field in order (a braced
// list evaluates left to right) and asks for the outcome once:
//     auto record = json::Record::read(value, segment_shape);
//     if (!record) return failure(record);
//     Segment segment{record->get(0, json::read_i64), ...};
//     return std::move(*record).result(std::move(segment));
class Record {
public:
    static Result<Record> read(const Value & value, const Shape & shape);

    // The field through `read` (a missing field reads as a JSON null); a default value once
    // any read has failed.
    template <class Read>
    auto get(std::size_t field, Read read) {
        static const Value none;
        using T = typename std::invoke_result_t<Read, const Value &>::value_type;
        if (error_) return T{};
        auto value = read(values_[field] ? *values_[field] : none);
        if (!value) {
            error_ = std::move(value.error());
            return T{};
        }
        return T(std::move(*value));
    }

    // An optional field through `read`: missing or null reads as nothing.
    template <class Read>
    auto maybe(std::size_t field, Read read) -> std::optional<decltype(get(field, read))> {
        if (!values_[field] || values_[field]->kind == Value::Kind::null) return std::nullopt;
        return get(field, read);
    }

    // `value` when every read succeeded, else the first error.
    template <class T>
    Result<T> result(T value) && {
        if (error_) return fail(std::move(*error_));
        return value;
    }

private:
    explicit Record(std::vector<const Value *> values) : values_(std::move(values)) {}

    std::vector<const Value *> values_;
    std::optional<Error> error_;
};

// Every element of an array through `read`; the first that fails fails the whole.
template <class Read>
auto read_array(const Value & value, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Value &>::value_type>> {
    if (value.kind != Value::Kind::array) return fail(invalid_type(value, "a sequence"));
    std::vector<typename std::invoke_result_t<Read, const Value &>::value_type> out;
    out.reserve(value.items.size());
    for (const Value & item : value.items) {
        auto read_item = read(item);
        if (!read_item) return failure(read_item);
        out.push_back(std::move(*read_item));
    }
    return out;
}

// Shortest decimal that reads back to the same value: plain digits from 1e-5 up to 1e16 and an
// exponent beyond, always with a fraction or an exponent ("100000.0", "1.0"). Finite values only.
std::string decimal(float number);
std::string decimal(double number);

// Compact JSON built in the order of the calls.
class Writer {
public:
    Writer & begin_object();
    Writer & end_object();
    Writer & begin_array();
    Writer & end_array();
    Writer & key(std::string_view name);
    // Ill-formed UTF-8 is written as U+FFFD.
    Writer & string(std::string_view text);
    Writer & integer(std::int64_t number);
    // Shortest decimal that reads back to the same float, "1.0" for one; null when not finite.
    Writer & number(float number);
    Writer & boolean(bool value);
    Writer & null();
    // A value already written as compact JSON by another writer.
    Writer & raw(std::string_view json);

    const std::string & text() const { return out_; }

private:
    void before_value();
    Writer & open(char bracket);
    Writer & close(char bracket);

    std::string out_;
    bool after_value_ = false;
};

}  // namespace orvel::json
