// One line through the reader, against a second reader (nlohmann's document
// reader) and against itself:
// - a line the document reader takes whole reads here with the same values
//   (numbers as written, strings decoded, members in order) and nothing
//   after them;
// - the first value read here, cut from the line, reads alone to the same
//   value, and again with a NUL and text after it; when it is plain
//   printable ASCII with no surrogate escape (where the lenient reading
//   takes nothing the strict one refuses), the document reader takes it
//   whole with the same values, unless it holds a number beyond a double;
// - every string read, member names included, is well-formed UTF-8, and a
//   fault is fixed words.
// Kinds, texts and repeated names are checked where both keep them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "pool/json_line.h"
#include "utf8_check.h"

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

// Every string of the value, and every member name, is well-formed UTF-8.
void require_utf8(const JsonValue& value) {
  if (value.kind == JsonKind::String) require(well_formed_utf8(value.text));
  for (const std::string& name : value.names) require(well_formed_utf8(name));
  for (const JsonValue& item : value.items) require_utf8(item);
}

bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.names != b.names ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same_value(a.items[i], b.items[i])) return false;
  }
  return true;
}

// What the document reader makes of the text: false when it refuses it,
// and `overflow` when all it refused was a number beyond a double.
bool document_of(const std::string& text, json& doc, bool& overflow) {
  overflow = false;
  try {
    doc = json::parse(text);
    return true;
  } catch (const json::out_of_range&) {
    overflow = true;
  } catch (const json::parse_error&) {
  }
  return false;
}

bool plain_ascii(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return text.find("\\ud") == std::string::npos && text.find("\\uD") == std::string::npos;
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
  } else {
    require_utf8(line.value);
    require(line.trailing_at <= text.size());
    require(line.trailing_at == text.size() || (text[line.trailing_at] != ' ' && text[line.trailing_at] != '\t' &&
                                                text[line.trailing_at] != '\n' && text[line.trailing_at] != '\r'));
    // The value cut from the line is the same value, alone or followed by more.
    const std::string value_text = text.substr(0, line.trailing_at);
    const JsonLine alone = read_json_line(value_text);
    require(alone.readable && alone.trailing_at == value_text.size() && same_value(alone.value, line.value));
    const JsonLine followed = read_json_line(value_text + std::string("\0}x", 3));
    if (value_text.size() + 3 <= kMaxJsonBytes) {
      require(followed.readable && followed.trailing_at == value_text.size() &&
              same_value(followed.value, line.value));
    }
    json doc;
    bool overflow = false;
    if (plain_ascii(value_text)) {
      if (document_of(value_text, doc, overflow)) {
        require_same(line.value, doc);
      } else {
        require(overflow);
      }
    }
  }
  // The document reader takes a NUL for the end of the text.
  if (text.find('\0') != std::string::npos || text.size() > kMaxJsonBytes) return 0;
  json doc;
  bool overflow = false;
  if (!document_of(text, doc, overflow)) return 0;
  require(line.readable && line.trailing_at == text.size());
  require_same(line.value, doc);
  return 0;
}
