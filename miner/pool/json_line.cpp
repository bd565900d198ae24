#include "pool/json_line.h"

#include <cstdio>

// The tokens are read here rather than by a JSON library: the peers' own
// readers take what a strict reader refuses (lone surrogate escapes,
// ill-formed UTF-8, raw control characters, more after the line's first
// value), and neither Debian's nlohmann-json nor its rapidjson does: both
// refuse raw controls, lone high surrogates and numbers beyond a double such
// as 1e999, and the first ill-formed UTF-8 too.

namespace {

enum class Token {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  NameSeparator,
  ValueSeparator,
  String,
  Number,
  True,
  False,
  Null,
  EndOfInput,
  Error,
};

// The token's name in a fault.
const char* token_name(Token token) {
  switch (token) {
    case Token::BeginObject: return "'{'";
    case Token::EndObject: return "'}'";
    case Token::BeginArray: return "'['";
    case Token::EndArray: return "']'";
    case Token::NameSeparator: return "':'";
    case Token::ValueSeparator: return "','";
    case Token::String: return "string";
    case Token::Number: return "number";
    case Token::True:
    case Token::False:
    case Token::Null: return "literal";
    case Token::EndOfInput: return "end of input";
    case Token::Error: break;
  }
  return "token";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

constexpr uint32_t kReplacement = 0xfffd;

// The bytes from text[at] (not ASCII) that make one well-formed UTF-8
// sequence (`whole`), or else its longest ill-formed start, which reads as
// one U+FFFD (the maximal subpart, as the Unicode standard recommends).
struct Utf8Run {
  bool whole;
  size_t length;
};

Utf8Run utf8_run(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t continuations = 0;
  unsigned char low = 0x80;  // the second byte's range; later ones are 80..BF
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuations = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    continuations = 2;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no encoded surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    continuations = 3;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return {false, 1};
  }
  for (size_t i = 1; i <= continuations; ++i) {
    if (at + i >= text.size()) return {false, i};
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    if (c < low || c > high) return {false, i};
    low = 0x80;
    high = 0xbf;
  }
  return {true, continuations + 1};
}

struct Frame {
  JsonValue* node;  // the container being filled; nullptr when nested too deep to keep
  bool object;
};

// Tokens are read here; the structure is walked without recursion, so that
// nesting beyond the kept depth costs only that value, not the line or the
// stack.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // Reads the first value of the text into `root`; false with `fault` set
  // when the text does not begin with one. `end` is where what follows the
  // value and its white space begins.
  bool read(JsonValue& root, std::string& fault, size_t& end) {
    Token token = scan();
    for (;;) {
      if (!begin_value(token, root)) return failed(token, fault);
      if (token == Token::BeginArray || token == Token::BeginObject) {
        const bool object = token == Token::BeginObject;
        token = scan();
        if (token == (object ? Token::EndObject : Token::EndArray)) {
          frames_.pop_back();
        } else {
          if (object && !member_name(token)) return failed(token, fault);
          continue;  // `token` begins the first element
        }
      }
      // A value is complete: go on in the container around it.
      for (;;) {
        if (frames_.empty()) {
          skip_blanks();
          end = at_;
          return true;
        }
        const bool object = frames_.back().object;
        token = scan();
        if (token == Token::ValueSeparator) {
          token = scan();
          if (object && !member_name(token)) return failed(token, fault);
          break;  // `token` begins the next element
        }
        if (token != (object ? Token::EndObject : Token::EndArray)) return failed(token, fault);
        frames_.pop_back();
      }
    }
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }

  Token error(size_t at, const char* why, bool names_byte = false) {
    error_at_ = at;
    why_ = why;
    error_names_byte_ = names_byte;
    return Token::Error;
  }

  Token scan() {
    skip_blanks();
    token_at_ = at_;
    if (at_ == text_.size()) return Token::EndOfInput;
    const char c = text_[at_];
    switch (c) {
      case '{': ++at_; return Token::BeginObject;
      case '}': ++at_; return Token::EndObject;
      case '[': ++at_; return Token::BeginArray;
      case ']': ++at_; return Token::EndArray;
      case ':': ++at_; return Token::NameSeparator;
      case ',': ++at_; return Token::ValueSeparator;
      case '"': return scan_string();
      case 't': return scan_literal("true", Token::True);
      case 'f': return scan_literal("false", Token::False);
      case 'n': return scan_literal("null", Token::Null);
      default:
        if (c == '-' || is_digit(c)) return scan_number();
        return error(at_, "unexpected byte", true);
    }
  }

  Token scan_literal(std::string_view literal, Token token) {
    for (size_t i = 0; i < literal.size(); ++i) {
      if (at_ + i >= text_.size() || text_[at_ + i] != literal[i]) return error(at_ + i, "invalid literal");
    }
    at_ += literal.size();
    return token;
  }

  // The number's grammar; its text is kept as written.
  Token scan_number() {
    const size_t start = at_;
    const auto digits = [this] {
      const size_t first = at_;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
      return at_ > first;
    };
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return error(at_, "invalid number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return error(at_, "invalid number");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return error(at_, "invalid number");
    }
    number_ = text_.substr(start, at_ - start);
    return Token::Number;
  }

  // Four hex digits at text_[at]; -1 when they are not there.
  long hex4(size_t at) const {
    if (at + 4 > text_.size()) return -1;
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int digit = hex_value(text_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  Token scan_string() {
    string_.clear();
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size()) return error(text_.size(), "unterminated string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return Token::String;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        const Utf8Run run = utf8_run(text_, at_);
        if (run.whole) {
          string_.append(text_.substr(at_, run.length));
        } else {
          append_utf8(string_, kReplacement);
        }
        at_ += run.length;
        continue;
      }
      if (c != '\\') {
        string_ += c;  // control characters included
        ++at_;
        continue;
      }
      if (at_ + 1 >= text_.size()) return error(text_.size(), "unterminated string");
      const char escape = text_[at_ + 1];
      at_ += 2;
      switch (escape) {
        case '"': string_ += '"'; break;
        case '\\': string_ += '\\'; break;
        case '/': string_ += '/'; break;
        case 'b': string_ += '\b'; break;
        case 'f': string_ += '\f'; break;
        case 'n': string_ += '\n'; break;
        case 'r': string_ += '\r'; break;
        case 't': string_ += '\t'; break;
        case 'u': {
          const long unit = hex4(at_);
          if (unit < 0) return error(at_, "invalid unicode escape");
          at_ += 4;
          uint32_t code_point = static_cast<uint32_t>(unit);
          if (code_point >= 0xd800 && code_point <= 0xdfff) {
            // A high surrogate escaped right before a low one is their pair;
            // any other surrogate stands alone.
            const long low = code_point <= 0xdbff && at_ + 1 < text_.size() && text_[at_] == '\\' &&
                                     text_[at_ + 1] == 'u'
                                 ? hex4(at_ + 2)
                                 : -1;
            if (low >= 0xdc00 && low <= 0xdfff) {
              code_point = 0x10000 + ((code_point - 0xd800) << 10) + (static_cast<uint32_t>(low) - 0xdc00);
              at_ += 6;
            } else {
              code_point = kReplacement;
            }
          }
          append_utf8(string_, code_point);
          break;
        }
        default:
          return error(at_ - 1, "invalid escape");
      }
    }
  }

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
      case Token::Null:
      case Token::True:
      case Token::False:
        if ((slot = next_slot(root)) != nullptr) {
          slot->kind = token == Token::Null ? JsonKind::Null : JsonKind::Bool;
          slot->boolean = token == Token::True;
        }
        return true;
      case Token::Number:
        if ((slot = next_slot(root)) != nullptr) {
          slot->kind = JsonKind::Number;
          slot->text = std::string(number_);
        }
        return true;
      case Token::String:
        if ((slot = next_slot(root)) != nullptr) {
          slot->kind = JsonKind::String;
          slot->text = std::move(string_);
        }
        return true;
      case Token::BeginArray:
      case Token::BeginObject: {
        slot = next_slot(root);
        const bool keep = slot != nullptr && frames_.size() < kMaxJsonDepth;
        if (slot != nullptr) {
          slot->kind = !keep ? JsonKind::TooDeep : token == Token::BeginObject ? JsonKind::Object : JsonKind::Array;
        }
        frames_.push_back(Frame{keep ? slot : nullptr, token == Token::BeginObject});
        return true;
      }
      default:
        return false;
    }
  }

  // `token` must be a member's name, followed by its colon; on success it
  // becomes the first token of the member's value.
  bool member_name(Token& token) {
    if (token != Token::String) return false;
    if (JsonValue* object = frames_.back().node) object->names.push_back(std::move(string_));
    token = scan();
    if (token != Token::NameSeparator) return false;
    token = scan();
    return true;
  }

  bool failed(Token token, std::string& fault) {
    // Fixed words and numbers only: no byte of the line reaches the fault,
    // which goes into log lines.
    const size_t at = token == Token::Error ? error_at_ : token_at_;
    std::string why = token == Token::Error        ? why_
                      : token == Token::EndOfInput ? "unexpected end of input"
                                                   : std::string("unexpected ") + token_name(token);
    if (token == Token::Error && error_names_byte_) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), " 0x%02x", static_cast<unsigned char>(text_[at]));
      why += hex;
    }
    fault = "invalid JSON at byte " + std::to_string(at + 1) + ": " + why;
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;        // the next byte to read
  size_t token_at_ = 0;  // where the last token began
  size_t error_at_ = 0;  // where the last error was found
  const char* why_ = "";
  bool error_names_byte_ = false;  // the fault gives the byte's value in hex
  std::string string_;         // the last string token, decoded
  std::string_view number_;    // the last number token, as written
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
  const bool cr_ending = line.text.back() == '\r';
  if (line.text.size() - (cr_ending ? 1 : 0) > kMaxJsonBytes) {
    line.fault = "line exceeds " + std::to_string(kMaxJsonBytes) + " bytes";
    return line;
  }
  try {
    line.readable = LineReader(line.text).read(line.value, line.fault, line.trailing_at);
  } catch (const std::exception& e) {
    // Only an allocation can fail here.
    line.fault = std::string("line not read: ") + e.what();
  }
  if (!line.readable) {
    line.value = JsonValue{};
    line.trailing_at = 0;
  }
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
