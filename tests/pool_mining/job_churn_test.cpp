// The korvath binary against a pool that replaces its job every 0.3 s while
// every attempt finds a share: shares of a job the pool has already replaced
// are wasted work, and the miner must not send one once the replacement has
// reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "run_binary.h"
#include "scripted_pool.h"
#include "../support/wait_factor.h"

namespace {

const char kAddress[] = "vex1ppvc9275lcn5suv6c0k3v0mq3xedcpfw2au2rjh5r4rxly9euvxrqaercgl";
const char kAnyDigest[] = "2100ffff";  // saturates once scaled: every digest hits
constexpr auto kChurn = std::chrono::milliseconds(300);
constexpr int kLineTimeoutMs = 60000;

using Clock = std::chrono::steady_clock;

// When the pool sends each new job.
enum class Replacement {
  BeforeAReply,  // with the first share after each 0.3 s, ahead of its reply:
                 // the new job reaches the miner before the next share can go out
  OnTheClock,    // every 0.3 s, wherever the miner is
};

struct ChurnTally {
  int shares = 0;
  int stale = 0;  // shares of a job the pool had replaced when they arrived
  int jobs = 1;
  std::vector<double> late_ms;  // per stale share: time since its job was replaced
};

std::string job_header(int generation) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(generation));
  return text;
}

std::string submitted_job(const std::string& line) {
  const std::string head = "\"method\":\"mining.submit\",\"params\":[\"" + std::string(kAddress) + "\",\"";
  const size_t at = line.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  return line.substr(start, line.find('"', start) - start);
}

void serve_churn(ScriptedPool& p, Replacement replacement, ChurnTally& tally) {
  auto link = p.accept(kLineTimeoutMs);
  int32_t next_id = 1;
  HandshakeScript script;
  script.login = kAddress;
  script.params_line = mining_params_line(256, 256, 256, 64);
  script.job_lines = {notify_line("\"job-1\"", kAnyDigest, true, job_header(1))};
  serve_handshake(*link, next_id, script);
  Clock::time_point replaced_at = Clock::now();
  auto replace_job = [&] {
    ++tally.jobs;
    link->send_line(notify_line("\"job-" + std::to_string(tally.jobs) + "\"", kAnyDigest, true,
                                job_header(tally.jobs)));
    replaced_at = Clock::now();
  };
  for (;;) {
    const auto due = replaced_at + kChurn;
    int wait_ms = korvath_test::scaled_ms(kLineTimeoutMs);
    if (replacement == Replacement::OnTheClock) {
      wait_ms = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()));
    }
    std::string line;
    bool closed = false;
    if (!link->try_read_line(line, wait_ms, closed)) {
      if (closed) return;
      if (replacement != Replacement::OnTheClock) throw std::runtime_error("the miner went quiet");
      replace_job();
      continue;
    }
    const std::string job = submitted_job(line);
    if (job.empty()) continue;
    ++tally.shares;
    if (job != "job-" + std::to_string(tally.jobs)) {
      ++tally.stale;
      tally.late_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - replaced_at).count());
    }
    if (replacement == Replacement::BeforeAReply && Clock::now() >= due) replace_job();
    link->send_line(ok_reply(std::stoi(line.substr(6))));
  }
}

struct ChurnRun {
  const char* name;
  bool sync;
};
const ChurnRun kRuns[] = {{"async", false}, {"sync", true}};

ChurnTally run_churn(Replacement replacement, bool sync, int attempts) {
  ChurnTally tally;
  ScriptedPool pool;
  pool.run([replacement, &tally](ScriptedPool& p) { serve_churn(p, replacement, tally); });
  std::vector<std::string> args{"--pool", "127.0.0.1:" + std::to_string(pool.port()), "--address", kAddress,
                                "--password", "x", "--m", "256", "--n", "256", "--k", "256", "--rank", "64",
                                "--max-attempts", std::to_string(attempts)};
  if (sync) args.push_back("--sync-proof-submit");
  // A split row: the pool pipeline, with its own poll before every attempt.
  const BinaryRun run = run_korvath(args, {{"HOSTGPU_DEVICES", "8.6,Host RTX 3090,1024,82"}, {"NO_COLOR", "1"}});
  pool.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("level=ERROR"), std::string::npos) << run.err;
  return tally;
}

// A job that reached the miner before the previous share's reply always
// comes before the next share: no share of the replaced job goes out, with
// or without the submitter.
TEST(JobChurn, NoShareGoesOutForAJobReplacedBeforeThePreviousReply) {
  for (const ChurnRun& r : kRuns) {
    SCOPED_TRACE(r.name);
    const ChurnTally tally = run_churn(Replacement::BeforeAReply, r.sync, 12);
    EXPECT_GE(tally.jobs, 2);
    EXPECT_GE(tally.shares, 2);
    EXPECT_EQ(tally.stale, 0) << tally.shares << " shares";
  }
}

// The measurement behind the above, with jobs replaced on the pool's clock:
// what fraction of shares reaches the pool for a replaced job. It depends on
// the machine, so it reports and asserts nothing; run it with
// --gtest_also_run_disabled_tests.
TEST(JobChurn, DISABLED_StaleSharesWhenJobsChangeOnTheClock) {
  for (const ChurnRun& r : kRuns) {
    ChurnTally tally = run_churn(Replacement::OnTheClock, r.sync, 300);
    std::sort(tally.late_ms.begin(), tally.late_ms.end());
    const double median = tally.late_ms.empty() ? 0 : tally.late_ms[tally.late_ms.size() / 2];
    std::printf("churn %s: jobs=%d shares=%d stale=%d (%.1f%%) median_late_ms=%.1f\n", r.name, tally.jobs,
                tally.shares, tally.stale, tally.shares ? 100.0 * tally.stale / tally.shares : 0.0, median);
  }
}

}  // namespace
