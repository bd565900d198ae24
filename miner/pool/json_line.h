#pragma once
// One line from a pool or a gateway, read once as JSON. Everything the
// clients take from a line afterwards (its kind, method, id, params, result,
// error) comes from what was read here, however the peer spaced, ordered or
// escaped it. A line that does not read is malformed as a whole: nothing of
// it is taken by other rules.
//
// The line is read as the peers' own JSON writers and readers take text:
// its first value is the line's value and whatever follows it is passed
// over; a string's ill-formed UTF-8 and lone surrogate escapes read as
// U+FFFD, and control characters written raw inside a string read as
// themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class JsonKind { Null, Bool, Number, String, Array, Object, TooDeep };

// A value as read. A number keeps the text it was written with: a value
// beyond every machine type (an 80-digit target, 1e999) still reads, and
// only the conversion a caller asks of it can fail.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::string text;                // a string's value (escapes translated), a number as written
  std::vector<JsonValue> items;    // an array's elements; an object's member values
  std::vector<std::string> names;  // an object's member names, one per item, in order
};

// Containers nested deeper than this are read but not kept (TooDeep stands
// in their place, the rest of the line is kept): no peer chooses how deep
// whatever walks a value goes. Far beyond anything a pool or gateway sends.
inline constexpr size_t kMaxJsonDepth = 256;
// Longer lines are not read. The carriage return of a line that ends in
// one (a CR LF ending) does not count.
inline constexpr size_t kMaxJsonBytes = 64 * 1024;

struct JsonLine {
  std::string text;       // the line as received
  bool readable = false;  // it begins with one whole JSON value (after white space)
  std::string fault;      // when not: where and what, in fixed words (no byte of the line)
  JsonValue value;
  // Where the bytes that follow the value and the white space after it
  // begin: text.size() when nothing else follows.
  size_t trailing_at = 0;
};

JsonLine read_json_line(std::string text);

// The member `name` of an object, or nullptr when the value is no object or
// has no such member. A repeated name gives its first value that is not
// null (so an error is never hidden behind a null one).
const JsonValue* json_member(const JsonValue& object, std::string_view name);

// The member, or a null value when there is none.
const JsonValue& json_member_or_null(const JsonValue& object, std::string_view name);

// The member is there and is not null.
bool json_has(const JsonValue& object, std::string_view name);

// The member is the literal true (or false).
bool json_member_is(const JsonValue& object, std::string_view name, bool literal);

// A number written as an unsigned integer (digits only) that fits in 64 bits.
bool json_uint64(const JsonValue& value, uint64_t& out);
