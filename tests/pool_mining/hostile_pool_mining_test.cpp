// The korvath binary against pools that try to stall it or to write fields
// into its log (a challenge no device answers in time, at every connection
// or after each first share too, and job ids made to look like log fields),
// against a pool whose failed handshakes are broken by a connection that
// mined, and against pools that write their messages as JSON libraries do.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "logfmt_reader.h"
#include "run_binary.h"
#include "scripted_pool.h"
#include "../support/wait_factor.h"
#include "submitted_proof.h"

namespace {

const char kAddress[] = "vex1ppvc9275lcn5suv6c0k3v0mq3xedcpfw2au2rjh5r4rxly9euvxrqaercgl";
const char kAnyDigest[] = "2100ffff";  // saturates once scaled: every digest hits
constexpr int kLineTimeoutMs = 60000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<std::string> miner_args(uint16_t port, int attempts) {
  return {"--pool", "127.0.0.1:" + std::to_string(port), "--address", kAddress, "--password", "x", "--m", "256",
          "--n", "256", "--k", "256", "--rank", "64", "--max-attempts", std::to_string(attempts), "--debug-log",
          "--force-backend", "cmp170hx-dp2a", "--sync-proof-submit"};
}

const std::vector<std::pair<std::string, std::string>> kHostEnv = {
    {"HOSTGPU_DEVICES", "8.6,Host GPU,1024,8"}, {"HOSTGPU_STREAMS", "eager"}, {"NO_COLOR", "1"}};

HandshakeScript job_handshake(const std::string& job_id_json, const std::string& header_hex) {
  HandshakeScript script;
  script.login = kAddress;
  script.params_line = mining_params_line(256, 256, 256, 64);
  script.job_lines = {notify_line(job_id_json, kAnyDigest, true, header_hex)};
  return script;
}

// The job id (as JSON) of a mining.submit line, or "" for any other line.
std::string submitted_job_json(const std::string& line) {
  const std::string head = "\"method\":\"mining.submit\",\"params\":[\"" + std::string(kAddress) + "\",";
  const size_t at = line.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  const size_t end = line.find(",\"", start + 1);
  return line.substr(start, end - start);
}

int32_t request_id(const std::string& line) { return std::stoi(line.substr(6)); }

// The pool's first job is mined, then a challenge of difficulty 64 arrives
// with a new job. The miner gives the challenge up after the device's first
// launch shows it out of reach, logs it, connects again and mines the job of
// the new connection. (The device's own speed decides only how long that
// launch takes and so the reason given: 2^64 nonces are out of reach in 60 s
// at any speed a host can have, and a launch slower than 60 s is the limit.)
TEST(HostilePoolMining, AChallengeOutOfReachIsGivenUpAndMiningGoesOnAfterReconnecting) {
  if (kSanitized) {
    GTEST_SKIP() << "under a sanitizer the search's one launch on the host device takes most of the time a "
                    "binary run is given; the connection tests cover the same path on a test clock";
  }
  int shares_of_new_connection = 0;
  ScriptedPool pool;
  pool.run([&shares_of_new_connection](ScriptedPool& p) {
    int32_t id = 1;
    {
      auto link = p.accept(kLineTimeoutMs);
      serve_handshake(*link, id, job_handshake("\"job-1\"", "00112233"));
      const std::string share = link->read_line(kLineTimeoutMs);
      EXPECT_EQ(submitted_job_json(share), "\"job-1\"") << share.substr(0, 200);
      id = request_id(share) + 1;
      link->send_line(ok_reply(request_id(share)));
      link->send_line("{\"id\":null,\"method\":\"vexal.challenge\",\"params\":{\"seed\":\"" + std::string(64, 'e') +
                      "\",\"difficulty\":64}}");
      link->send_line(notify_line("\"job-2\"", kAnyDigest, true, "44556677"));
      // Whatever the miner still sends on this connection goes unanswered.
      std::string line;
      bool closed = false;
      while (link->try_read_line(line, korvath_test::scaled_ms(kLineTimeoutMs), closed)) id = request_id(line) + 1;
      if (!closed) throw std::runtime_error("the miner kept the connection of the challenge");
    }
    auto link = p.accept(kLineTimeoutMs);
    serve_handshake(*link, id, job_handshake("\"job-3\"", "8899aabb"));
    std::string line;
    bool closed = false;
    while (link->try_read_line(line, korvath_test::scaled_ms(kLineTimeoutMs), closed)) {
      EXPECT_EQ(submitted_job_json(line), "\"job-3\"") << line.substr(0, 200);
      EXPECT_EQ(check_submitted_proof(proof_of_submit_line(line), ProofShape{}, hex_decode("8899aabb")), "");
      link->send_line(ok_reply(request_id(line)));
      ++shares_of_new_connection;
    }
  });
  const BinaryRun run = run_korvath(miner_args(pool.port(), 4), kHostEnv);
  pool.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_GE(shares_of_new_connection, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("component=pool challenge_abandoned difficulty=64 seconds="), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" limit_seconds=60 reason="), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("challenge_solved"), std::string::npos);
  EXPECT_NE(run.out.find("component=share submitted job=job-3\n"), std::string::npos) << run.out;
}

std::string out_of_reach_challenge() {
  return "{\"id\":null,\"method\":\"vexal.challenge\",\"params\":{\"seed\":\"" + std::string(64, 'e') +
         "\",\"difficulty\":64}}";
}

// The run's log of a trapping pool given up after two abandoned challenges:
// each try failed with its back-off, the switch to the failover pool, and a
// share of the failover pool's job.
void expect_trap_failed_over(const BinaryRun& run, uint16_t trap_port, uint16_t fair_port) {
  const std::string failed = "component=pool reconnect_failed error=\"challenge answer failed: BLAKE3 challenge search "
                             "abandoned difficulty=64 reason=";
  const std::string trap_endpoint = " endpoint=127.0.0.1:" + std::to_string(trap_port) + "\n";
  for (const char* tail : {" retry_ms=250 failures=1", " retry_ms=500 failures=2"}) {
    SCOPED_TRACE(tail);
    const size_t at = run.err.find(failed);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::string(tail) + trap_endpoint, at), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("failover_switch from=127.0.0.1:" + std::to_string(trap_port) +
                         " to=127.0.0.1:" + std::to_string(fair_port) + " index=1\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("component=share submitted job=fair-job\n"), std::string::npos) << run.out;
}

// A pool that sends a challenge out of reach right after the job of every
// connection. Each connection ends before anything is mined on it, so each is
// a failed try: after two, and the usual 250 and 500 ms back-off, the miner
// moves to the failover pool and mines there.
TEST(HostilePoolMining, APoolThatTrapsEveryConnectionWithAChallengeIsFailedOver) {
  if (kSanitized) {
    GTEST_SKIP() << "under a sanitizer the search's one launch on the host device takes most of the time a "
                    "binary run is given; the connection tests cover the same path on a test clock";
  }
  std::atomic<int> trapped{0};
  int fair_shares = 0;
  ScriptedPool trap;
  ScriptedPool fair;
  trap.run([&trapped](ScriptedPool& p) {
    int32_t id = 1;
    for (int i = 0; i < 2; ++i) {
      auto link = p.accept(kLineTimeoutMs);
      serve_handshake(*link, id, job_handshake("\"trap-job\"", "00112233"));
      link->send_line(out_of_reach_challenge());
      std::string line;
      bool closed = false;
      while (link->try_read_line(line, kLineTimeoutMs, closed)) {
        ADD_FAILURE() << "the trapped connection sent " << line.substr(0, 200);
      }
      if (!closed) throw std::runtime_error("the miner kept the connection of the challenge");
      ++trapped;
    }
  });
  fair.run([&fair_shares](ScriptedPool& p) {
    int32_t id = 7;  // request ids go on across connections: three per trapped handshake
    auto link = p.accept(kLineTimeoutMs);
    serve_handshake(*link, id, job_handshake("\"fair-job\"", "8899aabb"));
    std::string line;
    bool closed = false;
    while (link->try_read_line(line, kLineTimeoutMs, closed)) {
      EXPECT_EQ(submitted_job_json(line), "\"fair-job\"") << line.substr(0, 200);
      EXPECT_EQ(check_submitted_proof(proof_of_submit_line(line), ProofShape{}, hex_decode("8899aabb")), "");
      link->send_line(ok_reply(request_id(line)));
      ++fair_shares;
    }
  });
  std::vector<std::string> args = miner_args(trap.port(), 2);
  args.insert(args.end(), {"--failover-pools", "127.0.0.1:" + std::to_string(fair.port())});
  const BinaryRun run = run_korvath(args, kHostEnv);
  trap.join();
  fair.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(trapped.load(), 2);
  EXPECT_EQ(fair_shares, 2) << run.out << run.err;
  expect_trap_failed_over(run, trap.port(), fair.port());
}

// The mining loops a hostile pool is met by: the serial loop (a fused row,
// shares sent by the mining thread) and the pool pipeline (a split row, shares
// sent by the submitter's worker).
struct LoopCase {
  const char* name;
  const char* devices;
  std::vector<std::string> options;
  const char* row;
  // Enough for the last connection to get shares: the pipeline's mining
  // thread goes on with its job while the submitter's worker searches,
  // reconnects and backs off.
  int attempts;
};

std::ostream& operator<<(std::ostream& out, const LoopCase& loop) { return out << loop.name; }

// The binary mining through the loop against a pool and its failover pool.
BinaryRun run_loop(const LoopCase& loop, uint16_t pool_port, uint16_t failover_port) {
  std::vector<std::string> args = {"--pool", "127.0.0.1:" + std::to_string(pool_port), "--failover-pools",
                                   "127.0.0.1:" + std::to_string(failover_port), "--address", kAddress,
                                   "--password", "x", "--m", "256", "--n", "256", "--k", "256", "--rank", "64",
                                   "--max-attempts", std::to_string(loop.attempts), "--debug-log"};
  args.insert(args.end(), loop.options.begin(), loop.options.end());
  return run_korvath(args, {{"HOSTGPU_DEVICES", loop.devices}, {"HOSTGPU_STREAMS", "eager"}, {"NO_COLOR", "1"}});
}

// Takes every share until the miner closes the connection, each for the job
// (its id as JSON) with a proof that verifies on the header; returns how many.
int take_verified_shares(PeerLink& link, const std::string& job_id_json, const std::string& header_hex) {
  int shares = 0;
  std::string line;
  bool closed = false;
  while (link.try_read_line(line, korvath_test::scaled_ms(kLineTimeoutMs), closed)) {
    EXPECT_EQ(submitted_job_json(line), job_id_json) << line.substr(0, 200);
    EXPECT_EQ(check_submitted_proof(proof_of_submit_line(line), ProofShape{}, hex_decode(header_hex)), "");
    link.send_line(ok_reply(request_id(line)));
    ++shares;
  }
  return shares;
}

const LoopCase kLoops[] = {
    {"serial_loop", "8.6,Host GPU,1024,8", {"--force-backend", "cmp170hx-dp2a", "--sync-proof-submit"},
     "cmp170hx_dp2a_int", 8},
    {"pool_pipeline", "8.6,Host RTX 3090,1024,82", {}, "ampere_sm8x", 48},
};

class TrapAfterShare : public ::testing::TestWithParam<LoopCase> {};

// A pool that takes the first share of every connection and then sends a
// challenge out of reach. Each connection mined, yet each ends by giving its
// challenge up, so each is a failed try: after two, and the usual 250 and 500
// ms back-off, the miner moves to the failover pool, whose shares verify.
TEST_P(TrapAfterShare, APoolThatTrapsAfterEachFirstShareIsFailedOver) {
  if (kSanitized) {
    GTEST_SKIP() << "under a sanitizer the search's one launch on the host device takes most of the time a "
                    "binary run is given; the connection tests cover the same path on a test clock";
  }
  const LoopCase& loop = GetParam();
  std::atomic<int> trapped{0};
  std::promise<int32_t> next_id;
  int fair_shares = 0;
  ScriptedPool trap;
  ScriptedPool fair;
  trap.run([&trapped, &next_id](ScriptedPool& p) {
    int32_t id = 1;
    for (int i = 0; i < 2; ++i) {
      auto link = p.accept(kLineTimeoutMs);
      serve_handshake(*link, id, job_handshake("\"trap-job-" + std::to_string(i) + "\"", "00112233"));
      std::string line;
      bool closed = false;
      bool challenged = false;
      while (link->try_read_line(line, korvath_test::scaled_ms(kLineTimeoutMs), closed)) {
        EXPECT_NE(submitted_job_json(line), "") << line.substr(0, 200);
        id = request_id(line) + 1;
        link->send_line(ok_reply(request_id(line)));
        if (!challenged) link->send_line(out_of_reach_challenge());
        challenged = true;
      }
      if (!closed) throw std::runtime_error("the miner kept the connection of the challenge");
      if (challenged) ++trapped;
    }
    next_id.set_value(id);
  });
  fair.run([&fair_shares, &next_id](ScriptedPool& p) {
    auto link = p.accept(kLineTimeoutMs);
    int32_t id = next_id.get_future().get();  // request ids go on across connections
    serve_handshake(*link, id, job_handshake("\"fair-job\"", "8899aabb"));
    fair_shares = take_verified_shares(*link, "\"fair-job\"", "8899aabb");
  });
  const BinaryRun run = run_loop(loop, trap.port(), fair.port());
  trap.join();
  fair.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string("component=miner backend=") + loop.row + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(trapped.load(), 2) << run.out << run.err;
  EXPECT_GE(fair_shares, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("component=share submitted job=trap-job-1\n"), std::string::npos) << run.out;
  expect_trap_failed_over(run, trap.port(), fair.port());
}

INSTANTIATE_TEST_SUITE_P(Loops, TrapAfterShare, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

class MinedConnections : public ::testing::TestWithParam<LoopCase> {};

// A failed handshake, a connection that takes a share and hangs up, another
// failed handshake: the connection between them mined (each loop reports the
// attempts it finishes, by the generation of the job each one mined), so it
// ended the run of failures, and the second failure is counted as the first
// of a new run. No failover; the next connection to the same pool mines.
TEST_P(MinedConnections, AConnectionThatMinedEndsARunOfFailedHandshakes) {
  const LoopCase& loop = GetParam();
  int final_shares = 0;
  ScriptedPool pool;
  ScriptedPool failover;  // never to be reached
  pool.run([&final_shares](ScriptedPool& p) {
    p.accept(kLineTimeoutMs)->close();  // a handshake that fails at once
    int32_t id = 1;
    {
      auto link = p.accept(kLineTimeoutMs);
      serve_handshake(*link, id, job_handshake("\"mined-job\"", "00112233"));
      const std::string share = link->read_line(kLineTimeoutMs);
      EXPECT_EQ(submitted_job_json(share), "\"mined-job\"") << share.substr(0, 200);
    }  // hung up, whatever else the miner sent
    {
      // A handshake that fails after its first request, whose id tells how
      // many the miner sent meanwhile.
      auto link = p.accept(kLineTimeoutMs);
      link->send_line(kGreeting);
      id = request_id(link->read_line(kLineTimeoutMs)) + 1;
    }
    auto link = p.accept(kLineTimeoutMs);
    serve_handshake(*link, id, job_handshake("\"final-job\"", "8899aabb"));
    final_shares = take_verified_shares(*link, "\"final-job\"", "8899aabb");
  });
  const BinaryRun run = run_loop(loop, pool.port(), failover.port());
  pool.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string("component=miner backend=") + loop.row + "\n"), std::string::npos) << run.out;
  EXPECT_GE(final_shares, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("component=share submitted job=final-job\n"), std::string::npos) << run.out;
  const std::vector<LogfmtLine> failed = logfmt_lines_with(run.err, " reconnect_failed ");
  ASSERT_EQ(failed.size(), 2u) << run.err;
  for (const LogfmtLine& line : failed) {
    EXPECT_EQ(line.value("failures"), "1") << run.err;
    EXPECT_EQ(line.value("retry_ms"), "250") << run.err;
    EXPECT_EQ(line.value("endpoint"), "127.0.0.1:" + std::to_string(pool.port())) << run.err;
  }
  EXPECT_EQ(run.err.find("failover_switch"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Loops, MinedConnections, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

// A pool that writes every message with ", " and ": " between members and
// values, as common JSON libraries do by default: the handshake, the mining
// parameters, each job, each reply and a difficulty written with an
// exponent. The miner takes them all and mines both jobs; every share
// verifies against the header of the job it names. (The challenge, the one
// other message, is read the same way: the connection tests show it.)
TEST(HostilePoolMining, APoolThatSpacesEveryMessageIsMinedAndItsSharesVerify) {
  int shares = 0;
  int second_job_shares = 0;
  ScriptedPool pool;
  pool.run([&](ScriptedPool& p) {
    int32_t id = 1;
    auto link = p.accept(kLineTimeoutMs);
    HandshakeScript script = job_handshake("\"job-1\"", "00112233");
    script.spaced_lines = true;
    serve_handshake(*link, id, script);
    std::string line;
    bool closed = false;
    while (link->try_read_line(line, korvath_test::scaled_ms(kLineTimeoutMs), closed)) {
      const std::string job = submitted_job_json(line);
      EXPECT_TRUE(job == "\"job-1\"" || job == "\"job-2\"") << line.substr(0, 200);
      const std::string header = job == "\"job-2\"" ? "44556677" : "00112233";
      EXPECT_EQ(check_submitted_proof(proof_of_submit_line(line), ProofShape{}, hex_decode(header)), "") << job;
      second_job_shares += job == "\"job-2\"" ? 1 : 0;
      link->send_line(spaced_json(ok_reply(request_id(line))));
      if (shares++ == 0) {
        // The same share target as the jobs' own, written as a difficulty.
        link->send_line(
            spaced_json("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[2.3283064365386963e-10]}"));
        link->send_line(spaced_json(notify_line("\"job-2\"", kAnyDigest, true, "44556677")));
      }
    }
  });
  const BinaryRun run = run_korvath(miner_args(pool.port(), 4), kHostEnv);
  pool.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_GE(second_job_shares, 1) << run.out << run.err;
  const std::vector<LogfmtLine> submitted = logfmt_lines_with(run.out, "component=share submitted ");
  EXPECT_EQ(static_cast<int>(submitted.size()), shares) << run.out;
  EXPECT_NE(run.out.find("component=pool difficulty_set difficulty=0.00 share_nbits=2100ffff\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("component=pool job_update previous=job-1 "), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("reconnect_failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("connection_lost"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("line_malformed"), std::string::npos) << run.err;
}

// A pool whose replies are spaced and reordered, as JSON libraries write
// them, with notifications reordered and spaced in their params: the
// handshake completes, accepted shares are submitted and counted, and an
// error reply is still an error.
TEST(HostilePoolMining, SpacedAndReorderedRepliesAreReadAsJson) {
  int replies = 0;
  ScriptedPool pool;
  pool.run([&replies](ScriptedPool& p) {
    int32_t id = 1;
    auto link = p.accept(kLineTimeoutMs);
    HandshakeScript script = job_handshake("\"job-1\"", "00112233");
    script.spaced = true;
    std::string cols;
    for (int i = 0; i < 64; ++i) cols += (i ? ", " : "") + std::to_string(i);
    script.params_line = "{\"params\": {\"rows_pattern\": [0, 32], \"cols_pattern\": [" + cols +
                         "], \"rank\": 64, \"k\": 256, \"n\": 256, \"m\": 256}, \"id\": null, "
                         "\"method\":\"vexal.set_mining_params\"}";
    script.job_lines = {"{\"params\": [\"job-1\", \"prev\", \"00112233\", \"c1\", [], \"" + std::string(kAnyDigest) +
                        "\", true], \"id\": null, \"method\":\"mining.notify\"}"};
    serve_handshake(*link, id, script);
    std::string line;
    bool closed = false;
    while (link->try_read_line(line, kLineTimeoutMs, closed)) {
      EXPECT_EQ(submitted_job_json(line), "\"job-1\"") << line.substr(0, 200);
      EXPECT_EQ(check_submitted_proof(proof_of_submit_line(line), ProofShape{}, hex_decode("00112233")), "");
      const int32_t share = request_id(line);
      // The second share is refused; the others are taken, one with a note
      // that names an error inside its result.
      const std::string replies_by_turn[] = {
          spaced_reply(share),
          spaced_reply(share, "null", "[23, \"low difficulty share\", null]"),
          "{\"id\": " + std::to_string(share) + ", \"result\": true, \"data\": {\"error\": \"none\"}, \"error\": null}",
      };
      link->send_line(replies_by_turn[replies % 3]);
      ++replies;
    }
  });
  const BinaryRun run = run_korvath(miner_args(pool.port(), 3), kHostEnv);
  pool.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(replies, 3) << run.out << run.err;
  const std::vector<LogfmtLine> submitted = logfmt_lines_with(run.out, "component=share submitted ");
  EXPECT_EQ(submitted.size(), 2u) << run.out;
  for (const LogfmtLine& line : submitted) EXPECT_EQ(line.value("job"), "job-1");
  EXPECT_NE(run.err.find("component=pool submit_error job=job-1 error=\"Stratum error response: {\\\"error\\\": [23, "
                         "\\\"low difficulty share\\\", null]"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("reconnect_failed"), std::string::npos) << run.err;
}

// Job ids chosen to look like log fields, through a job change: every line
// the miner writes reads as logfmt, and the lines about the jobs carry their
// ids as single values.
TEST(HostilePoolMining, JobIdsThatLookLikeFieldsStayValuesInEveryLine) {
  const std::string first = "a b=\"c\" component=share";
  const std::string second = "x submitted job=y\\";
  const std::string first_json = R"("a b=\"c\" component=share")";
  const std::string second_json = R"("x submitted job=y\\")";
  ScriptedPool pool;
  pool.run([&](ScriptedPool& p) {
    int32_t id = 1;
    auto link = p.accept(kLineTimeoutMs);
    serve_handshake(*link, id, job_handshake(first_json, "00112233"));
    std::string share = link->read_line(kLineTimeoutMs);
    EXPECT_EQ(submitted_job_json(share), first_json);
    // The new job arrives before the reply, so it is in hand when mining goes on.
    link->send_line(notify_line(second_json, kAnyDigest, true, "44556677"));
    link->send_line(ok_reply(request_id(share)));
    share = link->read_line(kLineTimeoutMs);
    EXPECT_EQ(submitted_job_json(share), second_json);
    link->send_line(ok_reply(request_id(share)));
    EXPECT_TRUE(link->closed_by_miner(kLineTimeoutMs));
  });
  const BinaryRun run = run_korvath(miner_args(pool.port(), 3), kHostEnv);
  pool.join();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string text = run.out + run.err;
  const std::vector<LogfmtLine> lines = logfmt_lines_with(text, "");
  for (const LogfmtLine& line : lines) EXPECT_EQ(line.error, "") << text;
  struct Expected {
    const char* event;
    const char* stage;  // the stage= value the line must carry, or nullptr
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Expected expected[] = {
      {"found_candidate", nullptr, {}},
      {"submitted", nullptr, {}},
      {"job_update", nullptr, {{"previous", first}, {"next", second}}},
      {"dropped", "found_candidate", {{"job", first}}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.event);
    std::vector<std::string> jobs;
    for (const LogfmtLine& line : lines) {
      if (line.event() != e.event || (e.stage != nullptr && line.value("stage") != e.stage)) continue;
      EXPECT_NE(line.value("component"), "<repeated>");
      if (e.values.empty()) jobs.push_back(line.value("job"));
      for (const auto& [key, value] : e.values) EXPECT_EQ(line.value(key), value) << text;
    }
    if (e.values.empty()) EXPECT_EQ(jobs, (std::vector<std::string>{first, second})) << text;
  }
}

}  // namespace
