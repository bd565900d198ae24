#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/mining_job.h"
#include "pool/gateway_connection.h"
#include "pool/json_line.h"

// Each request's reply is the line that carries its id (a reply as
// reply_id_of says): a line with another id or none, a notification and a
// line that does not read are each logged once on component "gateway" and
// passed over, and the wait goes on within the request's deadline. So no
// header sent for another request is mined and no verdict is taken from
// another reply.

// Asks the gateway's getMiningInfo for the current work and returns it as a
// job of the configured shape: the header and target kept as received (they
// go back with the proof), the header decoded and the target scaled by the
// job's difficulty factor. The fields are members of the reply's result
// object. Throws std::runtime_error "gateway returned error: <reply>" for a
// top-level error that is present and not null, the field readers' errors,
// "invalid base64 data", the target conversion errors and the transport's
// errors (gateway_send, gateway_receive_line).
MiningJob gateway_get_mining_info(GatewayConnection& gateway, const Config& config);

// Sends a proof with submitPlainProof and returns the gateway's reply to it,
// as read.
JsonLine gateway_submit_plain_proof(GatewayConnection& gateway, const std::string& plain_proof_b64,
                                    const MiningJob& job);

// Logs what a submitPlainProof reply means: a top-level error that is
// present and not null is a "submission_error", a dropped member that is
// true a "dropped reason=gateway_dropped", anything else a "submitted" share.
void report_gateway_reply(const JsonLine& reply, const std::string& job_id);

// The gateway's base64 header text to bytes: white space is skipped, the first
// "=" ends the data, leftover bits are dropped. Throws std::runtime_error
// "invalid base64 data" for any other character outside the standard set.
std::vector<uint8_t> decode_gateway_base64(const std::string& text);
