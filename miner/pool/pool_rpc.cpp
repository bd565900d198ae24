#include "pool/pool_rpc.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/log_value.h"
#include "pool/line_transport.h"
#include "pool/pool_challenge.h"
#include "pool/pool_connection.h"
#include "pool/pool_notifications.h"

namespace {

// Whether some request sent on this connection can carry the id: ids are
// handed out from 1 upwards, so anything from next_request_id on, and 0, is
// no reply of ours.
bool could_be_ours(const PoolConnection& conn, uint64_t id) {
  return id != 0 && id < static_cast<uint64_t>(conn.next_request_id);
}

// A share's fate is its own reply's: a bad notification read meanwhile is
// kept for the next poll instead of ending the share's wait. A failed
// challenge answer still ends it.
void route_during_wait(PoolConnection& conn, const JsonLine& line) {
  try {
    dispatch_notification(conn, line);
  } catch (const ChallengeAnswerError&) {
    throw;
  } catch (const std::exception& e) {
    if (!conn.share_reply_awaited) throw;
    if (conn.deferred_line_error.empty()) {
      conn.deferred_line_error = *e.what() != '\0' ? e.what() : "malformed notification";
    }
  }
}

void log_ignored_notification(const PoolConnection& conn, const JsonLine& line) {
  log_line(LogLevel::Debug, "pool",
           "notification_ignored phase=" + log_value(conn.phase) + " method=" + logged_method(line) +
               " reason=unknown_method");
}

size_t parked_bytes(const PoolConnection& conn) {
  size_t bytes = 0;
  for (const auto& parked : conn.pending_responses) bytes += parked.second.text.size();
  return bytes;
}

// Keeps a reply to another of our requests until its own wait takes it.
void park(PoolConnection& conn, uint64_t line_id, JsonLine line, uint32_t timeout_ms) {
  const auto same = conn.pending_responses.find(line_id);
  const size_t replaced = same == conn.pending_responses.end() ? 0 : same->second.text.size();
  if (same == conn.pending_responses.end() && conn.pending_responses.size() >= kMaxParkedReplies) {
    throw StratumConnectionError(describe_stratum_connection(
        conn, "too many parked Stratum replies limit=" + std::to_string(kMaxParkedReplies), 0, timeout_ms));
  }
  if (parked_bytes(conn) - replaced + line.text.size() > kMaxParkedBytes) {
    throw StratumConnectionError(describe_stratum_connection(
        conn, "parked Stratum replies exceed " + std::to_string(kMaxParkedBytes) + " bytes", 0, timeout_ms));
  }
  conn.pending_responses[line_id] = std::move(line);
}

}  // namespace

int32_t take_request_id(PoolConnection& conn) { return conn.next_request_id++; }

JsonLine rpc_call(PoolConnection& conn, const std::string& method, const std::string& params) {
  const int32_t id = take_request_id(conn);
  const std::string request =
      "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}\n";
  conn.phase = "rpc." + method;
  send_all(conn, request.data(), request.size());
  return wait_response(conn, id, 30000);
}

JsonLine read_pool_line(PoolConnection& conn, uint32_t timeout_ms) {
  return read_peer_line(recv_line(conn, timeout_ms), "pool", "phase=" + log_value(conn.phase));
}

JsonLine wait_response(PoolConnection& conn, int32_t id, uint32_t timeout_ms) {
  const std::string outer_phase = conn.phase;
  conn.phase = outer_phase + ".wait_response";
  JsonLine line;
  for (;;) {
    const auto parked = conn.pending_responses.find(static_cast<uint64_t>(id));
    if (parked != conn.pending_responses.end()) {
      line = std::move(parked->second);
      conn.pending_responses.erase(parked);
      break;
    }
    line = read_pool_line(conn, timeout_ms);
    if (!line.readable) continue;  // logged as it was read
    // A reply to one of our requests is that reply, whatever else it carries.
    uint64_t line_id = 0;
    const bool has_id = reply_id_of(line, line_id);
    if (!has_id || !could_be_ours(conn, line_id)) {
      if (is_notification(line)) {
        route_during_wait(conn, line);
        // A nested challenge answer restores its own phase; keep ours for errors.
        conn.phase = outer_phase + ".wait_response";
      } else {
        log_line(LogLevel::Debug, "pool",
                 "reply_ignored id=" + (has_id ? std::to_string(line_id) : std::string("none")) +
                     " awaited=" + std::to_string(id) + " reason=unknown_id");
      }
      continue;
    }
    if (line_id == static_cast<uint64_t>(id)) break;
    park(conn, line_id, std::move(line), timeout_ms);
  }
  if (json_has(line.value, "error")) throw StratumResponseError("Stratum error response: " + line.text);
  conn.phase = outer_phase;
  return line;
}

void dispatch_notification(PoolConnection& conn, const JsonLine& line) {
  // A line without a method of its own is no notification, whatever it
  // carries inside.
  const JsonValue* member = line.readable ? json_member(line.value, "method") : nullptr;
  if (member == nullptr) return;
  const JsonValue& method = *member;
  if (method.kind != JsonKind::String) {
    log_ignored_notification(conn, line);
  } else if (method.text == "vexal.set_mining_params") {
    handle_set_mining_params(conn, line.value);
  } else if (method.text == "mining.notify") {
    handle_mining_notify(conn, line.value);
  } else if (method.text == "mining.set_difficulty") {
    handle_set_difficulty(conn, line.value);
  } else if (method.text == "vexal.challenge") {
    handle_challenge(conn, line.value);
    solve_and_answer_challenge(conn);
  } else {
    log_ignored_notification(conn, line);
  }
}
