#pragma once
// The members of a JSON line's top-level object that decide what the line is
// and how a reply went. Nested members never count: an "error" inside a
// reply's result is part of the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Lines nested deeper than this are not read past that depth: no peer
// chooses how much the reader keeps per level.
inline constexpr size_t kMaxJsonDepth = 64;
// Longer lines are not read at all.
inline constexpr size_t kMaxJsonBytes = 64 * 1024;

enum class JsonResult { Missing, True, False, Other };

struct JsonMembers {
  bool complete = false;      // the line is one whole JSON value within the bounds
  bool object = false;        // ... and it opens with an object
  bool has_method = false;    // a top-level "method" member, whatever its value
  bool has_id = false;        // the first top-level "id" member was read
  bool id_unsigned = false;   // ... and it is an unsigned integer of 64 bits
  uint64_t id = 0;
  bool error_not_null = false;  // an "error" member that is not null (any, when repeated)
  bool dropped = false;       // a "dropped" member that is true
  JsonResult result = JsonResult::Missing;  // the first "result" member
  std::vector<std::string> result_true_members;  // members of an object result that are true
};

// Reads what it can: a line that is not valid JSON keeps the members read
// before the fault, with `complete` false. Never throws.
JsonMembers read_json_members(std::string_view line);
