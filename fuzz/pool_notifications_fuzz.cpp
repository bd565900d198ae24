// A pool's notification lines, one after another on one connection, each
// read once and given to the handler of mining parameters, jobs or
// difficulty (whatever its method says) until one refuses it (the connection
// would be dropped there); lines that do not read are passed over. A bad
// line fails with an exception, never anything worse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pool/json_line.h"
#include "pool/pool_connection.h"
#include "pool/pool_notifications.h"
#include "small_shape.h"

namespace {

template <typename Handle>
bool handled(Handle&& handler) {
  try {
    handler();
    return true;
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PoolConnection conn{small_shape()};
  size_t start = 0;
  bool open = true;
  while (open && start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const JsonLine line = read_json_line(text.substr(start, end - start));
    start = end + 1;
    if (!line.readable) continue;
    if (line.text.find("set_mining_params") != std::string::npos) {
      open = handled([&] { handle_set_mining_params(conn, line.value); });
    } else if (line.text.find("set_difficulty") != std::string::npos) {
      open = handled([&] { handle_set_difficulty(conn, line.value); });
    } else {
      open = handled([&] { handle_mining_notify(conn, line.value); });
    }
  }
  return 0;
}
