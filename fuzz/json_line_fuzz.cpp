// One line through the reader against the same library's document reader:
// a line the document reader takes whole reads here with the same values
// (numbers as written, strings decoded, members in order), and one it refuses
// is refused here too, unless all it refused was a number beyond a double.
// Kinds, texts and repeated names are checked where both keep them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "pool/json_line.h"

namespace {

using json = nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

bool has_repeated_name(const JsonValue& object) {
  for (size_t i = 0; i < object.names.size(); ++i) {
    for (size_t j = i + 1; j < object.names.size(); ++j) {
      if (object.names[i] == object.names[j]) return true;
    }
  }
  return false;
}

// The value read here against the document's, down to the kept depth.
void require_same(const JsonValue& value, const json& doc) {
  switch (value.kind) {
    case JsonKind::TooDeep:
      require(doc.is_array() || doc.is_object());
      return;
    case JsonKind::Null:
      require(doc.is_null());
      return;
    case JsonKind::Bool:
      require(doc.is_boolean() && doc.get<bool>() == value.boolean);
      return;
    case JsonKind::String:
      require(doc.is_string() && doc.get<std::string>() == value.text);
      return;
    case JsonKind::Number:
      if (doc.is_number_unsigned()) {
        require(value.text == std::to_string(doc.get<uint64_t>()));
      } else if (doc.is_number_integer()) {
        const int64_t number = doc.get<int64_t>();
        require(value.text == (number == 0 ? std::string("-0") : std::to_string(number)));
      } else {
        require(doc.is_number_float() && std::strtod(value.text.c_str(), nullptr) == doc.get<double>());
      }
      return;
    case JsonKind::Array:
      require(doc.is_array() && doc.size() == value.items.size());
      for (size_t i = 0; i < value.items.size(); ++i) require_same(value.items[i], doc[i]);
      return;
    case JsonKind::Object:
      require(doc.is_object() && value.names.size() == value.items.size());
      if (has_repeated_name(value)) return;  // the document keeps the last, this reader the first not null
      require(doc.size() == value.items.size());
      for (size_t i = 0; i < value.items.size(); ++i) {
        const auto member = doc.find(value.names[i]);
        require(member != doc.end());
        require_same(value.items[i], *member);
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const JsonLine line = read_json_line(text);
  require(line.text == text);
  require(line.readable != !line.fault.empty());
  if (!line.readable) {
    require(line.value.kind == JsonKind::Null);
    // The fault goes into log lines: fixed words and numbers only.
    for (const char c : line.fault) require(c >= 0x20 && c < 0x7f);
  }
  // The document reader takes a NUL for the end of the text.
  if (text.find('\0') != std::string::npos || text.size() > kMaxJsonBytes) {
    require(!line.readable);
    return 0;
  }
  json doc;
  bool overflow = false;
  try {
    doc = json::parse(text);
  } catch (const json::out_of_range&) {
    overflow = true;  // a number beyond a double: this reader keeps its text
  } catch (const json::parse_error&) {
    require(!line.readable);
    return 0;
  }
  if (overflow) return 0;
  require(line.readable);
  require_same(line.value, doc);
  return 0;
}
