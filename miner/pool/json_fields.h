#pragma once
// Values named in a message's payload (a notification's params object, a
// gateway reply's result object), taken from what read_json_line read: a
// member of that object, never one of the same name elsewhere in the line.
// Failures throw std::runtime_error naming the field.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pool/json_line.h"

// A string member's value. "missing JSON field: <name>" or "malformed JSON
// string field: <name>" (not a string).
std::string json_string_field(const JsonValue& object, std::string_view name);

// An unsigned integer member's digits as written. "missing JSON field: <name>"
// or "malformed JSON integer field: <name>" (anything but digits: a sign, a
// fraction, an exponent, a string).
std::string json_int_field(const JsonValue& object, std::string_view name);

// An array member. "missing JSON array field: <name>" or "malformed JSON
// array field: <name>" (not an array).
const JsonValue& json_array_field(const JsonValue& object, std::string_view name);

// An array member's elements through std::stoi, whose invalid-argument and
// out-of-range errors pass through; numbers written as strings are taken.
std::vector<int32_t> json_int_array_field(const JsonValue& object, std::string_view name);

// The text of a scalar element: a string's value, a number as written, or
// the literal true, false or null. A container throws std::runtime_error
// with `what`.
std::string json_element_text(const JsonValue& element, const std::string& what);
