// Plain reads that need an order no schedule can supply: a read of another
// block's shared memory through mapa sees a byte only once the reading
// thread is ordered after the store that wrote it, and a read of a bulk
// copy's destination only once it is ordered after the completion of the
// barrier phase that counts the copy (its own wait, or a barrier after a
// thread that waited); before that it reads poison. Each faulty kernel reads
// too early and must give a wrong result ordered and under every hostile
// seed, whatever the schedule ran first; its mended twin orders the read.
// Such a read races with the store or the copy: the race checker fails
// each faulty kernel the same ways, and the read view is shown without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/device_instructions.h"
#include "block_runner.h"
#include "core/gpu_platform.h"
#include "fault_fixture.h"
#include "tile_map.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

constexpr unsigned kThreads = 64;

int stored_value(unsigned rank, unsigned t) { return static_cast<int>(100 * rank + t); }

// ---- distributed shared memory ----------------------------------------------

enum class PeerOrder {
  cluster_barrier,    // the peer's stores, a cluster barrier, the read (faulty: a block barrier)
  store_then_arrive,  // each thread of block 1 stores, then arrives on block 0's barrier (faulty: arrives first)
  warp_then_lane,     // block 1's warps store, __syncwarp, lane 0 arrives for its warp (faulty: no __syncwarp)
};

// Each block stores its values in its dynamic shared memory; block 0 (or
// every block, for the cluster barrier) reads block 1's (its right
// neighbour's) through mapa.
__global__ void peer_read_kernel(PeerOrder order, bool mended, int* out) {
  __shared__ uint64_t stored;
  int* mine = korvath_dynamic_shared<int>();
  const unsigned rank = cluster_block_rank();
  const unsigned t = threadIdx.x;
  const unsigned count = cluster_block_count();
  const unsigned neighbour = (rank + 1) % count;
  if (order == PeerOrder::cluster_barrier) {
    mine[t] = stored_value(rank, t);
    if (mended) {
      cluster_sync();
    } else {
      __syncthreads();
    }
    out[rank * kThreads + t] = map_shared_rank(mine, neighbour)[t];
    cluster_sync();  // no block ends while its neighbour still reads it
    return;
  }
  if (rank == 0 && t == 0) mbarrier_init(&stored, order == PeerOrder::store_then_arrive ? kThreads : kThreads / 32);
  cluster_sync();
  if (rank == 1) {
    const bool arrives = order == PeerOrder::store_then_arrive || t % 32 == 0;
    if (order == PeerOrder::store_then_arrive && !mended) mbarrier_arrive_cluster(&stored, 0);
    mine[t] = stored_value(rank, t);
    if (order == PeerOrder::warp_then_lane && mended) __syncwarp();
    if (arrives && (order == PeerOrder::warp_then_lane || mended)) mbarrier_arrive_cluster(&stored, 0);
  }
  if (rank == 0) {
    mbarrier_wait_parity(&stored, 0);
    out[t] = map_shared_rank(mine, 1)[t];
  }
  cluster_sync();
}

Fixture peer_fixture(const char* fault, PeerOrder order) {
  const unsigned blocks = order == PeerOrder::cluster_barrier ? 4 : 2;
  Fixture f;
  f.fault = fault;
  f.body = [order](bool mended, int* out) { peer_read_kernel(order, mended, out); };
  f.expected = [blocks](unsigned i) { return stored_value((i / kThreads + 1) % blocks, i % kThreads); };
  f.outputs = order == PeerOrder::cluster_barrier ? blocks * kThreads : kThreads;
  f.threads = kThreads;
  f.shared_bytes = kThreads * sizeof(int);
  f.grid = dim3(blocks);
  f.cluster = dim3(blocks);
  f.compute_capability = 90;
  return f;
}

std::vector<Fixture> peer_fixtures() {
  return {
      peer_fixture("a neighbour's shared memory read after a block barrier, not a cluster barrier",
                   PeerOrder::cluster_barrier),
      peer_fixture("a peer arrives on the reader's barrier before it stores", PeerOrder::store_then_arrive),
      peer_fixture("a lane arrives for its warp with no __syncwarp after the warp's stores", PeerOrder::warp_then_lane),
  };
}

TEST(ReadOrderFixtureTest, APeersSharedMemoryIsReadOnlyOrderedAfterItsStores) {
  const ScopedSetting read_view_alone("HOSTGPU_RACE_CHECK", "0");
  fault_fixture::check_table_everywhere(peer_fixtures(), fault_fixture::kBuildSeed);
}

// ---- bulk copy destinations -----------------------------------------------

enum class CopyOrder {
  own_wait,            // every warp waits for the copy's phase (faulty: warp 1 skips its wait)
  barrier_after_wait,  // warp 0 waits, then a block barrier, then warp 1 reads (faulty: the barrier first)
  peer_after_wait,     // block 0 waits, then a cluster barrier, then block 1 reads it through mapa
                       // (faulty: the barrier first)
};

// Thread 0 of block 0 copies a row of bytes into its stage; thread t reads byte t.
__global__ void copy_read_kernel(CopyOrder order, bool mended, const CUtensorMap* map, int* out) {
  __shared__ uint64_t full;
  unsigned char* stage = korvath_dynamic_shared<unsigned char>();
  const unsigned rank = cluster_block_rank();
  const unsigned t = threadIdx.x;
  const unsigned warp = t / 32;
  if (rank == 0 && t == 0) {
    mbarrier_init(&full, 1);
    mbarrier_init_fence();
    mbarrier_arrive_expect_tx(&full, kThreads);
    tma_load_2d(stage, map, 0, 0, &full);
  }
  switch (order) {
    case CopyOrder::own_wait:
      __syncthreads();
      if (warp == 0 || mended) mbarrier_wait_parity(&full, 0);
      out[t] = stage[t];
      break;
    case CopyOrder::barrier_after_wait:
      __syncthreads();
      if (!mended) __syncthreads();
      if (warp == 0) mbarrier_wait_parity(&full, 0);
      if (mended) __syncthreads();
      out[t] = stage[t];
      if (warp == 1) mbarrier_wait_parity(&full, 0);  // the phase is observed by all before the block ends
      break;
    case CopyOrder::peer_after_wait:
      __syncthreads();  // block 0's barrier is initialised
      if (!mended) cluster_sync();
      if (rank == 0) mbarrier_wait_parity(&full, 0);
      if (mended) cluster_sync();
      if (rank == 1) out[t] = map_shared_rank(stage, 0)[t];
      cluster_sync();  // block 0 stays until block 1 has read it
      break;
  }
}

const CUtensorMap& row_map() {
  static const CUtensorMap map = fixtures::tile_map(kThreads);
  return map;
}

Fixture copy_fixture(const char* fault, CopyOrder order) {
  const bool cluster = order == CopyOrder::peer_after_wait;
  Fixture f;
  f.fault = fault;
  f.body = [order](bool mended, int* out) { copy_read_kernel(order, mended, &row_map(), out); };
  f.expected = [](unsigned t) { return static_cast<int>(fixtures::tile_bytes()[t]); };
  f.outputs = kThreads;
  f.threads = kThreads;
  f.shared_bytes = kThreads;
  f.grid = dim3(cluster ? 2 : 1);
  f.cluster = dim3(cluster ? 2 : 1);
  f.compute_capability = 90;
  return f;
}

std::vector<Fixture> copy_fixtures() {
  return {
      copy_fixture("a warp reads the destination before its own wait while another warp waited", CopyOrder::own_wait),
      copy_fixture("the block barrier before the wait that orders the reading warp", CopyOrder::barrier_after_wait),
      copy_fixture("a peer reads the destination through mapa after a cluster barrier before the wait",
                   CopyOrder::peer_after_wait),
  };
}

TEST(ReadOrderFixtureTest, ABulkCopysDestinationIsReadOnlyOrderedAfterItsPhase) {
  const ScopedSetting read_view_alone("HOSTGPU_RACE_CHECK", "0");
  fault_fixture::check_table_everywhere(copy_fixtures(), fault_fixture::kBuildSeed);
}

// ---- copies the view keeps track of ---------------------------------------

// More landings than a block's view keeps before it looks for ones it may
// forget (those every thread that may still read them is ordered after).
constexpr unsigned kManyCopies = 32;

// Thread 0 copies a row into each of kManyCopies stages, one after another,
// waiting for each copy's phase before it issues the next. The other threads
// read the first stage without being ordered after thread 0's waits
// (mended: after a block barrier), while thread 0, ordered after every
// copy, is still resident.
__global__ void many_copies_kernel(bool mended, const CUtensorMap* map, int* out) {
  __shared__ uint64_t full;
  unsigned char* stages = korvath_dynamic_shared<unsigned char>();
  const unsigned t = threadIdx.x;
  if (t == 0) {
    mbarrier_init(&full, 1);
    mbarrier_init_fence();
    for (unsigned c = 0; c < kManyCopies; ++c) {
      mbarrier_arrive_expect_tx(&full, kThreads);
      tma_load_2d(stages + c * kThreads, map, 0, 0, &full);
      mbarrier_wait_parity(&full, c % 2);
    }
  }
  if (mended) __syncthreads();
  out[t] = stages[t];
  __syncthreads();
}

// Thread 0 copies a row into stage 0 and every thread waits for it, so
// that each has a view of the block's copies; then thread 32 copies a row
// into stage 1, waits for it and raises a relaxed flag, on which warp 0
// polls before it reads stage 1 (mended: after waiting for its phase).
// Nothing but the wait orders warp 0 after the second copy, which landed
// after warp 0's view was made.
__global__ void later_copy_kernel(bool mended, const CUtensorMap* map, int* out) {
  __shared__ uint64_t first;
  __shared__ uint64_t second;
  __shared__ int raised;
  unsigned char* stages = korvath_dynamic_shared<unsigned char>();
  const unsigned t = threadIdx.x;
  if (t == 0) {
    mbarrier_init(&first, 1);
    mbarrier_init(&second, 1);
    mbarrier_init_fence();
    raised = 0;
    mbarrier_arrive_expect_tx(&first, kThreads);
    tma_load_2d(stages, map, 0, 0, &first);
  }
  __syncthreads();
  mbarrier_wait_parity(&first, 0);
  if (t / 32 == 1) {
    if (t == 32) {
      mbarrier_arrive_expect_tx(&second, kThreads);
      tma_load_2d(stages + kThreads, map, 0, 0, &second);
    }
    mbarrier_wait_parity(&second, 0);
    if (t == 32) atomicExch(&raised, 1);
  } else {
    if (mended) mbarrier_wait_parity(&second, 0);
    while (atomicAdd(&raised, 0) == 0) {
    }
    out[t] = stages[kThreads + t];
  }
  __syncthreads();
}

Fixture staged_fixture(const char* fault, void (*kernel)(bool, const CUtensorMap*, int*), unsigned outputs,
                       unsigned stages) {
  Fixture f;
  f.fault = fault;
  f.body = [kernel](bool mended, int* out) { kernel(mended, &row_map(), out); };
  f.expected = [](unsigned t) { return static_cast<int>(fixtures::tile_bytes()[t]); };
  f.outputs = outputs;
  f.threads = kThreads;
  f.shared_bytes = stages * kThreads;
  f.compute_capability = 90;
  return f;
}

std::vector<Fixture> staged_fixtures() {
  return {
      staged_fixture("threads read the first of many copies, not ordered after the thread that waited for it",
                     many_copies_kernel, kThreads, kManyCopies),
      staged_fixture("a warp reads a copy that landed after its view was made, behind a relaxed flag",
                     later_copy_kernel, kThreads / 2, 2),
  };
}

TEST(ReadOrderFixtureTest, ACopysDestinationStaysHiddenFromEveryThreadNotOrderedAfterIt) {
  const ScopedSetting read_view_alone("HOSTGPU_RACE_CHECK", "0");
  fault_fixture::check_table_everywhere(staged_fixtures(), fault_fixture::kBuildSeed);
}

// The race checker fails each early read as a race with the store or the
// copy, whatever the schedule.
TEST(ReadOrderFixtureTest, TheRaceCheckerFailsEachEarlyRead) {
  std::vector<Fixture> fixtures = peer_fixtures();
  for (const Fixture& f : copy_fixtures()) fixtures.push_back(f);
  for (const Fixture& f : staged_fixtures()) fixtures.push_back(f);
  for (Fixture& f : fixtures) f.fault_text = "a data race (";
  fault_fixture::check_table_everywhere(fixtures, fault_fixture::kBuildSeed);
}

}  // namespace
