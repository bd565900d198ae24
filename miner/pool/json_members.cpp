#include "pool/json_members.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Collects the top-level members from the parser's events; nothing else of
// the line is kept. Returning false stops the parse.
struct MemberCollector {
  JsonMembers& out;
  size_t depth = 0;        // containers open around the next value
  std::string name;        // the member whose value comes next, at depth 1 or 2
  bool in_result = false;  // the depth-2 container open is the result object

  // A scalar value has arrived at the current depth.
  bool scalar(JsonResult as_result, bool is_null, bool is_true) {
    if (!out.object) return true;
    if (depth == 1) {
      top_level_value(as_result, is_null, is_true);
    } else if (depth == 2 && in_result && is_true) {
      out.result_true_members.push_back(name);
    }
    return true;
  }

  void top_level_value(JsonResult as_result, bool is_null, bool is_true) {
    if (name == "error") {
      if (!is_null) out.error_not_null = true;
    } else if (name == "dropped") {
      if (is_true) out.dropped = true;
    } else if (name == "result") {
      if (out.result == JsonResult::Missing) out.result = as_result;
    } else if (name == "method") {
      out.has_method = true;
    } else if (name == "id" && !out.has_id) {
      out.has_id = true;
    }
  }

  bool open(bool is_object) {
    if (depth == 0) out.object = is_object;
    if (depth == 1 && out.object) {
      const bool first_result = name == "result" && out.result == JsonResult::Missing;
      top_level_value(JsonResult::Other, false, false);
      in_result = is_object && first_result;
    }
    ++depth;
    return depth <= kMaxJsonDepth;
  }

  bool close() {
    --depth;
    if (depth == 1) in_result = false;
    return true;
  }

  bool null() { return scalar(JsonResult::Other, true, false); }
  bool boolean(bool value) { return scalar(value ? JsonResult::True : JsonResult::False, false, value); }
  bool number_integer(json::number_integer_t) { return scalar(JsonResult::Other, false, false); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (out.object && depth == 1 && name == "id" && !out.has_id) {
      out.id_unsigned = true;
      out.id = value;
    }
    return scalar(JsonResult::Other, false, false);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(JsonResult::Other, false, false); }
  bool string(json::string_t&) { return scalar(JsonResult::Other, false, false); }
  bool binary(json::binary_t&) { return scalar(JsonResult::Other, false, false); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(json::string_t& member) {
    if (depth <= 2) name = member;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

JsonMembers read_json_members(std::string_view line) {
  JsonMembers members;
  if (line.size() > kMaxJsonBytes) return members;
  MemberCollector collector{members, 0, {}, false};
  try {
    members.complete = json::sax_parse(line.begin(), line.end(), &collector);
  } catch (...) {
    // Only an allocation can fail here; the members read so far stand.
    members.complete = false;
  }
  return members;
}
