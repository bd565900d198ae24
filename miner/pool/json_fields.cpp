#include "pool/json_fields.h"

#include <stdexcept>

namespace {

std::runtime_error field_error(const char* what, std::string_view name) {
  return std::runtime_error(std::string(what) + std::string(name));
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string json_string_field(const JsonValue& object, std::string_view name) {
  const JsonValue* member = json_member(object, name);
  if (member == nullptr) throw field_error("missing JSON field: ", name);
  if (member->kind != JsonKind::String) throw field_error("malformed JSON string field: ", name);
  return member->text;
}

std::string json_int_field(const JsonValue& object, std::string_view name) {
  const JsonValue* member = json_member(object, name);
  if (member == nullptr) throw field_error("missing JSON field: ", name);
  if (member->kind != JsonKind::Number || !all_digits(member->text)) {
    throw field_error("malformed JSON integer field: ", name);
  }
  return member->text;
}

const JsonValue& json_array_field(const JsonValue& object, std::string_view name) {
  const JsonValue* member = json_member(object, name);
  if (member == nullptr) throw field_error("missing JSON array field: ", name);
  if (member->kind != JsonKind::Array) throw field_error("malformed JSON array field: ", name);
  return *member;
}

std::vector<int32_t> json_int_array_field(const JsonValue& object, std::string_view name) {
  const JsonValue& array = json_array_field(object, name);
  std::vector<int32_t> values;
  values.reserve(array.items.size());
  const std::string what = "malformed JSON array field: " + std::string(name);
  for (const JsonValue& element : array.items) values.push_back(std::stoi(json_element_text(element, what)));
  return values;
}

std::string json_element_text(const JsonValue& element, const std::string& what) {
  switch (element.kind) {
    case JsonKind::String:
    case JsonKind::Number:
      return element.text;
    case JsonKind::Bool:
      return element.boolean ? "true" : "false";
    case JsonKind::Null:
      return "null";
    default:
      throw std::runtime_error(what);
  }
}
