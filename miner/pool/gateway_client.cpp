#include "pool/gateway_client.h"

#include <cctype>
#include <stdexcept>

#include "core/log.h"
#include "core/log_value.h"
#include "pool/json_fields.h"
#include "pool/json_line.h"
#include "pool/json_text.h"
#include "pool/share_reply.h"
#include "pool/share_target.h"

namespace {

std::string next_request_id(GatewayConnection& gateway) {
  gateway.last_request_id += 1;
  return std::to_string(gateway.last_request_id);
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
  const std::string request = "{\"jsonrpc\":\"2.0\",\"method\":\"getMiningInfo\",\"id\":" + next_request_id(gateway) +
                              ",\"params\":{}}\n";
  const JsonLine reply = read_json_line(gateway_exchange(gateway, request));
  if (!reply.readable) throw std::runtime_error("malformed gateway reply: " + reply.fault);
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

std::string gateway_submit_plain_proof(GatewayConnection& gateway, const std::string& plain_proof_b64,
                                       const MiningJob& job) {
  const std::string request = "{\"jsonrpc\":\"2.0\",\"method\":\"submitPlainProof\",\"id\":" +
                              next_request_id(gateway) + ",\"params\":{\"plain_proof\":\"" + plain_proof_b64 +
                              "\",\"mining_job\":{\"incomplete_header_bytes\":\"" + json_escape(job.header_b64) +
                              "\",\"target\":" + job.target_text + "}}}\n";
  return gateway_exchange(gateway, request);
}

void report_gateway_reply(const std::string& reply, const std::string& job_id) {
  const JsonLine read = read_json_line(reply);
  if (!read.readable) {
    log_line(LogLevel::Warn, "gateway",
             "line_malformed request=submitPlainProof bytes=" + std::to_string(read.text.size()) +
                 " reason=" + log_quoted(read.fault) + " action=ignore");
    return;
  }
  // Read as a pool's reply is; one with no error that was not dropped counts as
  // submitted, whatever its result.
  const ShareVerdict verdict = judge_share_reply(read.value);
  if (verdict.pool_error) {
    log_line(LogLevel::Error, "share", "submission_error response=" + log_value(reply));
  } else if (verdict.outcome == ShareOutcome::Dropped) {
    log_line(LogLevel::Warn, "share", "dropped reason=gateway_dropped");
  } else {
    log_info("share", "submitted job=" + log_value(job_id));
  }
}
