#pragma once
// One line from a pool or a gateway, read once as JSON. Everything the
// clients take from a line afterwards (its kind, method, id, params, result,
// error) comes from what was read here, however the peer spaced, ordered or
// escaped it. A line that does not read is malformed as a whole: nothing of
// it is taken by other rules.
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
// Longer lines are not read.
inline constexpr size_t kMaxJsonBytes = 64 * 1024;

struct JsonLine {
  std::string text;       // the line as received
  bool readable = false;  // one whole JSON value (UTF-8) and nothing after it but white space
  std::string fault;      // when not: where and what, in fixed words (no byte of the line)
  JsonValue value;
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
