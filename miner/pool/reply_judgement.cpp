#include "pool/reply_judgement.h"

#include <algorithm>
#include <cctype>

#include "pool/json_members.h"

namespace {

bool whole_object(const JsonMembers& members) { return members.complete && members.object; }

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// The bytes after the first `"name"` key and its colon start with the literal.
bool first_member_bytes_are(std::string_view reply, std::string_view quoted_name, std::string_view literal) {
  const size_t key = reply.find(quoted_name);
  if (key == std::string_view::npos) return false;
  const size_t colon = reply.find(':', key + quoted_name.size());
  if (colon == std::string_view::npos) return false;
  size_t pos = colon + 1;
  while (pos < reply.size() && std::isspace(static_cast<unsigned char>(reply[pos]))) ++pos;
  if (reply.compare(pos, literal.size(), literal) != 0) return false;
  const size_t after = pos + literal.size();
  return after == reply.size() || !std::isalnum(static_cast<unsigned char>(reply[after]));
}

}  // namespace

bool reply_has_error(std::string_view reply) {
  const JsonMembers members = read_json_members(reply);
  if (whole_object(members)) return members.error_not_null;
  return contains(reply, "\"error\"") && !contains(reply, "\"error\":null");
}

bool reply_is_dropped(std::string_view reply) {
  const JsonMembers members = read_json_members(reply);
  if (whole_object(members)) return members.dropped;
  return contains(reply, "\"dropped\":true");
}

bool reply_result_is(std::string_view reply, bool value) {
  const JsonMembers members = read_json_members(reply);
  if (whole_object(members)) return members.result == (value ? JsonResult::True : JsonResult::False);
  return first_member_bytes_are(reply, "\"result\"", value ? "true" : "false");
}

bool reply_result_member_true(std::string_view reply, const std::string& name) {
  const JsonMembers members = read_json_members(reply);
  if (whole_object(members)) {
    return std::find(members.result_true_members.begin(), members.result_true_members.end(), name) !=
           members.result_true_members.end();
  }
  return contains(reply, "\"" + name + "\":true");
}
