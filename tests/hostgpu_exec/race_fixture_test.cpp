// Plain data races between threads: a flag raised before the data it
// publishes, warps assumed to keep in step, and a neighbour's shared memory
// written before the cluster barrier that orders the write after the
// neighbour's own stores (its clearing) or after its start. Each kernel runs
// its racing step for a number of rounds, and the window of the race opens
// once in each, except the write into a neighbour not yet started: after the
// first cluster barrier every block has started. Caught on nearly every seed
// when the window opens a few times; on fewer when it opens once (measured
// over many seeds by scripts/race_shares).
#include <cstdio>
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "fixture_runner.h"

namespace {

using namespace device_instructions;
using fixtures::Fixture;

constexpr unsigned kThreads = 64;
constexpr unsigned kClusterBlocks = 4;
// Rounds of the recurring form.
constexpr int kRounds = 4;

int round_sum(int rounds) { return rounds * (rounds + 1) / 2; }

// Thread 0 publishes each round's value to warp 1 through a flag that warp
// 1 polls, but raises the flag before it stores the value.
__global__ void flag_before_data_kernel(bool mended, int rounds, int* out) {
  __shared__ unsigned flag;
  __shared__ int value;
  if (threadIdx.x == 0) flag = 0;
  __syncthreads();
  int sum = 0;
  for (int round = 1; round <= rounds; ++round) {
    if (threadIdx.x == 0) {
      if (mended) {
        value = round;
        __threadfence_block();
      }
      atomicExch(&flag, static_cast<unsigned>(round));
      if (!mended) value = round;
    } else if (threadIdx.x >= 32) {
      while (atomicAdd(&flag, 0u) != static_cast<unsigned>(round)) {
      }
      __threadfence_block();
      sum += value;
    }
    __syncthreads();  // every read before the next round's store
  }
  out[threadIdx.x] = sum;
}

// Warp 0 stores its result after a run of shuffles; warp 1 goes through the
// same run and reads it after only a __syncwarp, as if the two warps went
// through their shuffles in step.
constexpr int kShuffles = 4;

__global__ void lockstep_kernel(bool mended, int rounds, int* out) {
  __shared__ int results[32];
  const unsigned warp = threadIdx.x / 32;
  const unsigned lane = threadIdx.x % 32;
  int sum = 0;
  for (int round = 1; round <= rounds; ++round) {
    int value = round;
    for (int s = 0; s < kShuffles; ++s) value += __shfl_xor_sync(~0u, 0, 1);
    if (warp == 0) results[lane] = value;
    if (mended) {
      __syncthreads();
    } else {
      __syncwarp();
    }
    if (warp == 1) sum += results[lane];
    __syncthreads();  // every read before the next round's store
  }
  out[threadIdx.x] = sum;
}

// Each block of a cluster clears its slots for the round, writes the round
// into its right neighbour's slots and reads its own after a cluster
// barrier; without a cluster barrier between the clearing and the writes,
// a neighbour's write may come before the clearing.
__global__ void write_after_clearing_kernel(bool mended, int rounds, int* out) {
  int* mine = korvath_dynamic_shared<int>();
  const uint32_t rank = cluster_block_rank();
  int* next = map_shared_rank(mine, (rank + 1) % cluster_block_count());
  int sum = 0;
  for (int round = 1; round <= rounds; ++round) {
    mine[threadIdx.x] = 0;
    if (mended) cluster_sync();  // every block cleared (and read last round's) before the writes
    next[threadIdx.x] = round;
    cluster_sync();  // the writes before the reads
    sum += mine[threadIdx.x];
  }
  cluster_sync();  // no block exits while its neighbour may still write into it
  out[rank * kThreads + threadIdx.x] = sum;
}

// Each block of a cluster writes the round into its right neighbour's slots
// and reads its own after a cluster barrier, the first round's write before
// any cluster barrier has said that the neighbour has started.
__global__ void write_before_start_kernel(bool mended, int rounds, int* out) {
  int* mine = korvath_dynamic_shared<int>();
  const uint32_t rank = cluster_block_rank();
  int* next = map_shared_rank(mine, (rank + 1) % cluster_block_count());
  if (mended) cluster_sync();  // every block of the cluster has started
  int sum = 0;
  for (int round = 1; round <= rounds; ++round) {
    next[threadIdx.x] = round;
    cluster_sync();  // the writes before the reads
    sum += mine[threadIdx.x];
    cluster_sync();  // the reads before the next writes, and before any block exits
  }
  out[rank * kThreads + threadIdx.x] = sum;
}

struct Race {
  Fixture fixture;
  bool recurs;  // the window opens in every round, not in the first only
  // The share of seeds (percent) that catch it when its window opens once.
  unsigned once_at_least;
};

std::vector<Race> races(int rounds) {
  const auto warp_one_sum = [rounds](unsigned t) { return t >= 32 ? round_sum(rounds) : 0; };
  const auto every_sum = [rounds](unsigned) { return round_sum(rounds); };
  return {
      {{"a flag raised before the data it publishes", dim3(1), dim3(kThreads),
        [rounds](bool m, int* o) { flag_before_data_kernel(m, rounds, o); }, warp_one_sum, kThreads, nullptr},
       true, 50},
      {{"a warp reads another's result after a __syncwarp, as if the warps kept in step", dim3(1), dim3(kThreads),
        [rounds](bool m, int* o) { lockstep_kernel(m, rounds, o); }, warp_one_sum, kThreads, nullptr},
       true, 40},
      {{"a neighbour's shared memory written before the cluster barrier after its clearing", dim3(kClusterBlocks),
        dim3(kThreads), [rounds](bool m, int* o) { write_after_clearing_kernel(m, rounds, o); }, every_sum,
        kClusterBlocks * kThreads, nullptr, kThreads * sizeof(int), dim3(kClusterBlocks)},
       true, 95},
      {{"a neighbour's shared memory written before a cluster barrier says it has started", dim3(kClusterBlocks),
        dim3(kThreads), [rounds](bool m, int* o) { write_before_start_kernel(m, rounds, o); }, every_sum,
        kClusterBlocks * kThreads, nullptr, kThreads * sizeof(int), dim3(kClusterBlocks)},
       false, 95},
  };
}

TEST(RaceFixtureTest, EachRaceIsCaughtUnderSixSeeds) {
  for (const Race& race : races(kRounds)) fixtures::expect_caught(race.fixture, fixtures::six_seeds());
}

// A race whose window opens in each of a few rounds is caught under at least
// 95% of the seeds; one whose window opens once under its own share: about
// half of them where either of two warps may go first.
TEST(RaceFixtureTest, EachRaceIsCaughtUnderNearlyEverySeed) {
  const unsigned seeds = fixtures::race_share_seeds();
  for (const int rounds : {kRounds, 1}) {
    for (const Race& race : races(rounds)) {
      if (rounds == 1 && !race.recurs) continue;  // the same as with more rounds
      const bool once = rounds == 1 || !race.recurs;
      const unsigned caught = fixtures::caught_under_seeds(race.fixture, seeds);
      std::printf("%4u of %u seeds, window opens %s: %s\n", caught, seeds,
                  once ? "once" : (std::to_string(rounds) + " times").c_str(), race.fixture.fault);
      EXPECT_GE(caught * 100, seeds * (once ? race.once_at_least : 95)) << race.fixture.fault;
    }
  }
}

TEST(RaceFixtureTest, EachMendedKernelPassesOrderedAndHostile) {
  for (const Race& race : races(kRounds)) fixtures::expect_mended_passes(race.fixture);
}

}  // namespace
