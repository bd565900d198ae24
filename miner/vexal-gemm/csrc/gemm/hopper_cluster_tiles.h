#pragma once
// Which output tile a block of the product's grid mines. The grid is
// (tiles_m, 8 x clusters_n) in clusters of 1 x 8 blocks.
//
// Where the M tiles come in whole eighths, the grid is read in squares of
// 8 x 8 blocks, each square transposed: the blocks of a cluster take eight M
// tiles of one N tile and share B (one block multicasts a K tile's B tile to
// all eight, the blocks taking turns), each loading its own A tile whole.
// Per block and K tile that is 16 KiB of A and on average 4 KiB of B from
// L2, against 2 KiB of A and 32 KiB of B when the cluster shares A. A
// square's blocks cover the square's tiles once, so every tile of the padded
// grid is taken once; clusters past the last N tile are surplus.
//
// Otherwise a block takes tile (x, y) and the cluster's eight blocks share
// their M tile and so A, each loading an eighth of it for all.
#include <cstdint>

#include "core/gpu_platform.h"

namespace vexal::hopper_detail {

constexpr int kClusterBlocks = 8;

struct ClusterTile {
  int tile_m;
  int tile_n;
  bool shares_b;  // the cluster's blocks share tile_n (B), not tile_m (A)
};

__host__ __device__ inline ClusterTile cluster_tile(int block_x, int block_y, int tiles_m) {
  if (tiles_m % kClusterBlocks == 0) {
    return ClusterTile{kClusterBlocks * (block_x / kClusterBlocks) + block_y % kClusterBlocks,
                       kClusterBlocks * (block_y / kClusterBlocks) + block_x % kClusterBlocks, true};
  }
  return ClusterTile{block_x, block_y, false};
}

}  // namespace vexal::hopper_detail
