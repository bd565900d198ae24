#pragma once
// The per-step fold of the 128 x 256 tile on eight warps (2 along m, 4 along
// n) of the 16 x 8 x 32 MMA, as the ada, sm120 and native kernels hold it.
// The thread in warp w, lane l holds, for e, h in {0, 1}, i < 4 and j < 8,
// accumulator ((e, h), i, j) at row 32·i + 16·(w mod 2) + l / 4 + 8·h and
// column 32·j + 8·(w / 2) + 2·(l mod 4) + e. Candidate c owns rows 64·g + o
// and 64·g + o + 32 and columns 64·q to 64·q + 63 (o = c mod 32,
// g = (c / 32) mod 2, q = c / 64), so a thread's cells of one candidate differ
// only in e, i mod 2 and j mod 2, and the four lanes of a quad share their
// candidates. Each thread XORs its 16 candidates' cells as the K tile's last
// MMAs write them (thread_sums), the quad splits the sums among its lanes with
// four shuffles' worth of exchanges (lane_sums, registers only, so that it
// runs among the next K tile's MMAs), and each lane adds its 4 sums to the
// candidates' words in shared memory (add); the four warps of one m half
// meet there. No barrier inside: the caller puts one between add and take,
// and take (which clears the word) before the next add into the same words.
#include <cstdint>

#include <cute/tensor.hpp>

#include "core/gpu_platform.h"

namespace wide_tile_folds {

constexpr int kCandidates = 256;

// sums[q][g][h]: this thread's cells of the candidate of column group q, row
// group g and row half h, XORed.
using ThreadSums = uint32_t[4][2][2];

// A K tile's fold as a thread holds it: its sums, then the quad's exchange
// of them (the lane's), until their add.
struct ThreadFold {
  bool ended = false;  // the K tile ended a rank step: the sums go into the fold words
  ThreadSums sums = {};
};
struct LaneFold {
  bool ended = false;
  uint32_t lane[2][2] = {};
};

// The thread's sums of the accumulators as the MMAs product(m, n) of a k
// block leave them, group of four fragments by group (a row group g and a
// column group q: the fragments holding those candidates' cells): the
// group's MMAs, then its cells summed, so that the sums read what the MMAs
// wrote and each group's wait for its own MMAs only, among the next group's.
template <class Accumulators, class Product>
__device__ __forceinline__ void thread_sums(const Accumulators& acc, ThreadSums& sums,
                                            Product&& product) {
  using namespace cute;
  static_assert(decltype(size<0>(acc))::value == 4 && decltype(size<1>(acc))::value == 4 &&
                    decltype(size<2>(acc))::value == 8,
                "the fragment of the 2 x 4 warps' 16 x 8 x 32 MMA over a 128 x 256 tile");
  CUTE_UNROLL
  for (int g = 0; g < 2; ++g) {
    CUTE_UNROLL
    for (int q = 0; q < 4; ++q) {
      CUTE_UNROLL
      for (int j = 0; j < 2; ++j) {
        CUTE_UNROLL
        for (int i = 0; i < 2; ++i) product(2 * g + (j ? 1 - i : i), 2 * q + j);
      }
      CUTE_UNROLL
      for (int h = 0; h < 2; ++h) {
        uint32_t sum = 0;
        CUTE_UNROLL
        for (int e = 0; e < 2; ++e) {
          CUTE_UNROLL
          for (int i = 0; i < 2; ++i) {
            CUTE_UNROLL
            for (int j = 0; j < 2; ++j) {
              sum ^= static_cast<uint32_t>(acc(2 * h + e, 2 * g + i, 2 * q + j));
            }
          }
        }
        sums[q][g][h] = sum;
      }
    }
  }
}

// Every fragment's product(m, n) of a k block, with no sums (a product
// without a fold).
template <class Product>
__device__ __forceinline__ void products(Product&& product) {
  CUTE_UNROLL
  for (int m = 0; m < 4; ++m) {
    CUTE_UNROLL
    for (int n = 0; n < 8; ++n) product(m, n);
  }
}

// The quad's exchange of its threads' sums: lane[g][h], this lane's sums of
// the candidates of column group quad_lane.
__device__ __forceinline__ void lane_sums(const ThreadSums& sums, uint32_t (&lane)[2][2]) {
  const int quad_lane = static_cast<int>(threadIdx.x) % 4;
  // Lane pairs 2 apart: each keeps the column groups whose bit 1 is its own.
  const bool high = (quad_lane & 2) != 0;
  uint32_t kept[2][2][2];
  CUTE_UNROLL
  for (int t = 0; t < 2; ++t) {
    CUTE_UNROLL
    for (int g = 0; g < 2; ++g) {
      CUTE_UNROLL
      for (int h = 0; h < 2; ++h) {
        const uint32_t keep = high ? sums[2 + t][g][h] : sums[t][g][h];
        const uint32_t give = high ? sums[t][g][h] : sums[2 + t][g][h];
        kept[t][g][h] = keep ^ __shfl_xor_sync(0xffffffffu, give, 2);
      }
    }
  }
  // Lane pairs 1 apart: each keeps column group quad_lane.
  const bool odd = (quad_lane & 1) != 0;
  CUTE_UNROLL
  for (int g = 0; g < 2; ++g) {
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const uint32_t keep = odd ? kept[1][g][h] : kept[0][g][h];
      const uint32_t give = odd ? kept[0][g][h] : kept[1][g][h];
      lane[g][h] = keep ^ __shfl_xor_sync(0xffffffffu, give, 1);
    }
  }
}

// The same for a K tile's fold.
__device__ __forceinline__ LaneFold lane_sums(const ThreadFold& fold) {
  LaneFold out;
  out.ended = fold.ended;
  lane_sums(fold.sums, out.lane);
  return out;
}

// The lane's sums into their candidates' words once a step ended; else
// nothing changes (the words take zeros: no branch parts the adds from the
// MMAs around them).
__device__ inline void add(const LaneFold& fold, uint32_t* folds) {
  const int thread = static_cast<int>(threadIdx.x);
  const int row_in_group = 16 * ((thread / 32) % 2) + (thread % 32) / 4;
  const int quad_lane = thread % 4;
  CUTE_UNROLL
  for (int g = 0; g < 2; ++g) {
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      atomicXor(&folds[64 * quad_lane + 32 * g + row_in_group + 8 * h],
                fold.ended ? fold.lane[g][h] : 0u);
    }
  }
}

// The fold of this thread's candidate; its word is left cleared.
__device__ inline uint32_t take(uint32_t* folds) {
  const int thread = static_cast<int>(threadIdx.x);
  const uint32_t fold = folds[thread];
  folds[thread] = 0u;
  return fold;
}

}  // namespace wide_tile_folds
