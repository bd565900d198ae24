#include "pool/peer_line.h"

#include "core/log.h"
#include "core/log_value.h"

JsonLine read_peer_line(std::string text, std::string_view component, const std::string& context) {
  JsonLine line = read_json_line(std::move(text));
  const std::string bytes = " bytes=" + std::to_string(line.text.size());
  if (!line.readable) {
    log_line(LogLevel::Warn, component,
             "line_malformed " + context + bytes + " reason=" + log_quoted(line.fault) + " action=ignore");
  } else if (line.trailing_at < line.text.size()) {
    const std::string_view trailing = std::string_view(line.text).substr(line.trailing_at);
    log_line(LogLevel::Debug, component,
             "line_trailing " + context + bytes + " trailing_bytes=" + std::to_string(trailing.size()) +
                 " trailing=" + log_excerpt(trailing) + " action=ignore");
  }
  return line;
}

bool reply_id_of(const JsonLine& line, uint64_t& id) {
  if (!line.readable) return false;
  const JsonValue* member = json_member(line.value, "id");
  uint64_t number = 0;
  if (member == nullptr || !json_uint64(*member, number)) return false;
  if (json_member(line.value, "result") == nullptr && json_member(line.value, "error") == nullptr &&
      json_member(line.value, "method") != nullptr) {
    return false;
  }
  id = number;
  return true;
}

bool is_notification(const JsonLine& line) {
  return line.readable && json_member(line.value, "method") != nullptr;
}

std::string logged_method(const JsonLine& line) {
  const JsonValue& method = json_member_or_null(line.value, "method");
  switch (method.kind) {
    case JsonKind::String: return log_excerpt(method.text);
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return method.boolean ? "true" : "false";
    case JsonKind::Number: return "number";
    case JsonKind::Array: return "array";
    case JsonKind::Object:
    case JsonKind::TooDeep: return "object";
  }
  return "none";
}
