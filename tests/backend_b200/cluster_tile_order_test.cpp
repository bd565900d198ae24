// The tiles the CTAs of a two-SM cluster launch mine, read back block by
// block from a launch of the kernels' own tile mapping over grids of several
// groups of M tiles: every 128-row tile of every pair's N tile exactly once,
// a pair on one M tile, a cluster's pairs on neighbouring N tiles, and the
// clusters walking whole groups of M tiles in launch order.
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backends/blackwell_two_sm_mining.h"
#include "backends/blackwell_two_sm_mma.h"
#include "two_sm_fixture.h"

namespace {

struct RecordedTile {
  uint32_t row_tile;
  uint32_t pair_tile;
};

__global__ void record_block_tiles(RecordedTile* tiles) {
  const blackwell_two_sm_mma::BlockTile tile = blackwell_two_sm_mma::block_tile();
  if (threadIdx.x == 0) tiles[blockIdx.y * gridDim.x + blockIdx.x] = RecordedTile{tile.row_tile, tile.pair_tile};
}

struct OrderCase {
  const char* what;
  uint32_t tiles_m;  // 256-row M tiles (clusters along x)
  uint32_t tiles_n;  // clusters along y (two pair tiles each)
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.what; }

class ClusterTileOrderTest : public TwoSmTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void SetUp() override { use_devices("10.0"); }
};

TEST_P(ClusterTileOrderTest, EveryTileIsMinedOnceAndGroupsFollowEachOther) {
  const OrderCase& c = GetParam();
  const uint32_t group = blackwell_two_sm_mma::kGroupM;
  const dim3 grid(2 * c.tiles_m, 2 * c.tiles_n, 1);
  const uint32_t blocks = grid.x * grid.y;
  DeviceArray<RecordedTile> recorded(blocks);
  ASSERT_EQ(blackwell_two_sm::launch_on_clusters(record_block_tiles, KernelFootprint{}, grid, 0, nullptr,
                                                 recorded.ptr),
            cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<RecordedTile> tiles(blocks);
  ASSERT_EQ(cudaMemcpy(tiles.data(), recorded.ptr, blocks * sizeof(RecordedTile), cudaMemcpyDeviceToHost),
            cudaSuccess);

  std::map<std::pair<uint32_t, uint32_t>, int> mined;
  const uint32_t whole = c.tiles_m / group * group;
  for (uint32_t y = 0; y < grid.y; ++y) {
    for (uint32_t x = 0; x < grid.x; ++x) {
      const RecordedTile& t = tiles[y * grid.x + x];
      SCOPED_TRACE("block (" + std::to_string(x) + ", " + std::to_string(y) + ")");
      ASSERT_LT(t.row_tile, 2 * c.tiles_m);
      ASSERT_LT(t.pair_tile, 2 * c.tiles_n);
      ++mined[{t.row_tile, t.pair_tile}];
      // A pair holds the two halves of one M tile, its even CTA the first.
      EXPECT_EQ(t.row_tile % 2, x % 2);
      const RecordedTile& twin = tiles[y * grid.x + (x ^ 1u)];
      EXPECT_EQ(t.row_tile / 2, twin.row_tile / 2);
      EXPECT_EQ(t.pair_tile, twin.pair_tile);
      // The cluster's other pair: the same M tile, the neighbouring N tile.
      const RecordedTile& other = tiles[(y ^ 1u) * grid.x + x];
      EXPECT_EQ(t.row_tile, other.row_tile);
      EXPECT_EQ(t.pair_tile / 2, other.pair_tile / 2);
      EXPECT_EQ(t.pair_tile % 2, y % 2);
      // Clusters in launch order take whole groups of M tiles, one after another.
      const uint32_t index = (y / 2) * c.tiles_m + x / 2;
      if (index < whole * c.tiles_n) {
        EXPECT_EQ(t.row_tile / 2 / group, index / (group * c.tiles_n));
      } else {
        EXPECT_GE(t.row_tile / 2, whole);
      }
    }
  }
  for (uint32_t m = 0; m < 2 * c.tiles_m; ++m) {
    for (uint32_t n = 0; n < 2 * c.tiles_n; ++n) {
      EXPECT_EQ((mined[{m, n}]), 1) << "tile (" << m << ", " << n << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, ClusterTileOrderTest,
    ::testing::Values(OrderCase{"two_groups_and_a_rest", 2 * blackwell_two_sm_mma::kGroupM + 1, 2},
                      OrderCase{"three_whole_groups", 3 * blackwell_two_sm_mma::kGroupM, 3},
                      OrderCase{"one_group_one_column_rest_of_three", blackwell_two_sm_mma::kGroupM + 3, 1},
                      OrderCase{"less_than_a_group", 5, 3}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.what); });

}  // namespace
