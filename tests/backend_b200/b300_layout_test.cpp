// The B300 kernel's shared layouts address a stage as its TMA boxes land:
// each box of a bfloat16 operand is copied into a stage (the host device's
// bulk tensor copy, 128-byte swizzle), and every element read back through
// the layout is the operand's element at that row and K.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "backends/blackwell_b300_shared_layouts.h"
#include "backends/blackwell_two_sm_mining.h"
#include "core/device_instructions.h"
#include "two_sm_fixture.h"

namespace {

constexpr int kK = 128;      // the operand's K: the two boxes of a stage
constexpr int kBoxK = 64;    // bfloat16 values of K per box

// Operand element (row, k) as raw bits: unique over the operand.
uint16_t element(int row, int k) { return static_cast<uint16_t>(row * kK + k); }

template <class Layout>
void expect_layout_reads_the_boxes(int rows) {
  std::vector<uint16_t> operand(static_cast<size_t>(rows) * kK);
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < kK; ++k) operand[static_cast<size_t>(r) * kK + k] = element(r, k);
  }
  DeviceArray<uint16_t> global(operand);
  CUtensorMap map;
  blackwell_two_sm::encode_tensor_map(&map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, global.ptr, kK, rows, 2 * kK, kBoxK,
                                      rows);
  // One stage: both boxes, each on its own 1024-byte pattern.
  alignas(1024) static uint16_t stage[2 * 128 * kBoxK];
  std::memset(stage, 0, sizeof(stage));
  const int box_elements = rows * kBoxK;
  for (int box = 0; box < 2; ++box) {
    std::vector<unsigned char> landed;
    device_instructions::host_tma::read_box(stage + box * box_elements, &map, box * kBoxK, 0, &landed);
    std::memcpy(stage + box * box_elements, landed.data(), landed.size());
  }
  const auto tensor = cute::make_tensor(cute::make_smem_ptr(stage), Layout{});
  int wrong = 0;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < kK; ++k) {
      const uint16_t read = tensor(cute::make_coord(cute::make_coord(r, k % 16), 0,
                                                    cute::make_coord((k % kBoxK) / 16, k / kBoxK)));
      if (read != element(r, k) && ++wrong <= 4) {
        ADD_FAILURE() << "row " << r << " k " << k << ": read the element of row " << read / kK << " k "
                      << read % kK;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << rows * kK << " elements";
}

class B300LayoutTest : public TwoSmTest {
 protected:
  void SetUp() override { use_devices("10.3"); }
};

TEST_F(B300LayoutTest, SharedLayoutsAddressTheElementsTheTmaWrote) {
  {
    SCOPED_TRACE("A: 128 rows");
    expect_layout_reads_the_boxes<vexal_blackwell_b300::SharedLayoutA>(128);
  }
  {
    SCOPED_TRACE("B: 64 rows");
    expect_layout_reads_the_boxes<vexal_blackwell_b300::SharedLayoutB>(64);
  }
}

}  // namespace
