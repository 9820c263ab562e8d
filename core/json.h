// A small JSON reader and writer for records whose exact bytes matter: the writer keeps
// keys in the order they are written and prints 32-bit floats in their shortest form; the
// reader keeps keys in written order with repeats, numbers as written, and the line and
// column of every value, so typed readers can report where a record went wrong.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// The values of a record's fields, in field order: from an object by key (any order, unknown
// keys skipped, repeats and missing required keys refused; a missing optional field is null),
// or from an array of exactly the values in field order. `record` names the record in
// messages, e.g. "struct Job".
Result<std::vector<const Value *>> read_fields(const Value & value, std::string_view record,
                                               std::span<const Field> fields);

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
