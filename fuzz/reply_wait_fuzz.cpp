// A pool's byte stream read while the reply to request 5 is awaited, over a
// socket pair: each line is read once, told apart by its top-level members,
// notifications routed to their handlers, replies to the connection's other
// requests parked, and the rest (malformed lines among them) passed over.
// The wait ends with the reply to 5, as read, or with one of the documented
// errors, never anything worse, and parks no more than the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pool/json_line.h"
#include "pool/pool_connection.h"
#include "pool/pool_rpc.h"
#include "small_shape.h"
#include "socket_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream(reinterpret_cast<const char*>(data), size);
  PeerThatSaid peer(data, size);
  PoolConnection conn{small_shape()};
  conn.fd = peer.release_near();
  conn.next_request_id = 9;  // requests 1 to 8 were sent; 5 is awaited
  JsonLine reply;
  try {
    reply = wait_response(conn, 5, 1000);
  } catch (const std::runtime_error&) {
    // transport, error replies, handlers' refusals
  } catch (const std::logic_error&) {
    // the standard conversions' errors, and the challenge seam
  }
  if (conn.pending_responses.size() > kMaxParkedReplies) std::abort();
  size_t parked_bytes = 0;
  for (const auto& [id, line] : conn.pending_responses) {
    uint64_t line_id = 0;
    if (!reply_id_of(line, line_id) || line_id != id || id == 0 || id >= 9 || id == 5) std::abort();
    parked_bytes += line.text.size();
  }
  if (parked_bytes > kMaxParkedBytes) std::abort();
  if (reply.readable) {
    uint64_t line_id = 0;
    if (!reply_id_of(reply, line_id) || line_id != 5) std::abort();
    if (json_has(reply.value, "error")) std::abort();  // raised, never returned
    if (stream.find(reply.text + "\n") == std::string::npos) std::abort();
  } else if (!reply.text.empty()) {
    std::abort();  // a line that does not read is never a reply
  }
  return 0;
}
