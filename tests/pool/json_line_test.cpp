// One reading of a peer's line: what reads (however spaced, ordered and
// escaped), what is kept of values no machine type holds or nested beyond
// the kept depth, and what makes a line malformed as a whole.
#include "pool/json_line.h"

#include <gtest/gtest.h>

#include <string>

#include "pool/peer_line.h"

namespace {

// The member's kind and text, or "absent".
std::string member_of(const JsonLine& line, const char* name) {
  const JsonValue* member = json_member(line.value, name);
  if (member == nullptr) return "absent";
  switch (member->kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return member->boolean ? "true" : "false";
    case JsonKind::Number: return "number " + member->text;
    case JsonKind::String: return "string " + member->text;
    case JsonKind::Array: return "array of " + std::to_string(member->items.size());
    case JsonKind::Object: return "object of " + std::to_string(member->items.size());
    case JsonKind::TooDeep: return "too deep";
  }
  return "?";
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLineTest, WholeLinesReadWhateverTheLayout) {
  struct Case {
    std::string line;
    const char* name;
    std::string member;  // member_of(name) once read
  };
  const Case cases[] = {
      {R"({"id":4,"result":true,"error":null})", "result", "true"},
      {"{ \"id\" : 4 ,\n\t\"result\" : true ,\r\n \"error\" :\tnull }\r", "result", "true"},
      {R"({"error": null, "result": true, "id": 4})", "id", "number 4"},
      {R"({"m\u0065thod":"mining\u002enotify"})", "method", "string mining.notify"},
      {R"({"s":"\u00e9\ud83d\ude00\/\"\\"})", "s", "string \xc3\xa9\xf0\x9f\x98\x80/\"\\"},
      {R"({"s":"\u0000"})", "s", std::string("string ") + '\0'},
      // A repeated name gives its first value that is not null.
      {R"({"id":7,"id":8})", "id", "number 7"},
      {R"({"error":null,"error":[1,"x"],"error":null})", "error", "array of 2"},
      {R"({"error":null,"error":null})", "error", "null"},
      // Numbers keep their text, whether or not a machine type holds them.
      {R"({"t":-0.5e-3})", "t", "number -0.5e-3"},
      {"{\"t\":" + std::string(80, '9') + "}", "t", "number " + std::string(80, '9')},
      {R"({"t":18446744073709551616})", "t", "number 18446744073709551616"},
      {R"({"n":1e999,"id":4})", "id", "number 4"},
      {R"({"n":-1e999,"id":4})", "n", "number -1e999"},
      // Nesting beyond the kept depth costs that value only.
      {"{\"deep\":" + nested_arrays(kMaxJsonDepth - 1) + "}", "deep", "array of 1"},
      {"{\"deep\":" + nested_arrays(kMaxJsonDepth) + ",\"id\":4}", "id", "number 4"},
      {"{\"deep\":" + nested_arrays(kMaxJsonDepth + 5000) + ",\"id\":4}", "id", "number 4"},
      {"{\"deep\":" + nested_arrays(32000) + ",\"id\":4}", "id", "number 4"},
      {"{\"a\":[{\"b\":" + nested_arrays(kMaxJsonDepth) + "},2]}", "a", "array of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    const JsonLine line = read_json_line(c.line);
    ASSERT_TRUE(line.readable) << line.fault;
    EXPECT_EQ(line.text, c.line);
    EXPECT_EQ(member_of(line, c.name), c.member);
  }
}

// The value at the kept depth stands in for what was nested below it.
TEST(JsonLineTest, TheKeptDepthEndsInAMarker) {
  const JsonLine line = read_json_line("{\"deep\":" + nested_arrays(kMaxJsonDepth + 3) + "}");
  ASSERT_TRUE(line.readable) << line.fault;
  const JsonValue* value = json_member(line.value, "deep");
  size_t depth = 2;  // the top-level object is the first level
  while (value->kind == JsonKind::Array) {
    ASSERT_EQ(value->items.size(), 1u);
    value = &value->items.front();
    ++depth;
  }
  EXPECT_EQ(value->kind, JsonKind::TooDeep);
  EXPECT_EQ(depth, kMaxJsonDepth + 1);
  EXPECT_TRUE(value->items.empty());
}

// Read as the peers' own JSON readers read it (those of Python, JavaScript
// and Go): ill-formed UTF-8 and lone surrogate escapes in a string as U+FFFD,
// each maximal ill-formed subpart one U+FFFD; control characters written raw
// inside a string as themselves; the first value of the line and nothing of
// what follows it (trailing_at tells where that begins).
TEST(JsonLineTest, LinesReadAsThePeersOwnReadersTakeThem) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string line;
    std::string member;  // member_of("s") once read
    size_t trailing_at;  // npos: the line's end
  };
  const size_t end = std::string::npos;
  const Case cases[] = {
      {"{\"s\":\"\xff\"}", "string " + fffd, end},
      {"{\"s\":\"a\xc3\"}", "string a" + fffd, end},
      {"{\"s\":\"\xe2\x82x\"}", "string " + fffd + "x", end},
      {"{\"s\":\"\xc0\xaf\"}", "string " + fffd + fffd, end},
      {"{\"s\":\"\xed\xa0\x80\"}", "string " + fffd + fffd + fffd, end},
      {"{\"s\":\"\xf4\x90\x80\x80\"}", "string " + fffd + fffd + fffd + fffd, end},
      {"{\"s\":\"\xf0\x9f\x98\x80\xf0\x9f\x98\"}", "string \xf0\x9f\x98\x80" + fffd, end},
      {R"({"s":"\ud800"})", "string " + fffd, end},
      {R"({"s":"\udc00"})", "string " + fffd, end},
      {R"({"s":"\ud800x\ud800\\n"})", "string " + fffd + "x" + fffd + "\\n", end},
      {R"({"s":"\ud800\ud800\udc00"})", "string " + fffd + "\xf0\x90\x80\x80", end},
      {R"({"s":"\udc00\ud83d\ude00"})", "string " + fffd + "\xf0\x9f\x98\x80", end},
      {"{\"s\":\"a\tb\x01\x1b\x7f\r\"}", "string a\tb\x01\x1b\x7f\r", end},
      {std::string("{\"s\":\"a\0b\"}", 11), "string " + std::string("a\0b", 3), end},
      // What follows the first value is passed over, whatever it is.
      {"{\"s\":\"x\"} trailing", "string x", 10},
      {std::string("{\"s\":\"x\"}\0", 10), "string x", 9},
      {std::string("{\"s\":\"x\"} \0\r", 12), "string x", 10},
      {"{\"s\":\"x\"}{\"s\":\"y\"}", "string x", 9},
      {"{\"s\":\"x\"}}", "string x", 9},
      {"{\"s\":\"x\"}\xff", "string x", 9},
      {"\r\n {\"s\":\"x\"} \t\r", "string x", end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const JsonLine line = read_json_line(c.line);
    ASSERT_TRUE(line.readable) << line.fault;
    EXPECT_EQ(line.text, c.line);
    EXPECT_EQ(member_of(line, "s"), c.member);
    EXPECT_EQ(line.trailing_at, c.trailing_at == end ? c.line.size() : c.trailing_at);
  }
  // A value that is not an object is still the line's first value.
  const JsonLine scalar = read_json_line("trueish");
  ASSERT_TRUE(scalar.readable);
  EXPECT_EQ(scalar.value.kind, JsonKind::Bool);
  EXPECT_EQ(scalar.trailing_at, 4u);
}

// A line whose first value does not read: malformed as a whole, with a
// reason in fixed words and nothing of the line kept.
TEST(JsonLineTest, MalformedLinesAreRefusedWithTheirReason) {
  struct Case {
    std::string line;
    std::string fault;
  };
  const Case cases[] = {
      {"", "empty line"},
      {" \t\r", "invalid JSON at byte 4: unexpected end of input"},
      {"garbage", "invalid JSON at byte 1: unexpected byte 0x67"},
      {std::string("\0{}", 3), "invalid JSON at byte 1: unexpected byte 0x00"},
      {"tru", "invalid JSON at byte 4: invalid literal"},
      {R"({"id":4,"result":nul})", "invalid JSON at byte 21: invalid literal"},
      {R"({"id":4,"result":trueish})", "invalid JSON at byte 22: unexpected byte 0x69"},
      {R"({"id":4,"result":true)", "invalid JSON at byte 22: unexpected end of input"},
      {std::string("{\"id\":4\0}", 9), "invalid JSON at byte 8: unexpected byte 0x00"},
      {"{\xff:1}", "invalid JSON at byte 2: unexpected byte 0xff"},
      {R"({"id":4,,"result":true})", "invalid JSON at byte 9: unexpected ','"},
      {R"({"id" 4})", "invalid JSON at byte 7: unexpected number"},
      {R"({4:1})", "invalid JSON at byte 2: unexpected number"},
      {R"({"a":1:2})", "invalid JSON at byte 7: unexpected ':'"},
      {R"([1,])", "invalid JSON at byte 4: unexpected ']'"},
      {R"({"id":01})", "invalid JSON at byte 8: unexpected number"},
      {R"({"n":-})", "invalid JSON at byte 7: invalid number"},
      {R"({"n":1.})", "invalid JSON at byte 8: invalid number"},
      {R"({"n":1e+})", "invalid JSON at byte 9: invalid number"},
      {R"({"n":.5})", "invalid JSON at byte 6: unexpected byte 0x2e"},
      {R"({"s":"\q"})", "invalid JSON at byte 8: invalid escape"},
      {R"({"s":"\u12x4"})", "invalid JSON at byte 9: invalid unicode escape"},
      {R"({"s":"\ud800\u12x4"})", "invalid JSON at byte 15: invalid unicode escape"},
      {R"({"s":"abc)", "invalid JSON at byte 10: unterminated string"},
      {R"({"s":"\)", "invalid JSON at byte 8: unterminated string"},
      {"{\"a\":" + std::string(60000, '['), "invalid JSON at byte 60006: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const JsonLine line = read_json_line(c.line);
    EXPECT_FALSE(line.readable);
    EXPECT_EQ(line.fault, c.fault);
    EXPECT_EQ(line.value.kind, JsonKind::Null);
    EXPECT_EQ(line.text, c.line);
  }
}

// The cap counts the line's bytes, the carriage return of a CR LF ending
// aside.
TEST(JsonLineTest, LinesBeyondTheCapAreNotRead) {
  const auto line_of = [](size_t bytes) { return "{\"s\":\"" + std::string(bytes - 8, 'a') + "\"}"; };
  struct Case {
    std::string line;
    bool readable;
  };
  const Case cases[] = {
      {line_of(kMaxJsonBytes), true},
      {line_of(kMaxJsonBytes) + "\r", true},
      {line_of(kMaxJsonBytes) + " ", false},
      {line_of(kMaxJsonBytes + 1), false},
      {line_of(kMaxJsonBytes + 1) + "\r", false},
      {line_of(kMaxJsonBytes - 1) + "\r\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    const JsonLine line = read_json_line(c.line);
    EXPECT_EQ(line.readable, c.readable);
    EXPECT_EQ(line.fault, c.readable ? "" : "line exceeds 65536 bytes");
  }
}

TEST(JsonLineTest, UnsignedIdsAreDigitsWithinSixtyFourBits) {
  struct Case {
    const char* number;
    bool read;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"7.0", false, 0},
      {"7e0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const JsonLine line = read_json_line(std::string("{\"id\":") + c.number + "}");
    ASSERT_TRUE(line.readable);
    uint64_t value = 99;
    EXPECT_EQ(json_uint64(*json_member(line.value, "id"), value), c.read);
    if (c.read) EXPECT_EQ(value, c.value);
  }
  uint64_t value = 0;
  EXPECT_FALSE(json_uint64(*json_member(read_json_line(R"({"id":"7"})").value, "id"), value));
}

// A pool line's kind comes from its top-level object as read: an unsigned
// 64-bit id makes a reply when a result or an error is there too, or no
// method; a method makes a notification (a line that is both is the reply
// when its id is awaited). Members nested deeper, and lines that do not
// read, make neither.
TEST(JsonLineTest, TopLevelMembersMakeTheLineKind) {
  struct Case {
    const char* line;
    bool notification;
    bool reply;
    uint64_t id;
  };
  const Case cases[] = {
      {R"({"id":7,"result":true,"error":null})", false, true, 7},
      {R"({ "result": true, "error": null, "id": 7 })", false, true, 7},
      {R"({"n":1e999,"id":7})", false, true, 7},
      {R"({"id":7})", false, true, 7},
      {R"({"id":7,"result":true,"method":null})", true, true, 7},
      {R"({"method":"mining.notify","params":[],"error":null,"id":7})", true, true, 7},
      {R"({"id":null,"method":"mining.notify","params":[]})", true, false, 0},
      {R"({"params":[],"method": "mining.notify","id":3})", true, false, 0},
      {R"({"id":7,"method":null})", true, false, 0},
      {R"({"id":7,"result":{"method":"mining.notify","id":9}})", false, true, 7},
      {R"({"id":18446744073709551616,"result":true})", false, false, 0},
      {R"({"id":"7","result":true})", false, false, 0},
      {R"({"id":null,"id":7})", false, true, 7},
      {R"({"id":7,"result":tru)", false, false, 0},
      {R"({"id":7,"result":"\udc00"})", false, true, 7},
      {R"([{"id":7}, 7])", false, false, 0},
      {"garbage", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const JsonLine line = read_json_line(c.line);
    uint64_t id = 0;
    EXPECT_EQ(is_notification(line), c.notification);
    EXPECT_EQ(reply_id_of(line, id), c.reply);
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
