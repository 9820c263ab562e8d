/*
 * Turns JSON text into a tree of values and writes JSON text back out. The parser descends
 * recursively and stops at the first error. The read functions then check a value's kind and range
 * and convert it; numbers stay as text until that point. A value carries the position where it
 * ended, so a refusal made after parsing can still name a line and column. Record::read matches an
 * object's members to the fields of a shape. Writer appends to one string and relies on its calls
 * coming in document order, since a single flag decides the commas.
 */
#include "core/json.h"

#include "common/utf8.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace orvel::json {

namespace {

// Deep enough for any record we read, shallow enough that hostile input cannot exhaust the stack.
constexpr std::size_t depth_limit = 128;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Holds a view of the text, which must outlive the parser; the values it fills own copies. The
// functions share the cursor at_: each starts on the first character of its item and, on success,
// leaves the cursor just past it.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Value> document() {
        skip_blank();
        Value out;
        if (auto ok = value(out, 0); !ok) return failure(ok);
        skip_blank();
        // One document is one value: "1 2" is refused at column 3.
        if (at_ < s_.size()) return fail_here("trailing characters");
        return out;
    }

private:
    using Status = Result<>;

    // The column of the character about to be read, and of the one just read.
    Position here() const { return {line_, at_ - line_start_ + 1}; }
    // After reading "[1," the cursor is at offset 3, so this gives column 3 and here() gives
    // column 4. Columns count bytes, not characters.
    Position last() const { return {line_, at_ - line_start_}; }

    std::unexpected<Error> fail_here(std::string_view message) const {
        return fail(error_at(here(), message));
    }
    std::unexpected<Error> fail_eof(std::string_view what) const {
        return fail(error_at(last(), std::string("EOF while parsing ") + std::string(what)));
    }

    bool eof() const { return at_ >= s_.size(); }
    // Needs !eof(), as the view does no bounds check.
    char peek() const { return s_[at_]; }

    // The one place where lines are counted. That is enough, because a raw newline inside a string
    // is refused.
    void skip_blank() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            if (peek() == '\n') {
                ++line_;
                line_start_ = at_ + 1;
            }
            ++at_;
        }
    }

    // `out` must be a fresh value: the case for "false" sets the kind and leaves the boolean as it
    // was. Containers go one level deeper, scalars do not.
    Status value(Value & out, std::size_t depth) {
        if (eof()) return fail_eof("a value");
        Status status;
        switch (peek()) {
        case 'n': status = word("null"); out.kind = Value::Kind::null; break;
        case 't': status = word("true"); out.kind = Value::Kind::boolean; out.boolean = true; break;
        case 'f': status = word("false"); out.kind = Value::Kind::boolean; break;
        case '"': out.kind = Value::Kind::string; status = string(out.text); break;
        case '[': out.kind = Value::Kind::array; status = array(out, depth + 1); break;
        case '{': out.kind = Value::Kind::object; status = object(out, depth + 1); break;
        default:
            if (peek() != '-' && !digit(peek())) return fail_here("expected value");
            out.kind = Value::Kind::number;
            status = number(out.text);
        }
        // Set on failure too, but then the tree is thrown away.
        out.end = last();
        return status;
    }

    Status word(std::string_view name) {
        if (s_.substr(at_, name.size()) != name) {
            // Input that ends within the word is told apart from a wrong word: "tru" is an
            // unexpected end, "trx" an invalid value.
            if (name.starts_with(s_.substr(at_))) return fail_eof("a value");
            return fail_here("expected value");
        }
        at_ += name.size();
        return {};
    }

    // Checks the grammar and keeps the spelling; the conversion waits until the reader knows the
    // target type, so no digits are lost here.
    Status number(std::string & out) {
        const std::size_t begin = at_;
        if (peek() == '-') ++at_;
        if (eof() || !digit(peek())) return eof() ? fail_eof("a number") : fail_here("invalid number");
        // A leading zero stands alone. In "01" the number ends after "0" and the caller then
        // refuses the "1".
        if (peek() == '0') {
            ++at_;
        } else {
            while (!eof() && digit(peek())) ++at_;
        }
        if (!eof() && peek() == '.') {
            ++at_;
            if (eof() || !digit(peek())) return eof() ? fail_eof("a number") : fail_here("invalid number");
            while (!eof() && digit(peek())) ++at_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++at_;
            if (eof() || !digit(peek())) return eof() ? fail_eof("a number") : fail_here("invalid number");
            while (!eof() && digit(peek())) ++at_;
        }
        out.assign(s_.substr(begin, at_ - begin));
        return {};
    }

    Result<char32_t> hex4() {
        char32_t c = 0;
        // The cursor moves with the loop, so an error points at the offending digit itself.
        for (int i = 0; i < 4; ++i, ++at_) {
            if (eof()) return fail_eof("a string");
            const char h = peek();
            const int v = digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (v < 0) return fail_here("invalid escape");
            c = (c << 4) | static_cast<char32_t>(v);
        }
        return c;
    }

    // Called with the cursor on the backslash; leaves it after the whole escape, including both
    // halves of a surrogate pair.
    Status escape(std::string & out) {
        ++at_;  // the backslash
        if (eof()) return fail_eof("a string");
        const char c = peek();
        ++at_;
        switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        // Steps back so that the error names the bad letter and not the one after it.
        default: --at_; return fail_here("invalid escape");
        }
        auto first = hex4();
        if (!first) return failure(first);
        char32_t code = *first;
        // A low surrogate is valid only as the second half of a pair, which is consumed below, so
        // one met first has no partner.
        if (code >= 0xDC00 && code <= 0xDFFF) return fail(error_at(last(), "lone trailing surrogate in hex escape"));
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(at_, 2) != "\\u") return fail(error_at(last(), "lone leading surrogate in hex escape"));
            at_ += 2;
            auto second = hex4();
            if (!second) return failure(second);
            if (*second < 0xDC00 || *second > 0xDFFF) return fail(error_at(last(), "lone leading surrogate in hex escape"));
            code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        utf8::append(out, code);
        return {};
    }

    // Copies raw bytes one by one and checks them as UTF-8 once, at the closing quote, over the
    // source text rather than the decoded one.
    Status string(std::string & out) {
        ++at_;  // the opening quote
        const std::size_t begin = at_;
        for (;;) {
            if (eof()) return fail_eof("a string");
            const char c = peek();
            if (c == '"') break;
            if (c == '\\') {
                if (auto ok = escape(out); !ok) return ok;
                continue;
            }
            // The cast matters where char is signed: bytes of multi-byte characters would be
            // negative and pass for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            out += c;
            ++at_;
        }
        // Escapes always decode to well-formed text, so only raw bytes can be ill-formed.
        if (!utf8::valid(s_.substr(begin, at_ - begin))) return fail_here("invalid UTF-8 in a string");
        ++at_;
        return {};
    }

    // The elements of an array or the members of an object, up to `close`.
    template <class Item>
    Status list(char close, std::string_view what, std::size_t depth, Item item) {
        // Checked before any item is read, which bounds the recursion: 128 nested containers pass,
        // the 129th is refused.
        if (depth > depth_limit) return fail_here("recursion limit exceeded");
        ++at_;
        skip_blank();
        // An empty container is accepted here and nowhere else. After a comma the loop demands an
        // item, so "[1,]" fails on the bracket.
        if (!eof() && peek() == close) {
            ++at_;
            return {};
        }
        for (;;) {
            if (auto ok = item(); !ok) return ok;
            skip_blank();
            if (eof()) return fail_eof(what);
            if (peek() == close) break;
            if (peek() != ',') return fail_here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
            ++at_;
            skip_blank();
        }
        ++at_;
        return {};
    }

    Status array(Value & out, std::size_t depth) {
        // The element is filled in place. The reference stays good because nested calls grow only
        // the element's own lists, and the next element is added after this one is done.
        return list(']', "a list", depth, [&] { return value(out.items.emplace_back(), depth); });
    }

    // Keeps members in source order, repeated keys included; Record::read is what refuses a
    // duplicate.
    Status object(Value & out, std::size_t depth) {
        return list('}', "an object", depth, [&]() -> Status {
            if (eof()) return fail_eof("an object");
            if (peek() != '"') return fail_here("key must be a string");
            Member & member = out.members.emplace_back();
            if (auto ok = string(member.key); !ok) return ok;
            // Taken before the colon and the value are read, so a duplicate is reported at its
            // key.
            member.key_end = last();
            skip_blank();
            if (eof()) return fail_eof("an object");
            if (peek() != ':') return fail_here("expected `:`");
            ++at_;
            skip_blank();
            return value(member.value, depth);
        });
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

std::string quoted(std::string_view text) { return Writer().string(text).text(); }

std::string described(const Value & value) {
    switch (value.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: return (value.integral() ? "integer `" : "floating point `") + value.text + "`";
    case Value::Kind::string: return "string " + quoted(value.text);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
    }
    return "value";
}

// A JSON number as the nearest float; nothing when it lies beyond a float's range.
std::optional<float> to_f32(const std::string & text) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
    // libc++ 16 (the fuzz build's) reads no floating point with from_chars; strtof in the C
    // locale rounds alike and says ERANGE where from_chars would.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // strtof sets errno on failure but does not clear it on success, so an old ERANGE would be
    // taken for this number's.
    errno = 0;
    const float n = ::strtof_l(text.c_str(), nullptr, c_locale);
    if (errno == ERANGE) return std::nullopt;
    return n;
#else
    float n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc{}) return std::nullopt;
    return n;
#endif
}

// Parses as 64 bits first and then narrows, which gives two different errors. For u8, "300" parses
// but does not fit and is an invalid value; twenty nines overflow the first step and are out of
// range.
template <class T>
Result<T> read_integer(const Value & value, std::string_view name) {
    if (value.kind != Value::Kind::number || !value.integral()) return fail(invalid_type(value, name));
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), n);
    if (error != std::errc{}) return fail(error_at(value.end, "number out of range"));
    if (!std::in_range<T>(n))
        return fail(error_at(value.end, "invalid value: integer `" + value.text + "`, expected " + std::string(name)));
    return static_cast<T>(n);
}

}  // namespace

// Goes by the spelling, not the value: "1.0" and "1e2" are not integral, so the integer readers
// refuse them.
bool Value::integral() const {
    return kind == Kind::number && text.find_first_of(".eE") == std::string::npos;
}

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

Error error_at(Position where, std::string_view message) {
    return Error(std::string(message) + " at line " + std::to_string(where.line) + " column " +
                 std::to_string(where.column));
}

Error invalid_type(const Value & value, std::string_view expected) {
    return error_at(value.end, "invalid type: " + described(value) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const Value & value) {
    if (value.kind != Value::Kind::string) return fail(invalid_type(value, "a string"));
    return value.text;
}

Result<bool> read_bool(const Value & value) {
    if (value.kind != Value::Kind::boolean) return fail(invalid_type(value, "a boolean"));
    return value.boolean;
}

Result<std::int64_t> read_i64(const Value & value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::uint32_t> read_u32(const Value & value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint8_t> read_u8(const Value & value) { return read_integer<std::uint8_t>(value, "u8"); }

Result<float> read_f32(const Value & value) {
    if (value.kind != Value::Kind::number) return fail(invalid_type(value, "f32"));
    const auto n = to_f32(value.text);
    if (!n) return fail(error_at(value.end, "number out of range"));
    return *n;
}

// Returns the position in `names`, which callers may cast to an enum; the list must then follow
// the order of the members.
Result<std::size_t> read_name(const Value & value, std::span<const std::string_view> names, std::string_view expected) {
    if (value.kind != Value::Kind::string) return fail(invalid_type(value, expected));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == value.text) return i;
    return fail(unknown_variant(value.end, value.text, names));
}

Error unknown_variant(Position where, std::string_view name, std::span<const std::string_view> names) {
    std::string list;
    for (const std::string_view each : names) list += (list.empty() ? "`" : ", `") + std::string(each) + "`";
    return error_at(where, "unknown variant `" + std::string(name) + "`, expected one of " + list);
}

// The result points into `value` and copies nothing, so `value` must outlive the use of those
// pointers. There is one slot per field, in the order of the shape.
Result<Record> Record::read(const Value & value, const Shape & shape) {
    const std::span<const Field> fields = shape.fields;
    std::vector<const Value *> out(fields.size(), nullptr);
    if (value.kind == Value::Kind::array && shape.arrays) {
        // By position there is no way to tell which field was left out, so the length must match
        // exactly, optional fields included.
        if (value.items.size() != fields.size())
            return fail(error_at(value.end, "invalid length " + std::to_string(value.items.size()) + ", expected " +
                                                std::string(shape.name) + " with " + std::to_string(fields.size()) +
                                                " elements"));
        for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value.items[i];
        return Record(std::move(out));
    }
    if (value.kind != Value::Kind::object) return fail(invalid_type(value, shape.name));
    for (const Member & member : value.members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // A key that matches no field is passed over without an error.
            if (fields[i].name != member.key) continue;
            if (out[i]) return fail(error_at(member.key_end, "duplicate field `" + member.key + "`"));
            out[i] = &member.value;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An absent optional field keeps its null pointer. A member written as null has a value
        // and counts as present.
        if (out[i] || fields[i].optional) continue;
        if (shape.missing) return fail(shape.missing(shape.name, fields[i].name));
        return fail(error_at(value.end, "missing field `" + std::string(fields[i].name) + "`"));
    }
    return Record(std::move(out));
}

// The flag is true after a finished value and false after an opening bracket or a key. So [1,2]
// gets its comma before the 2, and none before the 1.
void Writer::before_value() {
    if (after_value_) out_ += ',';
}

Writer & Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    after_value_ = false;
    return *this;
}

Writer & Writer::close(char bracket) {
    out_ += bracket;
    // The closed container is itself a value to whatever encloses it, so a following sibling gets
    // a comma.
    after_value_ = true;
    return *this;
}

Writer & Writer::begin_object() { return open('{'); }
Writer & Writer::end_object() { return close('}'); }
Writer & Writer::begin_array() { return open('['); }
Writer & Writer::end_array() { return close(']'); }

// string() writes any comma due before the key and sets the flag; clearing it again keeps a comma
// from landing between the colon and the value.
Writer & Writer::key(std::string_view name) {
    string(name);
    out_ += ':';
    after_value_ = false;
    return *this;
}

Writer & Writer::string(std::string_view text) {
    before_value();
    // Must live as long as the loop, since `text` may view it. Well-formed text is not copied.
    const std::string repaired = utf8::valid(text) ? std::string() : utf8::repaired(text);
    if (!repaired.empty()) text = repaired;
    out_ += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                constexpr std::string_view hex = "0123456789abcdef";
                out_ += "\\u00";
                out_ += hex[static_cast<unsigned char>(c) >> 4];
                out_ += hex[c & 0xF];
            } else {
                out_ += c;
            }
        }
    }
    out_ += '"';
    after_value_ = true;
    return *this;
}

Writer & Writer::integer(std::int64_t number) { return raw(std::to_string(number)); }

namespace {

// Without a precision, to_chars writes the fewest digits that read back as the same number of that
// type, so the float 0.1 gives "0.1" and not its longer double form.
template <class Number>
std::string shortest(Number number) {
    std::array<char, 64> buffer{};
    // Plain digits across the usual range (100000.0, not 1e+05), an exponent only beyond it.
    const Number size = std::fabs(number);
    // Zero is named apart because it lies below the lower bound and would otherwise get an
    // exponent.
    const auto format = size == 0 || (size >= Number(1e-5) && size < Number(1e16)) ? std::chars_format::fixed
                                                                                     : std::chars_format::scientific;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, format).ptr;
    std::string written(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    // Marks whole numbers as floating point: 3 becomes "3.0", while a text with an exponent stays
    // as it is.
    if (written.find_first_of(".e") == std::string::npos) written += ".0";
    return written;
}

}  // namespace

std::string decimal(float number) { return shortest(number); }
std::string decimal(double number) { return shortest(number); }

Writer & Writer::number(float number) {
    // JSON has no spelling for NaN or the infinities, so they are written as null.
    if (!std::isfinite(number)) return null();
    return raw(decimal(number));
}

Writer & Writer::boolean(bool value) { return raw(value ? "true" : "false"); }

Writer & Writer::null() { return raw("null"); }

// Adds the text unquoted and unchecked, so it must already be one complete JSON value.
Writer & Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    after_value_ = true;
    return *this;
}

}  // namespace orvel::json
