#include "pool/json_line.h"

#include <nlohmann/json.hpp>

namespace {

// The library's tokenizer reads strings (UTF-8 checked, escapes and
// surrogate pairs translated) and numbers (their grammar); the structure is
// walked here without recursion, so that a number beyond a double or nesting
// beyond the kept depth costs only that value, not the line. (The library's
// own parser gives a whole line up at a number beyond a double, so its
// tokenizer is taken from its detail namespace, as packaged.)
using Adapter = decltype(nlohmann::detail::input_adapter(static_cast<const char*>(nullptr),
                                                         static_cast<const char*>(nullptr)));
using Lexer = nlohmann::detail::lexer<nlohmann::json, Adapter>;
using Token = nlohmann::detail::lexer_base<nlohmann::json>::token_type;

struct Frame {
  JsonValue* node;  // the container being filled; nullptr when nested too deep to keep
  bool object;
};

class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : text_(text), lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), false) {}

  // Reads the whole text into `root`; false with `fault` set when it is not
  // one JSON value.
  bool read(JsonValue& root, std::string& fault) {
    Token token = lexer_.scan();
    for (;;) {
      if (!begin_value(token, root)) return failed(token, fault);
      if (token == Token::begin_array || token == Token::begin_object) {
        const bool object = token == Token::begin_object;
        token = lexer_.scan();
        if (token == (object ? Token::end_object : Token::end_array)) {
          frames_.pop_back();
        } else {
          if (object && !member_name(token)) return failed(token, fault);
          continue;  // `token` begins the first element
        }
      }
      // A value is complete: go on in the container around it.
      for (;;) {
        if (frames_.empty()) {
          token = lexer_.scan();
          if (token == Token::end_of_input) return true;
          return failed(token, fault, "text after the value");
        }
        const bool object = frames_.back().object;
        token = lexer_.scan();
        if (token == Token::value_separator) {
          token = lexer_.scan();
          if (object && !member_name(token)) return failed(token, fault);
          break;  // `token` begins the next element
        }
        if (token != (object ? Token::end_object : Token::end_array)) return failed(token, fault);
        frames_.pop_back();
      }
    }
  }

 private:
  // The slot the next value fills: the root, a new element of the container
  // being kept, or none (nested too deep).
  JsonValue* next_slot(JsonValue& root) {
    if (frames_.empty()) return &root;
    JsonValue* container = frames_.back().node;
    if (container == nullptr) return nullptr;
    container->items.emplace_back();
    return &container->items.back();
  }

  // Reads the value `token` begins; a container is opened (its frame pushed).
  bool begin_value(Token token, JsonValue& root) {
    JsonValue* slot = nullptr;
    switch (token) {
      case Token::literal_null:
      case Token::literal_true:
      case Token::literal_false:
        if ((slot = next_slot(root)) != nullptr) {
          slot->kind = token == Token::literal_null ? JsonKind::Null : JsonKind::Bool;
          slot->boolean = token == Token::literal_true;
        }
        return true;
      case Token::value_unsigned:
      case Token::value_integer:
      case Token::value_float:
        if ((slot = next_slot(root)) != nullptr) {
          // The number's bytes as the peer wrote them: they end where the
          // tokenizer stopped reading.
          const size_t length = lexer_.get_string().size();
          const size_t end = lexer_.get_position().chars_read_total;
          slot->kind = JsonKind::Number;
          slot->text = end >= length && end <= text_.size() ? std::string(text_.substr(end - length, length))
                                                            : lexer_.get_string();
        }
        return true;
      case Token::value_string:
        if ((slot = next_slot(root)) != nullptr) {
          slot->kind = JsonKind::String;
          slot->text = std::move(lexer_.get_string());
        }
        return true;
      case Token::begin_array:
      case Token::begin_object: {
        slot = next_slot(root);
        const bool keep = slot != nullptr && frames_.size() < kMaxJsonDepth;
        if (slot != nullptr) {
          slot->kind = !keep ? JsonKind::TooDeep : token == Token::begin_object ? JsonKind::Object : JsonKind::Array;
        }
        frames_.push_back(Frame{keep ? slot : nullptr, token == Token::begin_object});
        return true;
      }
      default:
        return false;
    }
  }

  // `token` must be a member's name, followed by its colon; on success it
  // becomes the first token of the member's value.
  bool member_name(Token& token) {
    if (token != Token::value_string) return false;
    if (JsonValue* object = frames_.back().node) object->names.push_back(std::move(lexer_.get_string()));
    token = lexer_.scan();
    if (token != Token::name_separator) return false;
    token = lexer_.scan();
    return true;
  }

  bool failed(Token token, std::string& fault, const char* what = nullptr) {
    // The tokenizer's messages and the token names are fixed texts: no byte
    // of the line reaches the fault, which goes into log lines.
    std::string why;
    if (token == Token::parse_error) {
      why = lexer_.get_error_message();
    } else if (what != nullptr) {
      why = what;
    } else {
      why = std::string("unexpected ") + nlohmann::detail::lexer_base<nlohmann::json>::token_type_name(token);
    }
    fault = "invalid JSON at byte " + std::to_string(lexer_.get_position().chars_read_total) + ": " + why;
    return false;
  }

  std::string_view text_;
  Lexer lexer_;
  std::vector<Frame> frames_;
};

}  // namespace

JsonLine read_json_line(std::string text) {
  JsonLine line;
  line.text = std::move(text);
  if (line.text.empty()) {
    line.fault = "empty line";
    return line;
  }
  if (line.text.size() > kMaxJsonBytes) {
    line.fault = "line exceeds " + std::to_string(kMaxJsonBytes) + " bytes";
    return line;
  }
  // A NUL byte is never JSON, and the tokenizer would take it for the end.
  const size_t nul = line.text.find('\0');
  if (nul != std::string::npos) {
    line.fault = "invalid JSON at byte " + std::to_string(nul + 1) + ": NUL byte";
    return line;
  }
  try {
    line.readable = LineReader(line.text).read(line.value, line.fault);
  } catch (const std::exception& e) {
    // Only an allocation can fail here.
    line.fault = std::string("line not read: ") + e.what();
  }
  if (!line.readable) line.value = JsonValue{};
  return line;
}

const JsonValue* json_member(const JsonValue& object, std::string_view name) {
  if (object.kind != JsonKind::Object) return nullptr;
  const JsonValue* found = nullptr;
  for (size_t i = 0; i < object.names.size() && i < object.items.size(); ++i) {
    if (object.names[i] != name) continue;
    if (object.items[i].kind != JsonKind::Null) return &object.items[i];
    if (found == nullptr) found = &object.items[i];
  }
  return found;
}

const JsonValue& json_member_or_null(const JsonValue& object, std::string_view name) {
  static const JsonValue none;
  const JsonValue* member = json_member(object, name);
  return member != nullptr ? *member : none;
}

bool json_has(const JsonValue& object, std::string_view name) {
  const JsonValue* member = json_member(object, name);
  return member != nullptr && member->kind != JsonKind::Null;
}

bool json_member_is(const JsonValue& object, std::string_view name, bool literal) {
  const JsonValue* member = json_member(object, name);
  return member != nullptr && member->kind == JsonKind::Bool && member->boolean == literal;
}

bool json_uint64(const JsonValue& value, uint64_t& out) {
  if (value.kind != JsonKind::Number || value.text.empty()) return false;
  uint64_t result = 0;
  for (const char c : value.text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  out = result;
  return true;
}
