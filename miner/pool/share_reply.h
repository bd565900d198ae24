#pragma once
#include <string>

#include "pool/json_line.h"

// What a mining.submit reply (or submit_share's synthesized one) means.
enum class ShareOutcome { Accepted, Rejected, Dropped };

struct ShareVerdict {
  ShareOutcome outcome = ShareOutcome::Rejected;
  std::string reason;       // empty when accepted
  bool pool_error = false;  // rejected by a top-level error that is not null
};

// Judged by the reply's top-level members as read: an "error" that is
// present and not null is a rejection; otherwise a "dropped" that is true a
// drop (its string "reason", else "stratum_reconnect"); otherwise a "result"
// that is true an accepted share, and anything else a rejection.
ShareVerdict judge_share_reply(const JsonValue& reply);

// The same for a reply held only as its text: read once here. A text that
// does not read as JSON is no accepted share.
ShareVerdict judge_share_reply(const std::string& reply);

// Logs the verdict on component "share" ("submitted job=...", "dropped reason=...",
// or "submission_error response=...") and returns true only for an accepted
// share, the one case that counts as share work.
bool report_share_reply(const std::string& reply, const ShareVerdict& verdict, const std::string& job_id);
bool report_share_reply(const std::string& reply, const std::string& job_id);
