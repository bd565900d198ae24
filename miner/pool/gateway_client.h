#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/mining_job.h"
#include "pool/gateway_connection.h"

// Asks the gateway's getMiningInfo for the current work and returns it as a
// job of the configured shape: the header and target kept as received (they
// go back with the proof), the header decoded and the target scaled by the
// job's difficulty factor. The reply is read once as JSON; the fields are
// members of its result object. Throws std::runtime_error "malformed gateway
// reply: <reason>" for a reply that does not read, "gateway returned error:
// <reply>" for a top-level error that is present and not null, the field
// readers' errors, "invalid base64 data", the target conversion errors and
// gateway_exchange's errors.
MiningJob gateway_get_mining_info(GatewayConnection& gateway, const Config& config);

// Sends a proof with submitPlainProof and returns the gateway's reply line,
// unexamined.
std::string gateway_submit_plain_proof(GatewayConnection& gateway, const std::string& plain_proof_b64,
                                       const MiningJob& job);

// Reads a submitPlainProof reply once and logs what it means: a top-level
// error that is present and not null is a "submission_error", a dropped
// member that is true a "dropped reason=gateway_dropped", anything else a
// "submitted" share. A reply that does not read gets no verdict: one WARN
// "line_malformed" on component "gateway" with the reason.
void report_gateway_reply(const std::string& reply, const std::string& job_id);

// The gateway's base64 header text to bytes: white space is skipped, the first
// "=" ends the data, leftover bits are dropped. Throws std::runtime_error
// "invalid base64 data" for any other character outside the standard set.
std::vector<uint8_t> decode_gateway_base64(const std::string& text);
