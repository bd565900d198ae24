// Replies judged by the members of their top-level object, however a JSON
// writer spaces and orders them; lines that are not JSON keep the compact
// byte rules; hostile nesting and length are bounded.
#include "pool/reply_judgement.h"

#include <gtest/gtest.h>

#include <string>

#include "pool/json_members.h"
#include "pool/line_kind.h"

namespace {

TEST(ReplyJudgementTest, TopLevelMembersDecideInEveryLayout) {
  struct Case {
    const char* reply;
    bool error;
    bool dropped;
    bool result_true;
    bool result_false;
  };
  const Case cases[] = {
      // The compact forms: the answers the byte rules always gave.
      {R"({"id":4,"result":true,"error":null})", false, false, true, false},
      {R"({"id":4,"result":false,"error":null})", false, false, false, true},
      {R"({"id":4,"result":null,"error":[23,"low difficulty share",null]})", true, false, false, false},
      {R"({"id":4,"result":null,"error":{"code":-1}})", true, false, false, false},
      {R"({"id":4,"result":null,"error":"x"})", true, false, false, false},
      {R"({"id":4,"result":true})", false, false, true, false},
      {R"({"id":4,"result":null,"error":null,"dropped":true})", false, true, false, false},
      {R"({"id":4,"result":null,"error":null,"dropped":true,"reason":"stratum_reconnect"})", false, true, false,
       false},
      {R"({"id":4,"result":null,"error":[21,"stale"],"dropped":true})", true, true, false, false},
      // Spaced, as most JSON writers put it.
      {R"({"id": 4, "result": true, "error": null})", false, false, true, false},
      {"{ \"id\" : 4 ,\n\t\"result\" : true ,\r\n \"error\" :\tnull }\r", false, false, true, false},
      {R"({"id": 4, "result": null, "error": [24, "unauthorized"]})", true, false, false, false},
      {R"({"id": 4, "result": null, "error": null, "dropped": true})", false, true, false, false},
      {R"({"id": 4, "result": false, "error": null})", false, false, false, true},
      // Reordered.
      {R"({"error":null,"result":true,"id":4})", false, false, true, false},
      {R"({"dropped":true,"error":null,"id":4})", false, true, false, false},
      {R"({"error":[20,"bad nonce"],"id":4,"result":null})", true, false, false, false},
      // Nested members belong to the result, not to the reply.
      {R"({"id":4,"result":{"error":"inside","dropped":true},"error":null})", false, false, false, false},
      {R"({"id":4,"result":{"error":[1,"x"]}})", false, false, false, false},
      {R"({"id":4,"result":[{"error":1}],"error": null})", false, false, false, false},
      {R"({"id":4,"result":"\"error\":1","error":null})", false, false, false, false},
      {R"({"id":4,"result":true,"data":{"result":false,"dropped":true}})", false, false, true, false},
      // A repeated error member: any one that is not null makes it an error.
      {R"({"id":4,"error":null,"error":[1,"x"]})", true, false, false, false},
      {R"({"id":4,"dropped":false,"result":true})", false, false, true, false},
      // Not one whole JSON object: the compact byte rules.
      {R"({"id":4,"result":true,"error":null)", false, false, true, false},
      {R"({"id":4,"result":null,"error":[1])", true, false, false, false},
      {R"({"id":4,"result":null,"error": null)", true, false, false, false},
      {R"({"id":4,"result":trueish,"error":null})", false, false, false, false},
      {R"({"id":4,"result":null,"error":null,"dropped":true} trailing)", false, true, false, false},
      {R"([{"error":1}])", true, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(reply_has_error(c.reply), c.error);
    EXPECT_EQ(reply_is_dropped(c.reply), c.dropped);
    EXPECT_EQ(reply_result_is(c.reply, true), c.result_true);
    EXPECT_EQ(reply_result_is(c.reply, false), c.result_false);
  }
}

TEST(ReplyJudgementTest, ResultMembersAreReadOneLevelDown) {
  struct Case {
    const char* reply;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"vexal/v1":true},"error":null})", true},
      {R"({"id": 1, "result": {"vexal/v1": true}, "error": null})", true},
      {R"({"error":null,"result":{"other":false,"vexal/v1":true},"id":1})", true},
      {R"({"id":1,"result":{"vexal/v1":false},"error":null})", false},
      {R"({"id":1,"result":{"vexal/v1":"true"},"error":null})", false},
      {R"({"id":1,"result":{"x":{"vexal/v1":true}},"error":null})", false},
      {R"({"id":1,"result":true,"data":{"vexal/v1":true}})", false},
      {R"({"id":1,"result":{"vexal\/v1":true}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(reply_result_member_true(c.reply, "vexal/v1"), c.accepted);
  }
}

// No peer chooses how deep the reader goes or how much it keeps: nesting
// beyond the bound and over-long lines are not read as whole objects, and
// what was read before them stands.
TEST(ReplyJudgementTest, DepthAndLengthAreBounded) {
  const std::string deep_arrays = "{\"id\":4,\"result\":" + std::string(60000, '[');
  const JsonMembers deep = read_json_members(deep_arrays);
  EXPECT_FALSE(deep.complete);
  EXPECT_TRUE(deep.id_unsigned);
  EXPECT_EQ(deep.id, 4u);

  // The object itself is one level; the result's arrays the rest.
  const auto nested = [](size_t arrays) {
    return "{\"id\":4,\"result\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",\"error\":7}";
  };
  EXPECT_TRUE(read_json_members(nested(kMaxJsonDepth - 1)).complete);
  EXPECT_TRUE(reply_has_error(nested(kMaxJsonDepth - 1)));
  EXPECT_FALSE(read_json_members(nested(kMaxJsonDepth)).complete);

  std::string long_reply = "{\"id\":4,\"result\":\"" + std::string(kMaxJsonBytes, 'a') + "\",\"error\":null}";
  EXPECT_FALSE(read_json_members(long_reply).complete);
  EXPECT_FALSE(reply_has_error(long_reply));
  EXPECT_FALSE(classify_line(long_reply).has_reply_id);
}

TEST(ReplyJudgementTest, LineKindsFollowTheTopLevelObject) {
  struct Case {
    const char* line;
    bool notification;
    bool has_reply_id;
    uint64_t id;
  };
  const Case cases[] = {
      {R"({"id":7,"result":true,"error":null})", false, true, 7},
      {R"({ "result": true, "error": null, "id": 7 })", false, true, 7},
      {R"({"id":null,"method":"mining.notify","params":[]})", true, false, 0},
      {R"({"params":[],"method": "mining.notify","id":3})", true, false, 0},
      {R"({"id":7,"result":{"method":"mining.notify","id":9}})", false, true, 7},
      {R"({"id":18446744073709551615,"result":true})", false, true, 18446744073709551615u},
      {R"({"id":18446744073709551616,"result":true})", false, false, 0},
      {R"({"id":-1,"result":true})", false, false, 0},
      {R"({"id":"7","result":true})", false, false, 0},
      {R"({"id":7.0,"result":true})", false, false, 0},
      {R"({"id":7,"id":8})", false, true, 7},
      {R"({"id":7,"result":tru)", false, true, 7},
      {R"([{"id":7}, 7])", false, false, 0},
      {"garbage", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LineKind kind = classify_line(c.line);
    EXPECT_EQ(kind.notification, c.notification);
    EXPECT_EQ(kind.has_reply_id, c.has_reply_id);
    EXPECT_EQ(kind.reply_id, c.id);
  }
}

}  // namespace
