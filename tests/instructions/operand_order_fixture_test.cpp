// An MMA's operand bytes may be written again only by a thread ordered after
// the MMA's completion: its own wait on the phase the commit completes (or
// the wgmma.wait_group that retires the group), or a barrier, or a release
// and an acquire, after a thread that waited. Each faulty kernel writes once
// it knows the MMA was issued, with the MMA complete for other threads but
// not for the writer, and puts the bytes back, or lets a copy write bytes
// that only the order forbids, or writes just before a wait that passes at
// once: it must fail the launch ordered and under every hostile seed,
// whenever the MMA's completion lands; its mended twin orders the writer
// first.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "core/instructions/proxy_fence.h"
#include "fault_fixture.h"
#include "fixture_runner.h"
#include "tile_map.h"
#include "wgmma_ones_tiles.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

// ---- the pair MMA (tcgen05) -------------------------------------------------

constexpr unsigned kPairThreads = 128;
constexpr uint32_t kPairTileA = 128 * 128;  // each CTA's 128 rows of A: one 128-byte K block of ones
constexpr uint32_t kPairTileB = 32 * 128;   // and its 32 of B's 64 rows
constexpr uint32_t kPairState = kPairTileA + kPairTileB;
constexpr uint32_t kPairColumns = 64;
constexpr int kPairProduct = 32;
constexpr unsigned kWriter = 64;  // a thread of warp 2 of the even CTA

struct PairState {
  uint64_t done;    // the MMA's commit, in both CTAs
  uint64_t issued;  // the issuing thread's arrival once it committed
  uint64_t landed;  // the writer's own bulk copy
  uint32_t tensor_memory;
};

enum class Write {
  store,       // a byte of A changed and put back
  async_copy,  // cp.async of 16 bytes over A's first unit
  bulk_copy,   // a bulk tensor copy of 16 bytes over it
};

enum class Order {
  own_wait,            // the writer waits for the commit's phase itself (faulty: only for the issue)
  barrier_after_wait,  // warp 1 waits, then a block barrier (faulty: the barrier before the wait)
  issuer_after_wait,   // the issuing thread writes after its wait (faulty: right after its commit)
  store_then_wait,     // the writer waits for the commit's phase, then writes (faulty: it changes a byte
                       // before the wait, which passes at once when the phase has completed)
  store_then_cluster_wait,  // the issuer waits for the commit, then all arrive at the cluster barrier; the
                            // odd CTA's last thread writes after its wait (faulty: it changes a byte between
                            // its arrival and its wait, which passes at once when its arrival was the last)
};

__device__ void write_operand(Write write, unsigned char* tiles, PairState* state, const CUtensorMap* map) {
  switch (write) {
    case Write::store:
      tiles[5] = 2;
      __syncwarp(1u << (threadIdx.x % 32));  // a suspension between the change and its undoing
      tiles[5] = 1;
      break;
    case Write::async_copy:
      cp_async_ca<16>(tiles, fixtures::tile_bytes());
      cp_async_commit_group();
      cp_async_wait_group<0>();
      break;
    case Write::bulk_copy:
      mbarrier_arrive_expect_tx(&state->landed, 16);
      tma_load_2d(tiles, map, 0, 0, &state->landed);
      mbarrier_wait_parity(&state->landed, 0);
      break;
  }
}

__global__ void pair_writer_kernel(Write write, Order order, bool mended, const CUtensorMap* map, int* out) {
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  auto* state = reinterpret_cast<PairState*>(tiles + kPairState);
  const unsigned t = threadIdx.x;
  const unsigned warp = t / 32;
  const bool even = cluster_block_rank() == 0;
  const bool issuer = even && t == 0;
  for (unsigned i = t; i < kPairTileA + kPairTileB; i += kPairThreads) tiles[i] = 1;
  fence_proxy_async_shared();
  if (t == 0) {
    mbarrier_init(&state->done, 1);
    mbarrier_init(&state->issued, 1);
    mbarrier_init(&state->landed, 1);
    mbarrier_init_fence();
  }
  if (warp == 0) tmem_alloc_pair(&state->tensor_memory, kPairColumns);
  tcgen05_fence_before_thread_sync();
  cluster_sync();
  tcgen05_fence_after_thread_sync();
  const uint32_t d = state->tensor_memory;
  if (issuer) {
    const uint64_t da = umma_descriptor_k_major_sw128(shared_window_address(tiles), 1024);
    const uint64_t db = umma_descriptor_k_major_sw128(shared_window_address(tiles + kPairTileA), 1024);
    umma_pair_s8(d, da, db, umma_instruction_s8(256, kPairColumns), false);
    umma_commit_pair_multicast(&state->done, 0x3);
    mbarrier_arrive(&state->issued);
  }
  switch (order) {
    case Order::own_wait:
      if (even && t == kWriter) {
        mbarrier_wait_parity(mended ? &state->done : &state->issued, 0);
        write_operand(write, tiles, state, map);
      }
      break;
    case Order::barrier_after_wait:
      if (!mended) __syncthreads();
      if (warp == 1) mbarrier_wait_parity(&state->done, 0);
      if (mended) __syncthreads();
      if (even && t == kWriter) write_operand(write, tiles, state, map);
      break;
    case Order::issuer_after_wait:
      if (issuer) {
        if (mended) mbarrier_wait_parity(&state->done, 0);
        write_operand(write, tiles, state, map);
      }
      break;
    case Order::store_then_wait:
      if (even && t == kWriter) {
        mbarrier_wait_parity(&state->issued, 0);
        if (!mended) tiles[5] = 2;
        mbarrier_wait_parity(&state->done, 0);
        write_operand(write, tiles, state, map);
      }
      break;
    case Order::store_then_cluster_wait:
      if (issuer) mbarrier_wait_parity(&state->done, 0);
      cluster_arrive();
      if (!mended && !even && t == kPairThreads - 1) tiles[5] = 2;
      cluster_wait();
      if (!even && t == kPairThreads - 1) write_operand(write, tiles, state, map);
      break;
  }
  mbarrier_wait_parity(&state->done, 0);
  tcgen05_fence_after_thread_sync();
  uint32_t values[32];
  tmem_load_32x32b_x32(d + tensor_memory_address(32 * warp, 0), values);
  tmem_wait_ld();
  out[blockIdx.x * kPairThreads + t] = static_cast<int>(values[0]);
  tcgen05_fence_before_thread_sync();
  cluster_sync();
  if (warp == 0) tmem_dealloc_pair(d, kPairColumns);
}

Fixture pair_fixture(const char* fault, Write write, Order order) {
  Fixture f;
  f.fault = fault;
  f.body = [write, order](bool mended, int* out) {
    pair_writer_kernel(write, order, mended, &fixtures::sixteen_byte_map(), out);
  };
  f.expected = [](unsigned) { return kPairProduct; };
  f.outputs = 2 * kPairThreads;
  f.fault_text = "an operand byte of an MMA in flight";
  f.threads = kPairThreads;
  f.shared_bytes = kPairState + sizeof(PairState);
  f.grid = dim3(2);
  f.cluster = dim3(2);
  f.compute_capability = 100;
  f.kernel = reinterpret_cast<const void*>(&pair_writer_kernel);
  return f;
}

TEST(OperandOrderFixtureTest, APairMmasOperandsAreWrittenOnlyByAThreadOrderedAfterItsCommit) {
  fault_fixture::check_table_everywhere(
      {
          pair_fixture("a warp stores into the operands without its own wait for the commit", Write::store,
                       Order::own_wait),
          pair_fixture("the block barrier before the wait that orders the storing warp", Write::store,
                       Order::barrier_after_wait),
          pair_fixture("the issuing thread stores right after its commit", Write::store, Order::issuer_after_wait),
          pair_fixture("a cp.async over the operands without its issuer's wait", Write::async_copy, Order::own_wait),
          pair_fixture("a bulk copy over the operands without its issuer's wait", Write::bulk_copy, Order::own_wait),
          pair_fixture("a bulk copy issued after the barrier that precedes the wait", Write::bulk_copy,
                       Order::barrier_after_wait),
      },
      fault_fixture::kBuildSeed);
}

// The fault names the writer and says what it is not ordered after.
TEST(OperandOrderFixtureTest, TheFaultNamesTheWriterAndTheMissingOrder) {
  const Fixture f = pair_fixture("store", Write::store, Order::issuer_after_wait);
  const fault_fixture::Outcome o = fault_fixture::run(f, false, nullptr, nullptr);
  ASSERT_EQ(o.result, cudaErrorLaunchFailure);
  EXPECT_NE(o.fault.find("block (0,0,0), thread (0,0,0): a generic store into shared address 0x"), std::string::npos)
      << o.fault;
  EXPECT_NE(o.fault.find("not ordered after the MMA's completion"), std::string::npos) << o.fault;
}

// ---- the warp-group MMA (wgmma) ---------------------------------------------

using wgmma_ones::kProduct;
using wgmma_ones::kTileA;
using wgmma_ones::kTileB;
constexpr unsigned kGroupThreads = 256;  // warp group 0 multiplies, warp group 1 writes
constexpr unsigned kGroupWriter = 128;

enum class GroupOrder {
  barrier_after_wait,  // warp group 0 waits for its group, then a block barrier (faulty: the writer knows
                       // only of the issue)
  arrival_after_wait,  // each warp's lane 0 arrives once its group retired (faulty: before the wait)
  count_after_wait,    // each warp's lane 0 counts itself in once its group retired, after a fence of block
                       // scope; the writer polls the count and fences (faulty: no fences, the count relaxed)
  store_then_wait,     // lane 5 of warp 0 leaves the operands alone (faulty: it changes a byte before its
                       // own wgmma.wait_group and puts it back right after)
  store_then_count,    // as count_after_wait (faulty: the writer changes a byte after its polls saw the
                       // count complete but before the fence that makes them an acquire, and puts it back after)
};

__global__ void group_writer_kernel(GroupOrder order, bool mended, const CUtensorMap* map, int* out) {
  __shared__ uint64_t issued;
  __shared__ uint64_t released;
  __shared__ uint64_t landed;
  __shared__ uint32_t retired;
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  const unsigned t = threadIdx.x;
  for (unsigned i = t; i < kTileA + kTileB; i += kGroupThreads) tiles[i] = 1;
  if (t == 0) {
    mbarrier_init(&issued, 4);
    mbarrier_init(&released, 4);
    mbarrier_init(&landed, 1);
    mbarrier_init_fence();
    retired = 0;
  }
  fence_proxy_async_shared();
  __syncthreads();
  const bool release_early = order == GroupOrder::arrival_after_wait && !mended;
  if (t < 128) {
    const uint64_t a = gmma_descriptor_k_sw128(shared_address(tiles), 1024);
    const uint64_t b = gmma_descriptor_k_sw128(shared_address(tiles + kTileA), 1024);
    WgmmaAccumulators d;
    for (uint32_t& v : d) v = 0;
    wgmma_fence();
    wgmma_m64n128k32_s8(d, a, b, true);
    wgmma_commit_group();
    if (t % 32 == 0) mbarrier_arrive(&issued);
    if (order == GroupOrder::arrival_after_wait && release_early && t % 32 == 0) mbarrier_arrive(&released);
    const bool stores_early = order == GroupOrder::store_then_wait && !mended && t == 5;
    if (stores_early) tiles[5] = 2;
    wgmma_wait_group<0>();
    if (stores_early) tiles[5] = 1;
    if (order == GroupOrder::arrival_after_wait && !release_early && t % 32 == 0) mbarrier_arrive(&released);
    const bool counts = order == GroupOrder::count_after_wait || order == GroupOrder::store_then_count;
    if (counts && t % 32 == 0) {
      if (mended || order == GroupOrder::store_then_count) __threadfence_block();
      atomicAdd(&retired, 1u);
    }
    out[t] = static_cast<int>(d[0]);
  }
  switch (order) {
    case GroupOrder::barrier_after_wait:
      if (mended) __syncthreads();
      if (t == kGroupWriter) {
        if (!mended) mbarrier_wait_parity(&issued, 0);
        tiles[5] = 2;
        __syncwarp(1u);
        tiles[5] = 1;
      }
      if (!mended) __syncthreads();
      break;
    case GroupOrder::arrival_after_wait:
      if (t == kGroupWriter) {
        mbarrier_wait_parity(&released, 0);
        mbarrier_arrive_expect_tx(&landed, 16);
        tma_load_2d(tiles, map, 0, 0, &landed);
        mbarrier_wait_parity(&landed, 0);
      }
      break;
    case GroupOrder::count_after_wait:
    case GroupOrder::store_then_count:
      if (t == kGroupWriter) {
        while (atomicAdd(&retired, 0u) != 4u) {
        }
        const bool stores_early = order == GroupOrder::store_then_count && !mended;
        if (stores_early) tiles[5] = 2;
        if (mended || order == GroupOrder::store_then_count) __threadfence_block();
        tiles[5] = 2;
        if (!stores_early) __syncwarp(1u);
        tiles[5] = 1;
      }
      break;
    case GroupOrder::store_then_wait: break;
  }
}

Fixture group_fixture(const char* fault, GroupOrder order) {
  Fixture f;
  f.fault = fault;
  f.body = [order](bool mended, int* out) {
    group_writer_kernel(order, mended, &fixtures::sixteen_byte_map(), out);
  };
  f.expected = [](unsigned) { return kProduct; };
  f.outputs = 128;
  f.fault_text = "an operand byte of an MMA in flight";
  f.threads = kGroupThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&group_writer_kernel);
  return f;
}

TEST(OperandOrderFixtureTest, AWarpGroupMmasOperandsAreWrittenOnlyAfterTheWaitThatRetiresIt) {
  fault_fixture::check_table_everywhere(
      {
          group_fixture("another warp group stores into the operands with the barrier before the wait",
                        GroupOrder::barrier_after_wait),
          group_fixture("the stage released to a bulk copy before wgmma.wait_group", GroupOrder::arrival_after_wait),
      },
      fault_fixture::kBuildSeed);
}

// A count that each warp raises once its group retired orders the writer
// after the retirements only by fences around it (block scope suffices
// within a block): a relaxed atomic orders nothing but itself.
TEST(OperandOrderFixtureTest, ACountRaisedAfterTheWaitsOrdersTheWriterOnlyWithFences) {
  fault_fixture::check_table_on_seeds(
      {group_fixture("warps count themselves in after their wait with relaxed atomics and no fence",
                     GroupOrder::count_after_wait)},
      fixtures::twelve_seeds());
}

// A wait (or an acquire) orders what came before it whether or not it had
// to wait: a byte changed before a wait on a phase that has already
// completed is changed by a thread not yet ordered after the MMA, ordered
// and under every seed
// (or, where the schedule lets an MMA read it first, before any fence for
// the async proxy).
Fixture stored_before_wait(Fixture f) {
  f.fault_text = "operand";
  return f;
}

TEST(OperandOrderFixtureTest, AStoreBeforeAWaitThatPassesAtOnceIsNotOrderedAfterThePhase) {
  fault_fixture::check_table_on_seeds(
      {
          stored_before_wait(pair_fixture("a store into the operands before the wait on the commit's phase",
                                          Write::store, Order::store_then_wait)),
          stored_before_wait(
              pair_fixture("a store into the operands between the arrival at a cluster barrier and its wait",
                           Write::store, Order::store_then_cluster_wait)),
          stored_before_wait(group_fixture("a lane stores into the operands before its own wgmma.wait_group",
                                           GroupOrder::store_then_wait)),
          stored_before_wait(group_fixture("a store into the operands between the polls and the fence that order it",
                                           GroupOrder::store_then_count)),
      },
      fixtures::twelve_seeds());
}

}  // namespace
