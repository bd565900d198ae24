// Plain data races, found by the race checker from the order the
// happens-before record gives, not by the schedule's luck: each hazard class
// (read after write, write after read and write after write across the warps
// of a block, in shared and in global memory; across the blocks of a cluster
// through mapa; data behind a relaxed flag) fails the launch on the ordered
// schedule and under every one of twelve hostile seeds, and its legal twin
// (a block barrier, an mbarrier phase, a cluster barrier, a fence with the
// flag) passes under all of them.
// Which of a racing pair runs first may change with the seed, and with it
// the hazard a report names; that a race is reported does not.
//
// And the bounds of a block's shared allocation: a plain access outside it
// fails wherever it lands, its in-bounds twin at the same edge passes.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "fixture_runner.h"
#include "hostgpu/device_shared.h"

namespace {

using namespace device_instructions;
using fixtures::Fixture;

constexpr unsigned kThreads = 64;
constexpr unsigned kClusterBlocks = 4;

int lane_value(unsigned t) { return static_cast<int>(t % 32) + 1; }

// Warp 0 stores, warp 1 reads the stores after only a __syncwarp.
__global__ void read_after_write_kernel(bool mended, int* out) {
  __shared__ int slots[32];
  const unsigned warp = threadIdx.x / 32;
  const unsigned lane = threadIdx.x % 32;
  if (warp == 0) slots[lane] = static_cast<int>(lane) + 1;
  if (mended) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  out[threadIdx.x] = warp == 1 ? slots[lane] : 0;
}

// Warp 0 reads the slots, warp 1 overwrites them without waiting for the
// phase of the mbarrier that warp 0 arrives on once it has read.
__global__ void write_after_read_kernel(bool mended, int* out) {
  __shared__ uint64_t read;
  __shared__ int slots[32];
  const unsigned warp = threadIdx.x / 32;
  const unsigned lane = threadIdx.x % 32;
  if (threadIdx.x == 0) mbarrier_init(&read, 32);
  if (warp == 1) slots[lane] = static_cast<int>(lane) + 1;
  __syncthreads();
  int value = 0;
  if (warp == 0) {
    value = slots[lane];
    if (mended) mbarrier_arrive(&read);
  } else {
    if (mended) mbarrier_wait_parity(&read, 0);
    slots[lane] = 0;
  }
  out[threadIdx.x] = value;
}

// Both warps store into the same slots; the second should wait for a barrier.
__global__ void write_after_write_kernel(bool mended, int* out) {
  __shared__ int slots[32];
  const unsigned warp = threadIdx.x / 32;
  const unsigned lane = threadIdx.x % 32;
  if (warp == 0) slots[lane] = -1;
  if (mended) __syncthreads();
  if (warp == 1) slots[lane] = static_cast<int>(lane) + 1;
  __syncthreads();
  out[threadIdx.x] = slots[lane];
}

// Both warps read the slots; warp 1 then overwrites them after only a
// __syncwarp, ordered after its own reads but not after warp 0's.
__global__ void write_after_two_reads_kernel(bool mended, int* out) {
  __shared__ int slots[32];
  const unsigned warp = threadIdx.x / 32;
  const unsigned lane = threadIdx.x % 32;
  if (warp == 0) slots[lane] = static_cast<int>(lane) + 1;
  __syncthreads();
  const int value = slots[lane];
  if (mended) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  if (warp == 1) slots[lane] = 0;
  out[threadIdx.x] = value;
}

// The same in global memory: warp 0 stores its words of `out`, warp 1 copies
// them into its own after only a __syncwarp.
__global__ void global_read_after_write_kernel(bool mended, int* out) {
  const unsigned warp = threadIdx.x / 32;
  const unsigned lane = threadIdx.x % 32;
  if (warp == 0) out[lane] = static_cast<int>(lane) + 1;
  if (mended) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  if (warp == 1) out[32 + lane] = out[lane];
}

// Each block stores into its right neighbour's slots through mapa and reads
// its own, which its left neighbour stores: a cluster barrier must lie between.
__global__ void cluster_read_after_write_kernel(bool mended, int* out) {
  int* mine = korvath_dynamic_shared<int>();
  const uint32_t rank = cluster_block_rank();
  const uint32_t blocks = cluster_block_count();
  int* next = map_shared_rank(mine, (rank + 1) % blocks);
  cluster_sync();  // every block has started
  next[threadIdx.x] = static_cast<int>(rank) + 1;
  if (mended) cluster_sync();
  const int value = mine[threadIdx.x];
  cluster_sync();  // no block exits while a peer may still reach it
  out[rank * kThreads + threadIdx.x] = value;
}

// Block 0's first thread stores the data into its shared memory and raises
// a flag there with an atomic; block 1's threads poll the flag through mapa
// and then read the data. A relaxed atomic orders nothing: a fence before
// the flag's store and after its load make it a release and an acquire.
__global__ void relaxed_flag_kernel(bool mended, int* out) {
  int* data = korvath_dynamic_shared<int>();
  unsigned* flag = reinterpret_cast<unsigned*>(data + kThreads);
  const uint32_t rank = cluster_block_rank();
  if (threadIdx.x == 0) atomicExch(flag, 0u);
  cluster_sync();  // every block has started, every flag is down
  int value = 0;
  if (rank == 0 && threadIdx.x == 0) {
    for (unsigned i = 0; i < kThreads; ++i) data[i] = static_cast<int>(i % 32) + 1;
    if (mended) __threadfence();
    atomicExch(flag, 1u);
  } else if (rank == 1) {
    unsigned* raised = map_shared_rank(flag, 0);
    while (atomicAdd(raised, 0u) == 0u) {
    }
    if (mended) __threadfence();
    value = map_shared_rank(data, 0)[threadIdx.x];
  }
  cluster_sync();  // no block exits while a peer may still reach it
  out[rank * kThreads + threadIdx.x] = value;
}

// Every thread of the grid's earlier blocks reads one word of global memory,
// and the last block writes it once each earlier block has counted itself
// in, then fenced. The readers count themselves in after a fence, except,
// in the faulty form, the first ten: nothing orders their reads before
// the write. They exited long before it, and such blocks' reads stand for
// one another in the checker; the write still races with them.
constexpr unsigned kReaderBlocks = 40;
constexpr unsigned kUnfencedReaders = 10;
constexpr unsigned kWritten = kReaderBlocks;    // out's slot every reader reads
constexpr unsigned kCount = kReaderBlocks + 1;  // out's slot the readers count themselves in

__global__ void write_after_exited_reads_kernel(bool mended, int* out) {
  if (blockIdx.x < kReaderBlocks) {
    const int seen = out[kWritten];
    if (threadIdx.x == 0) out[blockIdx.x] = seen == -1 ? 1 : 0;
    __syncthreads();
    if (threadIdx.x == 0) {
      if (mended || blockIdx.x >= kUnfencedReaders) __threadfence();
      atomicAdd(&out[kCount], 1);
    }
  } else if (threadIdx.x == 0) {
    while (atomicAdd(&out[kCount], 0) != static_cast<int>(kReaderBlocks) - 1) {
    }
    __threadfence();
    out[kWritten] = 7;
  }
}

Fixture global_write_after_exited_reads() {
  Fixture f{"write after the reads of many exited blocks in global memory (twin: each reader fences before its count)",
            dim3(kReaderBlocks + 1), dim3(32), [](bool m, int* o) { write_after_exited_reads_kernel(m, o); },
            [](unsigned t) { return t < kReaderBlocks ? 1 : t == kWritten ? 7 : static_cast<int>(kReaderBlocks) - 1; },
            kCount + 1, "a data race ("};
  f.out_is_device_memory = true;
  return f;
}

Fixture global_read_after_write() {
  Fixture f{"read after write in global memory across warps (twin: a block barrier)", dim3(1), dim3(kThreads),
            [](bool m, int* o) { global_read_after_write_kernel(m, o); }, [](unsigned t) { return lane_value(t); },
            kThreads, "a data race ("};
  f.out_is_device_memory = true;
  return f;
}

std::vector<Fixture> races() {
  const auto warp_one = [](unsigned t) { return t >= 32 ? lane_value(t) : 0; };
  const auto warp_zero = [](unsigned t) { return t < 32 ? lane_value(t) : 0; };
  const auto left_neighbour = [](unsigned t) {
    return static_cast<int>((t / kThreads + kClusterBlocks - 1) % kClusterBlocks) + 1;
  };
  const auto block_one = [](unsigned t) { return t / kThreads == 1 ? lane_value(t) : 0; };
  constexpr const char* kRace = "a data race (";
  return {
      {"read after write across warps (twin: a block barrier)", dim3(1), dim3(kThreads),
       [](bool m, int* o) { read_after_write_kernel(m, o); }, warp_one, kThreads, kRace},
      {"write after read across warps (twin: an mbarrier phase)", dim3(1), dim3(kThreads),
       [](bool m, int* o) { write_after_read_kernel(m, o); }, warp_zero, kThreads, kRace},
      {"write after write across warps (twin: a block barrier)", dim3(1), dim3(kThreads),
       [](bool m, int* o) { write_after_write_kernel(m, o); }, [](unsigned t) { return lane_value(t); }, kThreads,
       kRace},
      {"write after reads by two warps, ordered after one of them (twin: a block barrier)", dim3(1), dim3(kThreads),
       [](bool m, int* o) { write_after_two_reads_kernel(m, o); }, [](unsigned t) { return lane_value(t); },
       kThreads, kRace},
      {"read after write across the blocks of a cluster through mapa (twin: a cluster barrier)",
       dim3(kClusterBlocks), dim3(kThreads), [](bool m, int* o) { cluster_read_after_write_kernel(m, o); },
       left_neighbour, kClusterBlocks * kThreads, kRace, kThreads * sizeof(int), dim3(kClusterBlocks)},
      {"data behind a relaxed flag, read through mapa (twin: __threadfence and the atomic flag)", dim3(2),
       dim3(kThreads), [](bool m, int* o) { relaxed_flag_kernel(m, o); }, block_one, 2 * kThreads, kRace,
       (kThreads + 1) * sizeof(int), dim3(2)},
      global_read_after_write(),
      global_write_after_exited_reads(),
  };
}

TEST(RaceFixtureTest, EachRaceFailsAndItsLegalTwinPassesOrderedAndUnderTwelveSeeds) {
  for (const Fixture& f : races()) fixtures::check_everywhere(f);
}

// The report names the kernel, both threads (block, warp, lane), the bytes
// with their object and offset, and both accesses' source lines (the store's
// before the load's in the kernel).
TEST(RaceFixtureTest, AReportNamesBothAccesses) {
  const Fixture f = races()[0];
  const fixtures::Outcome o = fixtures::run(f, false, nullptr);
  ASSERT_EQ(o.result, cudaErrorLaunchFailure);
  const std::regex report(
      "kernel .*a data race \\(read after write\\) on 4 bytes at a static __shared__ variable of block "
      "\\(0,0,0\\).*: block \\(0,0,0\\), thread \\(32,0,0\\) \\(warp 1, lane 0\\) reads them at "
      "(?:[^ ]*/)?tests/hostgpu_exec/race_fixture_test.cpp:([0-9]+) \\(read_after_write_kernel\\), and block \\(0,0,0\\), "
      "thread \\(0,0,0\\) \\(warp 0, lane 0\\) wrote them at (?:[^ ]*/)?tests/hostgpu_exec/race_fixture_test.cpp:([0-9]+) "
      "\\(read_after_write_kernel\\); nothing orders the one before the other");
  std::smatch lines;
  ASSERT_TRUE(std::regex_search(o.fault, lines, report)) << o.fault;
  EXPECT_LT(std::stoi(lines[2]), std::stoi(lines[1]));
}

// A block's start is no access the checker sees: a write into a neighbour
// before a cluster barrier says the neighbour has started is shown by the
// staggered start, which lets a late block's start poison it away.
__global__ void write_before_start_kernel(bool mended, int* out) {
  int* mine = korvath_dynamic_shared<int>();
  const uint32_t rank = cluster_block_rank();
  int* next = map_shared_rank(mine, (rank + 1) % cluster_block_count());
  if (mended) cluster_sync();  // every block of the cluster has started
  next[threadIdx.x] = static_cast<int>(rank) + 1;
  cluster_sync();  // the writes before the reads
  const int value = mine[threadIdx.x];
  cluster_sync();  // the reads before any block exits
  out[rank * kThreads + threadIdx.x] = value;
}

TEST(RaceFixtureTest, AWriteBeforeANeighbourStartedIsCaughtUnderSixSeeds) {
  const Fixture f{"a neighbour's shared memory written before a cluster barrier says it has started",
                  dim3(kClusterBlocks),
                  dim3(kThreads),
                  [](bool m, int* o) { write_before_start_kernel(m, o); },
                  [](unsigned t) { return static_cast<int>((t / kThreads + kClusterBlocks - 1) % kClusterBlocks) + 1; },
                  kClusterBlocks * kThreads,
                  nullptr,
                  kThreads * sizeof(int),
                  dim3(kClusterBlocks)};
  fixtures::expect_caught(f, fixtures::six_seeds());
  fixtures::expect_mended_passes(f);
}

// The bounds of the shared allocation (1000 bytes of dynamic shared memory:
// not a whole kilobyte), on a capability with the system's kilobyte at the
// window's start and on one without.
constexpr unsigned kWords = 250;

__global__ void store_before_window_kernel(bool in_bounds, int* out) {
  int* window = reinterpret_cast<int*>(hostgpu::detail::shared_window_base());
  if (threadIdx.x == 0) *(in_bounds ? korvath_dynamic_shared<int>() : window - 1) = 1;
  out[threadIdx.x] = 1;
}

__global__ void store_into_reserved_kernel(bool in_bounds, int* out) {
  if (threadIdx.x == 0) korvath_dynamic_shared<int>()[in_bounds ? 0 : -1] = 1;
  out[threadIdx.x] = 1;
}

// Thread 0 loads the word kPast words past the allocation's last (or the last).
template <unsigned kPast>
__global__ void load_past_allocation_kernel(bool in_bounds, int* out) {
  int* dynamic = korvath_dynamic_shared<int>();
  if (threadIdx.x == 0) dynamic[kWords - 1] = 1;
  int value = 1;
  if (threadIdx.x == 0) value = dynamic[kWords - 1 + (in_bounds ? 0 : kPast)];
  out[threadIdx.x] = value;
}

// Thread 0 stores two words from the allocation's last (or the two last):
// the second runs past its end.
__global__ void store_over_the_end_kernel(bool in_bounds, int* out) {
  int* dynamic = korvath_dynamic_shared<int>();
  const int pair[2] = {1, 1};
  if (threadIdx.x == 0) std::memcpy(dynamic + kWords - (in_bounds ? 2 : 1), pair, sizeof(pair));
  out[threadIdx.x] = 1;
}

std::vector<Fixture> guards() {
  const auto one = [](unsigned) { return 1; };
  constexpr size_t kBytes = kWords * sizeof(int);
  std::vector<Fixture> table = {
      {"a store one word before the window (8.6)", dim3(1), dim3(32),
       [](bool m, int* o) { store_before_window_kernel(m, o); }, one, 32,
       "a plain store of 4 bytes at window offset -4 of block (0,0,0)'s shared memory, before its start", kBytes},
      {"a store one word before the window (9.0)", dim3(1), dim3(32),
       [](bool m, int* o) { store_before_window_kernel(m, o); }, one, 32,
       "a plain store of 4 bytes at window offset -4 of block (0,0,0)'s shared memory, before its start", kBytes},
      {"a store into the system's kilobyte, one word before the dynamic bytes (9.0)", dim3(1), dim3(32),
       [](bool m, int* o) { store_into_reserved_kernel(m, o); }, one, 32,
       "a plain store of 4 bytes at window offset 1020 of block (0,0,0)'s shared memory (the system's reserved "
       "shared memory",
       kBytes},
      {"a load three words past the allocation, inside its last kilobyte", dim3(1), dim3(32),
       [](bool m, int* o) { load_past_allocation_kernel<3>(m, o); }, one, 32,
       "a plain load of 4 bytes at window offset 1008 of block (0,0,0)'s shared memory, past the end of its "
       "allocation (1000 bytes)",
       kBytes},
      {"a store of two words from the allocation's last, running past its end", dim3(1), dim3(32),
       [](bool m, int* o) { store_over_the_end_kernel(m, o); }, one, 32,
       "a plain store of 8 bytes at window offset 1000 of block (0,0,0)'s shared memory, past the end of its "
       "allocation (1000 bytes)",
       kBytes},
      {"a load one page past the allocation", dim3(1), dim3(32),
       [](bool m, int* o) { load_past_allocation_kernel<1024>(m, o); }, one, 32,
       "a plain load of 4 bytes at window offset 5092 of block (0,0,0)'s shared memory, past the end of its "
       "allocation (1000 bytes)",
       kBytes},
  };
  table[1].compute_capability = 90;
  table[2].compute_capability = 90;
  return table;
}

// Each access outside fails ordered and under twelve seeds; its twin at the
// same edge, inside, passes.
TEST(SharedBoundsFixtureTest, AnAccessOutsideTheAllocationFailsWhereverItLands) {
  for (const Fixture& f : guards()) fixtures::check_everywhere(f);
}

}  // namespace
