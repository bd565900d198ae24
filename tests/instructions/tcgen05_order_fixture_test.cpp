// Two rounds of the pair MMA into the same tensor-memory columns, as the
// two-SM mining kernels run their steps: every thread reads its row of the
// first product, hands the columns back (lane 0 of each warp arrives for its
// warp), the even CTA's thread 0 accumulates the second product into them,
// and every thread reads that too. Each faulty twin breaks one link of the
// order between the MMAs and the loads; it must be caught whatever the
// schedule (the kind device's and every hostile seed), a fault naming the
// broken rule or a wrong result, and the mended twin must pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "core/instructions/proxy_fence.h"
#include "fault_fixture.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

constexpr unsigned kThreads = 128;
constexpr unsigned kWarps = kThreads / 32;
constexpr uint32_t kTileA = 128 * 128;  // the CTA's 128 rows of A, one 128-byte K block of int8 ones
constexpr uint32_t kTileB = 32 * 128;   // its 32 of B's 64 rows
constexpr uint32_t kStateOffset = kTileA + kTileB;
constexpr uint32_t kSharedBytes = kStateOffset + 64;
constexpr uint32_t kColumns = 64;
constexpr int kFirst = 32;   // each cell after the first MMA: 32 products of 1 x 1
constexpr int kSecond = 64;  // after the second one accumulates

struct OrderState {
  uint64_t done;       // each CTA's: the commits of both rounds
  uint64_t read_done;  // the even CTA's: one arrival per warp of the pair once it read the first round
  uint64_t relay;      // each CTA's: thread 0 passes on what it observed
  uint32_t tensor_memory;
};

enum class Link {
  missing_wait,            // warp 1 reads the first round without waiting for its phase
  wrong_parity,            // warp 1 waits for the second round with the first round's parity
  lane_wait_only,          // lane 0 of warp 1 waits; the other lanes are not ordered after it
  barrier_before_wait,     // thread 0 observes the phase only after the block barrier the others pass
  relay_before_wait,       // thread 0 arrives on the relay barrier before it observes the phase
  signal_before_wait_ld,   // the columns handed back before tcgen05.wait::ld
  signal_without_syncwarp, // lane 0 hands back its warp's columns with no __syncwarp before it
};

// The calling thread waits until it is ordered after the first MMA's
// completion, the way `link` says (broken or mended).
__device__ void observe_first(Link link, bool broken, OrderState* state, unsigned t) {
  const unsigned warp = t / 32;
  const unsigned lane = t % 32;
  switch (link) {
    case Link::missing_wait:
      if (!(broken && warp == 1)) mbarrier_wait_parity(&state->done, 0);
      break;
    case Link::lane_wait_only:
      if (warp != 1 || lane == 0) mbarrier_wait_parity(&state->done, 0);
      if (!broken) __syncwarp();
      break;
    case Link::barrier_before_wait:
      if (t == 0 && !broken) mbarrier_wait_parity(&state->done, 0);
      __syncthreads();
      if (t == 0 && broken) mbarrier_wait_parity(&state->done, 0);
      break;
    case Link::relay_before_wait:
      if (t == 0) {
        if (!broken) mbarrier_wait_parity(&state->done, 0);
        mbarrier_arrive(&state->relay);
        if (broken) mbarrier_wait_parity(&state->done, 0);
      } else {
        mbarrier_wait_parity(&state->relay, 0);
      }
      break;
    default:
      mbarrier_wait_parity(&state->done, 0);
  }
  tcgen05_fence_after_thread_sync();
}

__global__ void two_rounds_kernel(Link link, bool mended, int* out) {
  const auto broken = [&](Link l) { return !mended && link == l; };
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  auto* state = reinterpret_cast<OrderState*>(tiles + kStateOffset);
  const unsigned t = threadIdx.x;
  const unsigned warp = t / 32;
  const unsigned lane = t % 32;
  const bool even = cluster_block_rank() == 0;
  for (unsigned i = t; i < kTileA + kTileB; i += kThreads) tiles[i] = 1;
  fence_proxy_async_shared();  // the tensor core reads them through the async proxy
  if (t == 0) {
    mbarrier_init(&state->done, 1);
    mbarrier_init(&state->read_done, 2 * kWarps);
    mbarrier_init(&state->relay, 1);
    mbarrier_init_fence();
  }
  if (warp == 0) tmem_alloc_pair(&state->tensor_memory, kColumns);
  tcgen05_fence_before_thread_sync();
  cluster_sync();
  tcgen05_fence_after_thread_sync();
  const uint32_t d = state->tensor_memory;
  const auto multiply = [&](bool accumulate) {
    const uint64_t da = umma_descriptor_k_major_sw128(shared_window_address(tiles), 1024);
    const uint64_t db = umma_descriptor_k_major_sw128(shared_window_address(tiles + kTileA), 1024);
    umma_pair_s8(d, da, db, umma_instruction_s8(256, kColumns), accumulate);
    umma_commit_pair_multicast(&state->done, 0x3);
  };
  if (even && t == 0) multiply(false);

  observe_first(link, !mended, state, t);
  const uint32_t row = d + tensor_memory_address(32 * warp, 0);
  uint32_t values[32];
  tmem_load_32x32b_x32(row, values);
  if (!broken(Link::signal_before_wait_ld)) tmem_wait_ld();
  int first = static_cast<int>(values[0]);
  // The columns go back once every lane of the warp holds its row.
  tcgen05_fence_before_thread_sync();
  if (!broken(Link::signal_without_syncwarp)) __syncwarp();
  if (lane == 0) {
    if (even) {
      mbarrier_arrive(&state->read_done);
    } else {
      mbarrier_arrive_remote(&state->read_done, 0);
    }
  }
  if (even && t == 0) {
    mbarrier_wait_parity(&state->read_done, 0);
    tcgen05_fence_after_thread_sync();
    multiply(true);
  }
  if (broken(Link::signal_before_wait_ld)) {
    // Other work first (here: the second round's phase), then the wait.
    mbarrier_wait_parity(&state->done, 1);
    tmem_wait_ld();
    first = static_cast<int>(values[0]);
  }
  mbarrier_wait_parity(&state->done, broken(Link::wrong_parity) && warp == 1 ? 0 : 1);
  tcgen05_fence_after_thread_sync();
  tmem_load_32x32b_x32(row, values);
  tmem_wait_ld();
  const unsigned slot = 2 * (blockIdx.x * kThreads + t);
  out[slot] = first;
  out[slot + 1] = static_cast<int>(values[0]);
  tcgen05_fence_before_thread_sync();
  cluster_sync();  // the peer is done with the pair's tensor memory
  if (warp == 0) tmem_dealloc_pair(d, kColumns);
}

Fixture two_rounds(const char* fault, Link link, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [link](bool mended, int* out) { two_rounds_kernel(link, mended, out); };
  f.expected = [](unsigned i) { return i % 2 == 0 ? kFirst : kSecond; };
  f.outputs = 2 * 2 * kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kSharedBytes;
  f.grid = dim3(2);
  f.cluster = dim3(2);
  f.compute_capability = 100;
  return f;
}

// A faulty twin is caught as a wrong result or as a fault naming one of the
// texts of `fault_text` (separated by '|'): where the schedule lets a reader
// run before the MMA it races, the order check fails the launch; a wait for
// a phase that comes too late may find the next one gone and never return.
void expect_fault_or_wrong_result(const Fixture& f, const fault_fixture::Outcome& o, const std::string& how) {
  if (o.result == cudaSuccess) {
    EXPECT_FALSE(o.right) << f.fault << " passed, " << how;
    return;
  }
  EXPECT_EQ(o.result, cudaErrorLaunchFailure) << f.fault << ", " << how;
  ASSERT_NE(f.fault_text, nullptr) << f.fault << ", " << how << ": " << o.fault;
  const std::string texts = f.fault_text;
  bool named = false;
  for (size_t from = 0; from <= texts.size();) {
    const size_t bar = std::min(texts.find('|', from), texts.size());
    named = named || o.fault.find(texts.substr(from, bar - from)) != std::string::npos;
    from = bar + 1;
  }
  EXPECT_TRUE(named) << f.fault << ", " << how << ": " << o.fault;
}

// The faults a racing reader may end in.
#define kUnordered "read by tcgen05.ld with nothing ordering the read before the MMA"
#define kNeverCompletes "waits for a barrier phase that no thread can complete any more"

// The kind device and four hostile seeds: the order decides, not the seed.
const char* const kRuns[] = {nullptr, "1", "20261211", "987654321", "424242"};

void check_every_schedule(const std::vector<Fixture>& fixtures) {
  for (const Fixture& f : fixtures) {
    for (const char* seed : kRuns) {
      const std::string how = std::string("seed ") + (seed ? seed : "none (kind device)");
      expect_fault_or_wrong_result(f, fault_fixture::run(f, false, seed ? "HOSTGPU_HOSTILE" : nullptr, seed), how);
      fault_fixture::expect_passes(f, fault_fixture::run(f, true, seed ? "HOSTGPU_HOSTILE" : nullptr, seed),
                                   "mended, " + how);
    }
  }
}

TEST(Tcgen05OrderFixtureTest, AThreadSeesTheAccumulatorsOnlyOrderedAfterTheCommitsPhase) {
  check_every_schedule({
      two_rounds("a warp reads without waiting for the phase", Link::missing_wait, kUnordered),
      two_rounds("a warp waits for the wrong parity", Link::wrong_parity, kUnordered "|" kNeverCompletes),
      two_rounds("one lane waits and its warp does not synchronise after it", Link::lane_wait_only, kUnordered),
      two_rounds("the block barrier comes before the observing thread's wait", Link::barrier_before_wait,
                 kUnordered),
      two_rounds("the relay arrival comes before the observing thread's wait", Link::relay_before_wait, kUnordered),
  });
}

TEST(Tcgen05OrderFixtureTest, ALoadTakesItsValuesAtItsWait) {
  check_every_schedule({
      two_rounds("the columns handed back before tcgen05.wait::ld", Link::signal_before_wait_ld, nullptr),
  });
}

TEST(Tcgen05OrderFixtureTest, ALanesSignalOrdersItsWarpsLoadsOnlyAfterTheWarpSynchronises) {
  check_every_schedule({
      two_rounds("lane 0 hands back its warp's columns without __syncwarp", Link::signal_without_syncwarp,
                 "a lane that signals for its warp needs the warp's __syncwarp first"),
  });
}

}  // namespace
