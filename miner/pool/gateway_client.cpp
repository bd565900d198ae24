#include "pool/gateway_client.h"

#include <cctype>
#include <stdexcept>

#include "core/log.h"
#include "core/log_value.h"
#include "pool/json_fields.h"
#include "pool/json_line.h"
#include "pool/json_text.h"
#include "pool/peer_line.h"
#include "pool/share_reply.h"
#include "pool/share_target.h"

namespace {

// The id of a line for the log: its digits, none, or the kind of value it is.
std::string logged_id(const JsonLine& line) {
  const JsonValue* id = json_member(line.value, "id");
  uint64_t number = 0;
  if (id == nullptr || id->kind == JsonKind::Null) return "none";
  if (json_uint64(*id, number)) return std::to_string(number);
  return id->kind == JsonKind::String ? "string" : "other";
}

// Sends `method` with the next request id and returns the line that is its
// reply (reply_id_of with that id). Every other line (a reply to another
// request or to none, a notification, a line that does not read) is logged
// once and passed over; the wait goes on to the request's deadline.
JsonLine gateway_call(GatewayConnection& gateway, const char* method, const std::string& params) {
  gateway.last_request_id += 1;
  const uint64_t id = static_cast<uint64_t>(gateway.last_request_id);
  const std::string request = std::string("{\"jsonrpc\":\"2.0\",\"method\":\"") + method +
                              "\",\"id\":" + std::to_string(id) + ",\"params\":" + params + "}\n";
  const GatewayDeadline deadline = gateway_deadline(gateway);
  gateway_send(gateway, request, deadline);
  const std::string context = std::string("request=") + method + " awaited=" + std::to_string(id);
  for (;;) {
    JsonLine line = read_peer_line(gateway_receive_line(gateway, deadline), "gateway", context);
    uint64_t line_id = 0;
    if (reply_id_of(line, line_id) && line_id == id) return line;
    if (!line.readable) continue;  // logged as it was read
    if (is_notification(line)) {
      log_line(LogLevel::Debug, "gateway",
               "notification_ignored " + context + " method=" + logged_method(line) + " action=ignore");
    } else {
      log_line(LogLevel::Warn, "gateway",
               "reply_skipped " + context + " id=" + logged_id(line) + " bytes=" + std::to_string(line.text.size()) +
                   " action=ignore");
    }
  }
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<uint8_t> decode_gateway_base64(const std::string& text) {
  std::vector<uint8_t> bytes;
  uint32_t pending = 0;
  int pending_bits = 0;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) throw std::runtime_error("invalid base64 data");
    pending = (pending << 6) | static_cast<uint32_t>(value);
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      bytes.push_back(static_cast<uint8_t>(pending >> pending_bits));
      pending &= (1u << pending_bits) - 1;
    }
  }
  return bytes;
}

MiningJob gateway_get_mining_info(GatewayConnection& gateway, const Config& config) {
  const JsonLine reply = gateway_call(gateway, "getMiningInfo", "{}");
  if (json_has(reply.value, "error")) throw std::runtime_error("gateway returned error: " + reply.text);
  // A result that is no object has none of the fields.
  const JsonValue& result = json_member_or_null(reply.value, "result");

  MiningJob job;
  job.m = config.m;
  job.n = config.n;
  job.k = config.k;
  job.rank = config.rank;
  job.rows_pattern = {0, 32};
  job.cols_pattern = default_opened_columns();
  job.header_b64 = json_string_field(result, "incomplete_header_bytes");
  job.target_text = json_int_field(result, "target");
  job.header_bytes = decode_gateway_base64(job.header_b64);
  job.target = scale_share_target(decimal_to_target(job.target_text), difficulty_factor(job));
  return job;
}

JsonLine gateway_submit_plain_proof(GatewayConnection& gateway, const std::string& plain_proof_b64,
                                    const MiningJob& job) {
  return gateway_call(gateway, "submitPlainProof",
                      "{\"plain_proof\":\"" + plain_proof_b64 + "\",\"mining_job\":{\"incomplete_header_bytes\":\"" +
                          json_escape(job.header_b64) + "\",\"target\":" + job.target_text + "}}");
}

void report_gateway_reply(const JsonLine& reply, const std::string& job_id) {
  // Read as a pool's reply is; one with no error that was not dropped counts as
  // submitted, whatever its result.
  const ShareVerdict verdict = judge_share_reply(reply.value);
  if (verdict.pool_error) {
    log_line(LogLevel::Error, "share", "submission_error response=" + log_value(reply.text));
  } else if (verdict.outcome == ShareOutcome::Dropped) {
    log_line(LogLevel::Warn, "share", "dropped reason=gateway_dropped");
  } else {
    log_info("share", "submitted job=" + log_value(job_id));
  }
}
