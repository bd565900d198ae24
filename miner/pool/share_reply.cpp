#include "pool/share_reply.h"

#include "core/log.h"
#include "core/log_value.h"

ShareVerdict judge_share_reply(const JsonValue& reply) {
  if (json_has(reply, "error")) return {ShareOutcome::Rejected, "rejected", true};
  if (json_member_is(reply, "dropped", true)) {
    const JsonValue* reason = json_member(reply, "reason");
    return {ShareOutcome::Dropped,
            reason != nullptr && reason->kind == JsonKind::String ? reason->text : "stratum_reconnect", false};
  }
  if (json_member_is(reply, "result", true)) return {ShareOutcome::Accepted, "", false};
  return {ShareOutcome::Rejected, "rejected", false};
}

ShareVerdict judge_share_reply(const std::string& reply) { return judge_share_reply(read_json_line(reply).value); }

bool report_share_reply(const std::string& reply, const ShareVerdict& verdict, const std::string& job_id) {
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
      if (verdict.pool_error) {
        log_line(LogLevel::Error, "share", "submission_error response=" + log_value(reply));
      } else {
        log_line(LogLevel::Warn, "share", "dropped reason=rejected job=" + log_value(job_id) + " response=" + log_value(reply));
      }
      return false;
  }
  return false;
}

bool report_share_reply(const std::string& reply, const std::string& job_id) {
  return report_share_reply(reply, judge_share_reply(reply), job_id);
}
