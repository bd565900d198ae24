#include "pool/line_kind.h"

#include "pool/json_members.h"

LineKind classify_line(std::string_view line) {
  const JsonMembers members = read_json_members(line);
  LineKind kind;
  kind.notification = members.has_method;
  kind.has_reply_id = !members.has_method && members.id_unsigned;
  kind.reply_id = kind.has_reply_id ? members.id : 0;
  return kind;
}
