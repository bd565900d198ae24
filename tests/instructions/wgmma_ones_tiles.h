// The warp-group fixtures' operands: A's 64 rows and B's 128 in shared
// memory, 128-byte K rows of ones, so one K step of 32 gives 32 in every cell.
#pragma once

#include <cstdint>

namespace wgmma_ones {

constexpr unsigned kThreads = 128;
constexpr uint32_t kTileA = 64 * 128;
constexpr uint32_t kTileB = 128 * 128;
constexpr int kProduct = 32;

// Every thread of the warp group fills its share of both tiles with ones.
__device__ inline void fill(unsigned char* tiles) {
  for (unsigned i = threadIdx.x; i < kTileA + kTileB; i += kThreads) tiles[i] = 1;
}

}  // namespace wgmma_ones
