#include "pool/share_reply.h"

#include <gtest/gtest.h>

#include "scripted_pool.h"

namespace {

TEST(ShareReplyTest, OnlyAnErrorFreeTrueResultIsAccepted) {
  struct Case {
    const char* reply;
    ShareOutcome outcome;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"id":4,"result":true,"error":null})", ShareOutcome::Accepted, ""},
      {R"({"id":4,"result": true ,"error":null})", ShareOutcome::Accepted, ""},
      {R"({"id":4,"result":false,"error":null})", ShareOutcome::Rejected, "rejected"},
      {R"({"id":4,"result":null,"error":null})", ShareOutcome::Rejected, "rejected"},
      {R"({"id":4,"error":null})", ShareOutcome::Rejected, "rejected"},
      {R"({"id":4,"result":"true","error":null})", ShareOutcome::Rejected, "rejected"},
      {R"({"id":4,"result":trueish,"error":null})", ShareOutcome::Rejected, "rejected"},
      {R"({"id":4,"result":true,"error":[23,"low difficulty"]})", ShareOutcome::Rejected, "rejected"},
      {R"({"id":4,"result":null,"error":null,"dropped":true,"reason":"stratum_reconnect"})",
       ShareOutcome::Dropped, "stratum_reconnect"},
      {R"({"id":4,"result":null,"error":null,"dropped":true,"reason":"rejected"})", ShareOutcome::Dropped,
       "rejected"},
      {R"({"id":4,"result":null,"error":null,"dropped":true})", ShareOutcome::Dropped, "stratum_reconnect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const ShareVerdict verdict = judge_share_reply(c.reply);
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// Replies as an ordinary JSON reader reads them: a top-level "error" that is
// present and not null refuses the share, whatever it holds; members no
// machine type holds, or nested beyond the kept depth, cost only themselves,
// and so do ill-formed UTF-8, lone surrogates and whatever follows the reply's
// object; a line whose first value does not read is malformed and gets no
// verdict at all.
TEST(ShareReplyTest, VerdictsAreThoseOfAnOrdinaryJsonReading) {
  const std::string deep = std::string(kMaxJsonDepth + 10, '[') + std::string(kMaxJsonDepth + 10, ']');
  struct Case {
    std::string reply;
    bool readable;
    ShareOutcome outcome;
    bool pool_error;
  };
  const Case cases[] = {
      {R"({"id": 4, "result": true, "error": null})", true, ShareOutcome::Accepted, false},
      {R"({"id": 4, "result": true})", true, ShareOutcome::Accepted, false},
      {R"({"id": 4, "result": true, "error": false})", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": 0})", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": ""})", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": []})", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": {}})", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": 1e999})", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": )" + deep + "}", true, ShareOutcome::Rejected, true},
      {R"({"id": 4, "result": true, "error": null, "dropped": false})", true, ShareOutcome::Accepted, false},
      {R"({"note": 1e999, "id": 4, "result": true, "error": null})", true, ShareOutcome::Accepted, false},
      {R"({"note": )" + deep + R"(, "id": 4, "result": true, "error": null})", true, ShareOutcome::Accepted, false},
      {R"({"id": 4, "result": 1, "error": null})", true, ShareOutcome::Rejected, false},
      {R"({"id": 4, "result": {"error": "inside"}, "error": null})", true, ShareOutcome::Rejected, false},
      {R"({"id": 4, "result": true, "data": {"error": [1, "x"], "dropped": true}})", true, ShareOutcome::Accepted,
       false},
      {"{\"id\": 4, \"result\": true, \"note\": \"\xff\"}", true, ShareOutcome::Accepted, false},
      {R"({"note": "\ud800", "id": 4, "result": true})", true, ShareOutcome::Accepted, false},
      {"{\"id\": 4, \"result\": null, \"error\": [23, \"low \xff\"]}", true, ShareOutcome::Rejected, true},
      {std::string("{\"id\": 4, \"result\": true, \"error\": null}\0", 41), true, ShareOutcome::Accepted, false},
      {R"({"id": 4, "result": true, "error": null} trailing)", true, ShareOutcome::Accepted, false},
      {R"({"id": 4, "result": true} {"id": 4, "error": [1]})", true, ShareOutcome::Accepted, false},
      {R"({"id": 4, "result": true, "error": nul)", false, ShareOutcome::Rejected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 100));
    const JsonLine line = read_json_line(c.reply);
    EXPECT_EQ(line.readable, c.readable) << line.fault;
    const ShareVerdict verdict = judge_share_reply(line.value);
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.pool_error, c.pool_error);
  }
}

TEST(ShareReplyTest, ReportLogsAndCountsOnlyAcceptedShares) {
  LogCapture log;
  const bool accepted = report_share_reply(R"({"id":4,"result":true,"error":null})", "job-1");
  const bool rejected = report_share_reply(R"({"id":5,"result":false,"error":null})", "job-2");
  const bool errored = report_share_reply(R"({"id":6,"result":null,"error":[21,"stale"]})", "job-3");
  const bool dropped =
      report_share_reply(R"({"id":7,"result":null,"error":null,"dropped":true,"reason":"rejected"})", "job-4");
  log.finish();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(rejected);
  EXPECT_FALSE(errored);
  EXPECT_FALSE(dropped);
  EXPECT_NE(log.out.find("component=share submitted job=job-1\n"), std::string::npos);
  EXPECT_EQ(log.out.find("job-2"), std::string::npos);
  EXPECT_NE(log.err.find("level=WARN"), std::string::npos);
  EXPECT_NE(log.err.find(R"(component=share dropped reason=rejected job=job-2 response="{\"id\":5,\"result\":false,\"error\":null}")"),
            std::string::npos);
  EXPECT_NE(log.err.find(R"(level=ERROR)"), std::string::npos);
  EXPECT_NE(log.err.find(R"(submission_error response="{\"id\":6,\"result\":null,\"error\":[21,\"stale\"]}")"),
            std::string::npos);
  EXPECT_NE(log.err.find("component=share dropped reason=rejected job=job-4\n"), std::string::npos);
}

TEST(ShareReplyTest, AShareLostWithTheConnectionLogsTheFixedDropLine) {
  const char* replies[] = {
      R"({"id":7,"result":null,"error":null,"dropped":true,"reason":"stratum_reconnect"})",
      R"({"id":7,"result":null,"error":null,"dropped":true})",
      R"({"id":7,"result":null,"error":null,"dropped":true,"reason":"made up job=x"})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    LogCapture log;
    EXPECT_FALSE(report_share_reply(reply, "job-9"));
    log.finish();
    const std::string tail = "component=share dropped reason=stratum_reconnect\n";
    ASSERT_GE(log.err.size(), tail.size()) << log.err;
    EXPECT_EQ(log.err.substr(log.err.size() - tail.size()), tail) << log.err;
    EXPECT_EQ(log.err.find("job-9"), std::string::npos) << log.err;
  }
}

}  // namespace
