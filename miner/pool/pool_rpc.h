#pragma once
#include <cstdint>
#include <string>

#include "pool/json_line.h"
#include "pool/peer_line.h"

struct PoolConnection;

// Request and reply on a connection whose mutex the caller holds.

// Sends {"id":N,"method":...,"params":...} (params inserted verbatim, so it must
// already be valid JSON) and returns the reply for that id, as read.
JsonLine rpc_call(PoolConnection& conn, const std::string& method, const std::string& params);

// Takes the next request id (ids keep counting across reconnections).
int32_t take_request_id(PoolConnection& conn);

// The next line from the pool, read once as JSON (recv_line's time-out and
// errors) and noted in the log as read_peer_line says, with the phase. A
// line that does not read is then passed over like any line that no
// request and no handler takes.
JsonLine read_pool_line(PoolConnection& conn, uint32_t timeout_ms);

// Reads until the reply for `id` arrives: a reply (reply_id_of) to this
// request is taken and one to another request of this connection parked,
// whatever other members they carry; any other line with a method is a
// notification and routed; lines no request of ours can have (another id,
// or none) and malformed lines are passed over. Throws
// StratumResponseError for a reply whose top-level "error" is present and
// not null, StratumConnectionError for transport failures and for too many
// parked replies. A notification's failure passes through, except while a
// share's reply is awaited: then it is kept in deferred_line_error and the
// wait goes on.
JsonLine wait_response(PoolConnection& conn, int32_t id, uint32_t timeout_ms);

// Routes a notification to the handler of its method (a string, matched
// whole). A method not handled is passed over with one DEBUG
// "notification_ignored" naming it; a line without a method, silently.
void dispatch_notification(PoolConnection& conn, const JsonLine& line);
