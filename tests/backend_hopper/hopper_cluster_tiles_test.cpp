// The product's block-to-tile map over its padded grid: every tile taken by
// exactly one block, the blocks of a cluster sharing one operand's tile, and
// clusters of eight M tiles only where the M tiles come in whole eighths.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "gemm/hopper_cluster_tiles.h"

namespace {

using vexal::hopper_detail::cluster_tile;
using vexal::hopper_detail::ClusterTile;

TEST(HopperClusterTilesTest, EveryTileOnceAndEachClusterSharesOneOperand) {
  struct Case {
    int tiles_m, tiles_n;
    bool shares_b;
  };
  const Case cases[] = {
      {1, 1, false}, {3, 10, false}, {9, 8, false},  {12, 3, false},  // M tiles not in eighths
      {8, 1, true},  {8, 8, true},   {16, 10, true}, {24, 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tiles_m << " x " << c.tiles_n << " tiles");
    const int grid_x = c.tiles_m;
    const int grid_y = 8 * ((c.tiles_n + 7) / 8);  // as the launch pads it
    std::set<std::pair<int, int>> tiles;
    for (int x = 0; x < grid_x; ++x) {
      for (int cy = 0; cy < grid_y / 8; ++cy) {
        std::set<int> shared;
        std::set<int> own;
        for (int rank = 0; rank < 8; ++rank) {
          const ClusterTile t = cluster_tile(x, 8 * cy + rank, c.tiles_m);
          ASSERT_EQ(t.shares_b, c.shares_b);
          ASSERT_GE(t.tile_m, 0);
          ASSERT_LT(t.tile_m, c.tiles_m);
          ASSERT_LT(t.tile_n, grid_y);
          shared.insert(t.shares_b ? t.tile_n : t.tile_m);
          own.insert(t.shares_b ? t.tile_m : t.tile_n);
          if (t.tile_n < c.tiles_n) {
            EXPECT_TRUE(tiles.insert({t.tile_m, t.tile_n}).second)
                << "tile " << t.tile_m << ", " << t.tile_n << " taken twice";
          }
        }
        EXPECT_EQ(shared.size(), 1u) << "cluster " << x << ", " << cy << " shares no tile";
        EXPECT_EQ(own.size(), 8u) << "cluster " << x << ", " << cy << " takes a tile twice";
      }
    }
    EXPECT_EQ(tiles.size(), size_t(c.tiles_m) * c.tiles_n);
  }
}

TEST(HopperClusterTilesTest, SquaresOfEightBlocksAreTransposed) {
  // Block (x, y) of a square takes tile (y, x) of it; the square of blocks
  // (8..15, 16..23) holds the tiles (8..15, 16..23).
  const std::map<std::pair<int, int>, std::pair<int, int>> expected = {
      {{0, 0}, {0, 0}}, {{0, 7}, {7, 0}}, {{1, 0}, {0, 1}}, {{3, 5}, {5, 3}}, {{9, 17}, {9, 17}},
      {{10, 21}, {13, 18}}, {{15, 16}, {8, 23}}};
  for (const auto& [block, tile] : expected) {
    const ClusterTile t = cluster_tile(block.first, block.second, 16);
    EXPECT_EQ(std::make_pair(t.tile_m, t.tile_n), tile) << "block " << block.first << ", " << block.second;
  }
}

}  // namespace
