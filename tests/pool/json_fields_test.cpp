// Named values of a payload object as read: the object's own member stands,
// never a decoy of the same name elsewhere in the line, and each reader
// refuses a value of the wrong kind by the field's name.
#include "pool/json_fields.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pool/json_text.h"

namespace {

struct FieldCase {
  const char* text;      // the payload object
  const char* expected;  // nullptr: expect the error below
  const char* error;
};

template <typename Read>
void check_fields(const FieldCase* begin, const FieldCase* end, Read read) {
  for (const FieldCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    const JsonLine line = read_json_line(c->text);
    ASSERT_TRUE(line.readable) << line.fault;
    if (c->expected != nullptr) {
      EXPECT_EQ(read(line.value), c->expected);
      continue;
    }
    try {
      read(line.value);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c->error);
    }
  }
}

TEST(JsonFieldsTest, IntegerFieldIsTheObjectsOwnDigits) {
  const FieldCase cases[] = {
      {R"({"id": 42 })", "42", nullptr},
      {R"({"u":"id","w":9,"id":7})", "7", nullptr},     // a string "id" is no member
      {R"({"result":{"id":3},"id":7})", "7", nullptr},  // nor is a nested one
      {R"({"t":123456789012345678901234567890,"id":0})", "0", nullptr},
      {R"({"id":-5})", nullptr, "malformed JSON integer field: id"},
      {R"({"id":"42"})", nullptr, "malformed JSON integer field: id"},
      {R"({"id":4.0})", nullptr, "malformed JSON integer field: id"},
      {R"({"id":1e3})", nullptr, "malformed JSON integer field: id"},
      {R"({"id":null})", nullptr, "malformed JSON integer field: id"},
      {R"({"x":{"id":1}})", nullptr, "missing JSON field: id"},
  };
  check_fields(std::begin(cases), std::end(cases), [](const JsonValue& v) { return json_int_field(v, "id"); });
}

TEST(JsonFieldsTest, StringFieldIsTheValueWithEscapesTranslated) {
  const FieldCase cases[] = {
      {R"({"s":"a\"b"})", "a\"b", nullptr},
      {R"({"s":"a\\","t":"b"})", "a\\", nullptr},
      {R"({"s":"\u0041\/"})", "A/", nullptr},
      {R"({"t":{"s":"decoy"},"s":"own"})", "own", nullptr},
      {R"({"s": 5, "t":"next"})", nullptr, "malformed JSON string field: s"},
      {R"({"s":["a"]})", nullptr, "malformed JSON string field: s"},
      {R"({})", nullptr, "missing JSON field: s"},
  };
  check_fields(std::begin(cases), std::end(cases), [](const JsonValue& v) { return json_string_field(v, "s"); });
}

TEST(JsonFieldsTest, ArrayFieldIsTheObjectsOwnArray) {
  const FieldCase cases[] = {
      {R"({"p":[[1,2],"]",3]})", "3", nullptr},
      {R"({"q":{"p":[1]},"p":[1,2]})", "2", nullptr},
      {R"({"p":1})", nullptr, "malformed JSON array field: p"},
      {R"({"p":{"0":1}})", nullptr, "malformed JSON array field: p"},
      {R"({"q":[1]})", nullptr, "missing JSON array field: p"},
  };
  check_fields(std::begin(cases), std::end(cases),
               [](const JsonValue& v) { return std::to_string(json_array_field(v, "p").items.size()); });
}

TEST(JsonFieldsTest, IntArrayFieldTakesNumbersAndNumericStrings) {
  const auto ints = [](const char* text) { return json_int_array_field(read_json_line(text).value, "p"); };
  EXPECT_EQ(ints(R"({"p":[0, "32", -1]})"), (std::vector<int32_t>{0, 32, -1}));
  EXPECT_EQ(ints(R"({"p":[]})"), std::vector<int32_t>{});
  EXPECT_EQ(ints(R"({"p":["12abc"]})"), std::vector<int32_t>{12});
  EXPECT_THROW(ints(R"({"p":["q"]})"), std::invalid_argument);
  EXPECT_THROW(ints(R"({"p":[null]})"), std::invalid_argument);
  EXPECT_THROW(ints(R"({"p":[4294967296]})"), std::out_of_range);
}

TEST(JsonFieldsTest, ElementTextIsAScalarsValue) {
  const JsonLine line = read_json_line(R"([" a\\b\"c ", 12.50, true, false, null, [1], {"a":1}])");
  ASSERT_TRUE(line.readable);
  const std::vector<JsonValue>& items = line.value.items;
  EXPECT_EQ(json_element_text(items[0], "bad"), " a\\b\"c ");
  EXPECT_EQ(json_element_text(items[1], "bad"), "12.50");
  EXPECT_EQ(json_element_text(items[2], "bad"), "true");
  EXPECT_EQ(json_element_text(items[3], "bad"), "false");
  EXPECT_EQ(json_element_text(items[4], "bad"), "null");
  EXPECT_THROW(json_element_text(items[5], "bad"), std::runtime_error);
  EXPECT_THROW(json_element_text(items[6], "bad"), std::runtime_error);
}

TEST(JsonTextTest, EscapedValuesReadBackWhole) {
  const std::string value = "a\"b\\c/\n\t\x01 \xc3\xa9";
  EXPECT_EQ(json_escape(value), "a\\\"b\\\\c/\\n\\t\\u0001 \xc3\xa9");
  const JsonLine line = read_json_line("{\"s\":\"" + json_escape(value) + "\"}");
  ASSERT_TRUE(line.readable) << line.fault;
  EXPECT_EQ(json_string_field(line.value, "s"), value);
}

}  // namespace
