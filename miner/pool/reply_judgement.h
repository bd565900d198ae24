#pragma once
// How a reply went, judged by the members of its top-level object (an
// "error" nested in a result is part of the result). A reply that is not one
// whole JSON object is judged by its bytes, as a compact reply would be:
// "error" without "error":null is an error, "dropped":true a drop.
#include <string>
#include <string_view>

// An "error" member that is present and not null.
bool reply_has_error(std::string_view reply);

// A "dropped" member that is true.
bool reply_is_dropped(std::string_view reply);

// The reply's "result" member is the literal true (false: it is the literal false).
bool reply_result_is(std::string_view reply, bool value);

// The reply's result is an object whose member `name` is true.
bool reply_result_member_true(std::string_view reply, const std::string& name);
