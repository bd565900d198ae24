#include "pool/share_reply.h"

#include "core/log.h"
#include "core/log_value.h"
#include "pool/json_fields.h"
#include "pool/reply_judgement.h"

ShareVerdict judge_share_reply(const std::string& reply) {
  if (reply_has_error(reply)) return {ShareOutcome::Rejected, "rejected"};
  if (reply_is_dropped(reply)) {
    std::string reason = "stratum_reconnect";
    try {
      reason = json_string_field(reply, "reason");
    } catch (const std::exception&) {
    }
    return {ShareOutcome::Dropped, reason};
  }
  if (reply_result_is(reply, true)) return {ShareOutcome::Accepted, ""};
  return {ShareOutcome::Rejected, "rejected"};
}

bool report_share_reply(const std::string& reply, const std::string& job_id) {
  const ShareVerdict verdict = judge_share_reply(reply);
  switch (verdict.outcome) {
    case ShareOutcome::Accepted:
      log_info("share", "submitted job=" + log_value(job_id));
      return true;
    case ShareOutcome::Dropped:
      // A share the pool refused names its job; one lost with the connection
      // is the fixed line, whatever reason the reply claims.
      if (verdict.reason == "rejected") {
        log_line(LogLevel::Warn, "share", "dropped reason=rejected job=" + log_value(job_id));
      } else {
        log_line(LogLevel::Warn, "share", "dropped reason=stratum_reconnect");
      }
      return false;
    case ShareOutcome::Rejected:
      if (reply_has_error(reply)) {
        log_line(LogLevel::Error, "share", "submission_error response=" + log_value(reply));
      } else {
        log_line(LogLevel::Warn, "share", "dropped reason=rejected job=" + log_value(job_id) + " response=" + log_value(reply));
      }
      return false;
  }
  return false;
}
