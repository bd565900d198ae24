// Kernels that each break one rule of setting up what the tensor cores and
// bulk copies use (the pair's tensor memory, an mbarrier's life, a phase's
// transaction count): the launch fails naming the rule, the block and the
// thread, ordered and hostile; the mended kernels pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "fault_fixture.h"
#include "tile_map.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

constexpr unsigned kThreads = 64;
constexpr unsigned kTileBytes = 128;

// The even CTA allocates the pair's columns from warp 0, the odd one from
// warp 1 when faulty: the pair's allocation is one collective of the same
// warp on both sides.
__global__ void pair_allocation_kernel(bool mended, int* out) {
  __shared__ uint32_t base;
  const unsigned warp = threadIdx.x / 32;
  const unsigned allocating = mended || cluster_block_rank() == 0 ? 0u : 1u;
  if (warp == allocating) tmem_alloc_pair(&base, 32);
  tcgen05_fence_before_thread_sync();
  cluster_sync();
  tcgen05_fence_after_thread_sync();
  if (warp == allocating) tmem_dealloc_pair(base, 32);
  out[cluster_block_rank() * kThreads + threadIdx.x] = 1;
}

// One barrier serves two rounds with different arrival counts: thread 0
// initialises it again for the second without invalidating it first.
__global__ void reinitialised_barrier_kernel(bool mended, int* out) {
  __shared__ uint64_t barrier;
  __shared__ int values[kThreads];
  if (threadIdx.x == 0) mbarrier_init(&barrier, 1);
  __syncthreads();
  if (threadIdx.x == 0) {
    values[0] = 7;
    mbarrier_arrive(&barrier);
  }
  mbarrier_wait_parity(&barrier, 0);
  int sum = values[0];
  __syncthreads();  // every thread is past the first round's wait
  if (threadIdx.x == 0) {
    if (mended) mbarrier_inval(&barrier);
    mbarrier_init(&barrier, kThreads);
  }
  __syncthreads();
  values[threadIdx.x] = static_cast<int>(threadIdx.x);
  mbarrier_arrive(&barrier);
  mbarrier_wait_parity(&barrier, 0);
  sum += values[(threadIdx.x + 1) % kThreads];
  __syncthreads();
  if (threadIdx.x == 0 && mended) mbarrier_inval(&barrier);
  out[threadIdx.x] = sum;
}

// A tile's copy announced as 2^20 bytes: past what a phase's pending count holds.
__global__ void oversized_expect_kernel(bool mended, const CUtensorMap* map, int* out) {
  __shared__ uint64_t full;
  __shared__ __align__(128) unsigned char stage[kTileBytes];
  if (threadIdx.x == 0) {
    mbarrier_init(&full, 1);
    mbarrier_init_fence();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    mbarrier_arrive_expect_tx(&full, mended ? kTileBytes : 1u << 20);
    tma_load_2d(stage, map, 0, 0, &full);
  }
  mbarrier_wait_parity(&full, 0);
  out[threadIdx.x] = stage[threadIdx.x];
}

const CUtensorMap* tile() {
  static const CUtensorMap map = fixtures::tile_map(kTileBytes);
  return &map;
}

int one(unsigned) { return 1; }

std::vector<Fixture> table() {
  Fixture pair{"the CTA pair's tensor memory allocated by different warps of its two CTAs",
               [](bool m, int* o) { pair_allocation_kernel(m, o); }, one, 2 * kThreads,
               "(the same warp of each CTA of the pair allocates)", kThreads};
  pair.grid = dim3(2);
  pair.cluster = dim3(2);
  pair.compute_capability = 100;
  return {
      pair,
      {"an mbarrier initialised again without mbarrier.inval", [](bool m, int* o) { reinitialised_barrier_kernel(m, o); },
       [](unsigned t) { return 7 + static_cast<int>((t + 1) % kThreads); }, kThreads,
       "block (0,0,0), thread (0,0,0): mbarrier.init of the mbarrier at shared offset 0x", kThreads},
      {"a phase announcing 2^20 transaction bytes", [](bool m, int* o) { oversized_expect_kernel(m, tile(), o); },
       [](unsigned t) { return static_cast<int>(fixtures::tile_bytes()[t]); }, kThreads,
       "block (0,0,0), thread (0,0,0): mbarrier.arrive.expect_tx of 1048576 bytes on the mbarrier at shared offset 0x",
       kThreads},
  };
}

TEST(SetupRuleFixtureTest, EachFaultFailsTheLaunchAndEachMendedKernelPasses) {
  fault_fixture::check_table(table());
  // The kind device catches them too: none of these needs a freedom.
  for (const Fixture& f : table()) fault_fixture::expect_caught(f, fault_fixture::run(f, false, nullptr, nullptr), "ordered");
}

TEST(SetupRuleFixtureTest, TheFaultsSayWhatTheRuleIs) {
  struct Case {
    size_t row;
    const char* text;
  };
  const Case cases[] = {
      {0, "tcgen05.alloc.cta_group::2 by warp "},
      {1, ", initialised by thread (0,0,0) and not invalidated since (mbarrier.inval)"},
      {2, " takes its pending transaction count to 1048576 (at most 1048575 either way)"},
  };
  const std::vector<Fixture> fixtures = table();
  for (const Case& c : cases) {
    const fault_fixture::Outcome o = fault_fixture::run(fixtures[c.row], false, nullptr, nullptr);
    EXPECT_NE(o.fault.find(c.text), std::string::npos) << fixtures[c.row].fault << ": " << o.fault;
  }
}

// A barrier used after mbarrier.inval is no barrier until initialised again.
__global__ void used_after_inval_kernel() {
  __shared__ uint64_t barrier;
  if (threadIdx.x == 0) mbarrier_init(&barrier, 1);
  __syncthreads();
  if (threadIdx.x == 0) {
    mbarrier_inval(&barrier);
    mbarrier_arrive(&barrier);
  }
}

TEST(SetupRuleFixtureTest, AnInvalidatedBarrierIsNotUsedAgain) {
  hostgpu::GridLaunch launch;
  launch.grid = dim3(1);
  launch.block = dim3(kThreads);
  launch.kernel = reinterpret_cast<const void*>(&used_after_inval_kernel);
  ASSERT_EQ(hostgpu::execute_grid(launch, [] { used_after_inval_kernel(); }), cudaErrorLaunchFailure);
  const std::string fault = hostgpu::last_kernel_fault();
  EXPECT_EQ(fault.rfind("kernel ", 0), 0u) << fault;
  EXPECT_NE(fault.find("block (0,0,0), thread (0,0,0): mbarrier.arrive on the mbarrier at shared offset 0x"),
            std::string::npos)
      << fault;
  EXPECT_NE(fault.find("before its initialisation"), std::string::npos) << fault;
}

}  // namespace
