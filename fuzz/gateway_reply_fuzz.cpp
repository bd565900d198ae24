// A gateway's lines, read over a socket pair as the replies to getMiningInfo
// (request 1) and turned into a job: a bad reply fails with an exception,
// never anything worse, and a job comes only from a line that is the reply
// to request 1, its header that line's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "pool/gateway_client.h"
#include "pool/gateway_connection.h"
#include "pool/json_fields.h"
#include "pool/peer_line.h"
#include "small_shape.h"
#include "socket_pair.h"

namespace {

// Whether some line of the stream is the reply to request 1 with this header.
bool replied_with(const std::string& stream, const std::string& header_b64) {
  size_t start = 0;
  for (size_t end = stream.find('\n'); end != std::string::npos; start = end + 1, end = stream.find('\n', start)) {
    const JsonLine line = read_json_line(stream.substr(start, end - start));
    uint64_t id = 0;
    if (!reply_id_of(line, id) || id != 1) continue;
    try {
      if (json_string_field(json_member_or_null(line.value, "result"), "incomplete_header_bytes") == header_b64) {
        return true;
      }
    } catch (const std::runtime_error&) {
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PeerThatSaid peer(data, size);
  GatewayConnection gateway;
  gateway.fd = peer.release_near();
  gateway.timeout_ms = 1000;
  try {
    const MiningJob job = gateway_get_mining_info(gateway, small_shape());
    if (!replied_with(std::string(reinterpret_cast<const char*>(data), size), job.header_b64)) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
