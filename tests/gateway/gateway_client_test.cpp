#include "pool/gateway_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "pool/gateway_connection.h"
#include "pool/json_line.h"
#include "pool/line_transport.h"
#include "pool/share_target.h"
#include "scripted_gateway.h"

namespace {

const std::string kInfoReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"incomplete_header_bytes":"AAEC","target":1000},"error":null})";

std::string info_request(int id) {
  return R"({"jsonrpc":"2.0","method":"getMiningInfo","id":)" + std::to_string(id) + ",\"params\":{}}\n";
}

template <typename Call>
std::string error_of(Call call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

// What a getMiningInfo answered by `reply` over the unix socket fails with ("no error": it did not).
std::string mining_info_error(const std::string& reply) {
  ScriptedGateway gateway(GatewayTransport::uds);
  gateway.play({{reply}});
  const Config config = gateway.config();
  auto connection = connect_gateway(config);
  return error_of([&] { gateway_get_mining_info(*connection, config); });
}

class GatewayExchangeTest : public ::testing::TestWithParam<GatewayTransport> {};

TEST_P(GatewayExchangeTest, MinesOnGetMiningInfoAndSubmitsTheProofWithTheJobAsReceived) {
  ScriptedGateway gateway(GetParam());
  const std::string second_info =
      R"({"result":{"target":  77, "incomplete_header_bytes":"AAE="},"id":2})";
  gateway.play({{kInfoReply}, {second_info}, {std::string("{\"result\":true,\"id\":3}\r")}});
  const Config config = gateway.config();
  auto connection = connect_gateway(config);

  const MiningJob job = gateway_get_mining_info(*connection, config);
  EXPECT_EQ(job.header_b64, "AAEC");
  EXPECT_EQ(job.header_bytes, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  EXPECT_EQ(job.target_text, "1000");
  // 1000 scaled by 2 opened rows x 64 opened columns x k = 256.
  EXPECT_EQ(job.target, (ShareTarget{1000u * 2 * 64 * 256, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(job.m, 256);
  EXPECT_EQ(job.n, 512);
  EXPECT_EQ(job.k, 256);
  EXPECT_EQ(job.rank, 64);
  EXPECT_EQ(job.rows_pattern, (std::vector<int32_t>{0, 32}));
  EXPECT_EQ(job.cols_pattern, default_opened_columns());
  EXPECT_EQ(job.job_id, "");
  EXPECT_EQ(job.share_nbits, "");
  EXPECT_EQ(job.generation, 0u);
  EXPECT_TRUE(job.clean);
  EXPECT_EQ(job.difficulty, 0);

  const MiningJob second = gateway_get_mining_info(*connection, config);
  EXPECT_EQ(second.header_bytes, (std::vector<uint8_t>{0x00, 0x01}));
  EXPECT_EQ(second.target_text, "77");

  // The reply comes back as sent, carriage return included.
  EXPECT_EQ(gateway_submit_plain_proof(*connection, "UFJPT0Y=", second).text, "{\"result\":true,\"id\":3}\r");

  EXPECT_EQ(gateway.received(),
            (std::vector<std::string>{
                info_request(1), info_request(2),
                R"({"jsonrpc":"2.0","method":"submitPlainProof","id":3,"params":{"plain_proof":"UFJPT0Y=",)"
                R"("mining_job":{"incomplete_header_bytes":"AAE=","target":77}}})"
                "\n"}));
}

TEST_P(GatewayExchangeTest, ASilentGatewayFailsAtTheDeadline) {
  ScriptedGateway gateway(GetParam());
  gateway.play({GatewayStep{}});  // reads the request, never answers
  const Config config = gateway.config();
  auto connection = connect_gateway(config);
  connection->timeout_ms = 200;

  // The gateway stays silent for good: a client without a deadline hangs here.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { gateway_get_mining_info(*connection, config); }),
            "gateway request timed out after 200 ms while waiting for the reply");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

TEST_P(GatewayExchangeTest, AGatewayThatStopsReadingFailsTheSendAtTheDeadline) {
  ScriptedGateway gateway(GetParam());
  gateway.play({GatewayStep{std::nullopt, false, true}});
  const Config config = gateway.config();
  auto connection = connect_gateway(config);
  connection->timeout_ms = 200;

  // Far more than the socket buffers hold; the gateway never reads again, so
  // a send without a deadline hangs here.
  const std::string proof(32 << 20, 'A');
  EXPECT_EQ(error_of([&] { gateway_submit_plain_proof(*connection, proof, MiningJob{}); }),
            "gateway request timed out after 200 ms while sending");
}

INSTANTIATE_TEST_SUITE_P(Transports, GatewayExchangeTest,
                         ::testing::Values(GatewayTransport::uds, GatewayTransport::tcp),
                         [](const auto& info) { return info.param == GatewayTransport::tcp ? "tcp" : "uds"; });

TEST(GatewayRepliesTest, MalformedRepliesFailWithTheirOwnError) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  const std::string error_object = R"({"id":1,"error":{"code":-32000,"message":"busy"}})";
  const std::vector<Case> cases = {
      {error_object, "gateway returned error: " + error_object},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":5},"error":null})", ""},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":"5"}})", "malformed JSON integer field: target"},
      {R"({"id":1,"result":{"target":5}})", "missing JSON field: incomplete_header_bytes"},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC"}})", "missing JSON field: target"},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AA*C","target":5}})", "invalid base64 data"},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":)" + std::string(80, '9') + "}}",
       "target exceeds uint256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(mining_info_error(c.reply), c.error.empty() ? "no error" : c.error);
  }
}

// A gateway written with an ordinary JSON library spaces and orders its
// members as it likes: only a top-level error that is not null refuses the
// work, whatever a result holds.
TEST(GatewayRepliesTest, RepliesAreJudgedByTheirTopLevelErrorHoweverWritten) {
  struct Case {
    std::string reply;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc": "2.0", "id": 1, "result": {"incomplete_header_bytes": "AAEC", "target": 5}, "error": null})",
       false},
      {R"({"error":null,"result":{"target":5,"incomplete_header_bytes":"AAEC"},"id":1,"jsonrpc":"2.0"})", false},
      {"{ \"id\" : 1 ,\t \"result\" : { \"incomplete_header_bytes\" : \"AAEC\" , \"target\" : 5 } }\r", false},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":5,"error":"stale tip"}})", false},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":5,"error":{"code":1}},"error": null})", false},
      {R"({"id": 1, "error": {"code": -32000, "message": "busy"}})", true},
      {R"({"error": [1, "x"], "id": 1, "result": {"incomplete_header_bytes": "AAEC", "target": 5}})", true},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":5},"error":"down"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(mining_info_error(c.reply), c.refused ? "gateway returned error: " + c.reply : "no error");
  }
}

// Each reply is read once as JSON, as an ordinary reader reads it: a member
// no machine type holds or nested beyond the kept depth, ill-formed UTF-8, a
// lone surrogate and whatever follows the reply's object cost only
// themselves, a top-level error that is present and not null refuses the
// work whatever it holds, and the fields are the result's own members, not
// ones of the same name elsewhere.
TEST(GatewayRepliesTest, RepliesAreReadOnceAsJson) {
  const std::string deep = std::string(kMaxJsonDepth + 40, '[') + std::string(kMaxJsonDepth + 40, ']');
  const std::string fields = R"("id": 1, "result": {"incomplete_header_bytes": "AAEC", "target": 5})";
  struct Case {
    std::string reply;
    std::string error;  // empty: the job is read
  };
  const std::vector<Case> cases = {
      {R"({"note": 1e999, )" + fields + "}", ""},
      {R"({"note": )" + deep + ", " + fields + "}", ""},
      {"{" + fields + R"(, "error": null})", ""},
      {R"({"target": 9, "incomplete_header_bytes": "AAAA", )" + fields + "}", ""},
      {R"({"id": 1, "result": {"x": {"target": 9}, "incomplete_header_bytes": "AAEC", "target": 5}})", ""},
      {"{" + fields + R"(, "note": "\ud800"})", ""},
      {"{" + fields + ", \"note\": \"\xc3\"}", ""},
      {"{" + fields + "} {}", ""},
      {"{" + fields + "}" + std::string(1, '\0'), ""},
      {"{" + fields + R"(, "method": null})", ""},
      {"{" + fields + R"(, "error": false})", "gateway returned error: "},
      {"{" + fields + R"(, "error": 0})", "gateway returned error: "},
      {"{" + fields + R"(, "error": ""})", "gateway returned error: "},
      {"{" + fields + R"(, "error": []})", "gateway returned error: "},
      {"{" + fields + ", \"error\": \"bad \xff\"}", "gateway returned error: "},
      {R"({"id": 1, "result": {"incomplete_header_bytes": "AAEC", "target": 1e3}})",
       "malformed JSON integer field: target"},
      {R"({"id": 1, "incomplete_header_bytes": "AAEC", "target": 5})", "missing JSON field: incomplete_header_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 100));
    const std::string error = mining_info_error(c.reply);
    if (c.error.empty()) {
      EXPECT_EQ(error, "no error");
    } else if (c.error == "gateway returned error: ") {
      EXPECT_EQ(error, c.error + c.reply);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Each request's reply is the line with its id: an old reply with another
// header, a notification, a line without an id, a wrong-id error, a line that
// does not read and the same old reply twice are each logged once and passed
// over. No header sent for another request is mined, no verdict is taken from
// another reply, and the next request is not shifted by the extra lines.
TEST(GatewayRepliesTest, RepliesAreMatchedByTheirId) {
  const std::string old_info = R"({"jsonrpc":"2.0","id":0,"result":{"incomplete_header_bytes":"/+8=","target":9}})";
  const std::string extra_lines = old_info + "\n" +                                    //
                                  R"({"jsonrpc":"2.0","method":"newBlock","params":{}})" "\n" +  //
                                  R"({"result":{"incomplete_header_bytes":"/+8=","target":9}})" "\n" +
                                  R"({"id":7,"error":{"code":-1,"message":"stale"}})" "\n" +  //
                                  R"({"id":1,"result":{"incomplete_header_b)" "\n" +         //
                                  old_info;
  ScriptedGateway gateway(GatewayTransport::uds);
  gateway.play({{extra_lines + "\n" + kInfoReply},
                {R"({"id":1,"error":{"code":-2,"message":"old"}})" "\n" R"({"id":2,"result":true})"},
                {R"({"id":2,"result":null,"error":null,"dropped":true})" "\n" R"({"id":3,"result":true})"}});
  const Config config = gateway.config();
  auto connection = connect_gateway(config);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool debug = log_debug_enabled;
  log_debug_enabled = true;
  const MiningJob job = gateway_get_mining_info(*connection, config);
  const JsonLine first = gateway_submit_plain_proof(*connection, "UFJPT0Y=", job);
  report_gateway_reply(first, "j1");
  const JsonLine second = gateway_submit_plain_proof(*connection, "UFJPT0Y=", job);
  report_gateway_reply(second, "j2");
  log_debug_enabled = debug;
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(job.header_b64, "AAEC");
  EXPECT_EQ(job.target_text, "1000");
  EXPECT_EQ(first.text, R"({"id":2,"result":true})");
  EXPECT_EQ(second.text, R"({"id":3,"result":true})");
  // Each line once: the old reply came twice.
  const auto count = [](const std::string& log, const std::string& piece) {
    int found = 0;
    for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++found;
    return found;
  };
  const std::string info = "component=gateway %s request=getMiningInfo awaited=1 ";
  const auto on_info = [&info](const char* event) {
    return std::string(info).replace(info.find("%s"), 2, event);
  };
  EXPECT_EQ(count(err, on_info("reply_skipped") + "id=0 bytes=" + std::to_string(old_info.size()) + " action=ignore\n"),
            2)
      << err;
  EXPECT_EQ(count(out, on_info("notification_ignored") + "method=\"newBlock\" action=ignore\n"), 1) << out;
  EXPECT_EQ(count(err, on_info("reply_skipped") + "id=none bytes="), 1) << err;
  EXPECT_EQ(count(err, on_info("reply_skipped") + "id=7 bytes="), 1) << err;
  EXPECT_EQ(count(err, on_info("line_malformed") + "bytes=38 reason=\"invalid JSON at byte 39: unterminated string\" "
                                                  "action=ignore\n"),
            1)
      << err;
  EXPECT_EQ(count(err, "reply_skipped request=submitPlainProof awaited=2 id=1 bytes="), 1) << err;
  EXPECT_EQ(count(err, "reply_skipped request=submitPlainProof awaited=3 id=2 bytes="), 1) << err;
  EXPECT_EQ(count(err, "component=gateway "), 7) << err;
  EXPECT_EQ(count(out, "component=share submitted job=j1\n"), 1) << out;
  EXPECT_EQ(count(out, "component=share submitted job=j2\n"), 1) << out;
  EXPECT_EQ(err.find("component=share"), std::string::npos) << err;
  EXPECT_EQ(gateway.received().size(), 3u);
}

// Lines that answer no request do not keep a request alive: without its own
// reply it fails at its deadline as a silent gateway's does.
TEST(GatewayRepliesTest, LinesForOtherRequestsDoNotHoldTheDeadlineOff) {
  ScriptedGateway gateway(GatewayTransport::uds);
  gateway.play({{R"({"id":0,"result":{"incomplete_header_bytes":"AAEC","target":5}})"}});
  const Config config = gateway.config();
  auto connection = connect_gateway(config);
  connection->timeout_ms = 200;
  testing::internal::CaptureStderr();
  const std::string error = error_of([&] { gateway_get_mining_info(*connection, config); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "gateway request timed out after 200 ms while waiting for the reply");
  EXPECT_NE(err.find("component=gateway reply_skipped request=getMiningInfo awaited=1 id=0 "), std::string::npos)
      << err;
}

// A submitPlainProof reply: refused, dropped by the gateway (said as the
// gateway's drop, not a pool's reconnection) or taken.
TEST(GatewayRepliesTest, ASubmissionsReplyIsLoggedByWhatItReadsAs) {
  struct Case {
    std::string reply;
    std::string out;  // the stdout line's event, or empty
    std::string err;  // the stderr line's event, or empty
  };
  const Case cases[] = {
      {R"({"id": 2, "result": true, "error": null})", "component=share submitted job=j1\n", ""},
      {R"({"result": {"error": "inside"}, "id": 2})", "component=share submitted job=j1\n", ""},
      {"{\"id\": 2, \"result\": true, \"note\": \"\xff\"}", "component=share submitted job=j1\n", ""},
      {R"({"id": 2, "result": true, "error": false})", "",
       R"(component=share submission_error response="{\"id\": 2, \"result\": true, \"error\": false}")" "\n"},
      {R"({"id": 2, "result": null, "error": null, "dropped": true})", "",
       "component=share dropped reason=gateway_dropped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_gateway_reply(read_json_line(c.reply), "j1");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const auto event_of = [](const std::string& text) {
      const size_t at = text.find("component=");
      return at == std::string::npos ? std::string() : text.substr(at);
    };
    EXPECT_EQ(event_of(out), c.out);
    EXPECT_EQ(event_of(err), c.err);
  }
}

// A reply line is capped as a pool's lines are: one just within the cap is
// read, a carriage return that ends it aside, and a longer one is refused by
// name instead of read to the deadline.
TEST(GatewayRepliesTest, AReplyLineBeyondTheCapIsRefused) {
  const std::string head = R"({"id":1,"result":{"incomplete_header_bytes":"AAEC","target":5},"pad":")";
  const auto reply_of = [&head](size_t bytes) { return head + std::string(bytes - head.size() - 2, 'p') + "\"}"; };
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {reply_of(kMaxLineBytes), "no error"},
      {reply_of(kMaxLineBytes) + "\r", "no error"},
      {reply_of(kMaxLineBytes + 1), "gateway reply line exceeds 65536 bytes"},
      {reply_of(kMaxLineBytes + 1) + "\r", "gateway reply line exceeds 65536 bytes"},
      {reply_of(kMaxLineBytes) + "\r\r", "gateway reply line exceeds 65536 bytes"},
      {reply_of(4 * kMaxLineBytes), "gateway reply line exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    EXPECT_EQ(mining_info_error(c.reply), c.error);
  }
}

TEST(GatewayRepliesTest, AGatewayThatHangsUpFailsTheRequest) {
  ScriptedGateway gateway(GatewayTransport::uds);
  gateway.play({GatewayStep{std::nullopt, true}});
  const Config config = gateway.config();
  auto connection = connect_gateway(config);
  EXPECT_EQ(error_of([&] { gateway_get_mining_info(*connection, config); }), "gateway closed connection");
}

TEST(GatewayBase64Test, DecodesTheHeaderLeniently) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"AAEC", {0x00, 0x01, 0x02}},
           {"AAE=", {0x00, 0x01}},
           {"A A\tE\nC", {0x00, 0x01, 0x02}},
           {"AAEC=*ignored*", {0x00, 0x01, 0x02}},
           {"/+8", {0xff, 0xef}},
           {"", {}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_gateway_base64(c.text), c.bytes);
  }
  EXPECT_EQ(error_of([] { decode_gateway_base64("AA*C"); }), "invalid base64 data");
  EXPECT_EQ(error_of([] { decode_gateway_base64("AA-C"); }), "invalid base64 data");
}

}  // namespace
