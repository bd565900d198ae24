#pragma once
#include <cstdint>
#include <string>

#include "pool/json_line.h"

struct PoolConnection;

// Request and reply on a connection whose mutex the caller holds.

// Sends {"id":N,"method":...,"params":...} (params inserted verbatim, so it must
// already be valid JSON) and returns the reply for that id, as read.
JsonLine rpc_call(PoolConnection& conn, const std::string& method, const std::string& params);

// Takes the next request id (ids keep counting across reconnections).
int32_t take_request_id(PoolConnection& conn);

// The next line from the pool, read once as JSON (recv_line's time-out and
// errors). A line that does not read is logged here, once, as a WARN
// "line_malformed" with the reason, and is then passed over like any line
// that no request and no handler takes.
JsonLine read_pool_line(PoolConnection& conn, uint32_t timeout_ms);

// A notification: the line's top-level object has a "method" member,
// whatever its id.
bool is_notification(const JsonLine& line);

// A reply: otherwise, the top-level "id" is an unsigned integer of 64 bits.
bool reply_id_of(const JsonLine& line, uint64_t& id);

// Reads until the reply for `id` arrives: notifications are routed, replies
// to this connection's other requests parked, and lines no request of ours
// can have (another id, or none) and malformed lines passed over. Throws
// StratumResponseError for a reply whose top-level "error" is present and
// not null, StratumConnectionError for transport failures and for too many
// parked replies. A notification's failure passes through, except while a
// share's reply is awaited: then it is kept in deferred_line_error and the
// wait goes on.
JsonLine wait_response(PoolConnection& conn, int32_t id, uint32_t timeout_ms);

// Routes a notification to the handler of its method (a string, matched
// whole); anything else, and methods not handled, are passed over.
void dispatch_notification(PoolConnection& conn, const JsonLine& line);
