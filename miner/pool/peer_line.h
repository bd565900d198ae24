#pragma once
// A line from a pool or a gateway as the clients take it: read once as JSON,
// noted once in the log when it reads unusually, and told apart as a reply
// or a notification by its top-level members.
#include <cstdint>
#include <string>
#include <string_view>

#include "pool/json_line.h"

// Reads the line. One that does not read is logged once as a WARN
// "line_malformed" with its reason; one whose value is followed by more than
// white space (a NUL, text, another value), once at DEBUG as "line_trailing"
// with the first of those bytes, escaped. `context` holds the fields that
// say where the line was read ("phase=poll").
JsonLine read_peer_line(std::string text, std::string_view component, const std::string& context);

// A reply: the top-level "id" is an unsigned integer of 64 bits, and the
// line has a "result" or an "error" member (null or not), or no "method". A
// reply stays one whatever other members it carries.
bool reply_id_of(const JsonLine& line, uint64_t& id);

// A notification: the top-level object has a "method" member. A line that is
// also a reply to a request being awaited is that reply.
bool is_notification(const JsonLine& line);

// The top-level method as a log value: a string's first bytes, escaped, or
// the kind of value it is (null, number, ...).
std::string logged_method(const JsonLine& line);
