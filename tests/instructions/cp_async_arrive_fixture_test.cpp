// cp.async.mbarrier.arrive.noinc on the host device. The table's rules, as
// the PTX ISA states them ("cp.async.mbarrier.arrive", and mbarrier.test_wait
// for what a waiter sees) and CUTLASS's cutlass/arch/barrier.h issues them
// (cpasync_barrier_arrive_noinc: "arrive on completion of in-flight cp.async
// operations issued by the calling thread", the count left as initialised):
//   - the arrival counts on the barrier once every earlier cp.async of its
//     thread, committed or not, has landed: a wait that sees the phase sees
//     them all, a reader that skips it races with them;
//   - .noinc does not raise the pending count: the initial count includes
//     the arrival, else the phase completes without it;
//   - the copies are the arrival's: a later cp.async.wait_group does not
//     show them to their own thread ahead of the phase;
//   - the arrival releases none of its thread's own accesses;
//   - the barrier must be initialised and live when the arrival is issued.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block_runner.h"
#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "fault_fixture.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

constexpr unsigned kThreads = 64;

struct alignas(16) Words {
  uint32_t w[4];
};

// Thread t's 16 source bytes: 4t + 1 to 4t + 4.
const Words* source() {
  static const std::vector<Words> words = [] {
    std::vector<Words> w(kThreads);
    for (unsigned t = 0; t < kThreads; ++t) {
      for (unsigned i = 0; i < 4; ++i) w[t].w[i] = 4 * t + i + 1;
    }
    return w;
  }();
  return words.data();
}

int sum_of(const Words& words) { return static_cast<int>(words.w[0] + words.w[1] + words.w[2] + words.w[3]); }

// The barrier, then 16-byte slots: one per thread, and a second row.
struct Stage {
  uint64_t* barrier;
  Words* slots;
};

Stage stage() {
  unsigned char* shared = korvath_dynamic_shared<unsigned char>();
  return Stage{reinterpret_cast<uint64_t*>(shared), reinterpret_cast<Words*>(shared + 16)};
}

void set_up(const Stage& s, uint32_t count) {
  if (threadIdx.x == 0) mbarrier_init(s.barrier, count);
  __syncthreads();
}

unsigned next_thread() { return (threadIdx.x + 1) % kThreads; }

// Each thread copies its words, arrives once they land, waits for the phase
// of `parity` (-1: not at all) and reads the next thread's words.
void copy_wait_read(const Stage& s, int parity, int* out) {
  cp_async_cg(&s.slots[threadIdx.x], &source()[threadIdx.x]);
  cp_async_mbarrier_arrive_noinc(s.barrier);
  if (parity >= 0) mbarrier_wait_parity(s.barrier, static_cast<uint32_t>(parity));
  out[threadIdx.x] = sum_of(s.slots[next_thread()]);
}

Fixture fixture(const char* fault, const char* fault_text, std::function<void(bool, int*)> body) {
  Fixture f;
  f.fault = fault;
  f.fault_text = fault_text;
  f.body = std::move(body);
  f.threads = kThreads;
  f.shared_bytes = 16 + 2 * kThreads * sizeof(Words);
  f.outputs = kThreads;
  f.expected = [](unsigned t) { return sum_of(source()[(t + 1) % kThreads]); };
  return f;
}

std::vector<Fixture> fixtures() {
  const char* const race = "a cp.async into them";
  const char* const unset = "cp.async.mbarrier.arrive.noinc on the mbarrier at shared offset";
  return {
      fixture("a thread reads another's copy without waiting for the phase", race,
              [](bool mended, int* out) {
                const Stage s = stage();
                set_up(s, kThreads);
                copy_wait_read(s, mended ? 0 : -1, out);
              }),
      fixture("a thread waits for the phase before the one its copies count in", race,
              [](bool mended, int* out) {
                const Stage s = stage();
                set_up(s, kThreads);
                copy_wait_read(s, mended ? 0 : 1, out);
              }),
      // A copy after the arrival is the group wait's; the one before, the phase's.
      fixture("a thread reads its own covered copy after a wait_group, not the phase", race,
              [](bool mended, int* out) {
                const Stage s = stage();
                set_up(s, kThreads);
                cp_async_cg(&s.slots[threadIdx.x], &source()[threadIdx.x]);
                cp_async_commit_group();
                cp_async_mbarrier_arrive_noinc(s.barrier);
                cp_async_cg(&s.slots[kThreads + threadIdx.x], &source()[next_thread()]);
                cp_async_commit_group();
                cp_async_wait_group<0>();
                const int after_group = sum_of(s.slots[kThreads + threadIdx.x]);
                if (!mended) out[threadIdx.x] = sum_of(s.slots[threadIdx.x]);
                mbarrier_wait_parity(s.barrier, 0);
                if (mended) out[threadIdx.x] = sum_of(s.slots[next_thread()]) == after_group ? after_group : -2;
              }),
      fixture("an arrival on a barrier never initialised", unset,
              [](bool mended, int* out) {
                const Stage s = stage();
                if (mended) set_up(s, kThreads);
                __syncthreads();
                copy_wait_read(s, 0, out);
              }),
      fixture("an arrival on an invalidated barrier", unset,
              [](bool mended, int* out) {
                const Stage s = stage();
                set_up(s, kThreads);
                if (!mended && threadIdx.x == 0) mbarrier_inval(s.barrier);
                __syncthreads();
                copy_wait_read(s, 0, out);
              }),
      // The arrival releases the copies, not the thread's own stores.
      fixture("a store handed over by the copies' arrival alone", "wrote them",
              [](bool mended, int* out) {
                const Stage s = stage();
                set_up(s, mended ? 2 * kThreads : kThreads);
                s.slots[kThreads + threadIdx.x] = source()[threadIdx.x];
                cp_async_mbarrier_arrive_noinc(s.barrier);
                if (mended) mbarrier_arrive(s.barrier);
                mbarrier_wait_parity(s.barrier, 0);
                out[threadIdx.x] = sum_of(s.slots[kThreads + next_thread()]);
              }),
      // Nobody waits: the arrivals still in flight land as their threads
      // return, and the block exits with the phase complete, or partway.
      [] {
        Fixture f = fixture("a block exits with its phase short of an arrival", "partway through a phase",
                            [](bool mended, int*) {
                              const Stage s = stage();
                              set_up(s, mended ? kThreads : kThreads + 1);
                              cp_async_cg(&s.slots[threadIdx.x], &source()[threadIdx.x]);
                              cp_async_mbarrier_arrive_noinc(s.barrier);
                            });
        f.outputs = 0;
        return f;
      }(),
  };
}

TEST(CpAsyncArriveFixtureTest, ThePhaseShowsEveryCopyItCountsAndOnlyThose) {
  fault_fixture::check_table_everywhere(fixtures(), fault_fixture::kBuildSeed);
}

// One thread, one copy, its .noinc arrival and one plain arrival. A count of
// 1 leaves the copy's arrival out: landing at once, it completes the phase
// and the plain arrival the next, so the wait for the first never ends;
// landing late, it finds the phase it belonged to completed without it.
TEST(CpAsyncArriveFixtureTest, ACountWithoutTheCopiesArrivalsFailsTheLaunch) {
  const char* const stall = "that no thread can complete any more";
  const char* const overflow = "more arrivals than the phase counts";
  const auto run = [](uint32_t count) {
    int seen = -1;
    const cudaError_t result = run_block(
        dim3(1),
        [&] {
          const Stage s = stage();
          set_up(s, count);
          cp_async_cg(&s.slots[0], &source()[0]);
          cp_async_mbarrier_arrive_noinc(s.barrier);
          mbarrier_arrive(s.barrier);
          mbarrier_wait_parity(s.barrier, 0);
          seen = sum_of(s.slots[0]);
        },
        16 + sizeof(Words));
    return std::make_pair(result, seen);
  };
  struct Case {
    const char* variable;
    const char* value;
    const char* fault;  // null: either
  };
  std::vector<Case> cases = {{nullptr, nullptr, stall}, {"HOSTGPU_LATE_ARRIVALS", "1", overflow}};
  for (const char* seed : fault_fixture::kSeeds) cases.push_back({"HOSTGPU_HOSTILE", seed, nullptr});
  for (const Case& c : cases) {
    const std::string how = c.variable ? std::string(c.variable) + "=" + c.value : "ordered";
    if (c.variable != nullptr) setenv(c.variable, c.value, 1);
    const cudaError_t left_out = run(1).first;
    const std::string fault = last_fault();
    const auto [counted, seen] = run(2);
    if (c.variable != nullptr) unsetenv(c.variable);
    EXPECT_EQ(left_out, cudaErrorLaunchFailure) << how;
    if (c.fault != nullptr) {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << how << ": " << fault;
    } else {
      EXPECT_TRUE(fault.find(stall) != std::string::npos || fault.find(overflow) != std::string::npos)
          << how << ": " << fault;
    }
    EXPECT_EQ(counted, cudaSuccess) << how << ": " << last_fault();
    EXPECT_EQ(seen, sum_of(source()[0])) << how;
  }
}

// A thread with no copies in flight arrives all the same, whatever it
// copied and waited for before.
TEST(CpAsyncArriveFixtureTest, AnArrivalWithNoCopiesInFlightCompletesThePhase) {
  for (const char* seed : {static_cast<const char*>(nullptr), fault_fixture::kSeeds[0], fault_fixture::kSeeds[1]}) {
    if (seed != nullptr) setenv("HOSTGPU_HOSTILE", seed, 1);
    std::vector<int> seen(kThreads, -1);
    const cudaError_t result = run_block(
        dim3(kThreads),
        [&] {
          const Stage s = stage();
          set_up(s, kThreads);
          cp_async_cg(&s.slots[threadIdx.x], &source()[threadIdx.x]);
          cp_async_wait_all();
          cp_async_mbarrier_arrive_noinc(s.barrier);  // the copy above has landed: nothing to wait for
          mbarrier_wait_parity(s.barrier, 0);
          seen[threadIdx.x] = sum_of(s.slots[threadIdx.x]);
        },
        16 + kThreads * sizeof(Words));
    if (seed != nullptr) unsetenv("HOSTGPU_HOSTILE");
    EXPECT_EQ(result, cudaSuccess) << (seed ? seed : "ordered") << ": " << last_fault();
    for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], sum_of(source()[t])) << t;
  }
}

}  // namespace
